"""The fault table: each row a fault met during a real run against a server on
loopback. In every row nothing is lost (each call is in its day file or still
on the exchange), nothing is doubled, nothing is written outside the data
directory, the console says what happened, and the run ends in bounded time.
Rows also covered elsewhere: a disk that fills (test_ftp_download, test_local_mode)
and a server that dies in a transfer (test_ftp_download)."""
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import callgen  # noqa: E402
from conftest import make_program, tmpfs  # noqa: E402
from ftp_fixtures import STAMP, Exchange, accepts, fresh_address  # noqa: E402

FAULT_SERVER = Path(__file__).resolve().parent / "fault_server.py"
OFFSET = 3 * 3600  # the harness runs the program at UTC+3
FILE_EXISTS = " -> Ошибка #80 'Файл уже существует'\n"


class FaultyExchange:
    """fault_server.py on an address of its own; the root is the test's."""

    def __init__(self, root: Path, fault: str, log: Path, address=None, user=None):
        self.root, self.fault, self.log = root, fault, log
        self.address = address or fresh_address()
        self.user = user or "vk"
        with open(log, "ab") as out:
            self.process = subprocess.Popen(
                ["/usr/bin/python3", str(FAULT_SERVER), self.address, str(root), fault,
                 "--user", self.user],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while not accepts(self.address):
            assert self.process.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


@pytest.fixture
def faulty(tmp_path):
    servers = []

    def start(fault, root=None):
        root = root or tmp_path / "exchange"
        (root / "var" / "virsdata").mkdir(parents=True, exist_ok=True)
        (root / "var" / "virstask").mkdir(parents=True, exist_ok=True)
        server = FaultyExchange(root, fault, tmp_path / f"{fault}.log")
        servers.append(server)
        return server

    yield start
    for s in servers:
        s.stop()


def put_calls(root: Path, name="20240115.d01", count=120):
    records = callgen.random_records(count, seed=7, start=1705308864, days=2)
    path = root / "var" / "virsdata" / name
    callgen.write_call_file(path, records)
    return path, records


def expected_days(records):
    """Day file name -> bytes, as the program writes them for these records."""
    days = {}
    for rec in records:  # gathered as lists: large fixtures would make += quadratic
        days.setdefault(callgen.day_file_name(rec, OFFSET), []).append(
            callgen.format_line(rec, OFFSET))
    return {name: b"".join(lines) for name, lines in days.items()}


def day_files(folder: Path):
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.suffix == ".txt"}


def local_files(folder: Path):
    """What the data directory holds besides its day files."""
    return sorted(p.name for p in folder.iterdir() if p.suffix != ".txt")


def normal_exchange(root: Path, tmp_path: Path, name: str, address: str) -> Exchange:
    """The same exchange, now served well-behaved on the same address (the
    journal knows an exchange by its configured address and user)."""
    exchange = Exchange(root, tmp_path / f"{name}.log")
    exchange.address = address
    return exchange.start()


def finish_on_a_normal_exchange(program, server, tmp_path, local, src):
    """The exchange comes back well-behaved on the same files; one plain run
    must finish the work: exit 0, the file gone on both sides. The run's result."""
    server.stop()
    again = normal_exchange(server.root, tmp_path, "again", server.address)
    try:
        program.configure(address=again.address)
        r = program.run(f"/a='{program.path(local)}'")
    finally:
        again.stop()
    assert r.code == 0, r.out
    assert not src.exists()
    assert local_files(local) == []
    return r


@pytest.mark.parametrize("fault,why", [
    ("refuse-dele", None),
    ("fake-dele", "Файл '20240115.d01' остался на оборудовании, хотя сервер подтвердил удаление"),
], ids=["refused", "answered-but-kept"])
def test_a_deletion_not_done_is_finished_by_a_later_run(program, faulty, tmp_path, fault, why):
    server = faulty(fault)
    src, records = put_calls(server.root)
    local = tmp_path / "calls"
    local.mkdir()
    program.configure(address=server.address)

    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 1, r.out  # the refused deletion is a failed step
    assert re.search(STAMP + re.escape("Удаление файла на FTP: '20240115.d01'... -> Ошибка\n"), r.out), r.out
    if why:
        assert why in r.out
    assert src.exists()
    assert day_files(local) == expected_days(records)
    # The journal, not the local copy, keeps the file from a second conversion.
    assert not (local / "20240115.d01").exists()

    # The exchange still will not delete it: tried again, never converted again.
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 1, r.out
    assert "Получение файла" not in r.out and "Разбор файла" not in r.out
    assert FILE_EXISTS not in r.out
    assert src.exists()
    assert day_files(local) == expected_days(records)

    # Now it may: the deletion is made and seen, and the work is done.
    r = finish_on_a_normal_exchange(program, server, tmp_path, local, src)
    assert re.search(STAMP + re.escape("Удаление файла на FTP: '20240115.d01'... -> Ок\n"), r.out), r.out
    assert "Разбор файла" not in r.out
    assert day_files(local) == expected_days(records)


def test_killed_after_the_transfer_then_run_again(program, faulty, tmp_path):
    server = faulty("hang-dele")
    src, records = put_calls(server.root)
    local = tmp_path / "calls"
    local.mkdir()
    program.configure(address=server.address)

    run = program.popen(f"/a='{program.path(local)}'")
    deadline = time.monotonic() + 60
    while "DELE held" not in server.log.read_text(errors="replace"):
        assert run.poll() is None and time.monotonic() < deadline, "the program never deleted"
        time.sleep(0.05)
    run.send_signal(signal.SIGKILL)
    run.communicate(timeout=60)
    server.stop()
    # The lines were durable before the deletion was asked for.
    assert day_files(local) == expected_days(records)

    # The exchange comes back; the next run finishes the work: the file is
    # deleted on both sides without a second conversion, and no error 80.
    r = finish_on_a_normal_exchange(program, server, tmp_path, local, src)
    assert FILE_EXISTS not in r.out and "Разбор файла" not in r.out
    assert day_files(local) == expected_days(records)


def test_a_file_replaced_before_its_deletion_is_kept_and_taken_again(program, faulty, tmp_path):
    server = faulty("replace-after-retr")
    src, records = put_calls(server.root)
    later = callgen.random_records(300, seed=8, start=1705308864, days=2)
    (server.root / "next").mkdir()
    callgen.write_call_file(server.root / "next" / src.name, later)
    local = tmp_path / "calls"
    local.mkdir()
    program.configure(address=server.address)

    r = program.run(f"/a='{program.path(local)}'")
    assert "изменён на оборудовании после получения" in r.out, r.out
    assert src.exists()  # the other file, never converted, is not deleted
    assert day_files(local) == expected_days(records)

    finish_on_a_normal_exchange(program, server, tmp_path, local, src)
    both = expected_days(records)
    for name, lines in expected_days(later).items():
        both[name] = both.get(name, b"") + lines
    assert day_files(local) == both


CHANGED = ("Файл '20240115.d01' изменён на оборудовании после получения: не удалён; новые "
           "записи будут получены следующим запуском\n")


@pytest.mark.parametrize("fault", ["replace-after-retr", "grow-after-check"],
                         ids=["after-its-transfer", "after-the-checking-listing"])
def test_a_file_rewritten_larger_before_its_deletion_gives_each_call_once(program, faulty,
                                                                         tmp_path, fault):
    """The exchange writes the file again, its calls and more, after the
    transfer (the listing before the deletion shows it) or between that
    listing and DELE (only SIZE shows it): it is not deleted, and the next run
    converts only the calls added."""
    server = faulty(fault)
    src, records = put_calls(server.root)
    more = callgen.random_records(60, seed=11, start=1705308864 + 86400, days=2)
    (server.root / "next").mkdir()
    callgen.write_call_file(server.root / "next" / src.name, records + more)
    local = tmp_path / "calls"
    local.mkdir()
    program.configure(address=server.address)

    first = program.run(f"/a='{program.path(local)}'")
    assert first.code == 0, first.out
    assert not (server.root / "next" / src.name).exists()  # the exchange did write it again
    assert src.exists(), first.out  # the longer file stays
    assert day_files(local) == expected_days(records)

    r = finish_on_a_normal_exchange(program, server, tmp_path, local, src)
    assert day_files(local) == expected_days(records + more), r.out
    assert CHANGED in first.out, first.out
    assert "первые 120 записей получены прежде и пропущены" in r.out, r.out


def test_a_second_program_taking_the_exchanges_files_is_told(build_kind, faulty, tmp_path,
                                                             wineprefix):
    """One exchange configured in two copies of the program, with two data
    folders, both taking the file before either deletes it: the one that finds
    it gone before its own deletion says so, names the day files that hold its
    calls, and ends with 1; neither folder holds a call twice."""
    server = faulty("two-takers")
    src, records = put_calls(server.root)
    copies = []
    for n in (1, 2):
        program = make_program(build_kind, tmp_path / f"bin{n}", wineprefix)
        program.configure(address=server.address)
        folder = tmp_path / f"calls{n}"
        folder.mkdir()
        copies.append((program, folder))
    runs = [program.popen(f"/a='{program.path(folder)}'") for program, folder in copies]
    outs = [run.communicate(timeout=180)[0].decode(program.encoding, errors="replace")
            for run, (program, _) in zip(runs, copies)]
    codes = [run.returncode for run in runs]
    for _, folder in copies:
        assert day_files(folder) == expected_days(records)
        assert local_files(folder) == []
    assert not src.exists()
    assert sorted(codes) == [0, 1], outs
    told = outs[codes.index(1)]
    days = ", ".join(f"'{name}'" for name in expected_days(records))
    assert ("Файл '20240115.d01' удалён с оборудования не этой программой: файлы этой станции "
            "забирает ещё одна программа\n") in told, told
    assert f"Звонки файла '20240115.d01' записаны в файлы суток: {days}\n" in told, told
    assert "забирает ещё одна программа" not in outs[codes.index(0)]


@pytest.fixture
def read_only_dir(tmp_path):
    """A small disk and the call that makes it read-only."""
    with tmpfs(tmp_path / "ro", "1m") as d:
        yield d, lambda: subprocess.run(["mount", "-o", "remount,ro", str(d)], check=True)


def test_read_only_data_directory(program, exchange, read_only_dir):
    local, seal = read_only_dir
    callgen.write_call_file(local / "calls.dat", callgen.random_records(10, seed=2))
    seal()
    src, records = put_calls(exchange.root)
    program.configure(address=exchange.address)

    # Mode a: the transfer cannot create the local copy; the exchange keeps the file.
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 1, r.out
    assert re.search(STAMP + re.escape("Получение файла: '20240115.d01'... -> Ошибка"), r.out), r.out
    assert src.exists()
    assert sorted(p.name for p in local.iterdir()) == ["calls.dat"]

    # Mode l: no day file can be created; the input stays.
    r = program.run(f"/l='{program.path(local)}'")
    assert r.code == 1, r.out
    assert "Ошибка создания/открытия файла" in r.out
    assert sorted(p.name for p in local.iterdir()) == ["calls.dat"]


def test_silent_server_ends_within_the_timeouts(program, faulty, tmp_path):
    server = faulty("silent")
    local = tmp_path / "calls"
    local.mkdir()
    program.configure(address=server.address)

    started = time.monotonic()
    r = program.run(f"/a='{program.path(local)}'", timeout=180)
    elapsed = time.monotonic() - started

    assert elapsed < 100, elapsed
    assert r.code == 1, r.out
    assert re.search(STAMP + re.escape(f"Установление соединения с {server.address} ... -> Ошибка"),
                     r.out), r.out
    assert "Файлов обработано: 0." in r.out
    assert list(local.iterdir()) == []


def test_hostile_listing_names_never_become_paths(program, faulty, tmp_path):
    server = faulty("hostile-listing")
    src, records = put_calls(server.root)
    outer = tmp_path / "outer"
    local = outer / "calls"
    local.mkdir(parents=True)
    program.configure(address=server.address)

    r = program.run(f"/a='{program.path(local)}'")
    # A skipped file is a step that failed: the scheduler must hear of it.
    assert r.code == 1, r.out
    # The good file went the whole road.
    assert day_files(local) == expected_days(records)
    assert not src.exists()
    # Names with a separator, a drive or a control character are skipped with a
    # word, the control character shown harmlessly; names beginning with "."
    # ("../escape.d01") are passed over silently anyway.
    for name in ("sub/dir.d03", "C:evil.d04", "bell?name.d05"):
        assert re.search(STAMP + re.escape(f"Файл '{name}' пропущен"), r.out, re.I), (name, r.out)
    assert "\x07" not in r.out
    # Nothing but day files beside the data directory, nothing above it.
    assert sorted(p.name for p in outer.iterdir()) == ["calls"]
    assert all(p.suffix == ".txt" for p in local.iterdir()), list(local.iterdir())
    assert not list(tmp_path.rglob("escape*"))


def test_a_damaged_file_is_kept_once_and_never_blocks_the_others(connected, exchange, tmp_path):
    """Over runs: the damaged files' bytes are kept once in damaged/, each run
    says they are still on the exchange and ends with 1, the good files go
    their way; a damaged file replaced on the exchange is taken again. A file
    cut short may still be written: it is kept only from its second run on."""
    program = connected
    local = tmp_path / "data"
    local.mkdir()
    remote = exchange.root / "var" / "virsdata"
    remote.mkdir(parents=True, exist_ok=True)
    taken = []

    def put_good(name, seed, count=20):
        records = callgen.random_records(count, seed=seed, start=1705308864, days=2)
        callgen.write_call_file(remote / name, records)
        taken.append(records)

    good = callgen.build_content(callgen.random_records(40, seed=5))
    packed = callgen.gzip_bytes(good)
    damaged = {
        "20240115.d02": packed[:len(packed) // 2],  # its gzip data cut short
        # Its header length H past the end, with records behind the header.
        "20240115.d03": callgen.gzip_bytes((0xFFFFFFF0).to_bytes(4, "little") + good[4:]),
    }
    for name, data in damaged.items():
        (remote / name).write_bytes(data)
    kept = local / "damaged"

    def still_there(name):
        if name == "20240115.d02":
            return re.escape(f"Файл '{name}' неполон: его данные обрываются, а сам он не изменился "
                             f"с прошлого запуска; его копия сохранена в "
                             f"'{program.path(kept / name)}': файл оставлен на оборудовании\n")
        return re.escape(f"Файл '{name}' повреждён, его копия сохранена в "
                         f"'{program.path(kept / name)}': файл оставлен на оборудовании\n")

    def all_lines():
        return sorted(line for data in day_files(local).values() for line in data.splitlines())

    def expected_lines():
        return sorted(line for records in taken
                      for data in expected_days(records).values() for line in data.splitlines())

    put_good("20240115.d01", seed=1)
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 1, r.out
    for name, data in damaged.items():
        assert (remote / name).read_bytes() == data
    assert re.search(STAMP + still_there("20240115.d03"), r.out), r.out
    assert (kept / "20240115.d03").read_bytes() == damaged["20240115.d03"]
    # Cut short: perhaps still written, left for one more run.
    assert re.search(STAMP + re.escape("Файл '20240115.d02' неполон: его данные обрываются; он "
                                       "оставлен на оборудовании до следующего запуска"), r.out)
    assert not (kept / "20240115.d02").exists()
    assert sorted(p.name for p in local.iterdir() if p.suffix != ".txt"
                  and not p.name.startswith(".")) == ["damaged"]
    assert not (remote / "20240115.d01").exists()
    assert all_lines() == expected_lines()
    snapshot = None

    for run, name in ((2, "20240115.d04"), (3, "20240115.d05")):
        put_good(name, seed=run)
        r = program.run(f"/a='{program.path(local)}'")
        assert r.code == 1, (run, r.out)
        for d, data in damaged.items():
            assert len(re.findall(still_there(d), r.out)) == 1, (run, r.out)
            # Not taken again (the file cut short: once more, in its second run).
            if run == 3 or d != "20240115.d02":
                assert f"'{program.path(local / d)}'" not in r.out, (run, r.out)
            assert (remote / d).exists()
            assert (kept / d).read_bytes() == data
        now = {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in kept.iterdir()}
        assert snapshot is None or now == snapshot
        snapshot = now
        assert not (remote / name).exists()
        assert all_lines() == expected_lines()

    # Replaced on the exchange by good files of another size: taken, and the kept copies go.
    for i, name in enumerate(damaged):
        put_good(name, seed=10 + i, count=7 + i)
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    for name in damaged:
        assert not re.search(still_there(name), r.out), r.out
        assert re.search(STAMP + re.escape(f"Удаление копии повреждённого файла: "
                                           f"'{program.path(kept / name)}'... -> Ок\n"), r.out)
    assert list(kept.iterdir()) == []
    assert list(remote.iterdir()) == []
    assert all_lines() == expected_lines()


def peak_memory_of(process, timeout):
    """Waits for the process (its children too) to end; the largest resident
    size seen, in bytes, sampled every tenth of a second. Kills it at timeout."""
    peak = 0
    deadline = time.monotonic() + timeout
    while process.poll() is None:
        if time.monotonic() > deadline:
            process.kill()
            process.wait()
            raise AssertionError("the run did not end")
        pids = [process.pid]
        for pid in pids:  # the tree below the program (Wine's loader and the like)
            try:
                children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
                pids.extend(int(c) for c in children)
            except OSError:
                pass
        total = 0
        for pid in pids:
            try:
                status = Path(f"/proc/{pid}/status").read_text()
            except OSError:
                continue
            match = re.search(r"^VmRSS:\s+(\d+) kB", status, re.M)
            total += int(match.group(1)) * 1024 if match else 0
        peak = max(peak, total)
        time.sleep(0.1)
    return peak


# The stall time of the FTP waits, and what closing a stalled handle may add.
STALL_SECONDS = 60
GRACE_SECONDS = 15


@pytest.mark.parametrize("stage", ["greeting", "login", "listing", "retr"])
def test_an_endless_reply_ends_the_run_in_bounded_time_and_memory(program, faulty, tmp_path,
                                                                   stage):
    server = faulty("endless-" + stage)
    src, _ = put_calls(server.root)
    local = tmp_path / "calls"
    local.mkdir()
    program.configure(address=server.address)

    started = time.monotonic()
    run = program.popen(f"/a='{program.path(local)}'")
    peak = peak_memory_of(run, STALL_SECONDS + GRACE_SECONDS + 30)
    elapsed = time.monotonic() - started
    out = run.stdout.read().decode(program.encoding, errors="replace")
    code = -1 if run.returncode == 255 else run.returncode

    assert elapsed < STALL_SECONDS + GRACE_SECONDS, (elapsed, out)
    assert peak < 64 << 20, (peak, out)
    # A failed connection, listing or transfer ends the run with 1, in order;
    # a call the stall watch could not end ends the process (-1) with a word.
    assert code == 1 or (code == -1 and "Сервер не отвечает: работа прервана" in out), (code, out)
    assert "Ошибка" in out, out
    assert code == -1 or "Файлов обработано: 0." in out, out
    assert src.exists()
    assert [p for p in local.iterdir() if not p.name.startswith(".")] == [], out
