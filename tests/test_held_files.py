"""Files another program holds open for a while (a backup agent or a scanner,
with share mode 0 under Windows): the run says the file is busy, renames and
drops nothing, and a later run finishes the work, each call once."""
import random

import pytest

from test_directive_order import Hold
from test_exactly_once import Arrivals, compare


def test_a_journal_held_by_another_program_is_busy_and_the_next_run_finishes(connected, exchange,
                                                                             tmp_path):
    program = connected
    if program.kind == "linux":
        pytest.skip("Linux opens a file whatever another program holds it with")
    local = tmp_path / "calls"
    local.mkdir()
    arrivals = Arrivals(exchange, random.Random(38))
    arrivals.add(50, 80)
    r = program.run(f"/a='{program.path(local)}'", env={"VK4820_STOP_AT": "durable"})
    assert r.code == 99, r.out
    journal = local / ".vk4820.journal"
    kept = journal.read_bytes()
    listed = sorted(p.name for p in exchange.data.iterdir())
    hold = Hold(program, journal, tmp_path)
    try:
        r = program.run(f"/a='{program.path(local)}'")
    finally:
        hold.release()
    assert r.code == 1, r.out
    assert "Журнал '" in r.out and "' занят другой программой (" in r.out, r.out
    assert "не читается" not in r.out, r.out
    assert journal.read_bytes() == kept
    assert sorted(p.name for p in exchange.data.iterdir()) == listed
    assert [p.name for p in local.iterdir() if "journal" in p.name] == [".vk4820.journal"]
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    assert compare(arrivals.expected, local) == (0, 0, 0)
    assert list(exchange.data.iterdir()) == []
