#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each: first over its kept findings (fuzz/regressions/<target>), then
# fuzzing for a fixed time from its seeds.
#   fuzz/run.sh [seconds per target, default 30] [target ...]
#   FUZZ_RUNS=N fuzz/run.sh 1800 target  stop after N executions or the time, whichever first
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DVK_FUZZ=ON -DVK_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
/usr/bin/python3 fuzz/seeds.py build-fuzz/seeds
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in "${targets[@]}"; do
  regressions=fuzz/regressions/$t
  if compgen -G "$regressions/*" >/dev/null; then
    echo "== $t: kept findings"
    "build-fuzz/$t" "$regressions"/* 2>&1 | tail -n 2
  fi
  rm -f "build-fuzz/$t-"*
  corpus=build-fuzz/corpus/$t
  mkdir -p "$corpus"
  limit=(-max_total_time="$seconds")
  [[ -n ${FUZZ_RUNS:-} ]] && limit+=(-runs="$FUZZ_RUNS")
  echo "== $t: fuzzing"
  "build-fuzz/$t" "${limit[@]}" -print_final_stats=1 -artifact_prefix="build-fuzz/$t-" \
    "$corpus" "build-fuzz/seeds/$t" 2>&1 | grep -E '^(stat::number_of_executed_units|stat::peak_rss|Done|==|SUMMARY)' || true
  # libFuzzer exits non-zero on a finding; the grep above hides it, so look for an artifact.
  if compgen -G "build-fuzz/$t-*" >/dev/null; then
    echo "FINDING in $t: $(ls build-fuzz/$t-*)"
    exit 1
  fi
done
