# callsnap-symbolize takes every input as untrusted: a module path, a
# build-id lookup or --maps naming a FIFO or a device is never opened (it
# would block, or feed anything); an input that is not a regular file is an
# error, said; words that merely look like hex are text, copied unchanged.
#   -DSYMBOLIZE=<callsnap-symbolize> -DWORK=<scratch directory> [-DEMULATOR=<runner>]
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/debug/.build-id/ab)
execute_process(COMMAND mkfifo ${WORK}/fifo ${WORK}/debug/.build-id/ab/cdef.debug COMMAND_ERROR_IS_FATAL ANY)

# case(<label> <input text> <expected exit: 0 or "fail"> <output, a pattern> <standard error, a pattern> <arguments>...)
function(case label input exit expected said)
  file(WRITE ${WORK}/input.txt "${input}")
  # A hang is the fault: the time limit turns it into a failure.
  execute_process(COMMAND ${EMULATOR} ${SYMBOLIZE} ${ARGN} INPUT_FILE ${WORK}/input.txt TIMEOUT 30
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(exit STREQUAL "fail")
    if(result EQUAL 0 OR NOT result MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${label}: ended with '${result}', not with a failure\n${out}${err}")
    endif()
  elseif(NOT result STREQUAL "0")
    message(FATAL_ERROR "${label}: ended with '${result}'\n${out}${err}")
  endif()
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "${label}: wrote\n${out}\nexpected: ${expected}")
  endif()
  if((said STREQUAL "" AND NOT err STREQUAL "") OR NOT err MATCHES "${said}")
    message(FATAL_ERROR "${label}: said\n${err}\nexpected: ${said}")
  endif()
endfunction()

set(text "add\nbeef\n2024\ncafe babe\nplain text\n#include <x>\n#12 is a count\n")
case("words that look like hex" "${text}" 0 "^add\nbeef\n2024\ncafe babe\nplain text\n#include <x>\n#12 is a count\n$" "")
case("a module that is a FIFO" "#0 0x1 ${WORK}/fifo+0x10\n" 0
  "^#0 0x0+1 in \\?\\? \\(${WORK}/fifo\\+0x10\\)\n$" "")
case("a module that is a device" "#0 0x1 /dev/zero+0x10\n" 0 "^#0 0x0+1 in \\?\\? \\(/dev/zero\\+0x10\\)\n$" "")
case("a build-id whose debug file is a FIFO" "#0 0x1 ${WORK}/fifo+0x10 build-id abcdef\n" 0
  "^#0 0x0+1 in \\?\\? \\(${WORK}/fifo\\+0x10\\)\n$" "" --debug-dir ${WORK}/debug)
case("--maps naming a FIFO" "0x1\n" fail "^$"
  "^callsnap-symbolize: cannot read ${WORK}/fifo: it is not a regular file\n$" --maps ${WORK}/fifo)
case("an input that is a FIFO" "" fail "^$"
  "^callsnap-symbolize: cannot read ${WORK}/fifo: it is not a regular file\n$" ${WORK}/fifo)
case("an input that is a device" "" fail "^$"
  "^callsnap-symbolize: cannot read /dev/zero: it is not a regular file\n$" /dev/zero)
case("an input that is a directory" "" fail "^$"
  "^callsnap-symbolize: cannot read ${WORK}: it is a directory\n$" ${WORK})
case("an input that is missing" "" fail "^$" "^callsnap-symbolize: cannot read ${WORK}/none: [^\n]+\n$" ${WORK}/none)
# The inputs after a bad one are still read.
file(WRITE ${WORK}/good.txt "text\n")
case("a bad input among good ones" "" fail "^text\n$" "^callsnap-symbolize: cannot read ${WORK}: it is a directory\n$"
  ${WORK} ${WORK}/good.txt)
