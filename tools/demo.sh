#!/usr/bin/env bash
# Runs the example program (examples/shapes.cpp) under the library and shows what a user sees:
# first the call tree of a recorded run ("Dump"), then the totals ("Summary"), then start-up in
# the in-process modes and the configuration's error messages.
set -uo pipefail
build=${1:-build/x86_64}
prog="$build/examples/shapes"
[ -x "$prog" ] || { echo "demo: $prog is missing; run make native first" >&2; exit 1; }

run() {
  local config=$1
  echo "\$ tolvan_config='$config' $prog"
  if [ -n "$config" ]; then tolvan_config=$config "$prog"; else env -u tolvan_config "$prog"; fi
  echo "[exit status $?]"
  echo
}

echo "== The recorded run as a call tree"
run '{"mode":"Dump","version":3001002}'
echo "== Its totals"
run '{"mode":"Summary","version":3001002}'
echo "== Start-up: no configuration (Pure), Debug, and three configurations that are refused"
run ""
run '{"mode":"Debug","version":3001002}'
run '{"mode":"debug","version":3001002}'
run '{"mode":"Debug","version":3002000}'
run '{"mode":"Debug","version":3001002,"project-dir":"/etc/passwd"}'
exit 0
