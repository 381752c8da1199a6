# Installs brolvane and brolvane-receive like system tools (programs, manual pages, bash
# completion, plug-in header, service units and their example configuration, documentation) and
# packs the same tree into a Debian package with CPack.
include(GNUInstallDirs)

# The package carries the version the programs print.
set(BROLVANE_VERSION ${PROJECT_VERSION})

set(BROLVANE_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
  "Directory of the systemd units, relative to the installation prefix or absolute")
set(BROLVANE_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions CACHE STRING
  "Directory of the bash completions, relative to the installation prefix or absolute")
# A package built for a site carries who answers for it there: scripts/package passes the
# environment's BROLVANE_MAINTAINER ("Name <address>") through this setting.
set(BROLVANE_MAINTAINER "vendrak <brolvane@vendrak.invalid>" CACHE STRING
  "Maintainer field of the Debian package, \"Name <address>\"")

set(BROLVANE_DIST ${CMAKE_SOURCE_DIR}/dist)

install(TARGETS brolvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${BROLVANE_DIST}/man/brolvane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${BROLVANE_DIST}/completion/brolvane.bash
  DESTINATION ${BROLVANE_BASH_COMPLETION_DIR} RENAME brolvane)
install(FILES ${CMAKE_SOURCE_DIR}/src/governor/plugin.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brolvane/governor)
install(FILES ${CMAKE_SOURCE_DIR}/examples/governor/pps_governor.cpp
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/governor)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE ${BROLVANE_DIST}/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README's links to docs/ hold in the installed tree too.
install(FILES ${CMAKE_SOURCE_DIR}/docs/keyed-mode.md ${CMAKE_SOURCE_DIR}/docs/wire-format.md
  ${CMAKE_SOURCE_DIR}/docs/architecture.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(BROLVANE_UNITS brolvane@.service)
set(BROLVANE_CONFS example.conf)
if(TARGET brolvane-receive)
  install(TARGETS brolvane-receive RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${BROLVANE_DIST}/man/brolvane-receive.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${BROLVANE_DIST}/completion/brolvane-receive.bash
    DESTINATION ${BROLVANE_BASH_COMPLETION_DIR} RENAME brolvane-receive)
  list(APPEND BROLVANE_UNITS brolvane-receive@.service)
  list(APPEND BROLVANE_CONFS receive-example.conf)
endif()

# The units name the installed program and configuration, so they are written when the prefix
# is known: `cmake --install --prefix` and CPack choose it after configuration.
install(CODE "
  set(BROLVANE_DIST \"${BROLVANE_DIST}\")
  set(BROLVANE_STAGE \"${CMAKE_BINARY_DIR}/install-stage\")
  set(BROLVANE_UNITS \"${BROLVANE_UNITS}\")
  set(BROLVANE_CONFS \"${BROLVANE_CONFS}\")
  set(BROLVANE_CFG_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(BROLVANE_CFG_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(BROLVANE_CFG_UNITDIR \"${BROLVANE_SYSTEMD_UNIT_DIR}\")
")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install-units.cmake)

# Debian package: `cpack -G DEB` (scripts/package).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brolvane)
set(CPACK_PACKAGE_VERSION ${BROLVANE_VERSION})
set(CPACK_PACKAGE_VENDOR vendrak)
set(CPACK_PACKAGE_CONTACT ${BROLVANE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "one-to-many file distribution over UDP multicast")
set(CPACK_PACKAGE_DESCRIPTION "brolvane sends one stream of bytes (a file, a whole disk,
standard input or the output of a compressor) to many machines of a LAN at
once over UDP multicast, broadcast or unicast; brolvane-receive writes it on
every receiving machine. A slice acknowledge and retransmit protocol makes the
delivery exact; forward error correction, an asynchronous mode and rate
governors cover lossy and one-way links. Service units run a daemon-mode
sender and looping receivers.")
# The package installs under /usr whatever prefix the build was configured with, through
# DESTDIR, so that /etc/brolvane lands in /etc and not below the prefix.
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BROLVANE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The completions it installs work only with bash-completion; the programs run without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
list(TRANSFORM BROLVANE_CONFS PREPEND /etc/brolvane/ OUTPUT_VARIABLE BROLVANE_CONFFILES)
list(JOIN BROLVANE_CONFFILES "\n" BROLVANE_CONFFILES)
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "${BROLVANE_CONFFILES}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles)
include(CPack)
