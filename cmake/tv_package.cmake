# tv_package(SOURCES ... [DEPS ...] [TEST_DEPS ...] [TEST_DATA])
# The calling folder daemon/internal/a/b becomes the static library tv_a_b;
# the folder's *_test.cpp files become the test program tv_a_b_test, which
# runs with the package folder as its working directory (for testdata/).
function(tv_package)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${TV_PACKAGE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "tv_${rel}")
  add_library(${name} STATIC ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${TV_PACKAGE_ROOT})
  target_link_libraries(${name} PUBLIC ${arg_DEPS})
  target_compile_options(${name} PRIVATE ${TV_WARNINGS})
  set(TV_LAST_PACKAGE ${name} PARENT_SCOPE)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(BUILD_TESTING AND tests)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${TV_TEST_OPTIONS})
    tv_unity_test(${name}_test)
    target_link_libraries(${name}_test PRIVATE
      ${name} ${arg_TEST_DEPS} tv_testmain)
    gtest_discover_tests(${name}_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT 120 ENVIRONMENT "TV_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
