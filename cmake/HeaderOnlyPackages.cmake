# Header-only Debian packages (nlohmann-json, CLI11) for the tools, natively and in the cross
# build. Their headers live only in the build machine's /usr/include, which the cross
# compiler must never search as a whole (its C library headers there are the build
# machine's), so the cross build sees a directory of its own holding just a link to each
# package's header folder.
#
#   can_tulk_header_only_package(PACKAGE HEADER TARGET)
#     PACKAGE  the CMake package (find_package name), e.g. CLI11
#     HEADER   a header inside it, e.g. CLI/CLI.hpp; its first folder is what gets linked
#     TARGET   the package's own target name, e.g. CLI11::CLI11, defined either way
function(can_tulk_header_only_package package header target)
  if(TARGET ${target})
    return()
  endif()
  if(NOT CMAKE_CROSSCOMPILING)
    find_package(${package} REQUIRED)
    return()
  endif()
  find_path(${package}_HEADERS ${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ${package}_HEADERS)
    message(FATAL_ERROR "${header} not found in /usr/include: scripts/setup installs ${package}")
  endif()
  string(REGEX REPLACE "/.*" "" folder "${header}")
  set(staged ${CMAKE_BINARY_DIR}/header-only/${package})
  file(MAKE_DIRECTORY ${staged})
  file(CREATE_LINK ${${package}_HEADERS}/${folder} ${staged}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${staged}
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${staged})
endfunction()
