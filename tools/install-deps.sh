#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when missing,
# and builds ISA-L's inflater for the Windows build (see below).
set -euo pipefail
packages=(cmake g++ make zlib1g-dev libdeflate-dev libisal-dev libcurl4-openssl-dev googletest libgtest-dev
          g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 nasm dpkg-dev xz-utils
          python3 python3-pytest python3-pyftpdlib lftp time gzip clang-14 libclang-rt-14-dev
          zip systemd strace e2fsprogs prometheus)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Windows build links ISA-L's igzip statically (Debian ships no MinGW
# build of it): Debian's source package of the same version the Linux build
# loads, assembled with nasm for win64, into a cache folder outside the
# source tree (cmake/isal-mingw.cmake looks there), built once.
isal_version=2.30.0-5
cache=${VK4820_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vk4820}
isal_dir=$cache/isal-mingw-$isal_version
if [[ ! -f $isal_dir/lib/libisal.a || ! -f $isal_dir/include/isa-l/igzip_lib.h ]]; then
  echo "Building ISA-L $isal_version for the Windows build into $isal_dir"
  if ! apt-cache showsrc libisal >/dev/null 2>&1 || [[ -z $(apt-cache showsrc libisal 2>/dev/null) ]]; then
    # Debian's source packages, from the same archive as the binary ones.
    cat >/etc/apt/sources.list.d/vk4820-deb-src.sources <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    apt-get update -qq
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get source --download-only -qq "libisal=$isal_version" >/dev/null 2>&1 &&
   dpkg-source -x --no-check "libisal_$isal_version.dsc" src >/dev/null)
  make -C "$work/src" -f Makefile.unx arch=mingw AS=nasm units=igzip -j"$(nproc 2>/dev/null || echo 2)" \
    lib >"$work/build.log" 2>&1 || { tail -20 "$work/build.log"; exit 1; }
  rm -rf "$isal_dir.tmp"
  mkdir -p "$isal_dir.tmp/lib" "$isal_dir.tmp/include/isa-l"
  cp "$work/src/bin/isa-l.a" "$isal_dir.tmp/lib/libisal.a"
  cp "$work/src/include/"*.h "$isal_dir.tmp/include/isa-l/"
  cp "$work/src/LICENSE" "$isal_dir.tmp/"
  rm -rf "$isal_dir"
  mv "$isal_dir.tmp" "$isal_dir"
fi
