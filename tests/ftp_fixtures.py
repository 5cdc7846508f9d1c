"""FTP server fixtures for the end-to-end tests (pyftpdlib on 127.x.y.z:21).

`exchange` is a started sample exchange (tools/sample_exchange.py) of the
test's own: root (Path, with var/virsdata and var/virstask, empty at first),
address, user, password, data (root/var/virsdata), stop(), kill(), start().
"""
import itertools
import re
import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

# A console line's time stamp.
STAMP = r"\d\d:\d\d:\d\d "


def summary(files):
    """The closing lines of a run that reached its summary, at the end of the output."""
    return re.compile(STAMP + r"Останов\. Времени затрачено: \d\d:\d\d:\d\d\n"
                      + STAMP + re.escape(f"Файлов обработано: {files}. Версия: 1.1)\n\n") + r"\Z")

ROOT = Path(__file__).resolve().parent.parent
SERVER = ROOT / "tools" / "sample_exchange.py"
PYTHON = "/usr/bin/python3"

# 127.X.Y.Z: X from the process id, so that test runs of different people on
# one machine do not meet; Y.Z counts the servers of this run.
_NET = 2 + os.getpid() % 250
_counter = itertools.count()


def fresh_address() -> str:
    n = next(_counter)
    return f"127.{_NET}.{(n // 250) % 256}.{2 + n % 250}"


def accepts(address: str, port: int = 21) -> bool:
    try:
        with socket.create_connection((address, port), timeout=0.5):
            return True
    except OSError:
        return False


class Exchange:
    user = "vk"
    password = "secret"

    def __init__(self, root: Path, log: Path):
        self.root = root
        self.data = root / "var" / "virsdata"
        self.task = root / "var" / "virstask"
        self.data.mkdir(parents=True, exist_ok=True)
        self.task.mkdir(parents=True, exist_ok=True)
        self.log = log
        self.address = fresh_address()
        self.process = None

    def start(self, throttle: int = 0):
        """(Re)starts the server on the same address and root."""
        assert self.process is None
        args = [PYTHON, str(SERVER), self.address, "--user", self.user,
                "--password", self.password, "--root", str(self.root), "--verbose"]
        if throttle:
            args += ["--throttle", str(throttle)]
        closed_before = self._closed_sessions() if self.log.exists() else 0
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while not accepts(self.address):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"sample exchange did not start: {self.log.read_text()}")
            time.sleep(0.05)
        # The probe's own session is logged a moment later: wait for its end, so
        # that tests counting sessions count only the program's.
        settle = time.monotonic() + 5
        while self._closed_sessions() < closed_before + 1 and time.monotonic() < settle:
            time.sleep(0.02)
        return self

    def _closed_sessions(self) -> int:
        return self.log.read_text(errors="replace").count("FTP session closed")

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None

    def commands(self):
        """The commands the server received, in order, from its log."""
        out = []
        for line in self.log.read_text(errors="replace").splitlines():
            if "] <- " in line:
                out.append(line.split("] <- ", 1)[1])
        return out

    def sessions(self) -> int:
        """How many control connections the server has seen."""
        return self.log.read_text(errors="replace").count("FTP session opened")

    def kill(self):
        """Ends the server at once, as a power failure of the exchange would."""
        if self.process is not None:
            self.process.kill()
            self.process.wait()
            self.process = None


@pytest.fixture
def exchange(tmp_path):
    server = Exchange(tmp_path / "exchange", tmp_path / "exchange.log")
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def connected(program, exchange):
    """The program configured for the test's exchange."""
    program.configure(address=exchange.address, user=exchange.user, password=exchange.password)
    return program
