"""A damaged file's kept copy goes once the file is converted, by whichever
run finishes it: also by the run after one killed past its appends."""
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import callgen  # noqa: E402

NAME = "20240115.d02"


def test_the_kept_copy_of_a_file_finished_through_a_kill_goes(connected, exchange, tmp_path):
    program = connected
    local = tmp_path / "data"
    local.mkdir()
    remote = exchange.root / "var" / "virsdata"
    records = callgen.random_records(30, seed=38, start=1705308864, days=2)
    whole = callgen.gzip_bytes(callgen.build_content(records))
    # Taken while the exchange was still writing it, and unchanged a run
    # later: kept as cut short.
    (remote / NAME).write_bytes(whole[:len(whole) // 2])
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0 and "неполон" in r.out, r.out
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 1, r.out
    kept = local / "damaged"
    assert (kept / NAME).exists(), r.out
    # Whole now; the run that converts it is stopped past its appends.
    (remote / NAME).write_bytes(whole)
    r = program.run(f"/a='{program.path(local)}'", env={"VK4820_STOP_AT": "durable"})
    assert r.code == 99, r.out
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    assert not (remote / NAME).exists()
    assert list(kept.iterdir()) == [], r.out
    lines = sum(p.read_bytes().count(b"\r\n") for p in local.glob("*.txt"))
    assert lines == len(records)
