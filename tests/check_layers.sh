#!/usr/bin/env bash
# The layers by process: start-up sits above everything and is the one place that reaches the
# display (server, end-of-run actions, dump hook) from below; the display sits above the store,
# the recorder and the monitor, which therefore include nothing of it. Each line of the table is
# a folder and the folders its sources must not include.
set -euo pipefail
root=$1
rules=(
  "store     recorder monitor startup display"
  "recorder  startup display"
  "monitor   startup display"
  "display   startup"
)
bad=0
for rule in "${rules[@]}"; do
  read -r folder forbidden <<<"$rule"
  for above in $forbidden; do
    if hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"$above/" "$root/$folder"); then
      echo "$folder/ includes $above/:"; echo "$hits"; bad=1
    fi
  done
done
[ "$bad" -eq 0 ] && echo "layers: store, recorder, monitor and display include nothing above them"
exit "$bad"
