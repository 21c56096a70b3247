#!/usr/bin/env python3
"""What an operator's tools read from the service: --check's verdict and exit status on sound and
broken settings, a store that answers, is not there or never answers; --version; the exit status
of a wrong flag and of a port in use; and each log line's priority when standard error is the
journal's stream, and none otherwise."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

binary, certs = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp()
processes = []
failures = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def secret(name, text, mode):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def run(args, seconds=20):
    started = time.monotonic()
    done = subprocess.run([binary, *args], capture_output=True, text=True, timeout=seconds)
    return done.returncode, done.stdout, done.stderr, time.monotonic() - started


redis_port = free_port()
redis = subprocess.Popen(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1",
                          "--save", "", "--appendonly", "no", "--dir", work],
                         stdout=subprocess.DEVNULL)
processes.append(redis)
# A peer that takes the connection and never says a word, as a Redis behind a dead link does.
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(8)
silent_port = silent.getsockname()[1]
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", redis_port), 1).close()
        break
    except OSError:
        time.sleep(0.1)

tls = ["--cert", f"{certs}/server.pem", "--key", f"{certs}/server.key"]
ports = ["--api", "127.0.0.1:0", "--smtp", "127.0.0.1:0"]
session_key = secret("session-key", "k" * 32, 0o600)
open_password = secret("open-password", "secret\n", 0o644)
not_pem = secret("not.pem", "no certificate here\n", 0o600)
absent = os.path.join(work, "absent.key")

# name, the options --check is given, its status, what its output must hold (one line each).
cases = [
    ("memory store", tls, 0, ["the settings, their files and the store are sound"]),
    ("Redis that answers", tls + ["--store", f"redis://127.0.0.1:{redis_port}",
                                  "--session-key-file", session_key], 0, ["sound"]),
    ("key that cannot be read", ["--cert", f"{certs}/server.pem", "--key", absent], 2,
     ["--cert and --key:", absent]),
    ("key of another certificate", ["--cert", f"{certs}/server.pem", "--key", f"{certs}/ca.key"],
     2, ["--cert and --key:"]),
    ("every problem at once", ["--cert", f"{certs}/server.pem", "--key", absent, "--store",
                               "redis://127.0.0.1:1", "--store-password-file", open_password,
                               "--store-ca", not_pem], 2,
     ["--cert and --key:", "--store-password-file:", "--store-ca " + not_pem]),
    ("store URL that does not parse", tls + ["--store", "redis://"], 2, ["--store:"]),
    ("session key others may read", tls + ["--session-key-file", open_password], 2,
     ["open-password"]),
    ("Redis not there", tls + ["--store", f"redis://127.0.0.1:{free_port()}"], 3,
     ["--store redis://127.0.0.1:", "cannot be asked"]),
    ("Redis that never answers", tls + ["--store", f"redis://127.0.0.1:{silent_port}"], 3,
     [f"--store redis://127.0.0.1:{silent_port}"]),
]
for name, args, status, lines in cases:
    code, out, err, took = run(["--check", *ports, *args])
    said = out + err
    if code != status:
        failures.append(f"--check, {name}: status {code}, not {status}: {said.strip()}")
    for line in lines:
        if line not in said:
            failures.append(f"--check, {name}: no '{line}' in: {said.strip()}")
    if took > 12:
        failures.append(f"--check, {name}: {took:.1f} s")
    print(f"--check, {name}: status {code}\n  " + said.strip().replace("\n", "\n  "))

# A wrong flag: one line that names it and where the options are, not the whole usage.
code, out, err, _ = run(["--frobnicate"])
if code != 2 or err.count("\n") != 1 or "--frobnicate" not in err or "--help" not in err:
    failures.append(f"an unknown flag: status {code}, {err[:200]!r}")
code, out, _, _ = run(["--version"])
lines = out.splitlines()
if code != 0 or not lines or not lines[0].startswith("lapsemail-service ") \
        or not all(any(line.startswith(lib) for line in lines)
                   for lib in ("OpenSSL ", "GMime ", "libxml2 ", "hiredis ")):
    failures.append(f"--version: status {code}, {out!r}")

# A port that another holds: a start failure, told apart from a wrong setting.
with socket.socket() as taken:
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    code, _, err, _ = run([*tls, "--api", f"127.0.0.1:{port}", "--smtp", "127.0.0.1:0"])
    if code != 3 or "cannot start" not in err:
        failures.append(f"a port in use: status {code}, {err!r}")


def journal_run(journal):
    """The service's standard error, with JOURNAL_STREAM naming that pipe or another file: a
    store that cannot be asked (an error), a certificate whose reload fails (a warning), and
    what it does (information)."""
    cert = os.path.join(work, "cert.pem")
    shutil.copy(f"{certs}/server.pem", cert)
    read_end, write_end = os.pipe()
    # Both ends of a pipe are one inode: another file stands for a stream redirected elsewhere.
    stream = os.fstat(write_end) if journal else os.stat(work)
    env = dict(os.environ, JOURNAL_STREAM=f"{stream.st_dev}:{stream.st_ino}")
    service = subprocess.Popen(
        [binary, *ports, "--cert", cert, "--key", f"{certs}/server.key", "--threads", "1",
         "--store", f"redis://127.0.0.1:{free_port()}"], stderr=write_end, env=env)
    processes.append(service)
    os.close(write_end)
    time.sleep(1)
    with open(cert, "w") as f:
        f.write("cut short\n")
    service.send_signal(signal.SIGHUP)
    time.sleep(0.5)
    service.send_signal(signal.SIGTERM)
    service.wait(timeout=10)
    with os.fdopen(read_end) as f:
        return f.read().splitlines()


lines = journal_run(journal=True)
for priority, text in (("<3>", "store: 127.0.0.1:"), ("<4>", "certificate kept"),
                       ("<6>", "stopping on SIGTERM")):
    if not any(line.startswith(priority + "lapsemail-service: ") and text in line
               for line in lines):
        failures.append(f"journal: no {priority} line with '{text}' in {lines}")
if not all(line[:3] in ("<3>", "<4>", "<6>") for line in lines):
    failures.append(f"journal: a line without its priority in {lines}")
print("to the journal:\n  " + "\n  ".join(lines[:6]))
lines = journal_run(journal=False)
if not lines or not all(line.startswith("lapsemail-service: ") for line in lines):
    failures.append(f"not the journal: lines with a priority in {lines}")

for process in processes:
    process.kill()
    process.wait()
shutil.rmtree(work)
if failures:
    sys.exit("\n".join(failures))
