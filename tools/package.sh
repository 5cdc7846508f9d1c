#!/usr/bin/env bash
# Builds both programs in Release and writes the operator's packages:
#   <out>/vk4820-<version>-<build>-win64.zip    vk4820.exe, guide-ru.txt, vk4820-task.xml
#   <out>/vk4820-<version>-<build>-linux-x86_64.tar.gz
#                              vk4820/ with vk4820, guide-ru.txt, vk4820.service,
#                              vk4820.timer, the templates vk4820@.service and
#                              vk4820@.timer and the alerts vk4820.rules.yml:
#                              unpacked with -C /opt, where the units expect them
#   <out>/vk4820-<version>-<build>-sha256.txt   checksums of both (sha256sum -c reads it)
# <build> is the first 12 digits of the sources' commit (git's, or VK_COMMIT
# when the sources are no checkout), which the programs name too (/version).
# The builds go to build-release/ and build-release-win/, apart from tools/build.sh's.
# Both leave the test-only stops out; the Linux program is the portable one
# (glibc 2.28 and later, C++ runtime linked in, libcurl loaded at run time),
# checked by tools/check_symbols.py before it is packed.
#   tools/package.sh [out-dir]   (default dist)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# The compilers, zip and the rest, when missing (as demo.sh and the tests do).
bash tools/install-deps.sh
out=${1:-dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=$(sed -n 's/.*kVersion *= *"\([^"]*\)".*/\1/p' src/base/version.h)
[[ -n $version ]] || { echo "no kVersion in src/base/version.h" >&2; exit 1; }
commit=${VK_COMMIT:-$(git -C "$root" rev-parse HEAD 2>/dev/null || echo unknown)}
[[ $commit =~ ^[0-9a-f]{12,40}$ ]] || commit=unknown
build=${commit:0:12}
jobs=$(nproc 2>/dev/null || echo 2)

echo "== vk4820 $version ($commit): Release builds"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVK_TESTS=OFF -DVK_TEST_HOOKS=OFF \
  -DVK_PORTABLE=ON -DVK_COMMIT="$commit" >/dev/null
cmake --build build-release -j"$jobs" --target vk4820
/usr/bin/python3 tools/check_symbols.py build-release/vk4820
cmake -S . -B build-release-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DVK_TESTS=OFF -DVK_TEST_HOOKS=OFF -DVK_COMMIT="$commit" >/dev/null
cmake --build build-release-win -j"$jobs" --target vk4820

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# Windows: the guide as UTF-8 with a byte-order mark and CR LF line ends (every
# Notepad since Windows XP reads it so); the task definition as UTF-16 with a
# byte-order mark, the form in which Task Scheduler itself exports a task.
win="$stage/win"
mkdir -p "$win"
# Symbols and the debug sections the MinGW runtime brings are left out of both programs.
x86_64-w64-mingw32-strip -s -o "$win/vk4820.exe" build-release-win/vk4820.exe
/usr/bin/python3 - "$root" "$win" <<'PY'
import sys
from pathlib import Path
root, win = Path(sys.argv[1]), Path(sys.argv[2])
def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n")
guide = (root / "docs/guide-ru.txt").read_text(encoding="utf-8")
(win / "guide-ru.txt").write_bytes(b"\xef\xbb\xbf" + crlf(guide).encode("utf-8"))
task = (root / "packaging/windows/vk4820-task.xml").read_text(encoding="utf-8")
task = task.replace('encoding="UTF-8"', 'encoding="UTF-16"', 1)
(win / "vk4820-task.xml").write_bytes(b"\xff\xfe" + crlf(task).encode("utf-16-le"))
PY
zipname="vk4820-$version-$build-win64.zip"
rm -f "$out/$zipname"
(cd "$win" && zip -q -X "$out/$zipname" vk4820.exe guide-ru.txt vk4820-task.xml)

# Linux: the guide as it is kept (UTF-8, LF), the program, the units, their
# templates and the alerts, under one folder vk4820: "tar -xzf ... -C /opt"
# puts them at /opt/vk4820, the folder the services name. The archive holds the
# files alone, no entry for the folder itself: unpacked over an installed copy
# it leaves the folder's owner and rights as the operator set them.
lin="$stage/vk4820"
mkdir -p "$lin"
strip -s -o "$lin/vk4820" build-release/vk4820
chmod 0755 "$lin/vk4820"
install -m 0644 docs/guide-ru.txt "$lin/guide-ru.txt"
install -m 0644 packaging/linux/vk4820.service packaging/linux/vk4820.timer \
  packaging/linux/vk4820@.service packaging/linux/vk4820@.timer \
  packaging/prometheus/vk4820.rules.yml "$lin/"
tarname="vk4820-$version-$build-linux-x86_64.tar.gz"
(cd "$stage" && find vk4820 -type f | LC_ALL=C sort) >"$stage/files"
tar -C "$stage" --owner=0 --group=0 --numeric-owner --no-recursion \
  -czf "$out/$tarname" -T "$stage/files"

sums="vk4820-$version-$build-sha256.txt"
(cd "$out" && sha256sum "$zipname" "$tarname" >"$sums")
echo "== written to $out:"
(cd "$out" && ls -l "$zipname" "$tarname" "$sums" && cat "$sums")
