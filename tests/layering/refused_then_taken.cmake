# Runs the layer check on the tree EXAMPLE, which must fail naming EXPECTED, then on a copy of
# it in WORK without the file OFFENDER, which must pass: so the refusal comes from that file's
# include alone, and what the rest of the tree includes is taken.
#   cmake -DCHECK=<check_layers.cmake> -DEXAMPLE=<dir> -DOFFENDER=<path in it> -DEXPECTED=<regex>
#         -DWORK=<scratch dir> -P refused_then_taken.cmake

foreach(argument CHECK EXAMPLE OFFENDER EXPECTED WORK)
  if(NOT ${argument})
    message(FATAL_ERROR "refused_then_taken.cmake: ${argument} not given")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${EXAMPLE} -P ${CHECK}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the check took the tree with ${OFFENDER}:\n${output}")
endif()
if(NOT output MATCHES "${EXPECTED}")
  message(FATAL_ERROR "the check failed, but not for ${OFFENDER}'s include:\n${output}")
endif()
# Only that one include is refused.
string(REGEX MATCHALL "[^\n]*: includes [^\n]*" refused "${output}")
list(LENGTH refused count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "the check refused ${count} includes, not one:\n${output}")
endif()

file(REMOVE_RECURSE ${WORK})
file(COPY ${EXAMPLE}/ DESTINATION ${WORK})
file(REMOVE ${WORK}/${OFFENDER})
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} -P ${CHECK}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE ${WORK})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the check refused the tree without ${OFFENDER}:\n${output}")
endif()
message(STATUS "refused with ${OFFENDER}, taken without it")
