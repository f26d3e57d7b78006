# Every test keeps its temporary files under one folder per test run: CTest
# sets TMPDIR to it, a first test starts it empty and a last test fails when
# anything is left in it, then removes it (see cmake/TestTempFolder.cmake).
set(SARVO_TEST_TMPDIR ${CMAKE_BINARY_DIR}/test-tmp)
# Every test has a time limit, so that a test that hangs fails within
# minutes instead of holding up the whole run; a test that needs longer sets
# its own TIMEOUT. The tests of gtest_discover_tests take it from here, every
# other test from CTest's default (DART_TESTING_TIMEOUT, set to the same).
# The sanitizer build runs several times slower: a test of a minute there
# takes five on a busy machine, so its limit is three times as long.
if(SARVO_SANITIZE)
  set(SARVO_TEST_TIMEOUT 900 CACHE STRING "Seconds a test may run before CTest ends it")
else()
  set(SARVO_TEST_TIMEOUT 300 CACHE STRING "Seconds a test may run before CTest ends it")
endif()
set(SARVO_TEST_PROPERTIES ENVIRONMENT "TMPDIR=${SARVO_TEST_TMPDIR}" FIXTURES_REQUIRED sarvo_test_tmp
    TIMEOUT ${SARVO_TEST_TIMEOUT})


# sarvo_test_temp_folder(tests...): the run's temporary folder for tests
# added with add_test (after any ENVIRONMENT they set themselves).
function(sarvo_test_temp_folder)
  foreach(test ${ARGN})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "TMPDIR=${SARVO_TEST_TMPDIR}")
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED sarvo_test_tmp)
  endforeach()
endfunction()

# The two tests around the run: prepare the folder, check it is left empty.
function(sarvo_test_temp_folder_fixture)
  foreach(step prepare check)
    add_test(NAME test_temp_folder_${step}
             COMMAND ${CMAKE_COMMAND} -DFOLDER=${SARVO_TEST_TMPDIR} -DSTEP=${step}
                     -P ${CMAKE_SOURCE_DIR}/cmake/TestTempFolder.cmake)
  endforeach()
  set_tests_properties(test_temp_folder_prepare PROPERTIES FIXTURES_SETUP sarvo_test_tmp)
  set_tests_properties(test_temp_folder_check PROPERTIES FIXTURES_CLEANUP sarvo_test_tmp)
endfunction()

# sarvo_module(NAME [DEPS libs...])
# Builds the folder's *.cpp/*.c into a static library named NAME, its tests/*.cpp
# into one GoogleTest program NAME_tests and its bench/*.cpp into NAME_bench.
function(sarvo_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    # A folder without sources yet: an interface target keeps dependents linking.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  if(SARVO_BUILD_TESTS)
    file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tsrcs)
      add_executable(${name}_tests ${tsrcs})
      target_link_libraries(${name}_tests PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
      target_compile_definitions(${name}_tests PRIVATE SARVO_BUILD_DIR="${CMAKE_BINARY_DIR}")
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES ${SARVO_TEST_PROPERTIES})
    endif()
  endif()
  if(SARVO_BUILD_BENCH)
    file(GLOB bsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
    if(bsrcs)
      add_executable(${name}_bench ${bsrcs})
      target_link_libraries(${name}_bench PRIVATE ${name} ${M_TEST_DEPS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
    endif()
  endif()
endfunction()

# 64 hex digits -> C initialiser bytes; empty -> zeros and unknown.
function(sarvo_hex_bytes hex out_var known_var)
  if(hex STREQUAL "")
    string(REPEAT "0, " 31 zeros)
    set(${out_var} "${zeros}0" PARENT_SCOPE)
    set(${known_var} 0 PARENT_SCOPE)
    return()
  endif()
  string(LENGTH "${hex}" len)
  if(NOT hex MATCHES "^[0-9a-fA-F]+$" OR NOT len EQUAL 64)
    message(FATAL_ERROR "not 64 hexadecimal digits: ${hex}")
  endif()
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1, " bytes "${hex}")
  string(REGEX REPLACE ", $" "" bytes "${bytes}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
  set(${known_var} 1 PARENT_SCOPE)
endfunction()
