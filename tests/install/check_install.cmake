# Installs the build tree into a scratch prefix, then configures, builds and
# runs a small consumer project that finds qel through find_package.
file(REMOVE_RECURSE "${QEL_WORK_DIR}")
set(prefix "${QEL_WORK_DIR}/prefix")
set(consumer_build "${QEL_WORK_DIR}/consumer")

function(run_step)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "step failed (${result}): ${ARGV}\n${out}\n${err}")
  endif()
endfunction()

run_step(${CMAKE_COMMAND} --install "${QEL_BINARY_DIR}" --prefix "${prefix}")
run_step(${CMAKE_COMMAND} -S "${QEL_CONSUMER_SOURCE_DIR}" -B "${consumer_build}" -G "${QEL_GENERATOR}"
  "-DCMAKE_PREFIX_PATH=${prefix}")
run_step(${CMAKE_COMMAND} --build "${consumer_build}")
run_step("${consumer_build}/qel_consumer")
