#!/usr/bin/env bash
# Iterations and time of the hierarchical factorization over the skeleton tolerance peps, for
# each GMRES tolerance: the measurements behind the default peps of docs/parameters.md.
#   bench/precond/peps_table.sh BUILD WORKDIR [N] [SHAPES] [TOLS] [PEPS]
# SHAPES: ellipse, star and plate as `bench_run gen` writes them, and alternate: the ellipse of
# semi-axes 2 and 0.5 with u = x^2 - y^2, potential and flux prescribed on alternate elements
# (planebem-mesh shapes), the hardest for the preconditioner.
# Defaults: N 256000, SHAPES "ellipse plate alternate", TOLS "1e-6 1e-8 1e-10 1e-12 1e-14",
# PEPS "1e-2 1e-3 1e-4 1e-5 1e-6 1e-7 1e-8 1e-10 1e-12". The orders follow the tolerance
# (15, 20, 25, 30, 40 for 1e-6 ... 1e-14) so that the product stays below what tol asks for.
# Threads from OMP_NUM_THREADS; REPEAT (default 1) runs of each converged case, the fastest kept
# (on a shared machine the times are noisy, the iterations are not). One key=value line per case (bench_precond's, with case, peps and
# total = setup + gmres), then a table per shape: iterations and total seconds, the fastest of
# each row marked with *.
set -euo pipefail
build=$1 work=$2
n=${3:-256000}
shapes=${4:-"ellipse plate alternate"}
tols=${5:-"1e-6 1e-8 1e-10 1e-12 1e-14"}
pepss=${6:-"1e-2 1e-3 1e-4 1e-5 1e-6 1e-7 1e-8 1e-10 1e-12"}
root=$(cd "$(dirname "$0")/../.." && pwd)
gen=$build/bench/run/bench_run
run=$build/bench/precond/bench_precond
mkdir -p "$work"
results=$work/peps-results.txt
: > "$results"
order_for() {
  case $1 in
    1e-6) echo 15 ;; 1e-8) echo 20 ;; 1e-10) echo 25 ;; 1e-12) echo 30 ;; *) echo 40 ;;
  esac
}
for shape in $shapes; do
  for tol in $tols; do
    dir=$work/$shape-$n-$tol
    mkdir -p "$dir"
    if [ "$shape" = alternate ]; then
      "$root/tools/planebem-mesh" shapes ellipse --semi-axes 2 0.5 -n "$n" --function x2-y2 --bc alternate \
        --field none --tol "$tol" --nexp "$(order_for "$tol")" -o "$dir" > /dev/null
    else
      "$gen" gen "$shape" "$n" "$dir" --nfield 0 --tol "$tol" --nexp "$(order_for "$tol")" > /dev/null
    fi
    for peps in $pepss; do
      best=
      for _ in $(seq "${REPEAT:-1}"); do
        line=$("$run" "$dir" --prec hier --peps "$peps" --tol "$tol")
        total=$(/usr/bin/python3 -c "import re,sys; d=dict(re.findall(r'(\w+)=(\S+)', sys.argv[1])); \
print('%.3g' % (float(d['setup']) + float(d['gmres'])))" "$line")
        if [ -z "$best" ] || /usr/bin/python3 -c "import sys; sys.exit(not float(sys.argv[1]) < float(sys.argv[2]))" \
            "$total" "$best"; then
          best=$total
          keep="case=$shape peps=$peps total=$total $line"
        fi
        # A run that did not converge is not timed again: its time is the cycles it ran out of.
        case $line in *" istat=0 "*) ;; *) break ;; esac
      done
      echo "$keep" | tee -a "$results"
    done
  done
done
/usr/bin/python3 - "$results" <<'EOF'
import re, sys
rows = [dict(re.findall(r"(\w+)=(\S+)", l)) for l in open(sys.argv[1])]
for shape in dict.fromkeys(r["case"] for r in rows):
    sub = [r for r in rows if r["case"] == shape]
    pepss = list(dict.fromkeys(r["peps"] for r in sub))
    print(f"\n{shape}, {sub[0]['nelem']} elements, {sub[0]['threads']} threads: iterations (status), seconds")
    print("| tol | " + " | ".join(pepss) + " |")
    print("|---" * (len(pepss) + 1) + "|")
    for tol in dict.fromkeys(r["tol"] for r in sub):
        cells = {r["peps"]: r for r in sub if r["tol"] == tol}
        ok = [float(c["total"]) for c in cells.values() if c["istat"] == "0"]
        best = min(ok) if ok else None
        out = []
        for p in pepss:
            c = cells.get(p)
            if c is None:
                out.append("")
                continue
            mark = "*" if best is not None and c["istat"] == "0" and float(c["total"]) == best else ""
            st = "" if c["istat"] == "0" else f" ({c['istat']})"
            out.append(f"{c['iters']}{st}, {c['total']}{mark}")
        print(f"| {tol} | " + " | ".join(out) + " |")
EOF
