#!/usr/bin/env bash
# GMRES(30) iterations to tol with the leaf blocks and with the hierarchical factorization at two
# skeleton tolerances, on five boundaries and three sizes: the iteration table of the
# performance notes.
#   bench/precond/iterations.sh BUILD WORKDIR ["SIZES"] [TOL] ["PEPS..."]
# Defaults: sizes "1000 4000 16000", tol 1e-8, peps "1e-4 1e-3". Threads from OMP_NUM_THREADS
# (default 2). Prints the key=value line of every run, then the table in Markdown.
set -euo pipefail
build=$1 work=$2 sizes=${3:-"1000 4000 16000"} tol=${4:-1e-8} pepss=${5:-"1e-4 1e-3"}
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}
root=$(cd "$(dirname "$0")/../.." && pwd)
gen=$build/bench/run/bench_run
run=$build/bench/precond/bench_precond
mesh=$root/tools/planebem-mesh
mkdir -p "$work"
lines=$work/iterations.txt
: > "$lines"
echo "threads=$OMP_NUM_THREADS tol=$tol load=$(cut -d' ' -f1 /proc/loadavg)"
shapes="ellipse star plate circle square"
for n in $sizes; do
  for shape in $shapes; do
    dir=$work/$shape-$n
    mkdir -p "$dir"
    case $shape in
      circle) "$mesh" shapes circle -n "$n" --radius 0.5 --bc potential --function x2-y2 --field none \
                --maxl 30 --nexp 20 --nloc 20 --tol "$tol" --prec leaf -o "$dir" > /dev/null 2>&1 ;;
      square) "$mesh" shapes square -n "$n" --bc flux --function x2-y2 --field none \
                --maxl 30 --nexp 20 --nloc 20 --tol "$tol" --prec leaf -o "$dir" > /dev/null 2>&1 ;;
      *) "$gen" gen "$shape" "$n" "$dir" --nfield 0 --tol "$tol" > /dev/null ;;
    esac
    echo "case=$shape run=leaf $("$run" "$dir" --prec leaf --tol "$tol")" | tee -a "$lines"
    for peps in $pepss; do
      echo "case=$shape run=hier-$peps $("$run" "$dir" --prec hier --peps "$peps" --tol "$tol")" | tee -a "$lines"
    done
  done
done
echo "load=$(cut -d' ' -f1 /proc/loadavg) at the end"
/usr/bin/python3 - "$lines" "$sizes" "$shapes" "$pepss" <<'EOF'
import re, sys
lines, sizes, shapes, pepss = sys.argv[1], sys.argv[2].split(), sys.argv[3].split(), sys.argv[4].split()
it = {}
for line in open(lines):
    d = dict(re.findall(r"(\w+)=(\S+)", line))
    mark = "" if d["istat"] == "0" else "*"
    it[(d["case"], d["run"], d["nelem"])] = d["iters"] + mark
runs = ["leaf"] + [f"hier-{p}" for p in pepss]
print()
print("| boundary | " + " | ".join(["leaf blocks"] + [f"hierarchical, peps {p}" for p in pepss]) + " |")
print("|---" * (len(runs) + 1) + "|")
for s in shapes:
    cells = []
    for r in runs:
        cells.append(" / ".join(next((v for (c, rr, n), v in it.items() if c == s and rr == r and
                                       abs(int(n) - int(size)) <= 0.01 * int(size) + 8), "?") for size in sizes))
    print(f"| {s} | " + " | ".join(cells) + " |")
print("\n(iterations at N = " + " / ".join(sizes) + "; * = not converged)")
EOF
