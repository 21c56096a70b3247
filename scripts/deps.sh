# Installs, from Debian's packages, whatever the build, the tests and the run still lack.
# Sourced by run.sh and test.sh.
lapsemail_packages=(
    cmake ninja-build g++ pkg-config
    qtbase5-dev libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev
    libgmime-3.0-dev libboost-dev libhiredis-dev libssl-dev openssl curl
    redis-server python3 libpython3.11-testsuite golang-github-jhillyerd-enmime-dev
    libxml2-dev libmime-tools-perl
    fonts-wqy-microhei fonts-noto-color-emoji qttranslations5-l10n xvfb xauth
    dpkg-dev appstream desktop-file-utils lintian devscripts
    iproute2 nftables vde-switch vde-wirefilter haproxy
    prometheus-cpp-dev libsystemd-dev prometheus
)

lapsemail_install_missing() {
    local missing=()
    for p in "${lapsemail_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    echo "installing: ${missing[*]}"
    # Postfix only brings smtp-source and smtp-sink to the benchmarks: no mail system is set up.
    echo 'postfix postfix/main_mailer_type select No configuration' | "${sudo[@]}" debconf-set-selections
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Configures into build/ by the default preset of CMakePresets.json and builds the named targets
# (all when none are named).
lapsemail_build() {
    local root=$1
    shift
    (
        cd "$root"
        cmake --preset default >/dev/null
        cmake --build --preset default -j "$(nproc)" ${1:+--target "$@"}
    )
}
