"""End-to-end harness: every test that takes the `program` fixture runs once
against the Linux build and once against the Windows build under Wine.

Environment knobs (set by tests/run-all.sh):
  VK_LINUX_EXE, VK_WINDOWS_EXE   the two builds (default build/vk4820, build-win/vk4820.exe)
  VK_BUILDS                      "linux,windows" (default), or one of them

Every run takes new files without the settling wait (VK4820_SETTLE_MS=0), so
that the suite's time does not grow; the tests of settling set their own.
"""
import contextlib
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import settings_block  # noqa: E402

pytest_plugins = ["ftp_fixtures"]

LINUX_EXE = Path(os.environ.get("VK_LINUX_EXE", ROOT / "build" / "vk4820"))
WINDOWS_EXE = Path(os.environ.get("VK_WINDOWS_EXE", ROOT / "build-win" / "vk4820.exe"))
BUILDS = [b for b in os.environ.get("VK_BUILDS", "linux,windows").split(",") if b]

# UTC+3 without daylight saving, read the same by glibc and the Windows runtime.
TEST_TZ = "MSK-3"


@dataclass
class Result:
    code: int          # -1 for the failure exit code on both platforms
    out: str           # standard output, decoded
    raw: bytes         # standard output as written
    err: bytes         # standard error: empty, or the one line of a run that did not end well


class Program:
    """One configured copy of the program in a temporary folder."""

    def __init__(self, kind: str, exe: Path, env: dict):
        self.kind = kind
        self.exe = exe
        self.env = env
        self.encoding = "utf-8" if kind == "linux" else "cp866"
        self.sep = "/" if kind == "linux" else "\\"

    def path(self, p) -> str:
        """A local path as the program sees it (Wine maps / to Z:)."""
        p = str(p)
        if self.kind == "linux":
            return p
        return "Z:" + p.replace("/", "\\")

    def command(self, args):
        if self.kind == "linux":
            return [str(self.exe)] + list(args)
        return ["wine", str(self.exe)] + list(args)

    def run(self, *args, cwd=None, timeout=120, env=None) -> Result:
        e = dict(self.env)
        if env:
            e.update(env)
        p = subprocess.run(self.command(args), cwd=cwd or self.exe.parent, env=e,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout)
        code = p.returncode
        if code == 255:
            code = -1
        return Result(code, p.stdout.decode(self.encoding, errors="replace"), p.stdout, p.stderr)

    def popen(self, *args, cwd=None, env=None):
        e = dict(self.env)
        if env:
            e.update(env)
        return subprocess.Popen(self.command(args), cwd=cwd or self.exe.parent, env=e,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def configure(self, address="127.0.0.1", user="vk", password="secret"):
        settings_block.patch_file(self.exe, address, user, password)


def ended_badly(err: bytes, encoding: str, program: str, code: int, outcome: str) -> bool:
    """Standard error holds just the one line a run that did not end well leaves
    there for cron: its name, exit code, outcome and run log."""
    text = err.decode(encoding, errors="replace")
    head = f"{program}: код завершения {code & 0xFF} ({outcome}), подробности в журнале '"
    return (text.startswith(head) and text.endswith(f"{program}.log'\n")
            and text.count("\n") == 1)


def _base_env(wineprefix):
    env = {k: v for k, v in os.environ.items() if not k.startswith("WINE")}
    env.update({"TZ": TEST_TZ, "WINEDEBUG": "-all", "LC_ALL": "ru_RU.UTF-8",
                "WINEPREFIX": str(wineprefix), "WINEDLLOVERRIDES": "mscoree,mshtml=",
                "VK4820_SETTLE_MS": "0"})
    return env


@pytest.fixture(scope="session")
def wineprefix(tmp_path_factory):
    """A Wine prefix of this test run's own, booted once; its server is ended at the end."""
    prefix = tmp_path_factory.mktemp("wineprefix")
    env = _base_env(prefix)
    if "windows" in BUILDS:
        subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    yield prefix
    if "windows" in BUILDS:
        subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def make_program(kind, folder: Path, wineprefix, configured=True, name=None) -> Program:
    src = LINUX_EXE if kind == "linux" else WINDOWS_EXE
    if not src.exists():
        pytest.fail(f"build missing: {src}")
    folder.mkdir(parents=True, exist_ok=True)
    exe = folder / (name or src.name)
    shutil.copy2(src, exe)
    prog = Program(kind, exe, _base_env(wineprefix))
    if configured:
        prog.configure()
    return prog


@pytest.fixture(params=BUILDS)
def build_kind(request):
    return request.param


@pytest.fixture
def program(build_kind, tmp_path, wineprefix) -> Program:
    """A configured copy (address 127.0.0.1, user vk, password secret) in tmp_path/bin."""
    return make_program(build_kind, tmp_path / "bin", wineprefix)


@pytest.fixture
def unconfigured(build_kind, tmp_path, wineprefix) -> Program:
    return make_program(build_kind, tmp_path / "bin", wineprefix, configured=False)


@contextlib.contextmanager
def tmpfs(path: Path, size: str):
    """A tmpfs of the given size mounted on path; skips the test where mounting is not allowed."""
    path.mkdir(parents=True, exist_ok=True)
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                       capture_output=True)
    if p.returncode != 0:
        pytest.skip("cannot mount a tmpfs: " + p.stderr.decode(errors="replace").strip())
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], capture_output=True, check=False)


def fill(folder: Path):
    """Fills the disk that folder is on, with a file "filler" in it."""
    filler = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(filler, b"\0" * 4096) > 0:
            pass
    except OSError:
        pass
    os.close(filler)


@pytest.fixture
def tiny_disk(tmp_path):
    """A 64 KiB disk that fills up."""
    with tmpfs(tmp_path / "tiny", "64k") as d:
        yield d
