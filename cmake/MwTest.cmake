# mw_add_tests(<lib>... [ALONE <file>...]): the *_test.cc files of the calling
# folder linked into one test executable, against the given libraries and
# GoogleTest, each test registered with CTest (every test still runs in a
# process of its own). One executable a folder keeps the links few: linking is
# most of a build's time after compiling. A file listed after ALONE gets an
# executable of its own, for tests that change the whole process (a GoogleTest
# environment, say) in a way the folder's other tests must not see. Tests
# matching a GoogleTest filter listed after SERIAL run with no other test
# beside them: tests that load the whole machine (hundreds of client
# processes) and would starve the clients of tests running beside them. (A
# precompiled header of GoogleTest and the usual headers was tried: with the
# sanitizers and debug information it made each file slower to compile.)

function(mw_add_tests)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  cmake_parse_arguments(MW "" "" "ALONE;SERIAL" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _prefix "${_rel}")
  set(_shared)
  foreach(src ${_tests})
    get_filename_component(_file ${src} NAME)
    if(_file IN_LIST MW_ALONE)
      get_filename_component(_name ${src} NAME_WE)
      _mw_test_executable(${_prefix}_${_name} "${src}" "${MW_SERIAL}" ${MW_UNPARSED_ARGUMENTS})
    else()
      list(APPEND _shared ${src})
    endif()
  endforeach()
  if(_shared)
    _mw_test_executable(${_prefix}_tests "${_shared}" "${MW_SERIAL}" ${MW_UNPARSED_ARGUMENTS})
  endif()
endfunction()

function(_mw_test_executable target sources serial)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARGN} mw_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  # Every test is a process of its own that starts the whole executable: not
  # position-independent, it starts without relocating itself (half the
  # start-up time of a sanitizer build's test).
  target_link_options(${target} PRIVATE -no-pie)
  # In the release tree the tests check the optimised libraries they link;
  # their own code is compiled unoptimised and without debug information,
  # which halves what a test file costs to compile there.
  if(NOT MW_SANITIZE AND NOT MW_FUZZ)
    target_compile_options(${target} PRIVATE -O0 -g0)
  endif()
  # Where the libraries carry fuzzer coverage (the sanitizer tree builds the
  # fuzz targets too), the tests' own code goes without: nothing reads it.
  if(MW_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  # A table of cases run as parameterised tests names each case itself: its
  # CTest name is its GoogleTest name, without the parameter's bytes.
  # One variable: the properties are handed on as name-value pairs, and a
  # list of two would take the place of the pairs after it (RUN_SERIAL).
  set(_environment "MW_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(serial)
    string(REPLACE ";" ":" _serial "${serial}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES TEST_FILTER "-${_serial}"
                         PROPERTIES ENVIRONMENT "${_environment}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES TEST_FILTER "${_serial}"
                         PROPERTIES ENVIRONMENT "${_environment}" RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
                         PROPERTIES ENVIRONMENT "${_environment}")
  endif()
endfunction()
