#!/usr/bin/env bash
# Compiler launcher of the target yxd_test_pch (cmake/yxd.cmake). Instead of
# the object CMake asks for, it writes the precompiled header of <header>,
# made by the same compiler with the same flags, to the object's path. Clang
# records the working folder and the output's folder in a precompiled header:
# made from / into /tmp and then moved into place, it has the same bytes in
# every clone of the tree, so that the compiler cache, which hashes it, serves
# the tests' objects to every clone.
# Usage: test_pch.sh <header> <compiler> <flags...> -o <object> -c <source>
set -euo pipefail
header=$1
shift
abs() { case $1 in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$PWD" "$1" ;; esac; }
cmd=()
out=
while [ $# -gt 0 ]; do
  case $1 in
    -o) out=$(abs "$2"); shift 2 ;;
    -MF) cmd+=(-MF "$(abs "$2")"); shift 2 ;;
    -c) shift 2 ;;
    # The header is a system header: the tree's include folders, which the
    # precompiled header would record, are left out.
    -I) shift 2 ;;
    -I*) shift ;;
    *) cmd+=("$1"); shift ;;
  esac
done
tmp=$(mktemp /tmp/yxd-test-pch.XXXXXX)
trap 'rm -f "$tmp"' EXIT
(cd / && "${cmd[@]}" -Xclang -fno-pch-timestamp -x c++-header "$header" -o "$tmp")
mv -f "$tmp" "$out"
