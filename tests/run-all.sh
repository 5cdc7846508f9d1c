#!/usr/bin/env bash
# Every test: installs what is missing, builds both programs, runs the unit
# tests and the end-to-end tests against the Linux build and the Windows build
# under Wine, then the operator's packages, then the same Linux tests under
# AddressSanitizer and
# UndefinedBehaviorSanitizer, then every fuzz target for a short while.
#   VK_FUZZ_SECONDS=N   seconds per fuzz target (default 30; 0 skips fuzzing)
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
python3 tools/check_layers.py src
bash tools/build.sh all
jobs=$(nproc 2>/dev/null || echo 2)

echo "== unit tests"
./build/vk4820_tests --gtest_brief=1

echo "== platform unit tests of the Windows build, under Wine"
prefix=$(mktemp -d)
# A UTF-8 locale, so that Wine passes names in any script through to the files.
(export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
 wineboot -i >/dev/null 2>&1 || true
 status=0
 wine build-win/vk4820_platform_tests.exe --gtest_brief=1 || status=$?
 wineserver -k || true
 exit $status)
rm -rf "$prefix"

echo "== the Windows build's two inflaters compared (the call-data fuzz target's check), under Wine"
/usr/bin/python3 fuzz/inflate_check.py --exe build-win/vk4820_inflate_check.exe

echo "== end-to-end tests (Linux build and Windows build under Wine)"
VK_LINUX_EXE=$PWD/build/vk4820 VK_WINDOWS_EXE=$PWD/build-win/vk4820.exe \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests

echo "== operator's packages: tools/package.sh, each package unpacked and tried (once)"
/usr/bin/python3 -m pytest -q -p no:cacheprovider -m package tests/test_package.py

echo "== sanitizer build (ASan + UBSan): unit tests and Linux end-to-end tests"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs" >/dev/null
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
./build-asan/vk4820_tests --gtest_brief=1
# The crash-state explorer preloads its recording shim, which the sanitizer's
# runtime will not follow; it ran against the plain build above.
VK_BUILDS=linux VK_LINUX_EXE=$PWD/build-asan/vk4820 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --ignore=tests/test_crash_explorer.py tests

seconds=${VK_FUZZ_SECONDS:-30}
if ((seconds > 0)); then
  echo "== fuzz targets, ${seconds}s each"
  bash fuzz/run.sh "$seconds"
fi
