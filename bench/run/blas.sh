#!/usr/bin/env bash
# The program against the BLAS and LAPACK the machine offers: which libraries it loads, and its
# wall, user and system time and its files with each of Debian's BLAS folders put first on the
# library search path, at one and several threads.
#   bench/run/blas.sh BUILD WORKDIR [N] ["THREADS..."]
# Defaults: the 20000-element ellipse of bench_run gen (maxl 20, orders 20, tol 1e-8), threads
# "1 8". Prints one line per run and whether every run wrote the same files (output.dat without
# its CPU-time line, phi_boundary.plt, phi_domain.plt, xy.plt); each line also gives the
# solver's own work (gmres_own: GMRES less its products and preconditioner calls) and the mean
# preconditioner call of bench_run solve on the same case with the same library and threads.
set -euo pipefail
build=$1 work=$2 n=${3:-20000} threads=${4:-"1 8"}
program=$build/src/run/planebem
triplet=$(gcc -dumpmachine 2>/dev/null || echo x86_64-linux-gnu)
libdir=/usr/lib/$triplet
mkdir -p "$work"
echo "libraries the program needs: $(readelf -d "$program" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
dir=$work/ellipse-$n
mkdir -p "$dir"
"$build/bench/run/bench_run" gen ellipse "$n" "$dir" --maxl 20 --nexp 20 --tol 1e-8 > /dev/null
declare -A folder=([system]="" [reference]="$libdir/blas:$libdir/lapack" [openblas]="$libdir/openblas-pthread")
first=""
same=yes
for lib in system reference openblas; do
  if [ "$lib" != system ] && [ ! -d "${folder[$lib]%%:*}" ]; then
    echo "lib=$lib: ${folder[$lib]%%:*} missing, skipped"
    continue
  fi
  for t in $threads; do
    (cd "$dir" && LD_LIBRARY_PATH="${folder[$lib]}" OMP_NUM_THREADS=$t \
      /usr/bin/time -f "wall=%e user=%U system=%S peak_kb=%M" -o time.txt "$program" > console.txt)
    sum=$(cd "$dir" && { grep -v 'Total CPU time' output.dat; cat phi_boundary.plt phi_domain.plt xy.plt; } | sha256sum | cut -c1-16)
    iters=$(awk '/^ +[0-9]+ +[0-9.]+D[-+][0-9]+ +[0-9.]+D/ {k = $1} END {print k}' "$dir/output.dat")
    own=$(LD_LIBRARY_PATH="${folder[$lib]}" OMP_NUM_THREADS=$t "$build/bench/run/bench_run" solve "$dir" |
          grep -o 'precond=[^ ]*\|gmres_own=[^ ]*' | tr '\n' ' ')
    echo "lib=$lib threads=$t load=$(cut -d' ' -f1 /proc/loadavg) $(cat "$dir/time.txt") iters=$iters files=$sum $own"
    if [ -z "$first" ]; then first=$sum; elif [ "$sum" != "$first" ]; then same=no; fi
  done
done
echo "same files in every run: $same"
