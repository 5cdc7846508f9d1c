"""Files another program holds open for a while (a backup agent or a scanner,
with share mode 0 under Windows): the run says the file is busy, renames and
drops nothing, and a later run finishes the work, each call once."""
import random
import shutil
import subprocess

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


@pytest.mark.parametrize("job", ["a", "s"])
def test_a_file_system_that_refuses_every_sync_is_named_and_nothing_is_deleted(connected,
                                                                               exchange, tmp_path,
                                                                               job):
    program = connected
    if program.kind != "linux":
        pytest.skip("the syncs are made to fail by strace, which follows the Linux build only")
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("no strace")
    local = tmp_path / "calls"
    local.mkdir()
    arrivals = Arrivals(exchange, random.Random(22))
    arrivals.add(20, 30)
    listed = sorted(p.name for p in exchange.data.iterdir())
    args = [f"/a={local}"] if job == "a" else ["/s=123:5"]
    # The leak check of a sanitizer build cannot run under ptrace.
    env = dict(program.env)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    for _ in range(2):
        p = subprocess.run([strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync,fdatasync",
                            "-e", "inject=fsync,fdatasync:error=EINVAL", str(program.exe), *args],
                           env=env, cwd=tmp_path, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
        out = p.stdout.decode(errors="replace")
        assert p.returncode == 1, out
        assert "синхронизация отвергнута: EINVAL" in out, out
        assert sorted(p.name for p in exchange.data.iterdir()) == listed
        assert list((exchange.root / "var" / "virstask").iterdir()) == []
        assert not list(local.glob("*.txt"))
