# Installation and Debian packages. Every install rule of the programs lives
# here (the boot images of tolvane are listed by tolvane/CMakeLists.txt), in
# three components, one Debian package each:
#   console   -> fleetdesk  (the console and fleetdesk-cli)
#   tool      -> tolvane    (the address setup and recovery tool)
#   simulator -> fleetsim   (the device simulator)
# Man pages (help2man over each program's --help), the hicolor icons
# (rsvg-convert over the SVGs in packaging/icons) and the changelogs are made
# at build time; nothing is downloaded.
include(GNUInstallDirs)

find_program(HELP2MAN help2man REQUIRED)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(GZIP_PROGRAM gzip REQUIRED)

set(FLEETDESK_PACKAGING_SOURCE ${CMAKE_SOURCE_DIR}/packaging)
set(FLEETDESK_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(_share ${CMAKE_INSTALL_DATAROOTDIR})
set(_packaging_outputs "")

# --- man pages --------------------------------------------------------------
# help2man writes NAME.1 from what `COMMAND --help` prints; the page is then
# compressed as Debian wants it (no time stamp in the gzip header).
function(_fleetdesk_man_page name summary command)
    cmake_parse_arguments(M "" "" "INCLUDES;DEPENDS" ${ARGN})
    set(page ${FLEETDESK_PACKAGING_OUT}/man/${name}.1)
    set(includes "")
    foreach(file IN ITEMS ${FLEETDESK_PACKAGING_SOURCE}/man/${name}.h2m ${M_INCLUDES})
        list(APPEND includes --include=${file})
    endforeach()
    add_custom_command(
        OUTPUT ${page}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${FLEETDESK_PACKAGING_OUT}/man
        COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=1797336000 FLEETDESK_TIME_SCALE=1
                ${HELP2MAN} --no-info --no-discard-stderr
                "--version-string=${name} ${PROJECT_VERSION}" "--name=${summary}"
                ${includes} --output=${page} ${command}
        COMMAND ${GZIP_PROGRAM} -9nf ${page}
        DEPENDS ${M_DEPENDS} ${FLEETDESK_PACKAGING_SOURCE}/man/${name}.h2m ${M_INCLUDES}
        COMMENT "Manual page ${name}(1)"
        VERBATIM)
    set(_packaging_outputs ${_packaging_outputs} ${page}.gz PARENT_SCOPE)
endfunction()

# fleetdesk-cli's page also holds the help of each of its commands, verbatim.
set(_cli_commands ${FLEETDESK_PACKAGING_OUT}/man/fleetdesk-cli-commands.h2m)
add_custom_command(
    OUTPUT ${_cli_commands}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FLEETDESK_PACKAGING_OUT}/man
    COMMAND sh -c "\"$1\" \"$2\" > \"$3\"" sh
            ${FLEETDESK_PACKAGING_SOURCE}/man/cli_commands_h2m.sh $<TARGET_FILE:fleetdesk-cli>
            ${_cli_commands}
    DEPENDS fleetdesk-cli ${FLEETDESK_PACKAGING_SOURCE}/man/cli_commands_h2m.sh
    COMMENT "Command help of fleetdesk-cli for its manual page"
    VERBATIM)

_fleetdesk_man_page(fleetdesk "console for a fleet of networked monitoring units"
                    $<TARGET_FILE:fleetdesk> DEPENDS fleetdesk)
_fleetdesk_man_page(fleetdesk-cli "command-line front end of the fleetDesk console"
                    $<TARGET_FILE:fleetdesk-cli> DEPENDS fleetdesk-cli INCLUDES ${_cli_commands})
_fleetdesk_man_page(tolvane "first address and recovery of monitoring units"
                    $<TARGET_FILE:tolvane> DEPENDS tolvane)
_fleetdesk_man_page(fleetsim "simulated monitoring units on loopback addresses"
                    $<TARGET_FILE:fleetsim> DEPENDS fleetsim)

# --- icons ------------------------------------------------------------------
set(FLEETDESK_ICON_SIZES 16 22 24 32 48 64 128 256)
foreach(icon IN ITEMS fleetdesk tolvane)
    set(svg ${FLEETDESK_PACKAGING_SOURCE}/icons/${icon}.svg)
    foreach(size IN LISTS FLEETDESK_ICON_SIZES)
        set(png ${FLEETDESK_PACKAGING_OUT}/icons/${size}x${size}/${icon}.png)
        add_custom_command(
            OUTPUT ${png}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${FLEETDESK_PACKAGING_OUT}/icons/${size}x${size}
            COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${svg}
            DEPENDS ${svg}
            COMMENT "Icon ${icon} ${size}x${size}"
            VERBATIM)
        list(APPEND _packaging_outputs ${png})
    endforeach()
endforeach()

# --- changelogs -------------------------------------------------------------
foreach(package IN ITEMS fleetdesk tolvane fleetsim)
    set(PACKAGE ${package})
    set(VERSION ${PROJECT_VERSION})
    set(changelog ${FLEETDESK_PACKAGING_OUT}/doc/${package}/changelog)
    configure_file(${FLEETDESK_PACKAGING_SOURCE}/debian/changelog.in ${changelog} @ONLY)
    add_custom_command(
        OUTPUT ${changelog}.gz
        COMMAND ${GZIP_PROGRAM} -9nkf ${changelog}
        DEPENDS ${changelog}
        VERBATIM)
    list(APPEND _packaging_outputs ${changelog}.gz)
endforeach()

# --- AppStream metainfo ----------------------------------------------------
# The release named is this version, dated as the Debian changelog is.
set(FLEETDESK_RELEASE_DATE 2026-12-15)
foreach(id IN ITEMS org.example.fleetdesk org.example.tolvane)
    set(RELEASE_DATE ${FLEETDESK_RELEASE_DATE})
    configure_file(${FLEETDESK_PACKAGING_SOURCE}/appstream/${id}.metainfo.xml
                   ${FLEETDESK_PACKAGING_OUT}/metainfo/${id}.metainfo.xml @ONLY)
endforeach()

add_custom_target(fleetdesk_packaging_files ALL DEPENDS ${_packaging_outputs})

# --- install rules ----------------------------------------------------------
install(TARGETS fleetdesk fleetdesk-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT console)
install(TARGETS tolvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(TARGETS fleetsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulator)

# Debian keeps only programs in /usr/bin; tolvane finds its boot images in
# ../share/tolvane/boot-images from there.
install(FILES ${TOLVANE_BOOT_IMAGES} DESTINATION ${_share}/tolvane/boot-images COMPONENT tool)

set(_man ${FLEETDESK_PACKAGING_OUT}/man)
install(FILES ${_man}/fleetdesk.1.gz ${_man}/fleetdesk-cli.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT console)
install(FILES ${_man}/tolvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES ${_man}/fleetsim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT simulator)

install(FILES ${FLEETDESK_PACKAGING_SOURCE}/desktop/fleetdesk.desktop
        DESTINATION ${_share}/applications COMPONENT console)
install(FILES ${FLEETDESK_PACKAGING_SOURCE}/desktop/tolvane.desktop
        DESTINATION ${_share}/applications COMPONENT tool)
# The workspace file type; shared-mime-info's trigger adds it to the
# desktop's database, desktop-file-utils' the console as its program.
install(FILES ${FLEETDESK_PACKAGING_SOURCE}/mime/fleetdesk.xml
        DESTINATION ${_share}/mime/packages COMPONENT console)
install(FILES ${FLEETDESK_PACKAGING_OUT}/metainfo/org.example.fleetdesk.metainfo.xml
        DESTINATION ${_share}/metainfo COMPONENT console)
install(FILES ${FLEETDESK_PACKAGING_OUT}/metainfo/org.example.tolvane.metainfo.xml
        DESTINATION ${_share}/metainfo COMPONENT tool)
foreach(pair IN ITEMS fleetdesk:console tolvane:tool)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 icon)
    list(GET pair 1 component)
    foreach(size IN LISTS FLEETDESK_ICON_SIZES)
        install(FILES ${FLEETDESK_PACKAGING_OUT}/icons/${size}x${size}/${icon}.png
                DESTINATION ${_share}/icons/hicolor/${size}x${size}/apps COMPONENT ${component})
    endforeach()
    install(FILES ${FLEETDESK_PACKAGING_SOURCE}/icons/${icon}.svg
            DESTINATION ${_share}/icons/hicolor/scalable/apps COMPONENT ${component})
endforeach()

install(FILES ${FLEETDESK_PACKAGING_SOURCE}/completion/fleetdesk-cli
        DESTINATION ${_share}/bash-completion/completions COMPONENT console)

foreach(pair IN ITEMS fleetdesk:console tolvane:tool fleetsim:simulator)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 package)
    list(GET pair 1 component)
    install(FILES ${FLEETDESK_PACKAGING_SOURCE}/debian/copyright
                  ${FLEETDESK_PACKAGING_OUT}/doc/${package}/changelog.gz
            DESTINATION ${_share}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES ${FLEETDESK_PACKAGING_SOURCE}/systemd/fleetdesk-backup@.service
              ${FLEETDESK_PACKAGING_SOURCE}/systemd/fleetdesk-backup@.timer
        DESTINATION ${_share}/doc/fleetdesk/examples COMPONENT console)

# --- Debian packages (cpack -G DEB, `make package`) --------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fleetdesk)
set(CPACK_PACKAGE_VENDOR "fleetDesk developers")
set(CPACK_PACKAGE_CONTACT "fleetDesk developers <fleetdesk@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL console tool simulator)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "fleetDesk developers <fleetdesk@example.org>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME fleetdesk)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_RECOMMENDS "xdg-utils, bash-completion")
set(CPACK_COMPONENT_CONSOLE_DESCRIPTION
    "console for a fleet of networked monitoring units
fleetDesk manages a fleet of networked environmental-monitoring units from
one PC: a workspace (a database protected by a master password) holds the
units, and bulk operations back their configuration up, restore it or the
defaults, and upgrade their firmware, with progress for every unit and a
history of every operation that can be mailed to support.
.
This package holds the windowed console fleetdesk and the command-line front
end fleetdesk-cli for scripts and nightly backups (an example systemd timer is
in the documentation).")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME tolvane)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "adduser, libcap2-bin, iproute2")
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA
    ${FLEETDESK_PACKAGING_SOURCE}/debian/tolvane/postinst
    ${FLEETDESK_PACKAGING_SOURCE}/debian/tolvane/postrm)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "first address and recovery of networked monitoring units
tolvane works on the local network segment: it gives a factory-fresh
monitoring unit its first IP address, listens for units that announce
themselves, and recovers units with broken firmware through its own DHCP/BOOTP
and TFTP servers and boot images.
.
The program gets the network capabilities it needs; only root and the
members of the group tolvane may run it.")

set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME fleetsim)
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_SIMULATOR_DESCRIPTION
    "simulated networked monitoring units for fleetDesk
fleetsim plays any number of simulated monitoring units on loopback
addresses, each with its own SNMP agent, web server and firmware transfer
endpoint, so that fleetDesk and its scripts can be tried and tested without
hardware.")

include(CPack)
