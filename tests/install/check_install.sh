#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses it as a user would, from outside the repository:
# a kit program made with find_package(Tolvan), a plain program made with pkg-config's flags, and
# a kit program made without the kit's flags, which must not build.
#   check_install.sh <build dir> <libdir> <C++ compiler>
set -euo pipefail
build=$1 libdir=$2 cxx=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvan-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "check_install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

for f in "$libdir/libTolvan.so.3.1.2" "$libdir/libTolvan.so.3.1" "$libdir/libTolvan.so" \
         include/tolvan/interface.h include/tolvan/link_module.h include/tolvan/metadata.h \
         "$libdir/cmake/Tolvan/TolvanConfig.cmake" "$libdir/pkgconfig/tolvan.pc" \
         include/tolvan-kit/kit/kit.h include/tolvan-kit/kit_abi.h; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
soname=$(readelf -d "$prefix/$libdir/libTolvan.so.3.1.2" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libTolvan.so.3.1 ] || fail "soname is '$soname'"
if readelf -d "$prefix/$libdir/libTolvan.so.3.1.2" | grep -E '\((RPATH|RUNPATH)\)'; then
  fail "the installed library has a run path"
fi

# find_package and the kit's function. The program finds the installed library through the run
# path CMake gives it for the imported target, which must be the prefix, never the build folder.
cmake -S "$here/consumer" -B "$work/consumer" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
ninja -C "$work/consumer" >/dev/null
runpath=$(readelf -d "$work/consumer/list_program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
case "$runpath" in *"$(cd "$build" && pwd)"*) fail "the program's run path is $runpath" ;; esac
out=$(tolvan_config='{"mode":"Dump","version":3001002}' "$work/consumer/list_program")
expected='sum 3
- Process() => 0
  - GlobalCtors()
  - sum(&Node {value=1, next=*}) => 3'
[ "$out" = "$expected" ] || fail "the kit program printed:
$out
instead of:
$expected"

# pkg-config, with the prefix found from the .pc file's own place.
flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs tolvan)
"$cxx" -std=c++20 "$here/consumer/plain_program.cpp" $flags -Wl,-rpath,"$prefix/$libdir" \
       -o "$work/plain_program"
out=$(tolvan_config='{"mode":"Summary","version":3001002}' "$work/plain_program")
grep -qx 'plain program' <<<"$out" || fail "the plain program printed: $out"
grep -q '^Totol Memory: ' <<<"$out" || fail "the library did not run in the plain program: $out"

# A kit program compiled without the kit's flags fails, rather than recording less.
if "$cxx" -std=c++20 -I"$prefix/include" -I"$prefix/include/tolvan-kit" -c \
       "$here/consumer/list_program.cpp" -o "$work/no_flags.o" 2>"$work/no_flags.err"; then
  fail "a kit program built without the kit's flags"
fi
grep -q 'built with tolvan_kit_program' "$work/no_flags.err" || fail "$(cat "$work/no_flags.err")"
echo "install: library, headers, CMake package, pkg-config file and kit work from $prefix"
