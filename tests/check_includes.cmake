# Fails when an include of ours leaves the one include graph: a quoted include names a header by
# its path from the repository root, or bare when the header lies in the including file's own
# folder. And the layers keep their direction: the plug-in (interface/, service/, util/)
# includes nothing of the tools, tests or benchmarks, and the tools reach neither the plug-in's
# protocol nor its logging, only the host headers (they load the plug-in as a host does).
file(GLOB_RECURSE sources RELATIVE ${ROOT}
  ${ROOT}/interface/*.h ${ROOT}/service/*.h ${ROOT}/service/*.cpp ${ROOT}/util/*.h ${ROOT}/util/*.cpp
  ${ROOT}/tools/*.h ${ROOT}/tools/*.cpp ${ROOT}/tests/*.h ${ROOT}/tests/*.cpp
  ${ROOT}/bench/*.h ${ROOT}/bench/*.cpp)
set(problems "")
foreach(source ${sources})
  get_filename_component(folder ${source} DIRECTORY)
  file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" name "${line}")
    if(name MATCHES "/")
      if(NOT EXISTS ${ROOT}/${name})
        string(APPEND problems "${source}: \"${name}\" is no path from the repository root\n")
      endif()
    elseif(NOT EXISTS ${ROOT}/${folder}/${name})
      string(APPEND problems "${source}: \"${name}\" is not in its folder; name it from the root\n")
    endif()
    if(source MATCHES "^(interface|service|util)/" AND name MATCHES "^(tools|tests|bench)/")
      string(APPEND problems "${source}: the plug-in includes \"${name}\"\n")
    endif()
    if(source MATCHES "^tools/" AND NOT source MATCHES "^tools/tests/"
       AND name MATCHES "^(service|util/easylogger)/")
      string(APPEND problems "${source}: the tools include the plug-in's \"${name}\"\n")
    endif()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "includes outside the include graph:\n${problems}")
endif()
