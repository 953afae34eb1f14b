# Where an installation puts each part, and the CMake package for integrators.
#
#   PREFIX/lib/TRIPLET/can_tulk/libcan_tulk.so      the plug-in (package can-tulk)
#   PREFIX/include/can_tulk/ProtocolI.h, HostModel.h  the host headers (can-tulk-dev)
#   PREFIX/lib/TRIPLET/cmake/can_tulk/               find_package(can_tulk) (can-tulk-dev)
#   PREFIX/bin/can_tulk_host, can_tulk_stations      the tools (can-tulk-tools)
#
# The plug-in is loaded with dlopen by a host service and never linked against, so it goes
# into a folder of its own under the library directory, as plug-ins do, with exactly the file
# name the host interface fixes; a host service finds it by that path.
set(CAN_TULK_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/can_tulk)
set(CAN_TULK_PLUGIN_FULL_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/can_tulk)
set(CAN_TULK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/can_tulk)

install(TARGETS can_tulk LIBRARY DESTINATION ${CAN_TULK_PLUGIN_DIR} COMPONENT plugin)

# For integrators: the host headers, to build a host against an installed plug-in, and the
# plug-in's installed path (can_tulk_PLUGIN) to load. A host includes them either as
# <can_tulk/ProtocolI.h> or by the bare names ("ProtocolI.h"), as hosts written against the
# plug-in's own tree do, so the target gives both folders; in a build tree the folder
# include/can_tulk is a link to interface/.
add_library(can_tulk_interface INTERFACE)
add_library(can_tulk::interface ALIAS can_tulk_interface)
set(CAN_TULK_BUILD_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${CAN_TULK_BUILD_INCLUDE_DIR})
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/interface ${CAN_TULK_BUILD_INCLUDE_DIR}/can_tulk SYMBOLIC)
target_include_directories(can_tulk_interface INTERFACE
  $<BUILD_INTERFACE:${CAN_TULK_BUILD_INCLUDE_DIR}>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/interface>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/can_tulk>)
set_target_properties(can_tulk_interface PROPERTIES EXPORT_NAME interface)
install(TARGETS can_tulk_interface EXPORT can_tulkTargets COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/interface/ProtocolI.h ${PROJECT_SOURCE_DIR}/interface/HostModel.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/can_tulk COMPONENT dev)
install(EXPORT can_tulkTargets NAMESPACE can_tulk:: DESTINATION ${CAN_TULK_CMAKE_DIR} COMPONENT dev)
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/can_tulkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/can_tulkConfig.cmake
  INSTALL_DESTINATION ${CAN_TULK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/can_tulkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)

# can_tulk_PLUGIN is the path a host dlopens at run time, on the machine it runs on, so it
# cannot follow where find_package found the package, as the headers do: a cross build finds
# the armhf packages unpacked into a staging root (CMAKE_FIND_ROOT_PATH, CMAKE_SYSROOT), whose
# path does not exist on the controller. So cmake/PluginPath.cmake fixes it at installation,
# from the prefix the files are installed for: /usr for the .deb packages (CPack stages them
# with DESTDIR, which is not part of the prefix), PREFIX for cmake --install --prefix PREFIX,
# and CMAKE_INSTALL_PREFIX where CMAKE_STAGING_PREFIX redirects the install.
set(CAN_TULK_PLUGIN_PATH_FILE ${PROJECT_BINARY_DIR}/can_tulkPluginPath.cmake)
if(CMAKE_STAGING_PREFIX)
  set(CAN_TULK_RUN_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  set(CAN_TULK_RUN_PREFIX "")
endif()
install(CODE "set(can_tulk_plugin_file \"${CAN_TULK_PLUGIN_DIR}/libcan_tulk.so\")
  set(can_tulk_run_prefix \"${CAN_TULK_RUN_PREFIX}\")
  set(can_tulk_plugin_path_file \"${CAN_TULK_PLUGIN_PATH_FILE}\")" COMPONENT dev)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/PluginPath.cmake COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/can_tulkConfig.cmake
  ${PROJECT_BINARY_DIR}/can_tulkConfigVersion.cmake
  ${CAN_TULK_PLUGIN_PATH_FILE}
  DESTINATION ${CAN_TULK_CMAKE_DIR} COMPONENT dev)
