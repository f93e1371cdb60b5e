#!/usr/bin/env bash
# The program under the launcher writes the bytes of a run started by hand (all but the CPU time
# line), once, in each case folder given: for 1 to 4 processes as it is, and for 2 and 3 with a
# record 3 choosing the leaf blocks (iprec 0), without and with the gradients (igrad 1, whose two
# files are compared too), in its input.fmm (which must have none); in the first folder also for
# 1 to 4 processes with record 3 choosing the hierarchical factorization (iprec 1), without and
# with the gradients.
#   program.sh <planebem> <mpirun and its options...> -- <case folder>...
set -euo pipefail
exe=$1
shift
launch=()
while [ "$1" != -- ]; do launch+=("$1"); shift; done
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
files=(output.dat phi_boundary.plt xy.plt phi_domain.plt)
same() { cmp -s <(grep -v "Total CPU time" "$1") <(grep -v "Total CPU time" "$2"); }

# A copy of case folder $1 in $2, with record 3 = $3 appended to input.fmm when $3 is given.
copy_case() {
  mkdir "$2"
  cp "$1/input.fmm" "$1/input.dat" "$2/"
  if [ -n "${3:-}" ]; then
    [ "$(grep -c . "$1/input.fmm")" -eq 2 ] || fail "$1: input.fmm does not hold two records"
    echo "$3    iprec peps" >> "$2/input.fmm"
  fi
}

first=$1
for case in "$@"; do
 records=("" "0 0" "0 0 1")
 [ "$case" != "$first" ] || records+=("1 0" "1 0 1")
 for record3 in "${records[@]}"; do
  name=$(basename "$case")${record3:+-record3-${record3// /-}}
  copy_case "$case" "$work/$name" "$record3"
  (cd "$work/$name" && "$exe" > console.txt) || fail "$name: the run by hand ended with status $?"
  [ "${record3%% *}" != 1 ] || grep -q "Hierarchical factorization: levels" "$work/$name/console.txt" ||
    fail "$name: the run by hand did not report the factorization"
  # Every count of processes without record 3 and with the factorization; two counts (an even and
  # an odd cut) with the leaf blocks' record 3.
  counts="1 2 3 4"
  [ -z "$record3" ] || [ "${record3%% *}" = 1 ] || counts="2 3"
  for np in $counts; do
    d=$work/$name.np$np
    copy_case "$case" "$d" "$record3"
    (cd "$d" && "${launch[@]}" -np "$np" "$exe" > console.txt) || fail "$name, $np processes: status $?"
    for f in console.txt "${files[@]}" grad_domain.plt grad_boundary.plt; do
      [ -e "$work/$name/$f" ] || [ -e "$d/$f" ] || continue
      same "$work/$name/$f" "$d/$f" || fail "$name, $np processes: $f differs from the run by hand"
    done
  done
 done
done

# Failures: a refused tolerance (before the solve) and a field point on a node of the outer circle
# of the annulus (after it) end every process with the console, the files and the status of the
# run by hand; so do two such points with the gradients asked for (points 120 and 212: at three
# processes on the second and the third, at two both on the second).
annulus=$PLANEBEM_SOURCE/examples/annulus
for fault in tol field gradients; do
  d=$work/$fault
  case $fault in
    tol) copy_case "$annulus" "$d"; sed -i '1s/1e-08/-1/' "$d/input.fmm" ;;
    field) copy_case "$annulus" "$d"; sed -i '$s/.*/212 2.0 0.0/' "$d/input.dat" ;;
    gradients)
      copy_case "$annulus" "$d" "0 0 1"
      sed -i -e '$s/.*/212 2.0 0.0/' -e '1085s/.*/120 2.0 0.0/' "$d/input.dat" ;;
  esac
  expected=0
  (cd "$d" && "$exe" > console.txt) || expected=$?
  [ "$expected" -eq 1 ] || fail "$fault: the run by hand ended with status $expected, not 1"
  mkdir "$d/by-hand"
  mv "$d/console.txt" "$d"/*.dat "$d"/*.plt "$d/by-hand/"
  cp "$d/by-hand/input.dat" "$d/"
  [ "$fault" != gradients ] || grep -q " Field point         120 lies on the boundary" "$d/by-hand/console.txt" ||
    fail "gradients: the run by hand does not name point 120: $(cat "$d/by-hand/console.txt")"
  for np in 2 3; do
    status=0
    (cd "$d" && "${launch[@]}" -np "$np" "$exe" > console.txt 2> errors.txt) || status=$?
    [ "$status" -eq "$expected" ] || fail "$fault, $np processes: status $status, not $expected"
    for f in console.txt output.dat phi_boundary.plt xy.plt phi_domain.plt grad_domain.plt grad_boundary.plt; do
      [ -e "$d/by-hand/$f" ] || [ -e "$d/$f" ] || continue
      same "$d/by-hand/$f" "$d/$f" || fail "$fault, $np processes: $f differs from the run by hand"
    done
  done
done

echo "the same bytes at 1 to 4 processes, with the leaf blocks and with the hierarchical factorization"
