# Writes the test functions of a Qt Test program, one a line, to OUTPUT: what `PROGRAM -functions`
# prints, offscreen. Run after each build of the program (cmake -P), as gtest_discover_tests does
# for the Google Test programs.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR}
          ASAN_OPTIONS=detect_leaks=0 ${PROGRAM} -functions
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} -functions failed (${result})")
endif()
string(REGEX REPLACE "\\(\\)" "" listing "${listing}")
file(WRITE ${OUTPUT} "${listing}")
