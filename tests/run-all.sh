#!/usr/bin/env bash
# Every test: installs what is missing, builds both programs, runs the unit
# tests and the end-to-end tests against the Linux build and the Windows build
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh all

echo "== unit tests"
./build/vk4820_tests --gtest_brief=1

echo "== end-to-end tests (Linux build and Windows build under Wine)"
export VK_LINUX_EXE=$PWD/build/vk4820 VK_WINDOWS_EXE=$PWD/build-win/vk4820.exe
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests
