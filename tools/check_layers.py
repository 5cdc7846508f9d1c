#!/usr/bin/env python3
"""Fails when a source folder includes a folder above it, or folders include each other in a circle.

The layers, top to bottom: main.cpp -> app -> cli -> directives -> ftp -> road -> calldata -> base -> platform -> util.
Test files (*_test.cpp, test_support.h) may include anything below them too; they follow the same order.
"""
import pathlib
import re
import sys

LAYERS = ["app", "cli", "directives", "ftp", "road", "calldata", "base", "platform", "util"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


def folder_graph(src):
    edges = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".h") or path.parent == src:
            continue
        owner = path.relative_to(src).parts[0]
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target != owner:
                edges.setdefault((owner, target), []).append(str(path.relative_to(src)))
    return edges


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
    src = pathlib.Path(args[0] if args else "src")
    edges = folder_graph(src)
    problems = []
    for (a, b), files in sorted(edges.items()):
        if a not in LAYERS or b not in LAYERS:
            problems.append(f"{a} -> {b}: unknown folder ({files[0]})")
        elif LAYERS.index(b) < LAYERS.index(a):
            problems.append(f"{a} -> {b}: includes a folder above it ({', '.join(files)})")
    for c in cycles(edges):
        problems.append("include cycle: " + " -> ".join(c))
    if "-v" in sys.argv or problems:
        for (a, b) in sorted(edges, key=lambda e: (LAYERS.index(e[0]) if e[0] in LAYERS else 99, e[1])):
            print(f"  {a} -> {b}")
    for p in problems:
        print("layer check:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
