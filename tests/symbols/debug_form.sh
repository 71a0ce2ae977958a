#!/usr/bin/env bash
# Puts a built library's debug information into the form a user ships it in:
#   debug_form.sh build-id <library> <debug root>  stripped; debug file at <root>/.build-id/xx/rest.debug
#   debug_form.sh debuglink <library>              stripped; debug file beside it, by its debug link
#   debug_form.sh zstd <library>                   debug sections compressed with zstd
#   debug_form.sh dwp <library> <dwp tool> <dwo>   the .dwo packed into <library>.dwp, then removed
# OBJCOPY names the objcopy for the library's architecture (default objcopy).
set -euo pipefail
form=$1 library=$2
objcopy=${OBJCOPY:-objcopy}
case $form in
  build-id)
    id=$(readelf -n "$library" | sed -n 's/^ *Build ID: *//p')
    [ -n "$id" ] || { echo "no build-id in $library" >&2; exit 1; }
    mkdir -p "$3/.build-id/${id:0:2}"
    "$objcopy" --only-keep-debug "$library" "$3/.build-id/${id:0:2}/${id:2}.debug"
    "$objcopy" --strip-all "$library";;
  debuglink)
    "$objcopy" --only-keep-debug "$library" "$library.debug"
    "$objcopy" --strip-all --add-gnu-debuglink="$library.debug" "$library";;
  zstd)
    "$objcopy" --compress-debug-sections=zstd "$library";;
  dwp)
    "$3" -e "$library" -o "$library.dwp"
    rm "$4";;
  *) echo "unknown form $form" >&2; exit 1;;
esac
