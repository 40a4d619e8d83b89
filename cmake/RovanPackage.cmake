# Debian packages of the programs, made by CPack (scripts/package runs it):
#   rovan-tools        both windows, rovan-poll, rovan-map, desktop entries, icons,
#                      AppStream metadata and manual pages;
#   rovan-data         the register maps the tools, the simulator and the exporter read,
#                      apart so that the simulator and the exporter pull no Qt;
#   rovan-gateway-sim  the simulated gateway, apart because it needs Python and
#                      pyftpdlib at run time, which a technician's laptop in front of a
#                      real gateway does not need;
#   prometheus-rovan-exporter  rovan-exporter as a hardened systemd service, named as
#                      Debian names Prometheus exporters.
# An install() that names no component belongs to rovan-tools.
# Run-time libraries come from dpkg-shlibdeps, so the packages fit the Debian release
# they were built on.
set(ROVAN_PACKAGE_MAINTAINER "ROVAN gateway tools <supporto@example.com>"
  CACHE STRING "Maintainer field of the Debian packages")

# The Debian changelog of a native package: changelog.gz, one entry for this version.
string(TIMESTAMP ROVAN_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_packages rovan-tools rovan-data rovan-gateway-sim prometheus-rovan-exporter)
set(_components tools data simulator exporter)
foreach(_package ${_packages})
  set(ROVAN_PACKAGE_NAME ${_package})
  set(_dir ${PROJECT_BINARY_DIR}/packaging/${_package})
  configure_file(${PROJECT_SOURCE_DIR}/data/packaging/changelog.in ${_dir}/changelog @ONLY)
  add_custom_command(OUTPUT ${_dir}/changelog.gz
    COMMAND ${GZIP_EXECUTABLE} -9nkf ${_dir}/changelog
    DEPENDS ${_dir}/changelog
    VERBATIM)
  list(APPEND _changelogs ${_dir}/changelog.gz)
endforeach()
add_custom_target(package_changelogs ALL DEPENDS ${_changelogs})

# Everything the packages hold, without the tests and benchmarks (scripts/package).
get_property(_installed GLOBAL PROPERTY ROVAN_INSTALLED_TARGETS)
add_custom_target(rovan_installed DEPENDS ${_installed} package_changelogs)
foreach(_package _component IN ZIP_LISTS _packages _components)
  install(FILES data/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/${_package}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rovan-tools)
set(CPACK_PACKAGE_VENDOR "ROVAN gateway tools")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ROVAN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME rovan-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "rovan-data (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "rovan-gateway-sim, prometheus-rovan-exporter")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "commissioning tools for the ROVAN Modbus gateway
The ROVAN gateway publishes up to five MT880 energy meters as Modbus holding
registers over serial Modbus RTU and Modbus TCP. Test_ROVAN polls the
gateway's registers and shows every decoded value; Config_ROVAN reads, edits
and writes back the gateway's settings over FTP; rovan-poll polls the gateway
from scripts and logs it over time; rovan-map shows a register map as the
grid lays it out.")

set(CPACK_DEBIAN_DATA_PACKAGE_NAME rovan-data)
set(CPACK_DEBIAN_DATA_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DATA_DESCRIPTION "register maps of the ROVAN Modbus gateway
The register maps of the ROVAN gateway's meter blocks (the standard map and the
MKMB map), as the ROVAN tools, the simulated gateway and the Prometheus
exporter read them.")

set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME rovan-gateway-sim)
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SECTION electronics)
# The FTP server is a Python script run with /usr/bin/python3; the maps are rovan-data's.
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_DEPENDS
  "python3, python3-pyftpdlib, rovan-data (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_SIMULATOR_DESCRIPTION "simulated ROVAN Modbus gateway for trying the ROVAN tools
rovan-gateway-sim runs a ROVAN gateway on this computer: Modbus TCP and FTP on
127.0.0.1, serial Modbus RTU on a pseudo-terminal, with faults injected on
request (exceptions, delays, silence, dropped connections). Test_ROVAN,
Config_ROVAN and rovan-poll work against it as against a gateway on the desk.")

set(CPACK_DEBIAN_EXPORTER_PACKAGE_NAME prometheus-rovan-exporter)
set(CPACK_DEBIAN_EXPORTER_PACKAGE_SECTION net)
# The maps are rovan-data's.
set(CPACK_DEBIAN_EXPORTER_PACKAGE_DEPENDS "rovan-data (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_EXPORTER_PACKAGE_SUGGESTS prometheus)
# The modules file and /etc/default are conffiles; the maintainer scripts enable and
# start the service as debhelper's do.
set(CPACK_DEBIAN_EXPORTER_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/data/packaging/exporter/conffiles
  ${PROJECT_SOURCE_DIR}/data/packaging/exporter/postinst
  ${PROJECT_SOURCE_DIR}/data/packaging/exporter/prerm
  ${PROJECT_SOURCE_DIR}/data/packaging/exporter/postrm)
set(CPACK_DEBIAN_EXPORTER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_EXPORTER_DESCRIPTION "Prometheus exporter for ROVAN Modbus gateways
rovan-exporter puts the meters of any number of ROVAN gateways into Prometheus
in the multi-target pattern: Prometheus names the gateway (Modbus TCP or serial
Modbus RTU) in the scrape URL and the exporter polls it on the request. This
package runs it as a hardened systemd service that reaches loopback only until
the modules file in /etc/rovan-exporter lists the gateways' networks and
serial ports; TLS and basic auth come from a web configuration file.")

include(CPack)
