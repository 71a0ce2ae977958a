# Runs a test program of a framework (FRAMEWORK: gtest or catch2) once per
# case, each run selecting one test, and checks what it prints: the
# framework's own message for an escaped exception, then callsnap's stacks
# with the throwing functions and file; for an exception from an
# std::async task, where the task threw, when the program links the origin
# library (ORIGIN 1); no stack for a failure that is no escaped exception.
# Only names, files and the headings are checked, not how frames are folded
# or long names shortened: the test's own frame by the end of its name alone
# ("TestBody": GoogleTest's output names no function).
# PROGRAM runs under EMULATOR, if any; OUTPUT keeps every run's output.
separate_arguments(EMULATOR UNIX_COMMAND "${EMULATOR}")
file(WRITE ${OUTPUT} "")
set_property(GLOBAL PROPERTY report_failures "")

function(report_failure case what)
  set_property(GLOBAL APPEND PROPERTY report_failures "${case}: ${what}")
endfunction()

# run_case(<case> <arguments...>): runs the program; its standard output in
# case_output, its standard error in case_errors. Each case's test fails,
# so the program must too; callsnap says nothing on standard error unless
# something is missing.
function(run_case case)
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGN}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
  file(APPEND ${OUTPUT} "=== ${case} (exit ${result})\n${out}--- standard error\n${err}")
  if(result EQUAL 0)
    report_failure("${case}" "the program passed, though the test fails")
  endif()
  if(err MATCHES "callsnap:")
    report_failure("${case}" "callsnap wrote on standard error")
  endif()
  set(case_output "${out}" PARENT_SCOPE)
  set(case_errors "${err}" PARENT_SCOPE)
endfunction()

# expect_in_order(<case> <text> <parts...>): each part occurs in the text
# after the one before it.
function(expect_in_order case text)
  set(rest "${text}")
  foreach(part IN LISTS ARGN)
    string(FIND "${rest}" "${part}" at)
    if(at EQUAL -1)
      report_failure("${case}" "no \"${part}\" (in order: ${ARGN})")
      return()
    endif()
    string(LENGTH "${part}" length)
    math(EXPR after "${at} + ${length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
  endforeach()
endfunction()

function(expect_absent case text)
  foreach(part IN LISTS ARGN)
    string(FIND "${text}" "${part}" at)
    if(NOT at EQUAL -1)
      report_failure("${case}" "\"${part}\" is there")
    endif()
  endforeach()
endfunction()

# expect_once(<case> <text> <part>): exactly one occurrence.
function(expect_once case text part)
  string(REPLACE "${part}" "" without "${text}")
  string(LENGTH "${text}" all)
  string(LENGTH "${without}" left)
  string(LENGTH "${part}" length)
  math(EXPR count "(${all} - ${left}) / ${length}")
  if(NOT count EQUAL 1)
    report_failure("${case}" "\"${part}\" occurs ${count} times")
  endif()
endfunction()

# The stacks of an exception thrown by the helper, after `message`, the
# framework's own line.
function(expect_helper_stack case text message helper caller file)
  expect_in_order("${case}" "${text}" "${message}" "stack at the throw:" "${helper}" "${caller}")
  expect_in_order("${case}" "${text}" "stack at the throw:" "${file}")
  expect_once("${case}" "${text}" "stack at the")
endfunction()

# Thrown by an std::async task: with the origin library, where the task threw
# and then where std::future::get raised it again in `test_body`; without
# it, only the latter, and the task is never named.
function(expect_async_stacks case text message task test_body)
  if(ORIGIN)
    expect_in_order("${case}" "${text}" "${message}" "stack at the first throw:" "${task}"
      "stack at the rethrow:" "${test_body}")
    expect_once("${case}" "${text}" "stack at the first throw:")
  else()
    expect_in_order("${case}" "${text}" "${message}" "stack at the throw:" "${test_body}")
    expect_absent("${case}" "${text}" "${task}" "stack at the first throw:")
  endif()
endfunction()

if(FRAMEWORK STREQUAL "gtest")
  set(file gtest_thrower.cpp)
  function(run_test test)
    run_case(${test} --gtest_filter=${test} --gtest_color=no)
    set(case_output "${case_output}" PARENT_SCOPE)
  endfunction()

  run_test(Escapes.FromAHelper)
  expect_helper_stack(Escapes.FromAHelper "${case_output}"
    "C++ exception with description \"thrown by the helper\" thrown in the test body."
    throw_from_gtest_helper call_the_gtest_helper ${file})
  expect_in_order(Escapes.FromAHelper "${case_output}" "stack at the throw:" "[  FAILED  ] Escapes.FromAHelper")

  run_test(Escapes.NotAStdException)
  expect_helper_stack(Escapes.NotAStdException "${case_output}"
    "Unknown C++ exception thrown in the test body." throw_an_int_from_gtest TestBody ${file})

  run_test(ThrowingSetUp.Escapes)
  expect_helper_stack(ThrowingSetUp.Escapes "${case_output}"
    "C++ exception with description \"thrown by the helper\" thrown in SetUp()."
    throw_from_gtest_helper ThrowingSetUp::SetUp ${file})

  run_test(Escapes.FromAnAsyncTask)
  expect_async_stacks(Escapes.FromAnAsyncTask "${case_output}"
    "C++ exception with description \"thrown by the task\" thrown in the test body."
    gtest_async_task TestBody)

  run_test(Reported.*)
  expect_in_order(Reported "${case_output}" "reported inside a catch clause" "an ordinary failure")
  expect_absent(Reported "${case_output}" "stack at the")
elseif(FRAMEWORK STREQUAL "catch2")
  set(file catch2_thrower.cpp)
  set(unexpected "due to unexpected exception with message:")
  function(run_test test)
    run_case("${test}" "${test}" --use-colour no ${ARGN})
    set(case_output "${case_output}" PARENT_SCOPE)
    set(case_errors "${case_errors}" PARENT_SCOPE)
  endfunction()

  run_test("escapes from a helper")
  expect_helper_stack("escapes from a helper" "${case_output}" "${unexpected}\n  thrown by the helper"
    throw_from_catch2_helper call_the_catch2_helper ${file})

  run_test("escapes from a section")
  expect_in_order("escapes from a section" "${case_output}" "inner section" "${unexpected}")
  expect_helper_stack("escapes from a section" "${case_output}" "${unexpected}\n  thrown by the helper"
    throw_from_catch2_helper call_the_catch2_helper ${file})

  run_test("escapes from CHECK_NOTHROW")
  expect_helper_stack("escapes from CHECK_NOTHROW" "${case_output}" "CHECK_NOTHROW( call_the_catch2_helper() )"
    throw_from_catch2_helper call_the_catch2_helper ${file})
  expect_in_order("escapes from CHECK_NOTHROW" "${case_output}" "stack at the throw:" throw_from_catch2_helper
    "checked after the exception")

  run_test("escapes from an async task")
  expect_async_stacks("escapes from an async task" "${case_output}" "${unexpected}\n  thrown by the task"
    catch2_async_task C_A_T_C_H_T_E_S_T_)

  run_test("a failure inside a catch clause")
  expect_in_order("a failure inside a catch clause" "${case_output}" "reported inside a catch clause")
  expect_absent("a failure inside a catch clause" "${case_output}" "stack at the")

  # A reporter that writes XML gets nothing mixed in: the stacks go to
  # standard error.
  run_test("escapes from a helper" -r xml)
  expect_in_order("xml reporter" "${case_output}" "<OverallResults")
  expect_absent("xml reporter" "${case_output}" "stack at the")
  expect_in_order("xml reporter" "${case_errors}" "stack at the throw:" throw_from_catch2_helper)
else()
  message(FATAL_ERROR "FRAMEWORK is gtest or catch2, not '${FRAMEWORK}'")
endif()

get_property(failures GLOBAL PROPERTY report_failures)
if(failures)
  list(JOIN failures "\n  " failures)
  message(FATAL_ERROR "${PROGRAM}:\n  ${failures}\n(the output: ${OUTPUT})")
endif()
