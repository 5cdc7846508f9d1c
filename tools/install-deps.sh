#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when missing.
set -euo pipefail
packages=(cmake g++ make zlib1g-dev libdeflate-dev libisal-dev libcurl4-openssl-dev googletest libgtest-dev
          g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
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
