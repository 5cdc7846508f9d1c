"""The outbox belongs to the program: beside its executable, named after it,
and each package in it goes only to the exchange it was made for. Two
programs configured for two exchanges share one working folder; a package
that waits goes with its program through a /config to a new address; the outbox an
earlier version left in the working folder is taken over once, by the
program of its name, whatever stops the takeover."""
import gzip
import re
import struct
from pathlib import Path

import pytest

from conftest import make_program
from ftp_fixtures import STAMP, Exchange
from test_faults import FaultyExchange

OTHER = re.compile(STAMP + r"Файлы директив для другой станции \((\d+)\) ждут в '([^']*)' "
                   + re.escape("запуска, настроенного на неё\n"))


def package(entries) -> bytes:
    out = struct.pack("<i", len(entries))
    for number, flags, instruction in entries:
        out += number.encode().ljust(12, b"\0") + struct.pack("<i", flags) + instruction.encode()
    return out


def outbox(program) -> Path:
    return program.exe.parent / (program.exe.name.removesuffix(".exe") + ".outbox")


def waiting(program):
    return sorted(p.name for p in outbox(program).glob("*.tsk")) if outbox(program).exists() else []


def received(server):
    """The directives an exchange took, in the order of its renames: (number, flags) each."""
    task = server.root / "var" / "virstask"
    got = []
    for line in server.log.read_text(errors="replace").splitlines():
        if "] <- RNTO " in line:
            content = gzip.decompress((task / line.split("] <- RNTO ", 1)[1]).read_bytes())
            count, = struct.unpack_from("<i", content)
            for k in range(count):
                entry = content[4 + 17 * k:4 + 17 * (k + 1)]
                got.append((int(entry[:12].rstrip(b"\0")), struct.unpack_from("<i", entry, 12)[0]))
    return got


def heal(faulty: FaultyExchange, tmp_path, name) -> Exchange:
    """A sane server on the faulty one's address (the same exchange for the program)."""
    faulty.stop()
    server = Exchange(tmp_path / name, tmp_path / f"{name}.log")
    server.address = faulty.address
    return server.start()


@pytest.fixture
def servers():
    started = []
    yield started
    for s in started:
        s.stop()


def other_name(kind):
    return "vk4821" if kind == "linux" else "vk4821.exe"


def exchanges_a_refusing_and_b(tmp_path, servers):
    """Exchange A, whose FTP server refuses every rename (no package is
    stored there), and a healthy exchange B; both stopped with the test."""
    root_a = tmp_path / "a"
    for d in ("var/virsdata", "var/virstask"):
        (root_a / d).mkdir(parents=True)
    a_faulty = FaultyExchange(root_a, "refuse-rnto", tmp_path / "a.log")
    servers.append(a_faulty)
    b = Exchange(tmp_path / "b", tmp_path / "b.log").start()
    servers.append(b)
    return a_faulty, b


def test_two_programs_in_one_working_folder_send_only_their_own(build_kind, wineprefix, tmp_path,
                                                                servers):
    """vk4820 for exchange A and vk4821 for exchange B, side by side, started
    in one working folder: A's package that A did not store waits while B
    runs, and goes to A once A takes it."""
    work = tmp_path / "work"
    work.mkdir()
    bin_ = tmp_path / "bin"
    a_prog = make_program(build_kind, bin_, wineprefix)
    b_prog = make_program(build_kind, bin_, wineprefix, name=other_name(build_kind))
    a_faulty, b = exchanges_a_refusing_and_b(tmp_path, servers)
    a_prog.configure(address=a_faulty.address)
    b_prog.configure(address=b.address)

    r = a_prog.run("/s=1:1", cwd=work)
    assert r.code == 1, r.out
    assert len(waiting(a_prog)) == 1, r.out
    r = b_prog.run("/s=2:2", cwd=work)
    assert r.code == 0, r.out
    assert not OTHER.search(r.out) and "уже на FTP" not in r.out, r.out
    assert received(b) == [(2, 2)]
    assert len(waiting(a_prog)) == 1 and waiting(b_prog) == []
    assert list(work.iterdir()) == []  # nothing of either program in the working folder

    a = heal(a_faulty, tmp_path, "a-healed")
    servers.append(a)
    r = a_prog.run("/s=3:3", cwd=work)
    assert r.code == 0, r.out
    assert received(a) == [(1, 1), (3, 3)]
    assert received(b) == [(2, 2)]
    assert waiting(a_prog) == [] and list(work.iterdir()) == []


def test_packages_follow_the_program_through_a_config(program, tmp_path, servers):
    """A package that could not be delivered waits through a /config that gives the program a
    new address (its exchange moved), and the next run sends it there once, before the new one."""
    work = tmp_path / "work"
    work.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    a_faulty, b = exchanges_a_refusing_and_b(tmp_path, servers)
    program.configure(address=a_faulty.address)
    r = program.run("/s=1:1", "/u=2:2", cwd=work)
    assert r.code == 1, r.out
    assert len(waiting(program)) == 1

    r = program.run("/config", b.address, "vk", "secret")
    assert r.code == 0 and r.out.endswith("Конфигурация обновлена.\n"), r.out
    r = program.run("/s=7:7", cwd=work)
    assert r.code == 0, r.out
    assert not OTHER.search(r.out), r.out
    assert received(b) == [(1, 1), (2, 2), (7, 7)]
    assert waiting(program) == []
    log = outbox(program).parent / (outbox(program).name.removesuffix(".outbox") + ".log")
    assert "Файлы директив прежних адреса и пользователя этой копии программы взяты как свои: 1\n" \
        in log.read_text(encoding="utf-8-sig", errors="replace")
    r = program.run(f"/a='{program.path(out)}'", cwd=work)
    assert r.code == -1, r.out  # no call data, and nothing sent again
    assert received(b) == [(1, 1), (2, 2), (7, 7)]


OLD = [("00000001-11111111-0000000a.tsk", [("11", 1, "s")]),
       ("00000002-00000005-0000000b.tsk", [("12", 2, "u")]),
       ("00000003-22222222-0000000c.tsk", [("13", 3, "r")])]


def old_outbox(folder: Path):
    """The outbox the earlier version left: three packages (the second with
    the smallest name), a package never taken whole and a comparison copy."""
    folder.mkdir(exist_ok=True)
    for name, entries in OLD:
        (folder / name).write_bytes(gzip.compress(package(entries)))
    (folder / "00000004-33333333-0000000d.tsk.part").write_bytes(b"cut")
    (folder / (OLD[0][0] + ".check")).write_bytes(b"copy")


@pytest.mark.parametrize("stop", [None, "package-moved:1", "package-moved:2", "package-moved:3",
                                  "old-outbox-emptied", "in-program-folder"])
def test_the_working_folder_outbox_is_taken_over_once(program, exchange, build_kind, wineprefix,
                                                      tmp_path, stop):
    if program.kind == "windows" and stop in ("package-moved:1", "package-moved:3"):
        pytest.skip("the stops between packages are the same on both builds: the middle one serves")
    program.configure(address=exchange.address)
    work = program.exe.parent if stop == "in-program-folder" else tmp_path / "work"
    work.mkdir(exist_ok=True)
    old = work / "vk4820.outbox"
    old_outbox(old)
    if stop != "in-program-folder":
        # A program of another name, in the same folders, leaves it alone.
        other = make_program(build_kind, program.exe.parent, wineprefix,
                             name=other_name(build_kind))
        other.configure(address=exchange.address)
        r = other.run("/s=5:5", cwd=work)
        assert r.code == 0, r.out
        assert sorted(p.name for p in old.iterdir()) == sorted(
            [n for n, _ in OLD] + ["00000004-33333333-0000000d.tsk.part", OLD[0][0] + ".check"])
        assert received(exchange) == [(5, 5)]
    if stop and stop.startswith(("package", "old")):
        r = program.run("/s=8:8", cwd=work, env={"VK4820_STOP_AT": stop})
        assert r.code == 99, r.out
    r = program.run("/s=9:9", cwd=work)
    assert r.code == 0, r.out
    taken = [(5, 5)] if stop != "in-program-folder" else []
    assert received(exchange) == taken + [(11, 1), (12, 2), (13, 3), (9, 9)], r.out
    assert waiting(program) == []
    if stop == "in-program-folder":
        assert old.is_dir() and list(old.iterdir()) == []  # the program's own outbox stays
    else:
        assert not old.exists() and list(work.iterdir()) == []
    # Taken over once: the next run has nothing of it to send.
    r = program.run("/s=10:10", cwd=work)
    assert r.code == 0 and "прежней версии" not in r.out, r.out
    assert received(exchange)[-1:] == [(10, 10)] and len(received(exchange)) == len(taken) + 5


def test_a_file_of_that_name_in_the_working_folder_is_no_outbox(connected, exchange, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    (work / "vk4820.outbox").write_bytes(b"a file")
    r = connected.run("/s=1:1", cwd=work)
    assert r.code == 0 and "прежней версии" not in r.out, r.out
    assert received(exchange) == [(1, 1)]
    assert (work / "vk4820.outbox").read_bytes() == b"a file"
