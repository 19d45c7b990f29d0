# Helpers shared by every deliverable's build.

# All C++ sources below DIR (recursively), picked up at configure time and re-checked on
# each build, so a new family file needs no list edit.
function(imgf_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# A shared library whose dynamic symbols are exactly those its version script names.
# Static libraries linked into it keep their symbols to themselves.
# Under clang's sanitizers the sanitizer and coverage runtime comes with the program that
# loads the library, so the library alone cannot be linked without undefined symbols.
function(imgf_export_with target map)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${map} -Wl,--exclude-libs,ALL)
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (IMGF_SANITIZE OR IMGF_LIBFUZZER)))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# A program that only tests run: linked at a fixed address, since a position-independent
# program of this size spends longer applying its relocations at each start than most of
# its tests take, and the tests start it once a test.
function(imgf_test_program target)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# One GoogleTest program for the test files of one source folder.
#   imgf_add_gtest(NAME <name> DIR <dir> [RECURSE] [PLUGINS] LIBS <libs...>)
# RECURSE takes the test files of DIR's sub-folders too (a source folder split by concept).
# PLUGINS marks a program whose tests load device plug-ins and start processes that do: the
# leak checker then leaves thread-local storage unscanned, since a thread's table of blocks
# for loaded and unloaded libraries that carry their own can hold a stale entry whose read
# brings the checker down at exit (seen often, with every leak check passing otherwise).
# The blocks themselves are then taken as reachable, silently: tests read the output.
function(imgf_add_gtest)
  cmake_parse_arguments(T "RECURSE;PLUGINS" "NAME;DIR" "LIBS" ${ARGN})
  set(extra_env "")
  if(T_PLUGINS)
    set(extra_env ";LSAN_OPTIONS=use_tls=0:print_suppressions=0:suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan_tls.supp")
  endif()
  if(T_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${T_NAME} ${srcs})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} testsupport GTest::gtest_main GTest::gmock)
  imgf_test_program(${T_NAME})
  target_compile_definitions(${T_NAME} PRIVATE
    IMGF_SOURCE_DIR="${PROJECT_SOURCE_DIR}" IMGF_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(IMGF_TEST_SHARDS GREATER 0)
    # A whole-suite run: each program runs as that many slices of its tests, sparing the
    # start-up of a sanitized program for every test.
    math(EXPR last "${IMGF_TEST_SHARDS} - 1")
    foreach(k RANGE ${last})
      add_test(NAME ${T_NAME}/${k} COMMAND ${T_NAME})
      set_tests_properties(${T_NAME}/${k} PROPERTIES ENVIRONMENT
        "GTEST_TOTAL_SHARDS=${IMGF_TEST_SHARDS};GTEST_SHARD_INDEX=${k};IMGF_SOURCE_DIR=${PROJECT_SOURCE_DIR};IMGF_BINARY_DIR=${PROJECT_BINARY_DIR}${extra_env}"
        TIMEOUT 1800)
    endforeach()
    return()
  endif()
  # The environment is set by a file of our own that CTest reads after the discovered
  # tests: handed to gtest_discover_tests as a property, the list is split at its ';' on
  # the way, and only the first variable would reach the tests.
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_LIST ${T_NAME}_TESTS)
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_environment.cmake)
  file(WRITE ${env_file}
    "if(${T_NAME}_TESTS)\n"
    "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES ENVIRONMENT\n"
    "    \"IMGF_SOURCE_DIR=${PROJECT_SOURCE_DIR};IMGF_BINARY_DIR=${PROJECT_BINARY_DIR}${extra_env}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endfunction()
