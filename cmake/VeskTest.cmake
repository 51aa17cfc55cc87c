# vesk_add_test(<name> SOURCES <files...> LIBS <targets...> [CONCURRENCY])
#
# Registers one GoogleTest executable with CTest. Tests marked CONCURRENCY get
# the label "concurrency" and are also built by the target `concurrency_tests`,
# which the ThreadSanitizer build runs.
if(NOT TARGET concurrency_tests)
  add_custom_target(concurrency_tests)
endif()

function(vesk_add_test name)
  if(NOT VESK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "CONCURRENCY" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set(labels unit)
  if(ARG_CONCURRENCY)
    list(APPEND labels concurrency)
    add_dependencies(concurrency_tests ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
endfunction()
