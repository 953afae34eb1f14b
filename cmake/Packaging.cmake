# Debian packages with CPack: `cmake --build --preset native --target package` (or
# --preset armhf) writes build/PRESET/packages/:
#
#   can-tulk_VERSION_ARCH.deb        the plug-in, in PREFIX/lib/TRIPLET/can_tulk/
#   can-tulk-dev_VERSION_ARCH.deb    host headers and find_package(can_tulk)
#   can-tulk-tools_VERSION_ARCH.deb  can_tulk_host, can_tulk_stations, can_tulk_support_bundle,
#                                    their manual pages, the Wireshark dissector (if the tools
#                                    are built)
#   PACKAGE-dbgsym_VERSION_ARCH.ddeb the debug symbols of can-tulk and can-tulk-tools, in
#                                    /usr/lib/debug/.build-id/ (gdb finds them by build id)
#
# The plug-in's package also sets the controller up: a tmpfiles.d entry creates /mnt/logs
# (at installation by its postinst, at every boot by systemd-tmpfiles), and README.Debian,
# the deployment guide and its example files sit in /usr/share/doc/can-tulk.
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
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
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
The plug-in is installed as /usr/lib/TRIPLET/can_tulk/libcan_tulk.so
(TRIPLET the multiarch triplet: arm-linux-gnueabihf on the armhf controller).
The package creates /mnt/logs through tmpfiles.d; README.Debian and the
deployment guide tell how to set the controller up.")
set(CPACK_DEBIAN_PLUGIN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst)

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
simulated stations, a recorded trace (candump log or pcapng) or a SocketCAN
interface, and shows the data points. can_tulk_stations runs the simulated
stations on a SocketCAN interface and watches the GPIO line through sysfs.
can_tulk_support_bundle packs what a support request needs into one archive.
A Wireshark dissector (Lua) names the protocol's frames in captures.")
# candump and cangen watch and drive the bus beside the tools; the support bundle takes its
# short trace with candump; Wireshark and tshark load the dissector.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "can-utils, wireshark | tshark")

if(CAN_TULK_DEB_ARCH STREQUAL armhf)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/armhf-depends CAN_TULK_ARMHF_DEPENDS REGEX "^[^#]")
  set(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS "${CAN_TULK_ARMHF_DEPENDS}")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${CAN_TULK_ARMHF_DEPENDS}")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

# Text files the packages carry compressed (gzip -9n: no name or time stamp inside, so a
# rebuild gives the same bytes), made at build time from the tree's sources.
set(CAN_TULK_GZIPPED)
function(can_tulk_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  set(CAN_TULK_GZIPPED ${CAN_TULK_GZIPPED} ${output} PARENT_SCOPE)
endfunction()

set(CAN_TULK_DEB_DIR ${PROJECT_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${CAN_TULK_DEB_DIR} ${CAN_TULK_DEB_DIR}/man)

# Each package carries its copyright file and changelog in /usr/share/doc/PACKAGE.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CAN_TULK_DEB_DIR}/changelog @ONLY)
can_tulk_gzip(${CAN_TULK_DEB_DIR}/changelog ${CAN_TULK_DEB_DIR}/changelog.gz)
foreach(component plugin dev tools)
  string(TOUPPER ${component} upper)
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CAN_TULK_DEB_DIR}/changelog.gz
    DESTINATION ${docdir} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The plug-in sets the controller up: the log folder through tmpfiles.d (Debian keeps a
# package's entries in /usr/lib/tmpfiles.d, /etc/tmpfiles.d is the administrator's), the
# integration notes and the deployment guide.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/can-tulk.tmpfiles
  DESTINATION lib/tmpfiles.d RENAME can-tulk.conf COMPONENT plugin EXCLUDE_FROM_ALL)
can_tulk_gzip(${PROJECT_SOURCE_DIR}/docs/deployment.md ${CAN_TULK_DEB_DIR}/deployment.md.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/README.Debian ${CAN_TULK_DEB_DIR}/deployment.md.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_PLUGIN_PACKAGE_NAME}
  COMPONENT plugin EXCLUDE_FROM_ALL)
# The guide's files for the controller (the GPIO unit, its udev rule, the host service's
# drop-in, the CAN link's .network file), which the guide shows whole: scripts/package checks
# that each shipped file is one of the guide's blocks.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/controller/
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_PLUGIN_PACKAGE_NAME}/examples
  COMPONENT plugin EXCLUDE_FROM_ALL)

# The tools: the support bundle beside the two programs, and the hand-written manual pages
# of docs/man (section 1 the programs, section 5 the configuration file they read), made
# ASCII with a fallback for each character a terminal may lack (debian/manpage.cmake), then
# compressed. Every program a package installs needs its page: the packaging looks at what
# landed in each package's bin folder and fails for a program without one, naming the page
# (debian/program-pages.cmake).
if(TARGET can_tulk_host)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/support-bundle DESTINATION ${CMAKE_INSTALL_BINDIR}
    RENAME can_tulk_support_bundle COMPONENT tools)
  file(GLOB CAN_TULK_MAN_PAGES CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/docs/man/*.1 ${PROJECT_SOURCE_DIR}/docs/man/*.5)
  foreach(page IN LISTS CAN_TULK_MAN_PAGES)
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE ".*[.]" "" section ${name})
    set(ascii ${CAN_TULK_DEB_DIR}/man/${name})
    add_custom_command(OUTPUT ${ascii}
      COMMAND ${CMAKE_COMMAND} -DPAGE=${page} -DOUTPUT=${ascii} -P ${CMAKE_CURRENT_LIST_DIR}/debian/manpage.cmake
      DEPENDS ${page} ${CMAKE_CURRENT_LIST_DIR}/debian/manpage.cmake VERBATIM)
    can_tulk_gzip(${ascii} ${ascii}.gz)
    install(FILES ${CAN_TULK_DEB_DIR}/man/${name}.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tools)
  endforeach()
endif()
set(CPACK_CAN_TULK_BINDIR ${CMAKE_INSTALL_BINDIR})
set(CPACK_CAN_TULK_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/program-pages.cmake)
add_custom_target(can_tulk_package_files ALL DEPENDS ${CAN_TULK_GZIPPED})

# Multi-Arch (cmake/debian/multiarch.cmake adds the field). The plug-in and -dev are "same":
# their files are either in the architecture's own folders (/usr/lib/TRIPLET) or the same
# bytes in every architecture's package (headers, docs, the tmpfiles.d entry), so an amd64
# build machine can hold the armhf -dev and plug-in beside its own to cross-build a host
# (find_package then gives each build its own architecture's). The tools are "foreign":
# programs, which satisfy a dependency whatever their architecture, and whose /usr/bin
# cannot hold two. A dbgsym package is "same" when its package is (its files are under the
# build ids).
set(CPACK_CAN_TULK_MULTIARCH "${CPACK_DEBIAN_PLUGIN_PACKAGE_NAME}=same"
  "${CPACK_DEBIAN_DEV_PACKAGE_NAME}=same" "${CPACK_DEBIAN_TOOLS_PACKAGE_NAME}=foreign")

# The debug symbols of the binaries it strips, in PACKAGE-dbgsym packages (.ddeb), made by
# cmake/debian/dbgsym.cmake from the same binaries in the build tree, with the build's
# binutils (the cross toolchain's for armhf).
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/multiarch.cmake
  ${CMAKE_CURRENT_LIST_DIR}/debian/dbgsym.cmake)
set(CPACK_CAN_TULK_DBGSYM_LIST ${PROJECT_BINARY_DIR}/debian/dbgsym-binaries.cmake)
set(CAN_TULK_DBGSYM "${CPACK_DEBIAN_PLUGIN_PACKAGE_NAME}=$<TARGET_FILE:can_tulk>")
if(TARGET can_tulk_host)
  string(APPEND CAN_TULK_DBGSYM ";${CPACK_DEBIAN_TOOLS_PACKAGE_NAME}=$<TARGET_FILE:can_tulk_host>"
                                ";${CPACK_DEBIAN_TOOLS_PACKAGE_NAME}=$<TARGET_FILE:can_tulk_stations>")
endif()
file(GENERATE OUTPUT ${CPACK_CAN_TULK_DBGSYM_LIST} CONTENT "set(can_tulk_dbgsym \"${CAN_TULK_DBGSYM}\")\n")

include(CPack)
