# Where `cmake --install` puts each file, and the two Debian packages CPack makes of them:
# lapsemail (the desktop program) and lapsemail-service (the daemon, its units and its settings),
# so that a server takes in no GUI library.
include(GNUInstallDirs)
set(packaging "${PROJECT_SOURCE_DIR}/packaging")
set(packaged "${PROJECT_BINARY_DIR}/packaging")

# Man pages, the changelog and the guide as Debian ships them: gzip -9n, no name or time inside,
# so that the same sources give the same package.
set(compressed)
foreach(file lapsemail.1 lapsemail-service.8 debian/changelog)
    get_filename_component(name "${file}" NAME)
    add_custom_command(OUTPUT "${packaged}/${name}.gz"
                       COMMAND gzip -9nc "${packaging}/${file}" > "${packaged}/${name}.gz"
                       DEPENDS "${packaging}/${file}" VERBATIM)
    list(APPEND compressed "${packaged}/${name}.gz")
endforeach()
add_custom_command(OUTPUT "${packaged}/deployment.md.gz"
                   COMMAND gzip -9nc "${PROJECT_SOURCE_DIR}/docs/deployment.md"
                           > "${packaged}/deployment.md.gz"
                   DEPENDS "${PROJECT_SOURCE_DIR}/docs/deployment.md" VERBATIM)
list(APPEND compressed "${packaged}/deployment.md.gz")
file(MAKE_DIRECTORY "${packaged}")
add_custom_target(packaged_files ALL DEPENDS ${compressed})

# The desktop program.
install(TARGETS lapsemail RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
if(WIN32)
    # Qt's own DLLs and plug-ins beside the executable.
    find_program(WINDEPLOYQT windeployqt HINTS "${Qt5_DIR}/../../../bin")
    install(CODE "execute_process(COMMAND \"${WINDEPLOYQT}\" --no-translations
                  \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/lapsemail.exe\")"
            COMPONENT desktop)
    return()
endif()
install(FILES packaging/lapsemail.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT desktop)
install(FILES packaging/org.lapsemail.Lapsemail.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT desktop)
foreach(size 48 64 128 256)
    install(FILES resources/icons/lapsemail-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME lapsemail.png COMPONENT desktop)
endforeach()
install(FILES resources/icons/lapsemail.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT desktop)
install(FILES "${packaged}/lapsemail.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT desktop)

# The daemon: in sbin with its page in section 8, as Debian's mail daemons are. The units and
# the settings file go where systemd and the operator look for them, whatever the prefix.
install(TARGETS lapsemail-service RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
install(FILES "${packaged}/lapsemail-service.8.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT service)
install(FILES packaging/systemd/lapsemail-service.service packaging/systemd/lapsemail-api@.service
              packaging/systemd/lapsemail-smtp@.service packaging/systemd/lapsemail.target
        DESTINATION /lib/systemd/system COMPONENT service)
install(FILES packaging/systemd/service.env DESTINATION /etc/lapsemail COMPONENT service)
install(FILES packaging/debian/lapsemail-service.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME lapsemail-service
        COMPONENT service)
set(service_doc ${CMAKE_INSTALL_DATADIR}/doc/lapsemail-service)
install(FILES "${packaged}/deployment.md.gz" packaging/redis/lapsemail.conf
              packaging/systemd/lapsemail-service.service.d/redis-password.conf
        DESTINATION ${service_doc} COMPONENT service)

foreach(component desktop service)
    set(package lapsemail)
    if(component STREQUAL service)
        set(package lapsemail-service)
    endif()
    install(FILES packaging/debian/${package}.copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
            RENAME copyright COMPONENT ${component})
    install(FILES "${packaged}/changelog.gz" DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
            COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME lapsemail)
set(CPACK_PACKAGE_CONTACT "lapsemail developers <lapsemail@example.org>")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL desktop service)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME lapsemail)
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "throwaway e-mail address whose mails show at once
Lapsemail claims a disposable address from a temporary-mail service and
shows the mails that arrive there, refreshing every ten seconds. Nothing
is kept: the address lapses once the window is closed. Its window texts
are in Simplified Chinese.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "fonts-wqy-microhei")
# Without them emoji show as empty boxes, Qt's own menus stay in English, and a link may find
# nothing to open it.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, qttranslations5-l10n, xdg-utils")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SUGGESTS "lapsemail-service")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME lapsemail-service)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "temporary-mail service: HTTPS API and SMTP intake
lapsemail-service hands out disposable addresses over HTTPS and takes mail
in over SMTP for the mailboxes that are live, dropping each mailbox with
its mails once it has not been fetched for its lapse time. Mailboxes stay
in the process's memory, or in a Redis or Redis Cluster shared by several
processes and hosts. It runs under systemd as a user that exists only
while it runs, with Prometheus metrics and health checks for operators.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS "redis-server")
# Files under /etc are the operator's: an upgrade keeps their edits. The scripts make systemd
# read the units again.
foreach(script postinst postrm)
    configure_file(packaging/debian/lapsemail-service.${script} "${packaged}/service/${script}"
                   COPYONLY)
endforeach()
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA "${packaging}/debian/conffiles"
    "${packaged}/service/postinst" "${packaged}/service/postrm")
include(CPack)
