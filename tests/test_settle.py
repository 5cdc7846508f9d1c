"""The exchange may write a call-data file in place while the program lists
and takes it. A new file is taken only once two listings a settling time
apart show it unchanged; a copy that came cut short is given back while its
file still grows, and kept aside as incomplete only once a later run finds it
cut short and unchanged. Nothing is counted twice, nothing is lost, and no
file still being written is called damaged."""
import re
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import callgen  # noqa: E402
from ftp_fixtures import STAMP  # noqa: E402
from test_faults import day_files, expected_days, faulty  # noqa: E402,F401

NAME = "20240115.d01"
WRITING = f"Файл '{NAME}' ещё записывается на оборудовании: оставлен до следующего запуска\n"
GRACE = f"Файл '{NAME}' неполон: его данные обрываются; он оставлен на оборудовании до следующего запуска"


def call_file(count=400, seed=3):
    records = callgen.random_records(count, seed=seed, start=1705308864, days=2)
    return records, callgen.gzip_bytes(callgen.build_content(records))


def local_dir(tmp_path):
    local = tmp_path / "calls"
    local.mkdir()
    return local


def kept_aside(local):
    """The copies kept under damaged/ (not the notes beside them)."""
    folder = local / "damaged"
    return sorted(p.name for p in folder.iterdir() if p.suffix == ".d01") if folder.exists() else []


@pytest.mark.parametrize("when", ["list", "retr"])
def test_a_file_written_in_place_during_the_run_is_left_then_taken_once(program, faulty, tmp_path,
                                                                        when):
    """Written on after the run's first listing (its second look sees it
    grown), or after its transfer (the copy is cut short, the exchange's file
    grew): left for the next run without a failure, nothing kept; the next
    run converts it once, whole, and deletes it."""
    server = faulty(f"grow-{'on-list' if when == 'list' else 'after-retr'}")
    records, whole = call_file()
    for sub in ("source", "steps"):
        (server.root / sub).mkdir()
    (server.root / "source" / NAME).write_bytes(whole)
    remote = server.root / "var" / "virsdata" / NAME
    remote.write_bytes(whole[:len(whole) // 3])
    (server.root / "steps" / NAME).write_text(f"{len(whole) // 2} {len(whole)}" if when == "list"
                                              else f"{len(whole)}")
    local = local_dir(tmp_path)
    program.configure(address=server.address)

    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    assert re.search(STAMP + re.escape(WRITING), r.out), r.out
    assert "повреждён" not in r.out and "Ошибка выделения памяти" not in r.out, r.out
    assert day_files(local) == {}
    assert kept_aside(local) == []
    assert remote.read_bytes() == whole

    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    assert WRITING not in r.out
    assert day_files(local) == expected_days(records)
    assert not remote.exists()


def test_a_file_written_slowly_over_runs_is_converted_once_when_whole(connected, exchange,
                                                                       tmp_path):
    """A chunk more before each run: no run calls it damaged or fails, none
    converts or deletes it before it is whole; the one after converts it once."""
    program = connected
    records, whole = call_file(600, seed=4)
    remote = exchange.data / NAME
    local = local_dir(tmp_path)
    for cut in (len(whole) // 6, len(whole) // 2, len(whole) * 3 // 4):
        remote.write_bytes(whole[:cut])
        r = program.run(f"/a='{program.path(local)}'")
        assert r.code == 0, (cut, r.out)
        assert re.search(STAMP + re.escape(GRACE), r.out), r.out
        assert "повреждён" not in r.out, r.out
        assert remote.read_bytes() == whole[:cut]
        assert day_files(local) == {}
        assert kept_aside(local) == []
    remote.write_bytes(whole)
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    assert day_files(local) == expected_days(records)
    assert not remote.exists()
    assert kept_aside(local) == []


def test_a_file_cut_short_is_kept_after_a_run_of_grace_and_not_taken_again(connected, exchange,
                                                                            tmp_path):
    """Its writing broke off, its last four bytes deflate data that read as a
    length of 2 GiB or more: the first run leaves it (no failure), the second
    keeps its copy under damaged/ and says why (exit 1), later runs do not
    take it again while it is unchanged (exit 1); it stays on the exchange."""
    program = connected
    records, whole = call_file(800, seed=5)
    cut = next(n for n in range(len(whole) // 2, len(whole)) if whole[n - 1] >= 0x80)
    remote = exchange.data / NAME
    remote.write_bytes(whole[:cut])
    local = local_dir(tmp_path)
    kept = local / "damaged" / NAME

    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    assert re.search(STAMP + re.escape(GRACE), r.out), r.out
    assert "Ошибка выделения памяти" not in r.out and "повреждён" not in r.out, r.out
    assert kept_aside(local) == []

    said = (f"Файл '{NAME}' неполон: его данные обрываются, а сам он не изменился с прошлого "
            f"запуска; его копия сохранена в '{program.path(kept)}': файл оставлен на "
            f"оборудовании\n")
    for run in (2, 3):
        retrs = sum(c.startswith("RETR") for c in exchange.commands())
        r = program.run(f"/a='{program.path(local)}'")
        assert r.code == 1, (run, r.out)
        assert len(re.findall(STAMP + re.escape(said), r.out)) == 1, (run, r.out)
        assert kept.read_bytes() == whole[:cut]
        assert remote.read_bytes() == whole[:cut]
        assert day_files(local) == {}
        taken = sum(c.startswith("RETR") for c in exchange.commands()) - retrs
        assert taken == (1 if run == 2 else 0), (run, r.out)


def test_the_settling_time_is_waited_once_per_run_with_new_files(connected, exchange, tmp_path):
    """The shipped settling time: a run with new files lists the exchange a
    second time once it has passed, one listing for all of them."""
    program = connected
    program.env.pop("VK4820_SETTLE_MS")
    taken = []
    for i in range(3):
        records, data = call_file(50, seed=10 + i)
        (exchange.data / f"2024011{5 + i}.d01").write_bytes(data)
        taken.append(records)
    local = local_dir(tmp_path)
    began = time.monotonic()
    r = program.run(f"/a='{program.path(local)}'")
    took = time.monotonic() - began
    assert r.code == 0, r.out
    assert took >= 2.0, took
    listings = [c for c in exchange.commands() if c.startswith(("LIST", "MLSD", "NLST"))]
    # The run's listing, the second look, and the two around the deletions.
    assert len(listings) == 4, exchange.commands()
    want = {}
    for records in taken:
        for name, lines in expected_days(records).items():
            want[name] = want.get(name, b"") + lines
    assert sorted(b"".join(day_files(local).values()).splitlines()) == \
        sorted(b"".join(want.values()).splitlines())
