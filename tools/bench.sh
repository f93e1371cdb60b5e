#!/bin/bash
# Benchmarks of whole solves: generates the large cases, runs bench_run and the program on them,
# and writes the tables and the plot of docs/performance.md.
#
#   bash tools/bench.sh [options]
#     --build DIR     build directory (default build-bench; configured and built here)
#     --work DIR      where the cases and the raw results go (default /tmp/planebem-bench)
#     --sizes "N..."  sizes of the size sweep (default "1000 10000 100000 1000000 2000000")
#     --shapes "S..." shapes of the size sweep (default "ellipse star plate")
#     --scaling N     size of the thread-scaling runs (default 1000000; 0 skips them)
#     --dense "N..."  sizes of the dense baseline (default "2000 5000 10000 20000"; "" skips it)
#     --big N         one more case of N elements (the plate, whose long boundary keeps the
#                     leaves of the 15 levels small), solved by the program itself for its time
#                     and peak memory (default 0: none; 10000000 for the 10^7 case)
#     --maxl M        elements per leaf (default 30)
#     --tol T         GMRES tolerance of the size sweep, the scaling runs and the big case
#                     (default 1e-6); the dense baseline's cases use 1e-8
#     --openblas      the dense baseline factorises with Debian's threaded OpenBLAS, opened by
#                     its path (installed when missing)
#     --blas KIND     the LAPACK (and the BLAS under it) that bench_run's dense baseline calls when
#                     --openblas is not given: system (default: whatever liblapack.so.3 resolves
#                     to), reference or openblas (Debian's folders put first on LD_LIBRARY_PATH of
#                     this script's runs; nothing of the system changes). The program and the fast
#                     multipole solves link no BLAS or LAPACK, so nothing else depends on it
#     --threads T     threads of the runs (default: all cores, nproc); the scaling runs take 1, 2,
#                     4, 8 and T
#     --jobs J        build jobs (default: ninja's own choice)
#     --plot FILE     the plot of time per element (default WORK/performance-time-per-element.png)
#
# Everything is timed on the machine that runs it; the tables name the machine, the date and the
# load. The full run takes about 35 minutes on 15 cores and 7 GB of memory for the 10^7 case.
# Results: WORK/results.txt (one key=value line per run), WORK/tables.md and the plot.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
work=/tmp/planebem-bench
sizes="1000 10000 100000 1000000 2000000"
shapes="ellipse star plate"
scaling=1000000
dense="2000 5000 10000 20000"
big=0
maxl=30
tol=1e-6
openblas=0
blas=system
jobs=""
plot=""
cores=$(nproc)
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --shapes) shapes="$2"; shift 2 ;;
    --scaling) scaling="$2"; shift 2 ;;
    --dense) dense="$2"; shift 2 ;;
    --big) big="$2"; shift 2 ;;
    --maxl) maxl="$2"; shift 2 ;;
    --tol) tol="$2"; shift 2 ;;
    --openblas) openblas=1; shift ;;
    --blas) blas="$2"; shift 2 ;;
    --threads) cores="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --plot) plot="$2"; shift 2 ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 1 ;;
  esac
done

mkdir -p "$work"
results="$work/results.txt"
[ -n "$plot" ] || plot="$work/performance-time-per-element.png"
: > "$results"

# The threaded LAPACK of the dense baseline, opened by its path.
triplet=$(gcc -dumpmachine 2>/dev/null || echo x86_64-linux-gnu)
libdir=/usr/lib/$triplet
lapack=""
if [ "$openblas" = 1 ] || [ "$blas" = openblas ]; then
  if [ ! -e "$libdir/openblas-pthread/libopenblas.so.0" ]; then
    apt-get install -y libopenblas0-pthread > "$work/apt.log" 2>&1
  fi
fi
if [ "$openblas" = 1 ]; then lapack=$libdir/openblas-pthread/libopenblas.so.0; fi

# The LAPACK of the dense baseline without --openblas, chosen by the search path of this
# script's processes only (bench_run links liblapack.so.3 for it; the program links none).
case "$blas" in
  system) blaspath="${LD_LIBRARY_PATH:-}" ;;
  reference) blaspath="$libdir/blas:$libdir/lapack${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" ;;
  openblas) blaspath="$libdir/openblas-pthread${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" ;;
  *) echo "bench.sh: --blas takes system, reference or openblas" >&2; exit 1 ;;
esac

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLANEBEM_WERROR=ON > "$work/cmake.log"
ninja -C "$build" ${jobs:+-j "$jobs"} bench_run planebem > "$work/build.log"
bench="$build/bench/run/bench_run"
program="$build/src/run/planebem"

# gen SHAPE N [TOL]: the case directory, generated once.
gen() {
  local t="${3:-$tol}"
  local dir="$work/$1-$2-m$maxl-t$t"
  if [ ! -s "$dir/input.dat" ]; then
    mkdir -p "$dir"
    "$bench" gen "$1" "$2" "$dir" --maxl "$maxl" --tol "$t" > "$dir/gen.txt"
  fi
  echo "$dir"
}

# run LABEL THREADS DIR [bench_run options]: one solve, its line tagged and kept.
run() {
  local label="$1" threads="$2" dir="$3"
  shift 3
  local line
  line=$(LD_LIBRARY_PATH="$blaspath" OMP_NUM_THREADS="$threads" "$bench" solve "$dir" "$@")
  echo "kind=$label case=$(basename "$dir") blas=$blas load=$(cut -d' ' -f1 /proc/loadavg) $line" | tee -a "$results"
}

for n in $sizes; do
  for s in $shapes; do
    run size "$cores" "$(gen "$s" "$n")"
  done
done

if [ "$scaling" != 0 ]; then
  for t in 1 2 4 8 "$cores"; do
    [ "$t" -le "$cores" ] || continue
    run scaling "$t" "$(gen ellipse "$scaling")"
  done
fi

for n in $dense; do
  if [ -n "$lapack" ]; then
    run dense "$cores" "$(gen ellipse "$n" 1e-8)" --dense --lapack "$lapack"
  else
    run dense "$cores" "$(gen ellipse "$n" 1e-8)" --dense
  fi
done

# The program itself: whole-run wall time and peak resident memory, beside its memory line.
program_run() {
  local dir="$1"
  (cd "$dir" && LD_LIBRARY_PATH="$blaspath" OMP_NUM_THREADS="$cores" /usr/bin/time -f "wall=%e peak_kb=%M" -o time.txt "$program" > console.txt) || true
  local memline
  memline=$(grep "Memory size" "$dir/output.dat" | awk '{print $(NF-1)}')
  echo "kind=program case=$(basename "$dir") blas=$blas threads=$cores $(cat "$dir/time.txt") block_mb=$memline" \
       "iters=$(awk '/^ +[0-9]+ +[0-9.]+D[-+][0-9]+ +[0-9.]+D/ {k = $1} END {print k}' "$dir/output.dat")" \
       "istat=$(grep 'Error indicator' "$dir/output.dat" | awk '{print $NF}')" | tee -a "$results"
}
if [ "$scaling" != 0 ]; then program_run "$(gen ellipse "$scaling")"; fi
if [ "$big" != 0 ]; then program_run "$(gen plate "$big")"; fi

/usr/bin/python3 - "$results" "$work/tables.md" "$plot" <<'EOF'
import platform, subprocess, sys, time
res, out, png = sys.argv[1:4]
rows = []
for line in open(res):
    rows.append(dict(kv.split('=', 1) for kv in line.split() if '=' in kv))
cpu = subprocess.run(['sh', '-c', "lscpu | sed -n 's/^Model name: *//p'"], capture_output=True, text=True).stdout.strip()
f = lambda r, k, fmt='{:.3g}': fmt.format(float(r[k])) if k in r else ''
lines = [f"Machine: {cpu}, {subprocess.run(['nproc'], capture_output=True, text=True).stdout.strip()} cores, "
         f"{platform.system()} {platform.release()}; date {time.strftime('%Y-%m-%d')}.", '']
lines += ['| case | N | threads | levels | leaves | tree (s) | rhs (s) | product (s) | µs/elem | 1st precond (s) | GMRES (s) | iterations | field (s) | solve (s) | peak MB | bytes/elem | error | load |',
          '|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|']
for r in rows:
    if r['kind'] not in ('size', 'scaling', 'dense'):
        continue
    us = 1e6 * float(r['product']) / float(r['nelem'])
    lines.append(f"| {r['case']} | {r['nelem']} | {r['threads']} | {r['nlev']} | {r['leaves']} | {f(r,'tree')} | {f(r,'rhs')} | "
                 f"{f(r,'product')} | {us:.3g} | {f(r,'precond1')} | {f(r,'gmres')} | {r['iters']} ({r['istat']}) | {f(r,'field')} | "
                 f"{f(r,'solve')} | {f(r,'rss_mb','{:.0f}')} | {f(r,'bytes_per_elem','{:.0f}')} | {f(r,'err','{:.1e}')} | {r['load']} |")
sc = [r for r in rows if r['kind'] == 'scaling']
if sc:
    base = [r for r in sc if r['threads'] == '1']
    lines += ['', '| threads | product (s) | product speedup | solve (s) | solve speedup | load |', '|---|---|---|---|---|---|']
    for r in sc:
        sp = sv = ''
        if base:
            sp = f"{float(base[0]['product']) / float(r['product']):.1f}"
            sv = f"{float(base[0]['solve']) / float(r['solve']):.1f}"
        lines.append(f"| {r['threads']} | {f(r,'product')} | {sp} | {f(r,'solve')} | {sv} | {r['load']} |")
dn = [r for r in rows if r['kind'] == 'dense' and 'dense_total' in r]
if dn:
    lines += ['', '| N | FMM solve (s) | iterations | dense fill (s) | dense LU (s) | dense solve (s) | dense total (s) | ratio | dense vs FMM solution |',
              '|---|---|---|---|---|---|---|---|---|']
    for r in dn:
        lines.append(f"| {r['nelem']} | {f(r,'solve')} | {r['iters']} | {f(r,'dense_fill')} | {f(r,'dense_lu')} | {f(r,'dense_solve')} | "
                     f"{f(r,'dense_total')} | {f(r,'ratio','{:.0f}')} | {f(r,'dense_diff','{:.1e}')} |")
pr = [r for r in rows if r['kind'] == 'program']
if pr:
    lines += ['', '| case | threads | wall (s) | peak MB | bytes/elem | memory line (MB) | iterations | status |', '|---|---|---|---|---|---|---|---|']
    for r in pr:
        n = int(r['case'].split('-')[1])
        kb = float(r['peak_kb'])
        lines.append(f"| {r['case']} | {r['threads']} | {r['wall']} | {kb/1024:.0f} | {1024*kb/n:.0f} | {r['block_mb']} | {r['iters']} | {r['istat']} |")
open(out, 'w').write('\n'.join(lines) + '\n')
print('\n'.join(lines))
try:
    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt
except ImportError:
    print('bench.sh: no matplotlib (apt-get install python3-matplotlib): plot skipped', file=sys.stderr)
    sys.exit(0)
fig, ax = plt.subplots(figsize=(7, 4.5))
for shape in sorted({r['case'].split('-')[0] for r in rows if r['kind'] == 'size'}):
    pts = sorted((int(r['nelem']), float(r['product']) / int(r['nelem']), float(r['solve']) / int(r['nelem']))
                 for r in rows if r['kind'] == 'size' and r['case'].startswith(shape + '-'))
    if not pts:
        continue
    ax.loglog([p[0] for p in pts], [1e6 * p[1] for p in pts], 'o-', label=f'{shape}: one product')
    ax.loglog([p[0] for p in pts], [1e6 * p[2] for p in pts], 's--', label=f'{shape}: whole solve')
ax.set_xlabel('elements N')
ax.set_ylabel('wall time per element (µs)')
ax.set_title(f'planebem, {rows[0]["threads"] if rows else ""} threads')
ax.grid(True, which='both', alpha=0.3)
ax.legend(fontsize=8)
fig.tight_layout()
fig.savefig(png, dpi=110)
print('plot:', png)
EOF
