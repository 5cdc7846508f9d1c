"""The program's stop points, as its test build lists them (VK4820_STOP_AT=?),
and the ones its sources pass (testStopPoint("name")): the stop tables read
the first, tests/test_stop_points.py holds them equal."""
import os
import re
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CALL = re.compile(r'\btestStopPoint\(\s*"([^"]+)"\s*\)')


def stop_points(exe, road=None):
    """(road, name) pairs in the program's order, or the names on road."""
    with tempfile.TemporaryDirectory(prefix="vk4820-stops-") as cwd:
        p = subprocess.run([str(Path(exe).resolve())], cwd=cwd, env=dict(os.environ, VK4820_STOP_AT="?"),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    pairs = [tuple(line.split(" ", 1)) for line in p.stdout.decode().splitlines() if line]
    if p.returncode != 0 or not pairs or any(len(pair) != 2 for pair in pairs):
        raise RuntimeError(f"{exe} lists no stop points (a build without test stops?): "
                           f"{p.returncode}, {p.stdout[:200]!r}")
    if road is None:
        return pairs
    return [name for r, name in pairs if r == road]


def points_in_sources(root=ROOT):
    """Each stop point a source passes, with the first file that passes it."""
    found = {}
    for folder in ("src",):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".cpp", ".h") and path.name not in ("test_stop.h", "test_stop.cpp"):
                for name in CALL.findall(path.read_text(encoding="utf-8")):
                    found.setdefault(name, str(path.relative_to(root)))
    return found
