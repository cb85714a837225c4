# Helpers shared by the folders' CMakeLists. Sources and tests are found by glob so that adding a
# module means adding its files, not editing a list.

# zelk_glob_sources(<out-var> <dir>...): every .cpp under the folders, recursively.
function(zelk_glob_sources out)
  set(found)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE part CONFIGURE_DEPENDS "${dir}/*.cpp")
    list(APPEND found ${part})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The sanitizer settings every test process gets: suppressions for code that is not ours.
set(ZELK_SANITIZER_TEST_ENV
    "UBSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/testing/sanitizers/ubsan.supp:print_stacktrace=1")

# zelk_add_gtest(<name> <dir> LIBS <libs>... [ONLY <files>...] [EXCLUDE <files>...]): one test
# program from every *_test.cpp and support source of <dir>, each case registered with CTest on its
# own so ctest -j runs them side by side. ONLY names the sources (relative to <dir>) in place of
# the glob; EXCLUDE leaves sources of the glob out, for a program of their own.
function(zelk_add_gtest name dir)
  cmake_parse_arguments(T "" "" "LIBS;ONLY;EXCLUDE" ${ARGN})
  if(T_ONLY)
    list(TRANSFORM T_ONLY PREPEND "${dir}/" OUTPUT_VARIABLE tests)
  else()
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp" "${dir}/support/*.cpp")
  endif()
  if(T_EXCLUDE)
    list(TRANSFORM T_EXCLUDE PREPEND "${dir}/")
    list(REMOVE_ITEM tests ${T_EXCLUDE})
  endif()
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE "${dir}")
  target_compile_definitions(${name} PRIVATE
    ZELK_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}"
    ZELK_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZELK_TEST_BUILD_DIR=${CMAKE_BINARY_DIR};${ZELK_SANITIZER_TEST_ENV}")
endfunction()
