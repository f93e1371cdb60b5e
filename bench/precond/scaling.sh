#!/usr/bin/env bash
# Thread scaling of the factorization's build: bench_precond --build on one case directory at
# one thread and at THREADS, alternating, ROUNDS times, each run the least of REPEAT builds.
#   bench/precond/scaling.sh BUILD DIR [THREADS] [PEPS] [ROUNDS] [REPEAT]
# Prints each run (with the load average when it started) and, at the end, the least build at
# each thread count and their ratio. Set PHASES=1 to print the phases of every run as well.
set -euo pipefail
build=$1 dir=$2 threads=${3:-$(nproc)} peps=${4:-1e-6} rounds=${5:-3} repeat=${6:-3}
run=$build/bench/precond/bench_precond
extra=()
if [ "${PHASES:-0}" = 1 ]; then extra=(--phases); fi
best1="" bestn=""
least() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b + 0 < a + 0) print b; else print a }'; }
for ((r = 1; r <= rounds; ++r)); do
  for t in 1 "$threads"; do
    load=$(cut -d' ' -f1 /proc/loadavg)
    out=$(OMP_NUM_THREADS=$t "$run" "$dir" --build "$repeat" --peps "$peps" "${extra[@]}")
    echo "load=$load $out"
    s=$(sed -n 's/.* setup_min=\([^ ]*\).*/\1/p' <<< "$out" | head -1)
    if [ "$t" = 1 ]; then best1=$(least "$best1" "$s"); else bestn=$(least "$bestn" "$s"); fi
  done
done
awk -v a="$best1" -v b="$bestn" -v t="$threads" \
  'BEGIN { printf "setup 1 thread %.3f s, %d threads %.3f s, ratio %.2f\n", a, t, b, a / b }'
