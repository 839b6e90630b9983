# kavri_add_test(NAME name SOURCES ... LIBS ...): one GoogleTest executable, run by ctest.
# In a cross build ctest runs it through CMAKE_CROSSCOMPILING_EMULATOR.
function(kavri_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES
    ENVIRONMENT "KAVRI_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/tests"
    LABELS "${T_LABELS}")
endfunction()
