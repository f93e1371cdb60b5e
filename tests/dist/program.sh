#!/usr/bin/env bash
# The program under the launcher: one process writes the bytes of a run started by hand (all but
# the CPU time line); several stop at once with one console line and no result file, until the
# run is shared out among them.
#   program.sh <planebem> <case folder> <mpirun and its options...>
set -euo pipefail
exe=$1 case=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
files=(output.dat phi_boundary.plt xy.plt phi_domain.plt)

mkdir "$work/plain" "$work/one"
cp "$case/input.fmm" "$case/input.dat" "$work/plain/"
cp "$case/input.fmm" "$case/input.dat" "$work/one/"
(cd "$work/plain" && "$exe" > console.txt) || fail "the run by hand ended with status $?"
(cd "$work/one" && "$@" -np 1 "$exe" > console.txt) || fail "the run of one process ended with status $?"
for f in console.txt "${files[@]}"; do
  cmp -s <(grep -v "Total CPU time" "$work/plain/$f") <(grep -v "Total CPU time" "$work/one/$f") ||
    fail "$f of one process under the launcher differs from the run by hand"
done

for np in 2 3; do
  d=$work/np$np
  mkdir "$d"
  cp "$case/input.fmm" "$case/input.dat" "$d/"
  status=0
  (cd "$d" && "$@" -np "$np" "$exe" > console.txt 2> errors.txt) || status=$?
  [ "$status" -ne 0 ] || fail "$np processes ended with status 0"
  [ "$(grep -c . "$d/console.txt")" -eq 1 ] || fail "$np processes: the console holds $(grep -c . "$d/console.txt") lines, not one"
  grep -q "not available yet" "$d/console.txt" || fail "$np processes: the console line does not say why: $(cat "$d/console.txt")"
  for f in "${files[@]}"; do [ ! -e "$d/$f" ] || fail "$np processes wrote $f"; done
done
echo "one process under the launcher writes the same bytes; 2 and 3 stop with one line"
