"""A power cut loses writes and directory changes since their last sync, and may
tear the last write or write a file's pages out of order. The crash states it
leaves are built by hand here (a run stopped at a step, then the data folder
changed as a cut could leave it); the next run must recover with every call
once, exit 0, and nothing left on the exchange or for an operator.
"""
import re
import shutil

import pytest

import sample_exchange
from test_second_fault import DAY, JOURNAL, Calls, assert_once, leftovers, one_case_on_windows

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
