# Fails unless CreateInstance is the one symbol the library defines for the dynamic linker.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX REPLACE "[^\n]* [A-Za-z] " "" names "${symbols}")
string(STRIP "${names}" names)
if(NOT names STREQUAL "CreateInstance")
  message(FATAL_ERROR "libcan_tulk.so must export only CreateInstance, it exports:\n${names}")
endif()
