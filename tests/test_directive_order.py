"""Directives reach the exchange in the order the operator gave them,
whatever fails on the way: an outbox file another program holds once it is
delivered (an immutable file on Linux, a file held with share mode 0 under
Wine), and an exchange whose server dies at any moment of the session."""
import gzip
import random
import shutil
import struct
import subprocess
import time
from pathlib import Path

import pytest

from test_faults import FaultyExchange

HERE = Path(__file__).resolve().parent
SUBSCRIBER = 7654321


def outbox(program) -> Path:
    return program.exe.parent / (program.exe.name.removesuffix(".exe") + ".outbox")


class Received:
    """What the exchange took, in the order of its renames: (number, flags,
    instruction) of each package's one entry. Read after each run, before the
    exchange takes its packages away."""

    def __init__(self, server):
        self.server = server
        self.lines_read = 0
        self.got = []

    def read(self):
        task = self.server.root / "var" / "virstask"
        lines = self.server.log.read_text(errors="replace").splitlines()
        for line in lines[self.lines_read:]:
            if "] <- RNTO " in line:
                content = gzip.decompress((task / line.split("] <- RNTO ", 1)[1]).read_bytes())
                count, = struct.unpack_from("<i", content)
                assert count == 1
                self.got.append((int(content[4:16].rstrip(b"\0")),
                                 struct.unpack_from("<i", content, 16)[0], chr(content[20])))
        self.lines_read = len(lines)
        return self.got


def exchange_takes_its_packages(server):
    for package in (server.root / "var" / "virstask").glob("*.tsk"):
        package.unlink()


class Hold:
    """Keeps a file from being removed: immutable on Linux; under Wine opened
    with share mode 0 by a small Windows program built here."""

    def __init__(self, program, path: Path, tmp_path: Path):
        self.program, self.path, self.holder = program, path, None
        if program.kind == "linux":
            subprocess.run(["chattr", "+i", str(path)], check=True)
            return
        exe = tmp_path / "hold_file.exe"
        if not exe.exists():
            compiler = shutil.which("x86_64-w64-mingw32-g++")
            if compiler is None:
                pytest.skip("no MinGW compiler for the holder program")
            subprocess.run([compiler, "-municode", "-static", "-O1", "-o", str(exe),
                            str(HERE / "hold_file.cpp")], check=True)
        self.holder = subprocess.Popen(["wine", str(exe), program.path(path)], env=program.env,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        said = self.holder.stdout.readline()
        assert said.strip() == b"held", said

    def release(self):
        if self.program.kind == "linux":
            subprocess.run(["chattr", "-i", str(self.path)], check=False)
        elif self.holder is not None:
            self.holder.stdin.close()
            self.holder.wait(timeout=60)
            self.holder = None


def test_a_delivered_package_whose_file_is_held_is_never_sent_again(program, tmp_path):
    root = tmp_path / "exchange"
    (root / "var" / "virsdata").mkdir(parents=True)
    server = FaultyExchange(root, "gated-rnto", tmp_path / "exchange.log")
    work = tmp_path / "work"
    work.mkdir()
    hold = None
    try:
        program.configure(address=server.address, user="vk", password="secret")
        received = Received(server)
        # s waits: the exchange has no task directory yet.
        r = program.run(f"/s={SUBSCRIBER}:1", cwd=work)
        assert r.code == 1 and "Директивы не доставлены, файл директив сохранён: " in r.out, r.out
        first, = outbox(program).glob("*.tsk")
        (root / "var" / "virstask").mkdir()
        # u: s is renamed on the exchange, and its file is held before the
        # program hears of it; then both go out, in order.
        (root / "gate").touch()
        run = program.popen(f"/u={SUBSCRIBER}:1", cwd=work)
        deadline = time.monotonic() + 60
        while not list((root / "var" / "virstask").glob("*.tsk")):
            assert run.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        hold = Hold(program, first, tmp_path)
        (root / "gate").unlink()
        out, _ = run.communicate(timeout=120)
        assert run.returncode == 0, out.decode(program.encoding, errors="replace")
        assert received.read() == [(SUBSCRIBER, 1, "s"), (SUBSCRIBER, 1, "u")]
        assert first.exists()
        # The exchange takes its packages; s must not come again after u.
        exchange_takes_its_packages(server)
        r = program.run("/s=1111:2", cwd=work)
        assert r.code == 0, r.out
        assert received.read() == [(SUBSCRIBER, 1, "s"), (SUBSCRIBER, 1, "u"), (1111, 2, "s")]
        # Let go, its file goes with the next run, and nothing is sent.
        hold.release()
        exchange_takes_its_packages(server)
        r = program.run("/r=1111:0", cwd=work)
        assert r.code == 0, r.out
        assert received.read()[3:] == [(1111, 0, "r")]
        assert list(outbox(program).iterdir()) == []
    finally:
        if hold is not None:
            hold.release()
        server.stop()


def test_a_server_killed_at_any_moment_loses_no_directive_and_blames_no_folder(program, tmp_path):
    root = tmp_path / "exchange"
    (root / "var" / "virsdata").mkdir(parents=True)
    (root / "var" / "virstask").mkdir(parents=True)
    log = tmp_path / "exchange.log"
    address = None
    rng = random.Random(3821)
    work = tmp_path / "work"
    work.mkdir()
    span = None
    tries = 10
    for n in range(1, tries + 1):
        # Each step in the directive directory takes a moment, so kills land in it.
        server = FaultyExchange(root, "slow-task", log, address=address)
        address = server.address
        program.configure(address=address, user="vk", password="secret")
        started = time.monotonic()
        run = program.popen(f"/s={n}:1", cwd=work)
        if span is not None:
            try:
                run.wait(timeout=rng.uniform(0, span))
            except subprocess.TimeoutExpired:
                pass
        server.stop()
        out, _ = run.communicate(timeout=120)
        if span is None:
            span = time.monotonic() - started
        text = out.decode(program.encoding, errors="replace")
        assert "отсутствует" not in text, text
        assert run.returncode in (0, 1), text
    # A sane exchange at last: every directive reaches it once, in order.
    server = FaultyExchange(root, "slow-task", log, address=address)
    try:
        r = program.run(f"/s={tries + 1}:1", cwd=work)
        assert r.code == 0, r.out
        received = Received(server)
        assert [number for number, _, _ in received.read()] == list(range(1, tries + 2)), r.out
        assert list(outbox(program).glob("*.tsk")) == []
    finally:
        server.stop()
