# zrpti_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...])
# One executable per test file; every gtest case runs in a process of its own
# because the library keeps process-wide singletons and reads its environment once.
find_package(GTest REQUIRED)
include(GoogleTest)

function(zrpti_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE zrpti_test_support ${T_LIBS} GTest::gtest GTest::gmock)
  set(properties TIMEOUT 120)
  if(T_LABELS)
    # Escaped, or a second label would be read as the next property's name.
    string(REPLACE ";" "\\;" labels "${T_LABELS}")
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
