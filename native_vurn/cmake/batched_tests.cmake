# Read by CTest when it starts (the build's CTestTestfile.cmake includes one small file per test
# program that sets the VURN_BATCH_* variables and includes this one): registers a test program's
# tests in batches, each batch one run of the program with a filter naming its tests.
#
# In the sanitizer build a test program's start and end cost about half a CPU-second (the
# runtime's set-up, GoogleTest's registry, the leak checker's pass at exit), more than most of
# its tests; one process per test spent a fifth of the suites' time on it. A batch holds the
# tests of one suite, a few at a time, in their order in the program. A test named in the seeded
# costs (tests/ctest_costs.txt, the slow ones) stays a test of its own under its own name, so
# CTest starts it first and a report names it; the slow batches are seeded there too, by their
# names (<Suite>.batch<k>), so they are not the last to start. The batch's output names every test
# it ran, and a failed test fails its batch.
#
# Inputs: VURN_BATCH_PROGRAM (the test program), VURN_BATCH_LIST (where its list of tests is
# kept between runs), VURN_BATCH_COSTS, VURN_BATCH_LABEL, VURN_BATCH_ENVIRONMENT, VURN_BATCH_SIZE.

if(NOT EXISTS "${VURN_BATCH_PROGRAM}")
  # Not built yet: say so as a test that fails, as GoogleTest's own discovery does.
  add_test("${VURN_BATCH_NAME}_NOT_BUILT" "${VURN_BATCH_NAME}_NOT_BUILT")
  return()
endif()

# The list is read again only when the program changed since it was last read.
if(NOT EXISTS "${VURN_BATCH_LIST}" OR "${VURN_BATCH_PROGRAM}" IS_NEWER_THAN "${VURN_BATCH_LIST}")
  execute_process(COMMAND "${VURN_BATCH_PROGRAM}" --gtest_list_tests
    OUTPUT_VARIABLE listed RESULT_VARIABLE listed_status TIMEOUT 120)
  if(NOT listed_status EQUAL 0)
    message(FATAL_ERROR "${VURN_BATCH_PROGRAM} --gtest_list_tests failed: ${listed_status}")
  endif()
  file(WRITE "${VURN_BATCH_LIST}.part" "${listed}")
  file(RENAME "${VURN_BATCH_LIST}.part" "${VURN_BATCH_LIST}")
endif()
file(STRINGS "${VURN_BATCH_LIST}" lines)

set(seeded "")
if(EXISTS "${VURN_BATCH_COSTS}")
  file(STRINGS "${VURN_BATCH_COSTS}" cost_lines)
  foreach(line IN LISTS cost_lines)
    string(REGEX REPLACE " .*" "" seeded_name "${line}")
    list(APPEND seeded "${seeded_name}")
  endforeach()
endif()

function(vurn_register name filter)
  add_test("${name}" "${VURN_BATCH_PROGRAM}" "--gtest_filter=${filter}")
  set_tests_properties("${name}" PROPERTIES LABELS "${VURN_BATCH_LABEL}"
    ENVIRONMENT "${VURN_BATCH_ENVIRONMENT}" WORKING_DIRECTORY "${VURN_BATCH_WORKING_DIRECTORY}")
endfunction()

# "Suite." starts a suite (typed suites add "  # TypeParam = ..."), "  Test" names a test of it
# (parameterised ones add "  # GetParam() = ..."). Disabled tests are not run, as before.
set(suite "")
set(batch "")
set(batch_count 0)
set(batch_number 0)
macro(flush_batch)
  if(batch_count GREATER 0)
    math(EXPR batch_number "${batch_number} + 1")
    vurn_register("${suite}batch${batch_number}" "${batch}")
  endif()
  set(batch "")
  set(batch_count 0)
endmacro()
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*\\.)$")
    flush_batch()
    set(suite "${CMAKE_MATCH_1}")
    set(batch_number 0)
  elseif(line MATCHES "^  ([^ ]+)$")
    set(test "${CMAKE_MATCH_1}")
    set(full "${suite}${test}")
    if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
      continue()
    endif()
    list(FIND seeded "${full}" seeded_at)
    if(NOT seeded_at EQUAL -1)
      vurn_register("${full}" "${full}")
      continue()
    endif()
    if(batch_count EQUAL 0)
      set(batch "${full}")
    else()
      string(APPEND batch ":${full}")
    endif()
    math(EXPR batch_count "${batch_count} + 1")
    if(batch_count EQUAL VURN_BATCH_SIZE)
      flush_batch()
    endif()
  endif()
endforeach()
flush_batch()
