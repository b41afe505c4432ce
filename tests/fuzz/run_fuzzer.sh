#!/usr/bin/env bash
# Fuzzes one target for a while: run_fuzzer.sh <fuzzer> <seed dir> <work dir> <seconds>.
# New inputs go to <work dir>/corpus, a crashing input to <work dir>/crash-*; the fuzzer's exit
# status is the result. The last lines name the executions and the findings.
set -uo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
mkdir -p "$work/corpus"
# A fuzzer may change its working directory while it starts.
fuzzer=$(realpath "$fuzzer") seeds=$(realpath "$seeds") work=$(realpath "$work")
rm -f "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*
# -max_len: a configuration or request of up to 4 KiB; -timeout: one input that runs this long
# has hung.
"$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$seeds" > "$work/fuzz.log" 2>&1
status=$?
grep -E 'ERROR|SUMMARY|Test unit written|stat::number_of_executed_units' "$work/fuzz.log"
findings=$(find "$work" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
echo "$(basename "$fuzzer"): $(awk '/stat::number_of_executed_units/ {print $2}' "$work/fuzz.log") executions in ${seconds} s, $findings findings"
if [ $status -ne 0 ]; then tail -n 60 "$work/fuzz.log"; fi
exit $status
