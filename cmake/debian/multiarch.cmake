# Run by CPack after it has written the packages (CPACK_POST_BUILD_SCRIPTS): gives each .deb
# its Multi-Arch field, which the DEB generator of CMake 3.25 cannot write. Each package is
# unpacked with dpkg-deb -R, the field added to its control file, and the package built again
# from the same tree (files, modes, times and md5sums unchanged; owner root, as CPack has it).
#
# CPACK_CAN_TULK_MULTIARCH lists "PACKAGE=VALUE" pairs (Packaging.cmake says why each).
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "[.]deb$")
    continue()
  endif()
  run(dpkg-deb --field "${deb}" Package)
  string(STRIP "${out}" package)
  set(value "")
  foreach(pair IN LISTS CPACK_CAN_TULK_MULTIARCH)
    if(pair MATCHES "^${package}=(.*)$")
      set(value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(value STREQUAL "")
    continue()
  endif()
  set(tree "${CPACK_PACKAGE_DIRECTORY}/${package}.multiarch")
  file(REMOVE_RECURSE "${tree}")
  run(dpkg-deb --raw-extract "${deb}" "${tree}")
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "(\nArchitecture: [^\n]*\n)" "\\1Multi-Arch: ${value}\n" control "\n${control}")
  string(SUBSTRING "${control}" 1 -1 control)
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  run(dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${deb}")
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "multiarch: ${deb}: Multi-Arch: ${value}")
endforeach()
