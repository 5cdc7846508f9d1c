#!/usr/bin/env python3
"""Fails when a Linux program would not start on glibc 2.28 (Debian 10, RHEL 8)
with that system's own C++ runtime, or brings in what it must not need.

    tools/check_symbols.py <program>...

Reads `objdump -T` (the version of each dynamic symbol) and `objdump -p` (the
versions and libraries the program asks for): no GLIBC_ above 2.28, no
GLIBCXX_ above 3.4.25, no CXXABI_ above 1.3.11 (GCC 8's runtime), and neither
libstdc++, libgcc_s, libcurl nor libisal as a needed library (the C++ runtime
is linked in, libcurl and ISA-L are loaded at run time).
"""
import re
import subprocess
import sys

LIMITS = {"GLIBC": (2, 28), "GLIBCXX": (3, 4, 25), "CXXABI": (1, 3, 11)}
FORBIDDEN_NEEDED = re.compile(r"^(libstdc\+\+|libgcc_s|libcurl|libisal)")
VERSION = re.compile(r"\b(GLIBCXX|CXXABI|GLIBC)_(\d+(?:\.\d+)*)\b")


def objdump(option, program):
    return subprocess.run(["objdump", option, program], capture_output=True, text=True,
                          check=True).stdout


def too_new(text):
    """(version, line) of every version above its limit named in text."""
    found = []
    for line in text.splitlines():
        for family, number in VERSION.findall(line):
            if tuple(int(n) for n in number.split(".")) > LIMITS[family]:
                found.append((f"{family}_{number}", line.strip()))
    return found


def check(program):
    problems = []
    for version, line in too_new(objdump("-T", program)) + too_new(objdump("-p", program)):
        problems.append(f"{version} is newer than allowed: {line}")
    for needed in re.findall(r"^\s*NEEDED\s+(\S+)", objdump("-p", program), re.M):
        if FORBIDDEN_NEEDED.match(needed):
            problems.append(f"needs {needed}")
    return problems


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    failed = False
    for program in sys.argv[1:]:
        problems = check(program)
        for problem in problems:
            print(f"{program}: {problem}")
        failed = failed or bool(problems)
        if not problems:
            print(f"{program}: glibc 2.28, GLIBCXX 3.4.25, CXXABI 1.3.11 suffice")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
