# mw_add_tests(<lib>...): one test executable per *_test.cc file in the calling
# folder, linked against the given libraries and GoogleTest, registered with CTest.
function(mw_add_tests)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _prefix "${_rel}")
  foreach(src ${_tests})
    get_filename_component(name ${src} NAME_WE)
    set(target "${_prefix}_${name}")
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARGN} mw_test_support GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "MW_BINARY_DIR=${CMAKE_BINARY_DIR};MW_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()
