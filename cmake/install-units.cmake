# Runs at install time: writes the service units for the prefix being installed to and installs
# them with the example configuration. /etc follows the prefix as GNUInstallDirs places it:
# /etc for /usr, /etc/opt/... for /opt/..., PREFIX/etc otherwise, or the configured absolute path.

function(brolvane_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

if(IS_ABSOLUTE "${BROLVANE_CFG_SYSCONFDIR}")
  set(sysconfdir "${BROLVANE_CFG_SYSCONFDIR}")
elseif(BROLVANE_CFG_SYSCONFDIR STREQUAL "etc" AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(sysconfdir /etc)
elseif(BROLVANE_CFG_SYSCONFDIR STREQUAL "etc" AND CMAKE_INSTALL_PREFIX MATCHES "^/opt/(.*)")
  set(sysconfdir "/etc/opt/${CMAKE_MATCH_1}")
else()
  set(sysconfdir "${CMAKE_INSTALL_PREFIX}/${BROLVANE_CFG_SYSCONFDIR}")
endif()
brolvane_full_path(BROLVANE_BINDIR "${BROLVANE_CFG_BINDIR}")
brolvane_full_path(unitdir "${BROLVANE_CFG_UNITDIR}")
set(BROLVANE_CONFDIR "${sysconfdir}/brolvane")

# A stage of its own for each run, so that installs running side by side do not share files.
string(RANDOM LENGTH 12 run)
set(stage "${BROLVANE_STAGE}/${run}")
set(units)
foreach(unit IN LISTS BROLVANE_UNITS)
  configure_file("${BROLVANE_DIST}/systemd/${unit}.in" "${stage}/${unit}" @ONLY)
  list(APPEND units "${stage}/${unit}")
endforeach()
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES ${units})
file(REMOVE_RECURSE "${stage}")

set(confs)
foreach(conf IN LISTS BROLVANE_CONFS)
  list(APPEND confs "${BROLVANE_DIST}/systemd/${conf}")
endforeach()
file(INSTALL DESTINATION "${BROLVANE_CONFDIR}" TYPE FILE FILES ${confs})
