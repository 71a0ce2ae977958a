#!/usr/bin/env bash
# Link lines against an installed package (scripts/test-consumers): every
# combination of the pkg-config modules of one configuration in one
# `pkg-config --libs` call, in both orders, plain -l lines, and every
# combination of the CMake package's targets and components, each linked
# with --as-needed and run, must give non-empty traces and say nothing on
# standard error; then the link mistakes, each with its message or link
# error. Only the small consumer programs are built: each feature set is
# compiled once, and each line only links. Usage: link_table.sh <prefix> <work>
set -euo pipefail
prefix=$1
work=$2
src=$(cd "$(dirname "$0")" && pwd)
libdir=$(find "$prefix" -name libzelnor_callsnap_walk.so.1 -printf '%h\n')
export PKG_CONFIG_PATH=$libdir/pkgconfig
mkdir -p "$work"
cxx=(g++ -std=c++17 -I"$prefix/include")
lines=0

# The consumer compiled with the checks the libraries named allow.
consumer_object() { # <library or module names...>: prints the object's path
  local flags=() name
  for name in "$@"; do
    case $name in
      zelnor_callsnap) flags+=(CHECK_CURRENT CHECK_THROW CHECK_NAMES) ;;
      *onthrow*) flags+=(CHECK_CURRENT CHECK_THROW) ;;
      *origin*) flags+=(CHECK_CURRENT CHECK_ORIGIN) ;;
      *walk*) flags+=(CHECK_CURRENT) ;;
      *symbols*) flags+=(CHECK_NAMES) ;;
    esac
  done
  local key
  key=$(printf '%s\n' "${flags[@]}" | sort -u | tr '\n' '-')
  local object=$work/consumer-${key:-none}.o
  if [ ! -e "$object" ]; then
    # shellcheck disable=SC2046
    "${cxx[@]}" -c "$src/link_consumer.cpp" -o "$object" $(printf -- '-D%s=1 ' $(printf '%s\n' "${flags[@]}" | sort -u))
  fi
  echo "$object"
}

# Links <object> by the words given, with --as-needed, runs it, and wants
# "ok" and a silent standard error.
link_and_run() { # <label> <object> <link words...>
  local label=$1 object=$2 exe=$work/consumer-$lines
  shift 2
  lines=$((lines + 1))
  if ! g++ -rdynamic "$object" -o "$exe" -Wl,--as-needed "$@" -Wl,-rpath,"$libdir" 2>"$exe.link"; then
    echo "$label: does not link: $(head -3 "$exe.link")"
    exit 1
  fi
  local out
  if ! out=$("$exe" 2>"$exe.err") || [ "$out" != ok ] || [ -s "$exe.err" ]; then
    echo "$label: $out $(cat "$exe.err")"
    exit 1
  fi
}

# Every non-empty subset of <names...>, in the order given and reversed.
each_subset() { # <callback> <names...>
  local callback=$1
  shift
  local names=("$@") mask i
  for ((mask = 1; mask < (1 << ${#names[@]}); mask++)); do
    local subset=() reversed=()
    for ((i = 0; i < ${#names[@]}; i++)); do
      if ((mask & (1 << i))); then
        subset+=("${names[i]}")
        reversed=("${names[i]}" "${reversed[@]}")
      fi
    done
    "$callback" "${subset[@]}"
    [ ${#subset[@]} -eq 1 ] || "$callback" "${reversed[@]}"
  done
}

pkg_config_line() {
  # shellcheck disable=SC2046
  link_and_run "pkg-config --libs $*" "$(consumer_object "$@")" $(pkg-config --libs "$@")
}
plain_line() {
  local words=() name
  for name in "$@"; do words+=("-l$name"); done
  link_and_run "g++ ${words[*]}" "$(consumer_object "$@")" -L"$libdir" "${words[@]}"
}
each_subset pkg_config_line zelnor_callsnap zelnor_callsnap_onthrow zelnor_callsnap_origin zelnor_callsnap_walk \
  zelnor_callsnap_symbols
each_subset pkg_config_line zelnor_callsnap_onthrow-dbg zelnor_callsnap_origin-dbg zelnor_callsnap_walk-dbg \
  zelnor_callsnap_symbols-dbg
each_subset plain_line zelnor_callsnap_onthrow zelnor_callsnap_origin zelnor_callsnap_walk zelnor_callsnap_symbols
# Every combination of the CMake package's targets and components, in both
# orders: one project, each program only linked.
cmake -S "$src/link_table" -B "$work/find_package" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/find_package" -j2 >/dev/null
while read -r program label; do
  lines=$((lines + 1))
  if ! out=$("$work/find_package/$program" 2>"$work/$program.err") || [ "$out" != ok ] || [ -s "$work/$program.err" ]; then
    echo "$label: $out $(cat "$work/$program.err")"
    exit 1
  fi
done <"$work/find_package/programs.txt"
echo "link table: $lines link lines work under --as-needed"

# The mistakes: <label> <expected text> <source or object> <link words...>.
# The text must be in the link errors, or in what the program prints; the
# program must not crash (ABORTS=1: except by the abort of an uncaught
# exception).
mistake() {
  local label=$1 expected=$2 input=$3 exe=$work/mistake-$lines
  shift 3
  lines=$((lines + 1))
  local said
  if [[ $input == *.cpp ]]; then
    said=$("${cxx[@]}" "$input" -o "$exe" -Wl,--as-needed "$@" -Wl,-rpath,"$libdir" 2>&1) && said=""
  else
    said=$(g++ -rdynamic "$input" -o "$exe" -Wl,--as-needed "$@" -Wl,-rpath,"$libdir" 2>&1) && said=""
  fi
  if [ -z "$said" ]; then
    local status=0
    said=$("$exe" 2>&1) || status=$?
    [ $status -lt 128 ] || { [ "${ABORTS:-0}" = 1 ] && [ $status -eq 134 ]; } ||
      { echo "$label: crashed (status $status): $said"; exit 1; }
  fi
  grep -qF -- "$expected" <<<"$said" || { echo "$label: expected \"$expected\", got: $said"; exit 1; }
  echo "$label: $(grep -m1 -F -- "$expected" <<<"$said")"
}
everything=$(consumer_object zelnor_callsnap)
throws=$(consumer_object zelnor_callsnap_onthrow)
# shellcheck disable=SC2046
{
mistake "symbolising library + null backend" "the null backend and the symbolising library are both linked" \
  "$everything" $(pkg-config --libs zelnor_callsnap_symbols zelnor_callsnap_null-dbg)
# The other way round --as-needed drops the symbolising library (the null
# backend answers every decoding reference first), and the trace says why it
# is empty.
mistake "null backend + symbolising library" "empty stack trace: the null backend captures nothing" \
  "$everything" $(pkg-config --libs zelnor_callsnap_null-dbg zelnor_callsnap_symbols)
mistake "null backend + throw capture" "the null backend and the throw capture are both linked" \
  "$throws" -L"$libdir" -lzelnor_callsnap_null-dbg -lzelnor_callsnap_onthrow-dbg
mistake "null backend + origin library" "the null backend and the origin library are both linked" \
  "$(consumer_object zelnor_callsnap_walk)" $(pkg-config --libs zelnor_callsnap_null-dbg zelnor_callsnap_origin-dbg)
mistake "no throw capture" "the throw capture is not linked (link zelnor_callsnap_onthrow" \
  "$throws" $(pkg-config --libs zelnor_callsnap_walk zelnor_callsnap_symbols)
mistake "origin function without the origin library" "undefined reference to \`zelnor_callsnap_origin_of_object'" \
  "$src/origin_consumer.cpp" $(pkg-config --libs zelnor_callsnap)
mistake "check_throw_capture without the throw capture" "the throw capture is not linked: link zelnor_callsnap_onthrow" \
  "$src/status_consumer.cpp" $(pkg-config --libs zelnor_callsnap_walk)
# (Without --as-needed, which would drop the null backend this program
# calls nothing of.)
mistake "check_throw_capture with the null backend" "the null backend is linked in place of the walking backend" \
  "$src/status_consumer.cpp" -Wl,--no-as-needed -L"$libdir" -lzelnor_callsnap_null-dbg -lzelnor_callsnap_onthrow-dbg
ABORTS=1 mistake "uncaught report with the null backend" "(no frames: the null backend is linked" \
  "$src/uncaught_consumer.cpp" -Wl,--no-as-needed $(pkg-config --libs zelnor_callsnap_symbols zelnor_callsnap_null-dbg)
}
echo "link table: every mistake gives its message or link error"
