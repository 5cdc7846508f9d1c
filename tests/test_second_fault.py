"""A second fault while the road recovers, and two exchanges in one data folder.

A run is stopped as if killed (VK4820_STOP_AT), then the next run meets a
fault in the very step that recovers it: a copy that cannot be removed, a
day file that cannot be cut back, a journal that cannot be read or synced.
That run ends with 1 and leaves its entries where they were; later plain
runs finish the work with no operator step: each call once (in mode l a
whole number of times per file, as mode l converts on every run), the
exchange emptied, nothing but day files left in the data folder.

The faults: `chattr +i` (as root an unlink or a truncation of that file
fails, for both builds), a directory in a file's place (a read fails), and
strace's fault injection for the Linux build.
"""
import collections
import contextlib
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import callgen  # noqa: E402
import sample_exchange  # noqa: E402
from conftest import make_program  # noqa: E402
from test_faults import FaultyExchange  # noqa: E402

OFFSET = 3 * 3600  # the harness runs the program at UTC+3
FILE_EXISTS = "Ошибка #80"
JOURNAL = ".vk4820.journal"
DAY = 86400


# ---------------------------------------------------------------- helpers

class Calls:
    """Call-data files made for a test and the day-file lines each must give:
    source name -> Counter of (day file, line)."""

    def __init__(self):
        self.files = {}

    def make(self, path: Path, count, seed, start=sample_exchange.FIRST_DAY, days=1,
             ident=b"ATS1", prefix=None, stored=False):
        """Writes a call-data file; prefix: the /i prefix of its day files (None: no /i)."""
        records = callgen.random_records(count, seed=seed, start=start, days=days)
        path.parent.mkdir(parents=True, exist_ok=True)
        if stored:  # no compression: the size follows from the count alone
            callgen.write_gzip(path, callgen.build_content(records, ident), level=0)
        else:
            callgen.write_call_file(path, records, ident)
        lines = collections.Counter()
        for rec in records:
            name = callgen.day_file_name(rec, OFFSET)
            if prefix is not None:
                name = prefix + "_" + name
            lines[(name, callgen.format_line(rec, OFFSET))] += 1
        assert max(lines.values()) == 1, "the test needs every call to be a distinct line"
        self.files[path.name] = lines
        return path

    def expected(self, names=None):
        out = collections.Counter()
        for name, lines in self.files.items():
            if names is None or name in names:
                out.update(lines)
        return out


def found_lines(folder: Path, only=None):
    """Counter of (day file, line) in the folder's day files, and the count of
    day files ending in half a line. only: a day-file name filter."""
    found, broken = collections.Counter(), 0
    for p in folder.iterdir():
        if p.suffix != ".txt" or not p.is_file() or (only and not only(p.name)):
            continue
        data = p.read_bytes()
        if data and not data.endswith(b"\r\n"):
            broken += 1
        for line in data.split(b"\r\n")[:-1]:
            found[(p.name, line + b"\r\n")] += 1
    return found, broken


def assert_once(calls: Calls, folder: Path, names=None, only=None):
    """Each call of the named files exactly once, nothing else, no half line."""
    found, broken = found_lines(folder, only)
    want = calls.expected(names)
    missing = sum((want - found).values())
    doubled = sum((found - want).values())
    assert (missing, doubled, broken) == (0, 0, 0), \
        f"missing {missing}, doubled or foreign {doubled}, broken day files {broken}"


def multiples(calls: Calls, folder: Path):
    """Mode l: how many times each file's calls stand in the day files; fails
    unless every line of a file stands there the same number of times (no part
    of a file taken twice or left out) and no line comes from elsewhere."""
    found, broken = found_lines(folder)
    assert broken == 0, "a day file ends in half a line"
    out, known = {}, set()
    for name, lines in calls.files.items():
        counts = collections.Counter(found[key] for key in lines)
        assert len(counts) == 1, f"{name}: its calls stand there unevenly {dict(counts)}"
        out[name] = next(iter(counts))
        known |= set(lines)
    assert not set(found) - known, "lines of no file"
    return out


def leftovers(folder: Path, keep=(".txt",)):
    """What the data folder holds for an operator besides day files (and,
    in mode l, the call-data files)."""
    return sorted(p.name for p in folder.iterdir() if p.suffix not in keep)


def snapshot(folder: Path):
    return {p.name: (p.read_bytes() if p.is_file() else "dir") for p in folder.iterdir()}


@contextlib.contextmanager
def immutable(paths):
    """chattr +i: as root too, such a file can be neither removed, renamed nor cut."""
    paths = [str(p) for p in paths]
    assert paths, "nothing to make immutable"
    p = subprocess.run(["chattr", "+i", *paths], capture_output=True)
    if p.returncode != 0:
        pytest.skip("no immutable files here: " + p.stderr.decode(errors="replace").strip())
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", *paths], check=False)


def local_copies(folder: Path):
    """Files a stopped run left in the data folder besides day files and journal."""
    return [p for p in folder.iterdir() if p.is_file() and p.suffix not in (".txt", ".dat")
            and p.name != JOURNAL and not p.name.endswith(".lock")]


def strace_prefix(kind, k):
    return ["strace", "-f", "-o", "/dev/null", "-e", f"inject={kind}:error=EIO:when={k}"]


def traced_env(program, env):
    e = dict(program.env)
    e.update(env or {})
    # The leak check of a sanitizer build cannot run under ptrace.
    e["ASAN_OPTIONS"] = e.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return e


def run_with(program, prefix, *args, env=None):
    """A run of the Linux build under a command prefix (strace); (code, output)."""
    e = traced_env(program, env)
    p = subprocess.run(prefix + program.command(args), cwd=program.exe.parent, env=e,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120)
    code = -1 if p.returncode == 255 else p.returncode
    return code, p.stdout.decode("utf-8", errors="replace")


def calls_on(program, syscall, path_part, *args, env=None):
    """Which invocations (K, counted per thread as strace's when= counts them)
    of a syscall touch a path containing path_part, in a run of these args."""
    log = program.exe.parent / "trace.log"
    e = traced_env(program, env)
    subprocess.run(["strace", "-f", "-y", "-o", str(log), "-e", f"trace={syscall}"]
                   + program.command(args), cwd=program.exe.parent, env=e,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120)
    per_thread, hits = collections.Counter(), set()
    for line in log.read_text(errors="replace").splitlines():
        m = re.match(r"(\d+) +(?:<\.\.\. )?(\w+)\(", line)
        if not m or m.group(2) != syscall or "resumed>" in line:
            continue
        per_thread[m.group(1)] += 1
        if path_part in line:
            hits.add(per_thread[m.group(1)])
    log.unlink()
    return sorted(hits)


def one_case_on_windows(program, case, first):
    """Wine's runs are slow: the Windows build takes one row of a table whose
    fault is no platform's own."""
    if program.kind == "windows" and case != first:
        pytest.skip("the Linux build takes the other rows")


def linux_only(program):
    if program.kind != "linux":
        pytest.skip("strace's fault injection reaches the Linux build only")


class Switched:
    """fault_server.py's switched exchange: DELE refused or not, its listing's
    clock moved, as the test says between runs."""

    def __init__(self, root: Path, log: Path):
        self.server = FaultyExchange(root, "switched", log)
        self.root, self.address = root, self.server.address
        self.data = root / "var" / "virsdata"

    def refuse_deletions(self, refuse: bool):
        flag = self.root / "refuse-dele"
        if refuse:
            flag.touch()
        elif flag.exists():
            flag.unlink()

    def shift_clock(self, seconds: str):
        """Seconds for each listing to come, the last for all after it."""
        (self.root / "clock-shift").write_text(seconds)

    def stop(self):
        self.server.stop()


@pytest.fixture
def switched(tmp_path):
    servers = []

    def start(name="exchange"):
        root = tmp_path / name
        (root / "var" / "virsdata").mkdir(parents=True, exist_ok=True)
        (root / "var" / "virstask").mkdir(parents=True, exist_ok=True)
        s = Switched(root, tmp_path / f"{name}.log")
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()


def plain_runs(program, key, local, exchange_data=None, most=3, i=False):
    """Plain runs until one ends with 0 with the exchange empty (modes a/e),
    or finds the exchange empty already; the results, the last one last."""
    args = [f"/{key}='{program.path(local)}'"] + (["/i"] if i else [])
    results = []
    for _ in range(most):
        empty = exchange_data is not None and not any(exchange_data.iterdir())
        r = program.run(*args)
        r.empty_before = empty
        results.append(r)
        if empty or (r.code == 0 and (exchange_data is None or not any(exchange_data.iterdir()))):
            break
    return results


def assert_finished(results, exchange_data=None):
    last = results[-1]
    # A run that finds no call data on the exchange ends with -1.
    assert last.code == 0 or (last.code == -1 and last.empty_before), last.out
    for r in results:
        assert FILE_EXISTS not in r.out, r.out
    if exchange_data is not None:
        assert list(exchange_data.iterdir()) == []


# ------------------------------------ 1. a copy that recovery cannot remove

@pytest.mark.parametrize("step", ["transferred", "local"])
def test_a_copy_that_could_not_be_removed_is_removed_by_a_later_run(connected, exchange, tmp_path,
                                                                    step):
    program = connected
    one_case_on_windows(program, step, "transferred")
    local = tmp_path / "calls"
    calls = Calls()
    for n in range(2):
        calls.make(exchange.data / f"2024011{5 + n}.d01", 400, seed=n,
                   start=sample_exchange.FIRST_DAY + n * DAY)
    local.mkdir()
    r = program.run(f"/a='{program.path(local)}'", env={"VK4820_STOP_AT": step})
    assert r.code == 99, r.out
    copies = local_copies(local)
    with immutable(copies):
        r = program.run(f"/a='{program.path(local)}'")
        assert r.code == 1, r.out  # the copy is still there: a failed step
    results = plain_runs(program, "a", local, exchange.data)
    assert_finished(results, exchange.data)
    assert_once(calls, local)
    assert leftovers(local) == []


# ------------------------------ 2. mode l: appends that cannot be cut back

def test_mode_l_appends_that_could_not_be_cut_back_are_never_doubled(program, tmp_path):
    local = tmp_path / "calls"
    calls = Calls()
    # One large file whose stop comes amid its pieces, and a small one
    # sharing its days.
    calls.make(local / "big.dat", 50000, seed=1, days=1)
    calls.make(local / "small.dat", 300, seed=2, days=1)
    r = program.run(f"/l='{program.path(local)}'", env={"VK4820_STOP_AT": "piece:2"})
    assert r.code == 99, r.out
    with pytest.raises(AssertionError):  # a part of a file stands in the day files
        multiples(calls, local)
    days = [p for p in local.iterdir() if p.suffix == ".txt"]
    with immutable(days):
        r = program.run(f"/l='{program.path(local)}'")
        assert r.code == 1, r.out
    for _ in range(2):
        r = program.run(f"/l='{program.path(local)}'")
        assert r.code == 0, r.out
        times = multiples(calls, local)
        assert min(times.values()) >= 1, times
    assert leftovers(local, (".txt", ".dat")) == []


# ---------------------------------- 3. mode l: a journal sync that fails

def test_mode_l_with_a_failed_journal_sync_ends_1_and_cuts_no_other_files_lines(program,
                                                                              tmp_path):
    linux_only(program)
    local = tmp_path / "calls"
    calls = Calls()
    for n in range(3):  # the same days: their lines follow each other in one day file
        calls.make(local / f"calls{n}.dat", 500, seed=10 + n, days=1)
    pristine = snapshot(local)
    cases = [(kind, k) for kind in ("fdatasync", "fsync")
             for k in calls_on(program, kind, JOURNAL, f"/l='{program.path(local)}'")]
    assert cases, "the journal is synced"
    quiet = []
    for kind, k in cases:
        for p in local.iterdir():
            p.unlink()
        for name, data in pristine.items():
            (local / name).write_bytes(data)
        code, out = run_with(program, strace_prefix(kind, k), f"/l='{program.path(local)}'")
        if code != 1:
            quiet.append((kind, k, code))
        for _ in range(2):
            r = program.run(f"/l='{program.path(local)}'")
            multiples(calls, local)  # no file's lines cut by another's take-back
        assert r.code == 0, r.out
        assert leftovers(local, (".txt", ".dat")) == []
    assert quiet == [], "runs whose K-th sync, of the journal, failed: their exit codes"


# ------------------------------------- 4. a journal that cannot be read

def stopped_with_a_journal(program, exchange, local, calls, step="durable:2"):
    for n in range(3):
        calls.make(exchange.data / f"2024011{5 + n}.d01", 300, seed=20 + n,
                   start=sample_exchange.FIRST_DAY + n * DAY)
    local.mkdir()
    r = program.run(f"/a='{program.path(local)}'", env={"VK4820_STOP_AT": step})
    assert r.code == 99, r.out
    assert (local / JOURNAL).is_file()


def test_a_journal_read_error_stops_the_run_and_a_later_run_finishes(connected, exchange,
                                                                     tmp_path):
    program = connected
    linux_only(program)
    local = tmp_path / "calls"
    calls = Calls()
    stopped_with_a_journal(program, exchange, local, calls)
    ks = [(kind, k) for kind in ("read", "pread64")
          for k in calls_on(program, kind, JOURNAL, f"/a='{program.path(local)}'")]
    # The traced run above went on: start again from the same stop.
    shutil.rmtree(local)
    shutil.rmtree(exchange.data)
    exchange.data.mkdir()
    calls = Calls()
    stopped_with_a_journal(program, exchange, local, calls)
    assert ks, "the journal is read"
    before, remote = snapshot(local), snapshot(exchange.data)
    code, out = run_with(program, strace_prefix(*ks[0]), f"/a='{program.path(local)}'")
    assert code == 1, out
    assert snapshot(exchange.data) == remote, "taken or deleted on a journal it could not read"
    assert snapshot(local) == before, "the data folder changed"
    results = plain_runs(program, "a", local, exchange.data)
    assert_finished(results, exchange.data)
    assert_once(calls, local)
    assert leftovers(local) == []


def test_a_directory_in_the_journals_place_stops_the_run(connected, exchange, tmp_path):
    program = connected
    local = tmp_path / "calls"
    calls = Calls()
    stopped_with_a_journal(program, exchange, local, calls)
    kept = tmp_path / "journal.kept"
    (local / JOURNAL).rename(kept)
    (local / JOURNAL).mkdir()
    before, remote = snapshot(local), snapshot(exchange.data)
    for _ in range(2):
        r = program.run(f"/a='{program.path(local)}'")
        assert r.code == 1, r.out
        assert JOURNAL in r.out, r.out
        assert snapshot(exchange.data) == remote, "taken or deleted with no journal read"
        assert snapshot(local) == before, "the data folder changed"
    (local / JOURNAL).rmdir()
    kept.rename(local / JOURNAL)
    results = plain_runs(program, "a", local, exchange.data)
    assert_finished(results, exchange.data)
    assert_once(calls, local)
    assert leftovers(local) == []


@pytest.mark.parametrize("key", ["a", "e"])
def test_a_journal_damaged_before_its_last_line_is_left_as_it_is(program, switched, tmp_path,
                                                                 key):
    """The first record damaged: the records after it may be the only word
    that calls were converted already."""
    one_case_on_windows(program, key, "a")
    server = switched()
    program.configure(address=server.address)
    local = tmp_path / "calls"
    local.mkdir()
    calls = Calls()
    for n in range(2):
        calls.make(server.data / f"2024011{5 + n}.d01", 300, seed=30 + n,
                   start=sample_exchange.FIRST_DAY + n * DAY)
    server.refuse_deletions(True)  # converted, durable, still on the exchange
    r = program.run(f"/{key}='{program.path(local)}'")
    assert r.code == 1, r.out
    server.refuse_deletions(False)
    journal = local / JOURNAL
    lines = journal.read_bytes().split(b"\n")
    assert len([x for x in lines if x]) >= 3, lines  # a format line, then records
    first = lines[1]
    at = len(first) // 2
    lines[1] = first[:at] + bytes([first[at] ^ 0x01]) + first[at + 1:]
    damaged = b"\n".join(lines)
    journal.write_bytes(damaged)
    before, remote = snapshot(local), snapshot(server.data)
    for _ in range(2):
        r = program.run(f"/{key}='{program.path(local)}'")
        assert r.code == 1, r.out
        assert JOURNAL in r.out, r.out
        assert journal.read_bytes() == damaged
        assert snapshot(server.data) == remote, "taken or deleted on a damaged journal"
        assert snapshot(local) == before, "the data folder changed"


# ------------------------------ 5. an exchange identifier with a leading dot

@pytest.mark.parametrize("key,step", [("a", "appending"), ("a", "appended"), ("l", "appending"),
                                      ("l", "piece:1")])
def test_an_identifier_with_a_leading_dot(program, exchange, tmp_path, key, step):
    one_case_on_windows(program, step, "appending")
    program.configure(address=exchange.address)
    local = tmp_path / "calls"
    local.mkdir()
    calls = Calls()
    where = exchange.data if key == "a" else local
    ext = "d01" if key == "a" else "dat"
    calls.make(where / f"20240115.{ext}", 50000 if "piece" in step else 500, seed=40,
               ident=b".X1", prefix=".X1", days=1)
    args = [f"/{key}='{program.path(local)}'", "/i"]
    r = program.run(*args, env={"VK4820_STOP_AT": step})
    assert r.code == 99, r.out
    if key == "a":
        results = plain_runs(program, "a", local, exchange.data, i=True)
        assert_finished(results, exchange.data)
        assert leftovers(local) == []
    else:
        r = program.run(*args)
        assert r.code == 0, r.out
        assert leftovers(local, (".txt", ".dat")) == []
    assert_once(calls, local)


# ---------------------- 6. a listing's date that turns from time to year

def test_a_file_whose_listed_date_turns_to_its_year_is_not_converted_again(program, switched,
                                                                          tmp_path):
    server = switched()
    program.configure(address=server.address)
    local = tmp_path / "calls"
    local.mkdir()
    calls = Calls()
    path = calls.make(server.data / "20240115.d01", 400, seed=50)
    mtime = sample_exchange.FIRST_DAY
    os.utime(path, (mtime, mtime))
    now = time.time()
    # The run's first listing shows "Jan 15 08:54", its later ones "Jan 15  2024".
    server.shift_clock(f"{mtime + 180 * DAY - 60 - now} {mtime + 180 * DAY + 60 - now}")
    server.refuse_deletions(True)
    first = program.run(f"/a='{program.path(local)}'")
    assert_once(calls, local)
    server.refuse_deletions(False)
    results = plain_runs(program, "a", local, server.data)
    assert_once(calls, local)
    assert first.code == 1, first.out  # its deletion was refused
    assert_finished(results, server.data)
    assert leftovers(local) == []


# ------------------------------------ 7. two exchanges in one data folder

def two_exchanges(build_kind, wineprefix, switched, tmp_path):
    """Exchange A (identifier ATSA, vk4820) and B (ATSB, vk4821): two servers,
    two configured copies side by side, one data folder, /i."""
    a, b = switched("exchange-a"), switched("exchange-b")
    ext = ".exe" if build_kind == "windows" else ""
    pa = make_program(build_kind, tmp_path / "bin", wineprefix, name="vk4820" + ext)
    pb = make_program(build_kind, tmp_path / "bin", wineprefix, name="vk4821" + ext)
    pa.configure(address=a.address)
    pb.configure(address=b.address)
    return a, b, pa, pb


def of(ident):
    return lambda name: name.startswith(ident + "_")


@pytest.mark.parametrize("same_size", [True, False], ids=["same-size", "other-size"])
def test_two_exchanges_with_a_file_of_one_name(build_kind, wineprefix, switched, tmp_path,
                                               same_size):
    a, b, pa, pb = two_exchanges(build_kind, wineprefix, switched, tmp_path)
    local = tmp_path / "calls"
    local.mkdir()
    ca, cb = Calls(), Calls()
    fa = ca.make(a.data / "20240115.d01", 300, seed=60, ident=b"ATSA", prefix="ATSA", stored=True)
    fb = cb.make(b.data / "20240115.d01", 300 if same_size else 310, seed=61, ident=b"ATSB",
                 prefix="ATSB", stored=True)
    assert (fa.stat().st_size == fb.stat().st_size) == same_size
    args = [f"/a='{pa.path(local)}'", "/i"]

    a.refuse_deletions(True)
    r = pa.run(*args)
    assert r.code == 1, r.out
    assert_once(ca, local, only=of("ATSA"))
    pb.run(*args)
    assert_once(cb, local, only=of("ATSB"))  # B's file converted, never deleted unread
    assert list(b.data.iterdir()) == []
    r = pa.run(*args)  # still refused: A's file never taken again
    assert r.code == 1, r.out
    assert_once(ca, local, only=of("ATSA"))

    a.refuse_deletions(False)
    for p, ex in ((pa, a), (pb, b), (pa, a)):
        results = plain_runs(p, "a", local, ex.data, i=True)
        assert_finished(results, ex.data)
    assert_once(ca, local, only=of("ATSA"))
    assert_once(cb, local, only=of("ATSB"))
    assert leftovers(local) == []


def test_two_exchanges_through_kills_and_refused_deletions(build_kind, wineprefix, switched,
                                                           tmp_path):
    if build_kind != "linux":
        pytest.skip("the many runs of this loop: the Linux build")
    a, b, pa, pb = two_exchanges(build_kind, wineprefix, switched, tmp_path)
    local = tmp_path / "calls"
    local.mkdir()
    ca, cb = Calls(), Calls()
    args = [f"/a='{pa.path(local)}'", "/i"]
    seed = 70
    rounds = [("transferred", True), ("appending", False), ("durable:2", True),
              ("deleted", False), ("remote-gone", True), ("removed:2", False)]
    for n, (stop, refuse) in enumerate(rounds):
        # Both exchanges name their files alike; now and then of one size.
        for calls, ex, ident in ((ca, a, b"ATSA"), (cb, b, b"ATSB")):
            seed += 1
            name = f"202401{15 + n}.d01"
            calls.make(ex.data / name, 200 + (n % 2) * (seed % 7), seed=seed,
                       start=sample_exchange.FIRST_DAY + n * DAY, ident=ident,
                       prefix=ident.decode(), stored=True)
            seed += 1
            calls.make(ex.data / f"202401{15 + n}.d02", 250, seed=seed,
                       start=sample_exchange.FIRST_DAY + n * DAY, ident=ident,
                       prefix=ident.decode())
        a.refuse_deletions(refuse)
        b.refuse_deletions(not refuse)
        first, second = (pa, pb) if n % 2 == 0 else (pb, pa)
        first.run(*args, env={"VK4820_STOP_AT": stop})
        second.run(*args, env={"VK4820_STOP_AT": stop})
        first.run(*args)
    a.refuse_deletions(False)
    b.refuse_deletions(False)
    for p, ex in ((pa, a), (pb, b), (pa, a), (pb, b)):
        results = plain_runs(p, "a", local, ex.data, i=True)
        assert_finished(results, ex.data)
    assert_once(ca, local, only=of("ATSA"))
    assert_once(cb, local, only=of("ATSB"))
    assert leftovers(local) == []
