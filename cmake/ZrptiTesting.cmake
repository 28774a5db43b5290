# zrpti_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [PREFIX prefix])
# One executable per test file; every gtest case runs in a process of its own
# because the library keeps process-wide singletons and reads its environment once.
# PREFIX goes before each case's name, for a file built into several programs.
find_package(GTest REQUIRED)
include(GoogleTest)

function(zrpti_add_test)
  cmake_parse_arguments(T "" "NAME;PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE zrpti_test_support ${T_LIBS} GTest::gtest GTest::gmock)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_LIST ${T_NAME}_cases
                       TEST_PREFIX "${T_PREFIX}" PROPERTIES TIMEOUT 120)
  if(T_LABELS)
    # gtest_discover_tests flattens a list-valued property ("LABELS a b" sets
    # one label and drops the rest), so the labels are set by a file ctest
    # includes after the discovered cases.
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake")
    file(WRITE "${labels_file}"
         "if(${T_NAME}_cases)\n"
         "  set_tests_properties(\${${T_NAME}_cases} PROPERTIES LABELS \"${T_LABELS}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()
