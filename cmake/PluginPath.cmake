# Run at installation (install(SCRIPT), from InstallLayout.cmake): writes the file that gives
# find_package(can_tulk) its can_tulk_PLUGIN, the plug-in's path on the machine where the
# installed files are used. CMAKE_INSTALL_PREFIX is here the prefix of this installation
# (DESTDIR, where CPack stages a package, stays out of it); can_tulk_run_prefix, when set,
# replaces it (CMAKE_STAGING_PREFIX installs into a staging prefix for CMAKE_INSTALL_PREFIX).
if(can_tulk_run_prefix STREQUAL "")
  set(can_tulk_run_prefix "${CMAKE_INSTALL_PREFIX}")
endif()
cmake_path(ABSOLUTE_PATH can_tulk_plugin_file BASE_DIRECTORY "${can_tulk_run_prefix}" NORMALIZE)
file(WRITE "${can_tulk_plugin_path_file}"
  "# The installed plug-in, for a host to dlopen (written when the package was installed).\n"
  "set(can_tulk_PLUGIN \"${can_tulk_plugin_file}\")\n")
