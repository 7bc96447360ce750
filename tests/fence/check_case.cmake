# Runs the include check on the fixture tree (tests/fence/spellings/src), with CASE, if
# given, added to its lower layer: with a case the check must fail and name the case's
# file; without one it must pass, so that a failure above is the case's doing.
#   CHECK  the check script   FIXTURE  tests/fence/spellings   WORK  a scratch folder
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(COPY ${FIXTURE}/src DESTINATION ${WORK})
if(CASE)
  file(COPY ${FIXTURE}/cases/${CASE} DESTINATION ${WORK}/src/base)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DRULES=${FIXTURE}/rules -DSRC=${WORK}/src -P ${CHECK}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(CASE AND status EQUAL 0)
  message(FATAL_ERROR "the check let base/${CASE} through")
elseif(CASE AND NOT out MATCHES "base/${CASE}:")
  message(FATAL_ERROR "the check failed, but not on base/${CASE}:\n${out}")
elseif(NOT CASE AND NOT status EQUAL 0)
  message(FATAL_ERROR "the check rejects the clean fixture:\n${out}")
endif()
