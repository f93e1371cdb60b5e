#!/usr/bin/env bash
# Bounded fuzz run of the input layer.
#
#   bash tools/fuzz.sh [seconds per target]      (default 30: about a minute in all)
#
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# in their own build directory (PLANEBEM_FUZZ_BUILD_DIR, default ./build-fuzz), makes the seed
# corpus from the cases in examples/, runs fuzz_reader and then fuzz_model for the given time each
# and exits with status 1 when either finds a crash, a hang, a leak or undefined behaviour. The
# inputs that did are kept in <build>/findings/; each becomes a row of the bad-input table.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PLANEBEM_FUZZ_BUILD_DIR:-$root/build-fuzz}
secs=${1:-30}

set -e
# clang with libFuzzer and the sanitizer runtimes, and clang's OpenMP (the top CMakeLists finds
# OpenMP for every compiler) are among the packages of the set-up.
bash "$root/tools/setup.sh" deps

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPLANEBEM_FUZZ=ON -DPLANEBEM_TESTS=OFF -DPLANEBEM_BENCH=OFF -DPLANEBEM_MPI=OFF >/dev/null
cmake --build "$build" --target fuzz_reader fuzz_model -j "$(nproc)"

# Seeds: every example's two files for the reader (behind a schedule of reads that follows the
# layout of input.dat: title, counts, heading, records of three values), and for the whole input
# layer both files joined by a NUL byte, and input.dat alone.
seeds=$build/seeds
rm -rf "$seeds" "$build/corpus" "$build/tmp"
mkdir -p "$seeds/reader" "$seeds/model" "$build/corpus/reader" "$build/corpus/model" "$build/findings" "$build/tmp"
n=0
for dir in "$root"/examples/*/; do
  [ -f "$dir/input.fmm" ] && [ -f "$dir/input.dat" ] || continue
  n=$((n + 1))
  { printf '\x04\xfc\x06\x01\x0a\x06'; cat "$dir/input.dat"; } > "$seeds/reader/dat-$n"
  { printf '\x01\x12\x10'; cat "$dir/input.fmm"; } > "$seeds/reader/fmm-$n"
  { cat "$dir/input.fmm"; printf '\0'; cat "$dir/input.dat"; } > "$seeds/model/both-$n"
  cp "$dir/input.dat" "$seeds/model/dat-$n"
done
if [ "$n" -eq 0 ]; then
  echo "fuzz.sh: no example with input.fmm and input.dat in $root/examples" >&2
  exit 1
fi
set +e

# The input may ask for a block of any size (lengths are 64-bit). Under AddressSanitizer
# obtaining it would touch an eighth of it as shadow memory, so blocks beyond 2 GB are refused
# here as if the machine had no more memory: they take the program's out-of-memory refusal,
# which is then fuzzed as well.
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=2048:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TMPDIR=$build/tmp
failed=0
for target in reader model; do
  echo "== fuzz_$target: $secs s, seeds from $n example(s)"
  "$build/fuzz/fuzz_$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -malloc_limit_mb=4096 \
    -max_len=16384 -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
    "$build/corpus/$target" "$seeds/$target" > "$build/fuzz_$target.log" 2>&1
  rc=$?
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb|INFO: seed corpus)' \
    "$build/fuzz_$target.log" || true
  echo "   corpus: $(find "$build/corpus/$target" -type f | wc -l) inputs"
  if [ "$rc" -ne 0 ]; then
    failed=1
    echo "fuzz_$target FOUND A PROBLEM (status $rc); log: $build/fuzz_$target.log" >&2
    grep -E -A30 '^==[0-9]+==ERROR|runtime error|fuzz_(reader|model):|deadly signal|Test unit written' \
      "$build/fuzz_$target.log" | head -60 >&2
  fi
done
rm -rf "$build/tmp"
if [ "$failed" -ne 0 ]; then
  echo "fuzz.sh: findings in $build/findings/" >&2
  exit 1
fi
echo "fuzz.sh: no findings"
