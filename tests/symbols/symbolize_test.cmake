# callsnap-symbolize on a report taken earlier: the victim crashes in one
# tree; then its binary is stripped (or removed) and its debug file moved
# elsewhere, and the raw lines alone are named again. Also: bare addresses
# with a copy of the maps, and a malformed line among good ones.
#   -DVICTIM=<program> -DSYMBOLIZE=<callsnap-symbolize> -DOBJCOPY=<objcopy>
#   -DWORK=<scratch directory> -DSOURCE_LINE=<line of the fault>
#   [-DEMULATOR=<runner of both programs>]
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/tree ${WORK}/elsewhere ${WORK}/by-id)
file(COPY ${VICTIM} DESTINATION ${WORK}/tree)
get_filename_component(name ${VICTIM} NAME)
set(victim ${WORK}/tree/${name})

execute_process(COMMAND ${EMULATOR} ${victim} ${WORK}/maps.txt ERROR_VARIABLE report RESULT_VARIABLE crashed)
if(crashed EQUAL 0)
  message(FATAL_ERROR "the victim did not crash")
endif()
# The raw lines only: what comes before the names.
string(FIND "${report}" "\nnames:\n" names_at)
string(SUBSTRING "${report}" 0 ${names_at} raw)
file(WRITE ${WORK}/raw.txt "${raw}\n")
if(NOT raw MATCHES "\n#0 0x[0-9a-f]+ pc ${victim}\\+0x[0-9a-f]+ build-id ([0-9a-f]+)\n")
  message(FATAL_ERROR "no raw line for the victim:\n${report}")
endif()
set(build_id ${CMAKE_MATCH_1})

# The debug file goes elsewhere; the binary keeps a stripped copy.
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${victim} ${WORK}/elsewhere/${name}.debug COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} --strip-all --add-gnu-debuglink=${WORK}/elsewhere/${name}.debug ${victim}
  COMMAND_ERROR_IS_FATAL ANY)

set(named "#0 0x[0-9a-f]+ in victim_crash_here at [^\n]*crash_victim.cpp:${SOURCE_LINE} \\(${name}\\)\n#1 0x[0-9a-f]+ in main at ")

function(symbolize expected)
  execute_process(COMMAND ${EMULATOR} ${SYMBOLIZE} ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT out MATCHES "${expected}")
    message(FATAL_ERROR "callsnap-symbolize ${ARGN} ended with ${result}\nwrote:\n${out}\nsaid:\n${err}\nexpected: ${expected}")
  endif()
  set(said "${err}" PARENT_SCOPE)
endfunction()

# Stripped, the debug file elsewhere: found by debug link in the named directory.
symbolize("${named}" --debug-dir ${WORK}/elsewhere ${WORK}/raw.txt)
# As a trace: the program's frames without addresses, the C library's
# start-up outward of main left out, the header line copied.
symbolize("callsnap: fatal signal [^\n]*\n#0 victim_crash_here at [^\n]*crash_victim.cpp:${SOURCE_LINE} \\(${name}\\)\n#1 main at [^\n]*\n$"
  --traces --debug-dir ${WORK}/elsewhere ${WORK}/raw.txt)
# Without it: the module and offset stand, as the process itself writes them.
symbolize("#0 0x[0-9a-f]+ in \\?\\? \\(${name}\\+0x[0-9a-f]+\\)\n" ${WORK}/raw.txt)
# Bare addresses and the maps copy.
string(REGEX MATCHALL "\n#[0-9]+ (0x[0-9a-f]+)" numbered "${raw}")
string(REGEX REPLACE "\n#[0-9]+ (0x[0-9a-f]+)" "\\1\n" addresses "${numbered}")
file(WRITE ${WORK}/addresses.txt "${addresses}")
symbolize("0x[0-9a-f]+ in victim_crash_here at [^\n]*crash_victim.cpp:${SOURCE_LINE} \\(${name}\\)\n"
  --maps ${WORK}/maps.txt --debug-dir ${WORK}/elsewhere ${WORK}/addresses.txt)
# A malformed line among good ones: one message naming it, the rest comes out.
file(READ ${WORK}/raw.txt lines)
string(REPLACE "\n#0 " "\n#7 0x12 broken line\n#0 " lines "${lines}")
file(WRITE ${WORK}/broken.txt "${lines}")
symbolize("${named}" --debug-dir ${WORK}/elsewhere ${WORK}/broken.txt)
if(NOT said MATCHES "^callsnap-symbolize: [^\n]*broken.txt:[0-9]+: [^\n]*: #7 0x12 broken line\n$")
  message(FATAL_ERROR "no message for the malformed line: ${said}")
endif()

# The binary gone: its debug file found by build-id in the named directory.
file(REMOVE ${victim})
string(SUBSTRING ${build_id} 0 2 head)
string(SUBSTRING ${build_id} 2 -1 rest)
file(MAKE_DIRECTORY ${WORK}/by-id/.build-id/${head})
file(RENAME ${WORK}/elsewhere/${name}.debug ${WORK}/by-id/.build-id/${head}/${rest}.debug)
symbolize("${named}" --debug-dir ${WORK}/by-id ${WORK}/raw.txt)
