#!/usr/bin/env python3
"""Fails when a source folder includes a folder above it, folders include each
other in a circle, units include each other in a circle, code outside
src/platform reaches the operating system, or code outside app and main.cpp
ends the process.

The layers, top to bottom: main.cpp -> app -> cli -> directives -> ftp -> road -> calldata -> base -> platform -> util.
Test files (*_test.cpp, test_support.h, fake_*.h) may include anything below them too; they follow the same order.
The fuzz targets (fuzz/, beside src/) stand above every layer, like main.cpp.

Every include form counts: "dir/file.h", <dir/file.h>, and a path that climbs
("../dir/file.h" from a folder, or "../../src/dir/file.h" from fuzz/), which is
refused outright: it hides which layer it reaches.
Only src/platform names the operating system's or the FTP library's headers;
tests and fuzz targets may use them to set up what they check.

A unit is a header with its sources: dir/x.h, dir/x.cpp and its variants
dir/x-<variant>.cpp/.h (the builds' dir/x-posix.cpp and dir/x-win32.cpp, or a
part both builds share, such as dir/x-isal.cpp); a source without a header of
its name is a unit of its own. Tests stand outside the units.
"""
import pathlib
import re
import sys

LAYERS = ["app", "cli", "directives", "ftp", "road", "calldata", "base", "platform", "util"]
INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]', re.M)
EXIT = re.compile(r"(?<![\w.>:])(?:std::)?(?:exit|quick_exit|_Exit)\s*\(")
# Ends the process outside app, until the command forms return their outcome there.
EXIT_KNOWN = {"src/cli/settings.cpp"}
OS_HEADERS = re.compile(
    r"^(unistd\.h|windows\.h|winsock2\.h|ws2tcpip\.h|wininet\.h|io\.h|fcntl\.h|dlfcn\.h|"
    r"pthread\.h|poll\.h|link\.h|fnmatch\.h|dirent\.h|sys/.*|curl/.*)$")


def is_test(path):
    return path.name.endswith("_test.cpp") or path.name == "test_support.h" or path.name.startswith("fake_")


def sources(root):
    for folder in ("src", "fuzz"):
        base = root / folder
        if base.is_dir():
            for path in sorted(base.rglob("*")):
                if path.suffix in (".cpp", ".h"):
                    yield path


def owner_of(root, path):
    rel = path.relative_to(root)
    if rel.parts[0] == "fuzz":
        return "fuzz"
    return rel.parts[1] if len(rel.parts) > 2 else "main"


def unit_of(root, path):
    """The unit a file of src/ belongs to: its folder and its name, less a variant's suffix."""
    rel = path.relative_to(root / "src")
    stem = re.sub(r"-[a-z0-9_]+$", "", rel.stem)
    return str(rel.parent / stem) if len(rel.parts) > 1 else stem


def scan(root):
    """The folder edges, and the problems an include shows on its own."""
    edges, units, problems = {}, {}, []
    src = root / "src"
    for path in sources(root):
        owner = owner_of(root, path)
        shown = str(path.relative_to(root))
        text = path.read_text(encoding="utf-8")
        unit = unit_of(root, path) if owner != "fuzz" and not is_test(path) else None
        if unit is not None:
            units.setdefault(unit, {})
        if owner not in ("app", "main", "fuzz") and not is_test(path) and shown not in EXIT_KNOWN:
            code = re.sub(r"//[^\n]*", "", text)
            if EXIT.search(code):
                problems.append(f"{shown}: ends the process: only app does")
        for quote, target in INCLUDE.findall(text):
            if ".." in pathlib.PurePosixPath(target).parts:
                problems.append(f"{shown}: includes '{target}', a path that climbs out of its folder")
                continue
            if OS_HEADERS.match(target) and owner != "platform" and not is_test(path) and owner != "fuzz":
                problems.append(f"{shown}: includes <{target}>: only src/platform reaches the system")
                continue
            first = target.split("/")[0]
            if "/" not in target or not (src / first).is_dir():
                continue
            if quote == "<" and first in LAYERS:
                problems.append(f"{shown}: includes <{target}>: our headers are included with quotes")
            if first != owner:
                edges.setdefault((owner, first), []).append(shown)
            to = re.sub(r"-[a-z0-9_]+$", "", str(pathlib.PurePosixPath(target).with_suffix("")))
            if unit is not None and to != unit:
                units[unit].setdefault(to, shown)
    return edges, units, problems


def unit_cycles(units):
    """The groups of units that include each other in a circle (Tarjan), each
    with the includes that close it."""
    index, low, stack, on, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on.add(node)
        for nxt in sorted(units.get(node, {})):
            if nxt not in units:
                continue
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                n = stack.pop()
                on.discard(n)
                group.append(n)
                if n == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(units):
        if node not in index:
            visit(node)
    found = []
    for group in groups:
        links = [f"{units[a][b]} -> {b}" for a in group for b in sorted(units[a]) if b in group]
        found.append(f"{' <-> '.join(group)} ({'; '.join(links)})")
    return found


def cycles(edges):
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
    found, state = [], {}

    def visit(node, trail):
        state[node] = 1
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                found.append(trail[trail.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    return found


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("-")]
    # The repository's root; "src" (the form the test script uses) names its parent.
    root = pathlib.Path(args[0] if args else ".").resolve()
    if root.name == "src":
        root = root.parent
    edges, units, problems = scan(root)
    tops = ("main", "fuzz")
    for (a, b), files in sorted(edges.items()):
        if b not in LAYERS or (a not in LAYERS and a not in tops):
            problems.append(f"{a} -> {b}: unknown folder ({files[0]})")
        elif a in LAYERS and LAYERS.index(b) < LAYERS.index(a):
            problems.append(f"{a} -> {b}: includes a folder above it ({', '.join(files)})")
    for c in cycles(edges):
        problems.append("include cycle: " + " -> ".join(c))
    for c in unit_cycles(units):
        problems.append("unit cycle: " + c)
    if "-v" in sys.argv or problems:
        order = lambda e: (LAYERS.index(e[0]) if e[0] in LAYERS else -1, e[1])
        for (a, b) in sorted(edges, key=order):
            print(f"  {a} -> {b}")
    for p in problems:
        print("layer check:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
