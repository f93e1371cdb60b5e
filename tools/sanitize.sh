#!/usr/bin/env bash
# The program and the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   bash tools/sanitize.sh [ctest arguments...]     e.g. bash tools/sanitize.sh -R BadInput
#
# Builds in its own directory (PLANEBEM_SANITIZE_BUILD_DIR, default ./build-sanitize) with
# -DPLANEBEM_SANITIZE=ON and runs the tests. Every sanitizer report, whether it comes from a test
# executable or from a run of the program inside a test, fails the pass.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PLANEBEM_SANITIZE_BUILD_DIR:-$root/build-sanitize}
jobs=$(nproc)

# -O1 keeps the build short. float-cast-overflow (a real that does not fit an integer) is not part
# of GCC's -fsanitize=undefined, so it is added. Warnings are the normal build's business (GCC's
# warnings under the sanitizers include false alarms): this build does not make them errors. The
# Python module is left out: an extension built with the sanitizers cannot be loaded by an
# interpreter that was not (their runtime has to come first in the process).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -fsanitize=float-cast-overflow" \
  -DPLANEBEM_SANITIZE=ON -DPLANEBEM_BENCH=OFF -DPLANEBEM_PYTHON=OFF -DPLANEBEM_MPI=OFF >/dev/null
cmake --build "$build" -j "$jobs"

# Reports of AddressSanitizer go to <build>/sanitizer-logs/; those of UndefinedBehaviorSanitizer
# go to the standard error of the process, which for a run of the program inside a test is a
# file in the test's directory, below <build>/tmp. A finding exits with 86, a status the program
# never uses, so no test can take it for one of the program's own refusals; and both places are
# searched afterwards, so a report fails the pass even when the test around it passed.
logs=$build/sanitizer-logs
rm -rf "$logs" "$build/tmp"
mkdir -p "$logs" "$build/tmp"
export TMPDIR=$build/tmp
export ASAN_OPTIONS=log_path=$logs/asan:exitcode=86:allocator_may_return_null=1:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=exitcode=86:print_stacktrace=1:halt_on_error=1

status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" || status=$?

reports=$( (ls "$logs"/* 2>/dev/null; grep -rlE 'runtime error:|ERROR: (AddressSanitizer|LeakSanitizer)' "$build/tmp") || true)
if [ -n "$reports" ]; then
  echo "sanitize.sh: sanitizer reports:" >&2
  for f in $reports; do
    echo "--- $f" >&2
    head -40 "$f" >&2
  done
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize.sh: FAILED" >&2
  exit 1
fi
echo "sanitize.sh: no sanitizer reports, all tests passed"
