#!/usr/bin/env bash
# Runs the example program under the library with a few configurations and shows what a user
# sees: start-up in each mode and the configuration's error messages.
set -uo pipefail
build=${1:-build/x86_64}
prog="$build/tests/e2e/programs/startup_probe"
[ -x "$prog" ] || { echo "demo: $prog is missing; run make native first" >&2; exit 1; }

run() {
  local label=$1 config=$2
  echo "\$ tolvan_config='$config' $prog"
  if [ -n "$config" ]; then tolvan_config=$config "$prog"; else env -u tolvan_config "$prog"; fi
  echo "[exit status $?]"
  echo
}

run "no configuration: Pure" ""
run "Debug" '{"mode":"Debug","version":3001002}'
run "a mode in the wrong case" '{"mode":"debug","version":3001002}'
run "a compiler too new" '{"mode":"Debug","version":3002000}'
run "a project directory that is a file" '{"mode":"Debug","version":3001002,"project-dir":"/etc/passwd"}'
exit 0
