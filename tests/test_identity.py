"""The identity of a configured copy: files left waiting on the exchange (their calls durable, the
deletion refused) are finished by the next run after the copy is given a new address or user,
with each call once, also when the settings were written by an earlier release; and a copy of a
configured program, configured for another exchange, keeps apart from the first one."""
import shutil

import pytest

import settings_block
from conftest import Program, make_program
from test_faults import FaultyExchange
from test_second_fault import Calls, assert_once, leftovers, of

UPDATED = "Конфигурация обновлена.\n"
TAKEN_OVER = "взято как свои: "


class Station:
    """One exchange's files, served on the address and for the user the test says;
    DELE refused while refuse(True)."""

    def __init__(self, tmp_path, name):
        self.root = tmp_path / name
        self.data = self.root / "var" / "virsdata"
        self.data.mkdir(parents=True)
        (self.root / "var" / "virstask").mkdir()
        self.log = tmp_path / f"{name}.log"
        self.server = None

    def serve(self, address=None, user=None):
        self.stop()
        self.server = FaultyExchange(self.root, "switched", self.log, address, user)
        return self.server

    def refuse(self, refuse: bool):
        flag = self.root / "refuse-dele"
        if refuse:
            flag.touch()
        elif flag.exists():
            flag.unlink()

    def stop(self):
        if self.server is not None:
            self.server.stop()
            self.server = None


@pytest.fixture
def stations(tmp_path):
    made = []

    def start(name="exchange"):
        s = Station(tmp_path, name)
        made.append(s)
        return s

    yield start
    for s in made:
        s.stop()


def run_log(prog) -> str:
    return (prog.exe.parent / (prog.exe.stem + ".log")).read_text(encoding="utf-8-sig",
                                                                   errors="replace")


def configured(build_kind, wineprefix, folder, start, address):
    """The program that makes the first run (durable files left waiting) and the one
    that is re-addressed after it: the same copy, or for an upgrade, the earlier
    release's file and the new one that took its settings."""
    ext = ".exe" if build_kind == "windows" else ""
    if start == "config":
        prog = make_program(build_kind, folder, wineprefix, configured=False)
        r = prog.run("/config", address, "vk", "secret")
        assert r.code == 0 and r.out.endswith(UPDATED), r.out
        return prog, prog
    if start == "earlier":  # the settings block as an earlier release wrote it
        prog = make_program(build_kind, folder, wineprefix, configured=False)
        prog.configure(address=address)
        return prog, prog
    old = make_program(build_kind, folder, wineprefix, configured=False, name="vk4820-old" + ext)
    old.configure(address=address)
    return old, make_program(build_kind, folder, wineprefix, configured=False)


@pytest.mark.parametrize("change", ["address", "user"])
@pytest.mark.parametrize("start", ["config", "earlier", "takeconfig"])
def test_re_addressing_with_files_waiting_converts_each_call_once(build_kind, wineprefix, stations,
                                                                  tmp_path, start, change):
    station = stations()
    first = station.serve()
    local = tmp_path / "calls"
    local.mkdir()
    calls = Calls()
    for n in range(3):
        calls.make(station.data / f"2024011{5 + n}.d01", 40, seed=90 + n)
    runner, prog = configured(build_kind, wineprefix, tmp_path / "bin", start, first.address)
    args = [f"/a='{prog.path(local)}'"]

    station.refuse(True)
    r = runner.run(*args)
    assert r.code == 1, r.out
    assert_once(calls, local)
    assert len(list(station.data.iterdir())) == 3

    if start == "takeconfig":  # the upgrade, as the guide gives it
        r = prog.run("/takeconfig", prog.path(runner.exe))
        assert r.code == 0 and r.out.endswith(UPDATED), r.out
        runner.exe.unlink()
    if change == "address":
        now = station.serve()
    else:
        now = station.serve(address=first.address, user="vk2")
    r = prog.run("/config", now.address, now.user, "secret")
    assert r.code == 0 and r.out.endswith(UPDATED), r.out
    # The block keeps the layout an earlier release reads.
    assert settings_block.read_file(prog.exe) == (now.address, now.user, "secret")

    station.refuse(False)
    r = prog.run(*args)
    assert r.code == 0, r.out
    assert_once(calls, local)
    assert list(station.data.iterdir()) == []
    assert leftovers(local) == []  # the journal finished and gone
    log = run_log(prog)
    assert "другой станции" not in log
    if start != "config":
        assert TAKEN_OVER + "3\n" in log, log


def test_a_copy_of_a_configured_program_for_another_exchange_keeps_apart(build_kind, wineprefix,
                                                                         stations, tmp_path):
    """The second exchange's program made by copying the first one's configured file: a
    file of one name on both exchanges, the first one's deletion refused."""
    a, b = stations("exchange-a"), stations("exchange-b")
    sa, sb = a.serve(), b.serve()
    ext = ".exe" if build_kind == "windows" else ""
    pa = make_program(build_kind, tmp_path / "bin", wineprefix, configured=False)
    r = pa.run("/config", sa.address, "vk", "secret")
    assert r.code == 0, r.out
    copy = tmp_path / "bin" / ("vk4821" + ext)
    shutil.copy2(pa.exe, copy)
    pb = Program(build_kind, copy, pa.env)
    r = pb.run("/config", sb.address, "vk", "secret")
    assert r.code == 0, r.out

    local = tmp_path / "calls"
    local.mkdir()
    ca, cb = Calls(), Calls()
    ca.make(a.data / "20240115.d01", 300, seed=60, ident=b"ATSA", prefix="ATSA", stored=True)
    cb.make(b.data / "20240115.d01", 300, seed=61, ident=b"ATSB", prefix="ATSB", stored=True)
    args = [f"/a='{pa.path(local)}'", "/i"]

    a.refuse(True)
    assert pa.run(*args).code == 1
    assert_once(ca, local, only=of("ATSA"))
    r = pb.run(*args)
    assert r.code == 0, r.out
    assert_once(cb, local, only=of("ATSB"))  # B's file converted, never deleted unread
    assert list(b.data.iterdir()) == []
    assert "другой станции: 1" in run_log(pb)

    a.refuse(False)
    r = pa.run(*args)
    assert r.code == 0, r.out
    assert_once(ca, local, only=of("ATSA"))
    assert list(a.data.iterdir()) == []
    assert leftovers(local) == []
