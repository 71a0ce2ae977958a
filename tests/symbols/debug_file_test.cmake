# Separate debug files that belong to the module, and ones that do not: a
# stripped library whose debug link finds its own debug file, an older
# build's (told by build-id, or by the debug link's CRC when the library has
# no build-id), or nothing. Named in the program (the symbolising library)
# and from a raw line (callsnap-symbolize, which says what it refused).
#   -DCC=<C compiler> [-DCFLAGS=<flags;...>] -DOBJCOPY=<objcopy> -DPROBE=<debug_file_probe>
#   -DSYMBOLIZE=<callsnap-symbolize> -DWORK=<scratch directory> [-DEMULATOR=<runner>]
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# Two builds of one library: the second moved gamma_fn to another line.
file(WRITE ${WORK}/v1.c "int alpha(int x) { return x + 1; }\nint gamma_fn(int x) { return x * 3; }\n")
file(WRITE ${WORK}/v2.c "\n\n\nint gamma_fn(int x) { return x * 5; }\nint alpha(int x) { return x + 2; }\n")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} ended with ${result}:\n${out}${err}")
  endif()
endfunction()

# build(<dir> <source> <build-id option>): <dir>/libv.so with debug information.
function(build dir source id)
  file(MAKE_DIRECTORY ${WORK}/${dir})
  run(${CC} ${CFLAGS} -g -O0 -fPIC -shared -Wl,--build-id=${id} ${WORK}/${source} -o ${WORK}/${dir}/libv.so)
endfunction()

# stripped(<dir> <debug file to leave under the linked name, or "">)
function(stripped dir debug)
  set(lib ${WORK}/${dir}/libv.so)
  run(${OBJCOPY} --only-keep-debug ${lib} ${lib}.debug)
  run(${OBJCOPY} --strip-all --add-gnu-debuglink=${lib}.debug ${lib})
  if(debug STREQUAL "")
    file(REMOVE ${lib}.debug)
  elseif(NOT debug STREQUAL "own")
    file(COPY_FILE ${debug} ${lib}.debug)
  endif()
endfunction()

build(old-id v1.c sha1)
run(${OBJCOPY} --only-keep-debug ${WORK}/old-id/libv.so ${WORK}/old-id.debug)
build(old-none v1.c none)
run(${OBJCOPY} --only-keep-debug ${WORK}/old-none/libv.so ${WORK}/old-none.debug)

build(matching v2.c sha1)
stripped(matching own)
build(stale-id v2.c sha1)
stripped(stale-id ${WORK}/old-id.debug)
build(stale-crc v2.c none)
stripped(stale-crc ${WORK}/old-none.debug)
build(missing v2.c sha1)
stripped(missing "")

# case(<dir> <name in the program, a pattern> <what callsnap-symbolize says, a pattern; "" for nothing>)
function(case dir named said)
  set(lib ${WORK}/${dir}/libv.so)
  execute_process(COMMAND ${EMULATOR} ${PROBE} ${lib} gamma_fn RESULT_VARIABLE result OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT result EQUAL 0 OR NOT out MATCHES "named 0x[0-9a-f]+ in ${named}\n")
    message(FATAL_ERROR "${dir}: the program named it\n${out}${err}\nexpected: in ${named}")
  endif()
  string(REGEX MATCH "offset (0x[0-9a-f]+)" ignored "${out}")
  file(WRITE ${WORK}/${dir}.txt "#0 0x1000 pc ${lib}+${CMAKE_MATCH_1}\n")
  execute_process(COMMAND ${EMULATOR} ${SYMBOLIZE} ${WORK}/${dir}.txt RESULT_VARIABLE result OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT result EQUAL 0 OR NOT out MATCHES "^#0 0x0*1000 in ${named}\n$")
    message(FATAL_ERROR "${dir}: callsnap-symbolize ended with ${result}\n${out}${err}\nexpected: in ${named}")
  endif()
  if((said STREQUAL "" AND NOT err STREQUAL "") OR NOT err MATCHES "${said}")
    message(FATAL_ERROR "${dir}: callsnap-symbolize said\n${err}\nexpected: ${said}")
  endif()
endfunction()

set(own_name "gamma_fn \\(libv.so\\)")
case(matching "gamma_fn at [^\n]*v2.c:4 \\(libv.so\\)" "")
case(stale-id "${own_name}"
  "^callsnap-symbolize: not using ${WORK}/stale-id/libv.so.debug: its build-id [0-9a-f]+ is not the module's [0-9a-f]+\n$")
case(stale-crc "${own_name}"
  "^callsnap-symbolize: not using ${WORK}/stale-crc/libv.so.debug: its CRC [0-9a-f]+ is not the [0-9a-f]+ of the module's debug link\n$")
case(missing "${own_name}" "")

# A raw line whose module path the report had to cut: the module is found by
# its build-id alone (here its debug file, in a directory named).
run(${OBJCOPY} --dump-section .note.gnu.build-id=${WORK}/note ${WORK}/matching/libv.so.debug)
file(READ ${WORK}/note note HEX)
string(LENGTH "${note}" note_length)
math(EXPR id_at "${note_length} - 40")
string(SUBSTRING "${note}" ${id_at} 40 build_id)
string(SUBSTRING ${build_id} 0 2 head)
string(SUBSTRING ${build_id} 2 -1 rest)
file(MAKE_DIRECTORY ${WORK}/by-id/.build-id/${head})
file(COPY_FILE ${WORK}/matching/libv.so.debug ${WORK}/by-id/.build-id/${head}/${rest}.debug)
file(READ ${WORK}/matching.txt matching_line)
string(REGEX REPLACE " /[^ ]*/libv.so\\+" " /a/path/too/long/to/ke [cut]+" cut_line "${matching_line}")
string(REPLACE "\n" " build-id ${build_id}\n" cut_line "${cut_line}")
file(WRITE ${WORK}/cut.txt "${cut_line}")
execute_process(COMMAND ${EMULATOR} ${SYMBOLIZE} --debug-dir ${WORK}/by-id ${WORK}/cut.txt RESULT_VARIABLE result
  OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out MATCHES "^#0 0x0*1000 in gamma_fn at [^\n]*v2.c:4 \\(ke \\[cut\\]\\)\n$")
  message(FATAL_ERROR "a cut path: callsnap-symbolize ended with ${result}\n${cut_line}\n${out}${err}")
endif()
