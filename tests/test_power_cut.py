"""A power cut loses writes and directory changes since their last sync, and may
tear the last write or write a file's pages out of order. The crash states it
leaves are built by hand here (a run stopped at a step, then the data folder
changed as a cut could leave it); the next run must recover with every call
once, exit 0, and nothing left on the exchange or for an operator.
"""
import re
import shutil
import subprocess

import pytest

import sample_exchange
from test_second_fault import (DAY, JOURNAL, Calls, assert_once, leftovers, one_case_on_windows,
                               traced_env)

PAGE = 4096


def stopped_run(program, local, step):
    r = program.run(f"/a='{program.path(local)}'", env={"VK4820_STOP_AT": step})
    assert r.code == 99, r.out


def copies(local):
    return [p for p in local.iterdir() if re.fullmatch(r"\.vk4820-[0-9a-f]{16}\.copy", p.name)]


def zero(path, start, end):
    data = bytearray(path.read_bytes())
    data[start:end] = bytes(len(data[start:end]))
    path.write_bytes(bytes(data))


def copy_first_page_lost(program, exchange, local, calls):
    """A copy the journal holds as fetched kept its last page (the gzip
    trailer) and lost its first."""
    calls.make(exchange.data / "20240115.d01", 3000, seed=1)
    stopped_run(program, local, "appending")
    [copy] = copies(local)
    assert copy.stat().st_size > 2 * PAGE
    zero(copy, 0, PAGE)


def stray_copy(program, exchange, local, calls):
    """A copy's removal undone after the journal let go of it."""
    calls.make(exchange.data / "20240115.d01", 300, seed=2)
    calls.make(exchange.data / "20240116.d01", 300, seed=3, start=sample_exchange.FIRST_DAY + DAY)
    stopped_run(program, local, "durable")
    [copy] = copies(local)[:1]
    shutil.copyfile(copy, local / ".vk4820-00000000deadbeef.copy")
    shutil.copyfile(copy, local / ".vk4820-00000000deadbeef.copy.77.part")


def journal_last_write_first_page_lost(program, exchange, local, calls):
    """A group's taken records, one write longer than a page, whose first page
    (the format line with it) was lost and whose later pages came."""
    for n in range(60):
        calls.make(exchange.data / f"2024{n:04}.d01", 3, seed=100 + n)
    stopped_run(program, local, "taken")
    journal = local / JOURNAL
    assert journal.stat().st_size > PAGE
    zero(journal, 0, PAGE)


@pytest.mark.parametrize("state", [copy_first_page_lost, stray_copy,
                                   journal_last_write_first_page_lost],
                         ids=lambda f: f.__name__)
def test_the_next_run_recovers_a_power_cuts_state(connected, exchange, tmp_path, state):
    program = connected
    one_case_on_windows(program, state.__name__, "copy_first_page_lost")
    local = tmp_path / "calls"
    local.mkdir()
    calls = Calls()
    state(program, exchange, local, calls)
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    assert "повреждён" not in r.out, r.out
    assert list(exchange.data.iterdir()) == []
    assert_once(calls, local)
    assert leftovers(local) == []


def test_a_copy_is_synced_before_the_journal_records_it_fetched(connected, exchange, tmp_path):
    """strace shows each transfer's side file synced before the journal write
    that records its copy fetched."""
    program = connected
    if program.kind != "linux" or shutil.which("strace") is None:
        pytest.skip("strace follows the Linux build only")
    local = tmp_path / "calls"
    local.mkdir()
    calls = Calls()
    for n in range(3):
        calls.make(exchange.data / f"2024011{5 + n}.d01", 200, seed=n,
                   start=sample_exchange.FIRST_DAY + n * DAY)
    log = tmp_path / "trace.log"
    p = subprocess.run(["strace", "-f", "-y", "-s", "100000", "-o", str(log), "-e",
                        "trace=fdatasync,fsync,write"] + program.command([f"/a='{program.path(local)}'"]),
                       cwd=program.exe.parent, env=traced_env(program, None),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert p.returncode == 0, p.stdout.decode(errors="replace")
    assert_once(calls, local)
    synced, fetched = {}, {}
    for at, line in enumerate(log.read_text(errors="replace").splitlines()):
        m = re.search(r"(?:fdatasync|fsync)\(\d+<[^>]*\.vk4820-([0-9a-f]{16})\.copy\.\d+\.part>", line)
        if m:
            synced.setdefault(m.group(1), at)
        if JOURNAL in line and "write(" in line:
            for ident in re.findall(r"fetched\\t([0-9a-f]{16})", line):
                fetched.setdefault(ident, at)
    assert len(fetched) == 3, fetched
    for ident, at in fetched.items():
        assert ident in synced and synced[ident] < at, (ident, synced, fetched)
