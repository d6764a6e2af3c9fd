#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz (cmake --preset fuzz && cmake --build
# --preset fuzz) at once, each for the same bounded time, starting from the
# checked-in seeds (fuzz/corpus/<target>, left as it is). Prints the
# executions of each target and the findings; exits non-zero on any
# finding. A finding is kept in build/fuzz/findings/<target>/ for its unit
# test.
#   tools/fuzz.sh [seconds per target, default 60]
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
targets=(unpack pack scanner)
out=build/fuzz/runs
rm -rf "$out"
mkdir -p "$out"

for t in "${targets[@]}"; do
  exe=build/fuzz/fuzz/fuzz_$t
  [ -x "$exe" ] || { echo "missing $exe: build the fuzz preset first"; exit 2; }
  mkdir -p "$out/corpus-$t" "build/fuzz/findings/$t"
  "$exe" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/findings/$t/" \
    "$out/corpus-$t" "fuzz/corpus/$t" >"$out/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  wait "${pids[$i]}"
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
  if [ "$status" -eq 0 ]; then
    echo "fuzz $t: ${runs:-0} executions in ${seconds} s, findings: 0"
  else
    failed=1
    echo "fuzz $t: ${runs:-?} executions, findings: 1 (status $status)"
    grep -E "finding:|ERROR:|SUMMARY:|Test unit written" "$out/$t.log" | head -5
  fi
done
exit "$failed"
