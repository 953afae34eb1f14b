# run(COMMAND ARGS...) for the CPack post-build scripts of this folder: runs the command and
# stops the packaging with the command and its error output when it fails; its standard
# output is left in `out`.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "packaging: ${command} failed: ${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()
