#!/usr/bin/env bash
# A case run as P processes x T threads, for each PxT given, against one process started by hand:
# wall time, peak memory (resident set) of each process, and whether the result files and the
# console report are the bytes of the one-process run (all but the CPU time line).
#
#   bash bench/dist/scaling.sh <planebem> <case folder> [PxT ...]     (default 1x12 2x6 4x3 12x1)
#
# The first configuration's T is also the one-process run's thread count. Each run works in a
# copy of the case under $PLANEBEM_BENCH_DIR (default /tmp/planebem-scaling). MPIEXEC (default
# mpirun) and MPIEXEC_FLAGS (default: as root, over TCP only, processes not bound to one core)
# choose the launcher.
set -euo pipefail
exe=$(realpath "$1")
case_dir=$(realpath "$2")
shift 2
configs=("$@")
((${#configs[@]})) || configs=(1x12 2x6 4x3 12x1)
work=${PLANEBEM_BENCH_DIR:-/tmp/planebem-scaling}
mpiexec=${MPIEXEC:-mpirun}
read -r -a flags <<< "${MPIEXEC_FLAGS:---allow-run-as-root --oversubscribe --bind-to none --mca btl self,tcp}"
rm -rf "$work"
mkdir -p "$work"
same() { cmp -s <(grep -v "Total CPU time" "$1") <(grep -v "Total CPU time" "$2"); }
now() { date +%s.%N; }

one=$work/one
mkdir "$one"
cp "$case_dir/input.fmm" "$case_dir/input.dat" "$one/"
t1=${configs[0]#*x}
start=$(now)
(cd "$one" && OMP_NUM_THREADS=$t1 /usr/bin/time -f %M -o mem.0 "$exe" > console.txt) || true
end=$(now)
printf '%-10s %10s %8s  %s\n' "P x T" "wall (s)" "result" "peak memory per process (MB)"
printf '%-10s %10.2f %8s  %s\n' "by hand x$t1" "$(echo "$end - $start" | bc)" "-" "$(awk '{printf "%.0f ", $1 / 1024}' "$one/mem.0")"

for c in "${configs[@]}"; do
  np=${c%x*} nt=${c#*x}
  d=$work/$c
  mkdir "$d"
  cp "$case_dir/input.fmm" "$case_dir/input.dat" "$d/"
  start=$(now)
  (cd "$d" && OMP_NUM_THREADS=$nt "$mpiexec" "${flags[@]}" -np "$np" \
      sh -c 'exec /usr/bin/time -f %M -o "mem.$OMPI_COMM_WORLD_RANK$PMIX_RANK" "$0"' "$exe" > console.txt) || true
  end=$(now)
  verdict=same
  for f in console.txt output.dat phi_boundary.plt xy.plt phi_domain.plt; do
    same "$one/$f" "$d/$f" || verdict="DIFFER($f)"
  done
  printf '%-10s %10.2f %8s  %s\n' "$c" "$(echo "$end - $start" | bc)" "$verdict" \
    "$(cat "$d"/mem.* | awk '{printf "%.0f ", $1 / 1024}')"
done
