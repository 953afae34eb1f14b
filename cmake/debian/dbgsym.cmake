# Run by CPack after it has written the packages (CPACK_POST_BUILD_SCRIPTS): the debug symbol
# packages, PACKAGE-dbgsym_VERSION_ARCH.ddeb, as Debian's own dbgsym packages are.
#
# CPack 3.25 can split the symbols off itself, but its packages are not such packages: their
# md5sums name the files by their path in the build tree, the .debug files are executable,
# and they lack the doc folder. So CPack strips the binaries it packs, and this script takes
# the debug sections from the same binaries in the build tree (the build id, which stripping
# keeps, ties the two together):
#
#   usr/lib/debug/.build-id/XX/YYYY.debug     objcopy --only-keep-debug, its sections
#                                            compressed (zlib), 0644; gdb looks there for
#                                            the build id XXYYYY of a binary
#   usr/share/doc/PACKAGE-dbgsym -> PACKAGE   the doc folder of the package it belongs to,
#                                            which it depends on in the same version
#
# CPACK_CAN_TULK_DBGSYM_LIST names a file that sets can_tulk_dbgsym to "PACKAGE=BINARY"
# pairs (written at configure time from the targets' paths).
include("${CPACK_CAN_TULK_DBGSYM_LIST}")

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

set(packages "")
foreach(pair IN LISTS can_tulk_dbgsym)
  string(REGEX REPLACE "=.*" "" package "${pair}")
  list(APPEND packages ${package})
endforeach()
list(REMOVE_DUPLICATES packages)

foreach(package IN LISTS packages)
  set(name ${package}-dbgsym)
  set(tree "${CPACK_PACKAGE_DIRECTORY}/${name}.tree")
  file(REMOVE_RECURSE "${tree}")
  set(ids "")
  set(sums "")
  foreach(pair IN LISTS can_tulk_dbgsym)
    string(REGEX REPLACE "=.*" "" owner "${pair}")
    if(NOT owner STREQUAL package)
      continue()
    endif()
    string(REGEX REPLACE "^[^=]*=" "" binary "${pair}")
    run(${CPACK_READELF_EXECUTABLE} -n "${binary}")
    if(NOT out MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
      message(FATAL_ERROR "dbgsym: ${binary} has no build id")
    endif()
    set(debug usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
    list(APPEND ids ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
    get_filename_component(folder "${tree}/${debug}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    run(${CPACK_OBJCOPY_EXECUTABLE} --only-keep-debug --compress-debug-sections=zlib "${binary}" "${tree}/${debug}")
    file(CHMOD "${tree}/${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${tree}/${debug}" sum)
    string(APPEND sums "${sum}  ${debug}\n")
  endforeach()
  file(MAKE_DIRECTORY "${tree}/usr/share/doc" "${tree}/DEBIAN")
  file(CREATE_LINK ${package} "${tree}/usr/share/doc/${name}" SYMBOLIC)
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")

  run(du -sk --apparent-size "${tree}/usr")
  string(REGEX MATCH "^[0-9]+" size "${out}")
  list(JOIN ids " " ids)
  set(multiarch "")
  if("${package}=same" IN_LIST CPACK_CAN_TULK_MULTIARCH)
    set(multiarch "Multi-Arch: same\n")
  endif()
  file(WRITE "${tree}/DEBIAN/control" "Package: ${name}
Version: ${CPACK_PACKAGE_VERSION}
Architecture: ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
${multiarch}Maintainer: ${CPACK_PACKAGE_CONTACT}
Installed-Size: ${size}
Depends: ${package} (= ${CPACK_PACKAGE_VERSION})
Section: debug
Priority: optional
Description: debug symbols for ${package}
Auto-Built-Package: debug-symbols
Package-Type: ddeb
Build-Ids: ${ids}
")
  set(ddeb "${CPACK_PACKAGE_DIRECTORY}/${name}_${CPACK_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.ddeb")
  # The sections are compressed already: xz would take seconds to win nothing.
  run(dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${ddeb}")
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "dbgsym: ${ddeb}")
endforeach()
