# mf_library(NAME DIR ...): a static library of every .cpp below DIR except tests, `main.cpp`
# and anything matched by EXCLUDE regexes.
function(mf_glob_sources out dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  set(kept "")
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      continue()
    endif()
    set(skip FALSE)
    foreach(rx IN LISTS ARG_EXCLUDE)
      if(f MATCHES "${rx}")
        set(skip TRUE)
      endif()
    endforeach()
    if(NOT skip)
      list(APPEND kept "${f}")
    endif()
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# What a test costs the machine, told to ctest, so that `make test` runs no more of a kind at once
# than a busy machine holds:
#   window  starts the real program with its web engine (the program, a web process, often a
#           service): takes two of ctest's processors (-j), and at most MF_TEST_WEB_ENGINES of them
#           run at once (the resource `web_engines` of build/test-resources.json, which
#           scripts/run-tests.sh hands to ctest with --resource-spec-file).
#   memory  holds about a gigabyte and a processor or more (a service reading huge inputs): takes
#           two processors, and no two of them run at once (RESOURCE_LOCK mf_memory).
# A test of an mf_tests binary declares its kind there (WINDOW_TESTS, MEMORY_TESTS); one added with
# add_test() gets the properties directly: set_tests_properties(T PROPERTIES ${MF_WINDOW_TEST_COSTS}).
set(MF_TEST_WEB_ENGINES 3 CACHE STRING "How many tests that start a web engine run at once under make test")
set(MF_WINDOW_TEST_COSTS PROCESSORS 2 RESOURCE_GROUPS "web_engines:1")
set(MF_MEMORY_TEST_COSTS PROCESSORS 2 RESOURCE_LOCK mf_memory)
set(MF_TEST_RESOURCES "${CMAKE_BINARY_DIR}/test-resources.json")
file(WRITE "${MF_TEST_RESOURCES}"
  "{\"version\": {\"major\": 1, \"minor\": 0},\n"
  " \"local\": [{\"web_engines\": [{\"id\": \"0\", \"slots\": ${MF_TEST_WEB_ENGINES}}]}]}\n")

# The names `patterns` (Suite.Name, with * and ? as in --gtest_filter) as one anchored regex.
function(mf_test_regex out)
  set(alternatives "")
  foreach(pattern IN LISTS ARGN)
    string(REGEX REPLACE "([][.+^$(){}|\\\\])" "\\\\\\1" rx "${pattern}")
    string(REPLACE "*" ".*" rx "${rx}")
    string(REPLACE "?" "." rx "${rx}")
    list(APPEND alternatives "^${rx}$")
  endforeach()
  list(JOIN alternatives "|" joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# mf_tests(NAME DIR LIBS... [LONG_TESTS TEST...] [LONG_TIMEOUT SECONDS] [WINDOW_TESTS TEST...]
#          [MEMORY_TESTS TEST...]): one GoogleTest binary of every *_test.cpp below DIR, registered
# with CTest. Each test has a time-out of 600 s (a test of seconds has taken minutes beside 48 busy
# loops); the tests named in LONG_TESTS (they need many minutes there) have LONG_TIMEOUT instead. WINDOW_TESTS and MEMORY_TESTS name the tests of those
# kinds (see above); a test may be long and of a kind. TEST is Suite.Name, and * and ? match as in
# --gtest_filter (a parameterized test is matched without its " # GetParam() = ..." tail).
function(mf_tests name dir)
  cmake_parse_arguments(ARG "" "LONG_TIMEOUT" "LONG_TESTS;WINDOW_TESTS;MEMORY_TESTS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${ARG_UNPARSED_ARGUMENTS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    MF_FIXTURE_DIR="${MF_FIXTURE_DIR}"
    MF_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(${name} fixtures)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)

  # The discovered tests are known only when ctest reads them: a script read right after them gives
  # each declared test its properties.
  set(script "foreach(test IN LISTS ${name}_TESTS)\n  string(REGEX REPLACE \" +#.*$\" \"\" plain \"\${test}\")\n")
  if(ARG_LONG_TESTS)
    mf_test_regex(rx ${ARG_LONG_TESTS})
    string(APPEND script "  if(plain MATCHES [=[${rx}]=])\n"
                         "    set_tests_properties(\"\${test}\" PROPERTIES TIMEOUT ${ARG_LONG_TIMEOUT})\n  endif()\n")
  endif()
  foreach(kind WINDOW MEMORY)
    if(ARG_${kind}_TESTS)
      mf_test_regex(rx ${ARG_${kind}_TESTS})
      set(properties "")
      foreach(item IN LISTS MF_${kind}_TEST_COSTS)
        string(APPEND properties " \"${item}\"")
      endforeach()
      string(APPEND script "  if(plain MATCHES [=[${rx}]=])\n"
                           "    set_tests_properties(\"\${test}\" PROPERTIES${properties})\n  endif()\n")
    endif()
  endforeach()
  string(APPEND script "endforeach()\n")
  set(costs "${CMAKE_CURRENT_BINARY_DIR}/${name}_costs.cmake")
  file(WRITE "${costs}" "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${costs}")
endfunction()
