#!/usr/bin/env bash
# Iterations, set-up, application, memory and boundary error of the leaf blocks and of the
# hierarchical factorization for the four boundaries of the performance notes, over sizes.
#   bench/precond/sweep.sh BUILD WORKDIR "SIZES" [TOL] [LEAF_MAX]
# Leaf-block runs are made up to LEAF_MAX elements (default 200000). Threads from OMP_NUM_THREADS.
set -euo pipefail
build=$1 work=$2 sizes=$3 tol=${4:-1e-10} leaf_max=${5:-200000}
root=$(cd "$(dirname "$0")/../.." && pwd)
gen=$build/bench/run/bench_run
run=$build/bench/precond/bench_precond
mkdir -p "$work"
for n in $sizes; do
  for shape in ellipse star plate circle; do
    dir=$work/$shape-$n
    mkdir -p "$dir"
    if [ "$shape" = circle ]; then
      "$root/tools/planebem-mesh" shapes circle -n "$n" --radius 0.5 --bc potential --function x2-y2 \
        --field 0 --maxl 30 --nexp 20 --nloc 20 --tol "$tol" -o "$dir" > /dev/null
    else
      "$gen" gen "$shape" "$n" "$dir" --nfield 0 --tol "$tol" > /dev/null
    fi
    echo "case=$shape $("$run" "$dir" --prec hier --tol "$tol")"
    if [ "$n" -le "$leaf_max" ]; then echo "case=$shape $("$run" "$dir" --prec leaf --tol "$tol")"; fi
  done
done
