# cmake -P: installs BUILD_DIR into PREFIX, configures and builds the consumer against PREFIX
# alone and runs it. Any step that fails fails the test with its output.
function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ${out}")
endfunction()

file(REMOVE_RECURSE ${PREFIX} ${CONSUMER_BUILD})
step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
foreach(f include/planebem/planebem.hpp)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "the prefix has no ${f}")
  endif()
endforeach()
step("configure" ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${CONSUMER_BUILD} -G ${GENERATOR}
     -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${PREFIX}
     -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}")
step("build" ${CMAKE_COMMAND} --build ${CONSUMER_BUILD})
step("run" ${CONSUMER_BUILD}/consumer)
