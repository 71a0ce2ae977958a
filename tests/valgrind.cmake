# CALLSNAP_VALGRIND: also run programs of the suite under valgrind memcheck,
# as tests of their own labelled valgrind (scripts/test-reliability). Sizes
# are smaller there: valgrind runs code some fifty times slower. Left out
# under it: the test of an exception's reused address (valgrind never reuses
# a freed block at once); the death test, whose child ends by an uncaught
# exception and leaves it behind; the re-entrancy tests that fault on a
# protected page on purpose (the retire loop, the query lookup), which
# valgrind reports instead of delivering; and the symbol test of eight
# threads against a library loaded and unloaded in a loop, which
# ThreadSanitizer covers: serialised, it takes minutes. Threads alive at an
# unload keep their tables by design, so the unload cycles run without them.
option(CALLSNAP_VALGRIND "Also register valgrind memcheck runs of the suite (label valgrind)" OFF)
if(CALLSNAP_VALGRIND)
  find_program(CALLSNAP_VALGRIND_PROGRAM valgrind REQUIRED)
endif()
set(callsnap_valgrind_command ${CALLSNAP_VALGRIND_PROGRAM} -q --error-exitcode=1 --leak-check=full
  --errors-for-leak-kinds=definite,indirect,possible
  --show-leak-kinds=definite,indirect,possible --child-silent-after-fork=yes)
set(callsnap_valgrind_environment
  CALLSNAP_STRESS_THROWS=1000 CALLSNAP_UNLOAD_CYCLES=100 CALLSNAP_FORKS=10 CALLSNAP_UNLOAD_LINGER=0
  GTEST_FILTER=-*ReusedAddress*:*DeathTest*:*InsideTheRetireLoop*:*InsideTheQueryLookup*:*EightThreads*)

# callsnap_valgrind(<program> [ARGS <arguments...>]): <program>-dbg and
# <program>, whichever exist, under memcheck as the tests
# valgrind_<program>[-dbg].
function(callsnap_valgrind name)
  cmake_parse_arguments(ARG "" "" "ARGS" ${ARGN})
  if(NOT CALLSNAP_VALGRIND)
    return()
  endif()
  foreach(target IN ITEMS ${name}-dbg ${name})
    if(TARGET ${target})
      add_test(NAME valgrind_${target} COMMAND ${callsnap_valgrind_command} $<TARGET_FILE:${target}> ${ARG_ARGS})
      set_tests_properties(valgrind_${target} PROPERTIES
        LABELS valgrind ENVIRONMENT "${callsnap_valgrind_environment}")
    endif()
  endforeach()
endfunction()
