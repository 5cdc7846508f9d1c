"""The stop points' one list: the program lists them (VK4820_STOP_AT=?), its
stop tables read that list, and every point a source passes is on it, so a
new point cannot go untested unnoticed."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from stop_points import points_in_sources  # noqa: E402

ROADS = {"file", "changed", "piece", "delivery"}  # each read by a stop table


def test_the_listed_points_are_those_the_sources_pass(program):
    r = program.run(env={"VK4820_STOP_AT": "?"})
    assert r.code == 0, r.out
    listed = [tuple(line.split(" ", 1)) for line in r.out.splitlines()]
    names = [name for _, name in listed]
    assert len(names) == len(set(names)), names
    assert {road for road, _ in listed} == ROADS
    passed = points_in_sources()
    assert {n: f for n, f in passed.items() if n not in names} == {}, "passed, never listed"
    assert [n for n in names if n not in passed] == [], "listed, never passed"
