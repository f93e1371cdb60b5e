#!/usr/bin/env bash
# The program and the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   bash tools/sanitize.sh [ctest arguments...]     e.g. bash tools/sanitize.sh -R BadInput
#
# Builds in its own directory (PLANEBEM_SANITIZE_BUILD_DIR, default ./build-sanitize) with
# -DPLANEBEM_SANITIZE=ON and runs the tests. Every sanitizer report, whether it comes from a test
# executable or from a run of the program inside a test, is written to <build>/sanitizer-logs/
# and fails the pass, even when the test around it passed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PLANEBEM_SANITIZE_BUILD_DIR:-$root/build-sanitize}
jobs=$(nproc)

# -O1 keeps the build short; warnings are the normal build's business (GCC's warnings under the
# sanitizers include false alarms), so this build does not turn them into errors.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DPLANEBEM_SANITIZE=ON -DPLANEBEM_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

logs=$build/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
# A sanitizer finding exits with 86, a status the program never uses, so no test can take it
# for one of the program's own refusals.
export ASAN_OPTIONS=log_path=$logs/asan:exitcode=86:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=log_path=$logs/ubsan:exitcode=86:print_stacktrace=1:halt_on_error=1

status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" || status=$?

if compgen -G "$logs/*" >/dev/null; then
  echo "sanitize.sh: sanitizer reports:" >&2
  for f in "$logs"/*; do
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
