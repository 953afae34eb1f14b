# Debian packages with CPack: `cmake --build --preset native --target package` (or
# --preset armhf) writes build/PRESET/packages/:
#
#   can-tulk_VERSION_ARCH.deb        the plug-in, in PREFIX/lib/TRIPLET/can_tulk/
#   can-tulk-dev_VERSION_ARCH.deb    host headers and find_package(can_tulk)
#   can-tulk-tools_VERSION_ARCH.deb  can_tulk_host and can_tulk_stations (if the tools are built)
#
# Versions come from the project version. Dependencies on the C and C++ runtime come from
# dpkg-shlibdeps natively. For armhf it would have to read the armhf C library's shlibs:
# the cross toolchain's copies (libc6-armhf-cross) name dependencies such as
# "libc6:armhf (>= 2.36)", which is no dependency an armhf package may carry, and the real
# armhf packages are not installed on the build machine. So the cross build declares them,
# with the versions of the cross toolchain it links against (cmake/debian/armhf-depends).
set(CAN_TULK_DEB_PREFIX /usr)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL CAN_TULK_DEB_PREFIX)
  message(STATUS "Packages: CMAKE_INSTALL_PREFIX is ${CMAKE_INSTALL_PREFIX}; the .deb packages "
                 "need /usr (the presets set it)")
endif()

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CAN_TULK_DEB_ARCH armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CAN_TULK_DEB_ARCH
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME can-tulk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "can_tulk team")
set(CPACK_PACKAGE_CONTACT "can_tulk team <can-tulk@example.org>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CAN_TULK_DEB_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CAN_TULK_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_COMPONENTS_ALL plugin dev)
if(TARGET can_tulk_host)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()

# Descriptions: the synopsis, then the extended text; CPack indents every line by one space.
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME can-tulk)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION "CAN protocol plug-in for battery-management stations
libcan_tulk.so is loaded at run time by a data-acquisition host service.
It pulses GPIO line 436 and allocates the station addresses on CAN
identifier 0x7F0, builds register read requests, decodes replies into the
host's data points and builds write frames. It logs to standard output and
to /mnt/logs/vomra_protocol_rombeska.out.
.
The plug-in is installed as
${CAN_TULK_PLUGIN_FULL_DIR}/libcan_tulk.so.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME can-tulk-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS plugin)
set(CPACK_COMPONENT_DEV_DESCRIPTION "CAN protocol plug-in for battery-management stations (headers)
The headers a host is compiled against to load libcan_tulk.so: ProtocolI.h
with the component interface and HostModel.h with the host object model.
The CMake package find_package(can_tulk) gives the target
can_tulk::interface and the plug-in's installed path in can_tulk_PLUGIN.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME can-tulk-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS plugin)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "CAN protocol plug-in for battery-management stations (tools)
can_tulk_host is a reference host: it loads the installed plug-in, polls
simulated stations, a recorded candump trace or a SocketCAN interface, and
shows the data points. can_tulk_stations runs the simulated stations on a
SocketCAN interface and watches the GPIO line through sysfs.")

if(CAN_TULK_DEB_ARCH STREQUAL armhf)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/armhf-depends CAN_TULK_ARMHF_DEPENDS REGEX "^[^#]")
  set(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS "${CAN_TULK_ARMHF_DEPENDS}")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${CAN_TULK_ARMHF_DEPENDS}")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

# Each package carries its copyright file and changelog in /usr/share/doc/PACKAGE.
set(CAN_TULK_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/debian/changelog
  OUTPUT_FILE ${CAN_TULK_CHANGELOG} RESULT_VARIABLE CAN_TULK_GZIP_RC)
if(NOT CAN_TULK_GZIP_RC EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${PROJECT_BINARY_DIR}/debian/changelog")
endif()
foreach(component plugin dev tools)
  string(TOUPPER ${component} upper)
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CAN_TULK_CHANGELOG}
    DESTINATION ${docdir} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
