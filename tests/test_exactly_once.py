"""Exactly once: whatever stops a run, the next ordinary run finishes the
work, and every call is in its day file once, with no operator step.

VK_KILL_ROUNDS sets the number of runs the kill loop starts (default 20)."""
import collections
import os
import random
import re
import struct
import sys
import time
import zlib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import callgen  # noqa: E402
import sample_exchange  # noqa: E402
from conftest import LINUX_EXE  # noqa: E402
from ftp_fixtures import STAMP  # noqa: E402
from killing import run_and_maybe_kill  # noqa: E402
from stop_points import stop_points  # noqa: E402

OFFSET = 3 * 3600  # the harness runs the program at UTC+3
FILE_EXISTS = " -> Ошибка #80 'Файл уже существует'\n"
BUSY = "занят другим запуском программы; запуск отменён"
KILL_ROUNDS = int(os.environ.get("VK_KILL_ROUNDS", "20"))


class Arrivals:
    """Call-data files put on the exchange, and the lines they must give."""

    def __init__(self, exchange, rng):
        self.exchange, self.rng = exchange, rng
        self.expected = collections.defaultdict(collections.Counter)  # day file -> lines
        self.calls = 0
        self.count = 0

    def add(self, records_low, records_high):
        self.count += 1
        records = callgen.random_records(
            self.rng.randint(records_low, records_high), seed=self.count,
            start=sample_exchange.FIRST_DAY + self.rng.randint(0, 5) * 86400, days=2)
        sample_exchange.add_call_file(self.exchange.root, f"f{self.count:04d}.d{self.count % 100:02d}",
                                      records)
        for rec in records:
            self.expected[callgen.day_file_name(rec, OFFSET)][callgen.format_line(rec, OFFSET)] += 1
        self.calls += len(records)


def day_lines(folder: Path):
    """Day file -> its lines (each with its CR LF), and the count of broken lines."""
    found, broken = {}, 0
    for p in folder.iterdir():
        if p.suffix != ".txt" or not p.is_file():
            continue
        data = p.read_bytes()
        lines = [line + b"\r\n" for line in data.split(b"\r\n")[:-1]]
        if not data.endswith(b"\r\n") and data:
            broken += 1
        found[p.name] = collections.Counter(lines)
    return found, broken


def compare(expected, folder: Path):
    """(missing, doubled, broken) calls of the day files against the reference."""
    found, broken = day_lines(folder)
    missing = doubled = 0
    for name in set(expected) | set(found):
        want, have = expected.get(name, collections.Counter()), found.get(name, collections.Counter())
        missing += sum((want - have).values())
        doubled += sum((have - want).values())
    return missing, doubled, broken


def test_kill_loop(connected, exchange, tmp_path):
    """New files arrive, a run is started and killed at a random moment, many
    times over; then plain runs until the exchange is empty."""
    program = connected
    rng = random.Random(4820)
    local = tmp_path / "calls"
    local.mkdir()
    arrivals = Arrivals(exchange, rng)
    # A killed run should die while it works: the moment is drawn from the
    # start of its work (Wine takes a while to start) up to about how long
    # its work takes, learnt as the loop goes.
    begun = "Начало обработки".encode(program.encoding)
    work = 0.3 if program.kind == "linux" else 1.0
    kills = 0
    texts = []
    for _ in range(KILL_ROUNDS):
        for _ in range(rng.randint(1, 3)):
            arrivals.add(2000, 30000)
        out = tmp_path / "run.out"
        killed, took = run_and_maybe_kill(program, [f"/a='{program.path(local)}'"], out, begun,
                                          rng, work)
        if killed:
            kills += 1
            work *= 1.2
        else:
            work = max(0.05, took * 0.9)
        texts.append(out.read_bytes().decode(program.encoding, errors="replace"))

    # One more file, so that the last run has work of its own to finish.
    arrivals.add(100, 200)
    outputs = []
    for _ in range(6):
        r = program.run(f"/a='{program.path(local)}'", timeout=600)
        outputs.append(r)
        if not any(exchange.data.iterdir()):
            break
    missing, doubled, broken = compare(arrivals.expected, local)
    texts += [r.out for r in outputs]
    finished = sum(t.count("Незавершённая обработка файла") for t in texts)
    taken_back = sum(t.count("из прерванного запуска убраны") for t in texts)
    print(f"\n{program.kind}: kills {kills} of {KILL_ROUNDS} runs, files {arrivals.count}, "
          f"calls {arrivals.calls}, missing {missing}, doubled {doubled}, broken lines {broken}; "
          f"files finished for a killed run {finished}, appends taken back {taken_back}; "
          f"plain runs {len(outputs)}")
    assert kills > 0 and finished > 0
    assert (missing, doubled, broken) == (0, 0, 0)
    assert list(exchange.data.iterdir()) == []
    assert sorted(p.name for p in local.iterdir() if p.suffix != ".txt") == []
    assert outputs[-1].code == 0, outputs[-1].out
    assert all(FILE_EXISTS not in r.out for r in outputs)


# Every boundary between two steps of a file's road, in the order a run
# meets them: the run is stopped there as if killed. These arrivals hold no
# damaged file, whose keeping the unit tests' stop table stops.
STEPS = [p for p in stop_points(LINUX_EXE, "file") if p != "kept-damaged"]


@pytest.mark.parametrize("step", STEPS)
def test_a_run_stopped_at_a_step_is_finished_by_the_next(connected, exchange, tmp_path, step):
    program = connected
    local = tmp_path / "calls"
    local.mkdir()
    arrivals = Arrivals(exchange, random.Random(step))
    for _ in range(2):
        arrivals.add(3000, 6000)

    # Stopped the second time the run reaches the step (the first file is
    # then done, or nearly).
    r = program.run(f"/a='{program.path(local)}'", env={"VK4820_STOP_AT": f"{step}:2"})
    assert r.code == 99, r.out

    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    assert FILE_EXISTS not in r.out
    assert compare(arrivals.expected, local) == (0, 0, 0)
    assert list(exchange.data.iterdir()) == []
    assert sorted(p.name for p in local.iterdir() if p.suffix != ".txt") == []


@pytest.mark.parametrize("step", ["transferred", "local", "appended", "synced"])
def test_mode_v_stopped_before_its_lines_are_durable_converts_once(connected, exchange,
                                                                 tmp_path, step):
    """Mode v converts the exchange's files on every run: the next run does so
    once, whatever the stopped one left behind."""
    program = connected
    local = tmp_path / "calls"
    local.mkdir()
    arrivals = Arrivals(exchange, random.Random(step))
    arrivals.add(3000, 6000)
    r = program.run(f"/v='{program.path(local)}'", env={"VK4820_STOP_AT": step})
    assert r.code == 99, r.out

    r = program.run(f"/v='{program.path(local)}'")
    assert r.code == 0, r.out
    assert compare(arrivals.expected, local) == (0, 0, 0)
    assert len(list(exchange.data.iterdir())) == 1
    assert sorted(p.name for p in local.iterdir() if p.suffix != ".txt") == []


@pytest.mark.parametrize("step", ["appending", "appended", "synced"])
def test_mode_l_stopped_in_its_appends_leaves_no_line_of_it(program, tmp_path, step):
    """Mode l converts its files on every run; what a stopped run appended
    comes out first, so the next run leaves every line once."""
    local = tmp_path / "calls"
    local.mkdir()
    records = callgen.random_records(5000, seed=12, start=sample_exchange.FIRST_DAY, days=3)
    callgen.write_call_file(local / "calls.dat", records)
    expected = collections.defaultdict(collections.Counter)
    for rec in records:
        expected[callgen.day_file_name(rec, OFFSET)][callgen.format_line(rec, OFFSET)] += 1
    r = program.run(f"/l='{program.path(local)}'", env={"VK4820_STOP_AT": step})
    assert r.code == 99, r.out

    r = program.run(f"/l='{program.path(local)}'")
    assert r.code == 0, r.out
    assert compare(expected, local) == (0, 0, 0)
    assert sorted(p.name for p in local.iterdir() if p.suffix != ".txt") == ["calls.dat"]


def test_a_day_file_ending_in_half_a_line_is_cut_back_first(connected, exchange, tmp_path):
    """A write cut short by a crash the journal never saw (an older program)."""
    program = connected
    local = tmp_path / "calls"
    local.mkdir()
    arrivals = Arrivals(exchange, random.Random(3))
    arrivals.add(200, 300)
    name = next(iter(arrivals.expected))
    (local / name).write_bytes(b"00:31:37 7787752     65A59B81 5251")

    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    assert re.search(STAMP + re.escape("В дневном файле '") + r"[^']*" + re.escape(
        f"{name}' отрезана неполная строка (34 байт)\n"), r.out), r.out
    assert compare(arrivals.expected, local) == (0, 0, 0)


def test_a_file_of_a_group_whose_day_file_cannot_be_written_goes_back_alone(connected, exchange,
                                                                          tmp_path):
    """Files taken together are converted together: one whose day file cannot
    be written has its lines taken back and stays on the exchange, the others
    go their whole road; once the day file can be written, the next run
    converts it once."""
    program = connected
    local = tmp_path / "calls"
    local.mkdir()
    expected = collections.defaultdict(collections.Counter)
    days = []
    for i in range(3):
        # Each file's records within two days of its own.
        records = callgen.random_records(400, seed=i, start=sample_exchange.FIRST_DAY + 2 * i * 86400,
                                         days=1)
        sample_exchange.add_call_file(exchange.root, f"2024011{i}.d01", records)
        names = {callgen.day_file_name(rec, OFFSET) for rec in records}
        days.append(sorted(names))
        for rec in records:
            expected[callgen.day_file_name(rec, OFFSET)][callgen.format_line(rec, OFFSET)] += 1
    assert not set(days[1]) & (set(days[0]) | set(days[2]))
    blocked = local / days[1][-1]
    blocked.mkdir()  # no day file can be written there

    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 1, r.out
    assert "Файл '20240111.d01' оставлен на оборудовании для следующего запуска" in r.out, r.out
    assert sorted(p.name for p in exchange.data.iterdir()) == ["20240111.d01"]
    others = {name: lines for name, lines in expected.items() if name not in days[1]}
    assert compare(others, local) == (0, 0, 0)

    blocked.rmdir()
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    assert compare(expected, local) == (0, 0, 0)
    assert list(exchange.data.iterdir()) == []


def test_a_damaged_journal_is_not_trusted(connected, exchange, tmp_path):
    program = connected
    local = tmp_path / "calls"
    local.mkdir()
    arrivals = Arrivals(exchange, random.Random(5))
    arrivals.add(300, 400)
    r = program.run(f"/a='{program.path(local)}'", env={"VK4820_STOP_AT": "durable"})
    assert r.code == 99, r.out
    journal = local / ".vk4820.journal"
    records = journal.read_bytes().split(b"\n")
    first = next(i for i, line in enumerate(records) if b"\ta\t" in line)  # after the format line
    records[first] = records[first].replace(b"\ta\t", b"\te\t")  # its checksum no longer holds
    damaged = b"\n".join(records)
    journal.write_bytes(damaged)
    days = {p.name: p.read_bytes() for p in local.iterdir() if p.suffix == ".txt"}
    listed = sorted(p.name for p in exchange.data.iterdir())

    # Nothing on its word, and nothing past it: the road stops until the
    # operator acts, the journal left as it is.
    for _ in range(2):
        r = program.run(f"/a='{program.path(local)}'")
        assert r.code == 1, r.out
        assert "повреждён" in r.out and ".vk4820.journal" in r.out, r.out
        assert FILE_EXISTS not in r.out
        assert journal.read_bytes() == damaged
        assert not (local / ".vk4820.journal.damaged").exists()
        assert sorted(p.name for p in exchange.data.iterdir()) == listed
        assert {p.name: p.read_bytes() for p in local.iterdir() if p.suffix == ".txt"} == days


def former_record(*fields) -> bytes:
    """One record of a journal of format 2: its CRC-32 in hex, the kind and fields."""
    payload = "\t".join(fields).encode("utf-8")
    return b"%08x " % zlib.crc32(payload) + payload + b"\n"


def test_an_upgrade_over_a_former_group_torn_after_its_first_file_loses_no_call(connected,
                                                                              exchange, tmp_path):
    """The program before this one (journal format 2) measured each day file
    once for a whole group, appended the group's lines and synced them; the
    commit of their durable records was torn after the first file (a full
    disk, a power cut). Where that file's lines end in the day files no record
    says: the upgraded program cuts nothing and deletes nothing, says why on
    the console and in the run log, and ends with 1, run after run, the entry
    kept; every call is in its day file once."""
    program = connected
    local = tmp_path / "calls"
    local.mkdir()
    expected = collections.defaultdict(collections.Counter)
    days = collections.defaultdict(bytes)
    # What the day files held before the group: an earlier file's calls.
    for rec in callgen.random_records(30, seed=20, start=sample_exchange.FIRST_DAY, days=1):
        days[callgen.day_file_name(rec, OFFSET)] += callgen.format_line(rec, OFFSET)
        expected[callgen.day_file_name(rec, OFFSET)][callgen.format_line(rec, OFFSET)] += 1
    sizes = {name: str(len(text)) for name, text in days.items()}
    names = ["20240115.d01", "20240115.d02", "20240115.d03"]
    journal = b"vk4820-journal 2\n"
    appending = []
    for i, name in enumerate(names):
        records = callgen.random_records(20, seed=21 + i, start=sample_exchange.FIRST_DAY, days=1)
        packed = sample_exchange.add_call_file(exchange.root, name, records).read_bytes()
        (local / name).write_bytes(packed)  # the former programs' copies had the file's name
        crc, length = struct.unpack("<II", packed[-8:])
        journal += former_record("taken", name, "a", str(len(packed)), "")
        journal += former_record("fetched", name, str(crc), str(length))
        touched = []
        for rec in records:
            day = callgen.day_file_name(rec, OFFSET)
            days[day] += callgen.format_line(rec, OFFSET)
            expected[day][callgen.format_line(rec, OFFSET)] += 1
            if day not in touched:
                touched.append(day)
        appending.append(former_record("appending", name,
                                       *[f for day in touched for f in (day, sizes.get(day, "-"))]))
    journal += b"".join(appending) + former_record("durable", names[0])
    journal += former_record("durable", names[1])[:20]  # torn
    (local / ".vk4820.journal").write_bytes(journal)
    for day, text in days.items():
        (local / day).write_bytes(text)
    assert compare(expected, local) == (0, 0, 0)

    for _ in range(2):
        r = program.run(f"/a='{program.path(local)}'")
        assert r.code == 1, r.out
        said = (f"Строки файла '{names[2]}' из прерванного запуска не убраны: в дневном файле "
                f"'20240115.txt' их не отделить от надёжно записанных строк файла '{names[0]}'; "
                "обработка остановлена\n")
        assert re.search(STAMP + re.escape(said), r.out), r.out
        assert sorted(p.name for p in exchange.data.iterdir()) == names
        assert compare(expected, local) == (0, 0, 0)
        journal = (local / ".vk4820.journal").read_bytes()
        assert journal.startswith(b"vk4820-journal 4\n") and names[1].encode() in journal
        log = (program.exe.parent / "vk4820.log").read_bytes().decode("utf-8-sig")
        assert said in log and "где они кончаются, журнал не говорит" in log


def test_two_runs_at_the_same_moment(connected, exchange, tmp_path):
    """The second waits for the first to end, then finds nothing left; the run
    log names the run it waited for."""
    program = connected
    exchange.stop()
    exchange.start(throttle=100_000)  # a transfer of several seconds
    local = tmp_path / "calls"
    local.mkdir()
    arrivals = Arrivals(exchange, random.Random(9))
    arrivals.add(30000, 30000)
    first = program.popen(f"/a='{program.path(local)}'")
    second = program.popen(f"/a='{program.path(local)}'")
    outs = [p.communicate(timeout=300) for p in (first, second)]
    codes = sorted(p.returncode for p in (first, second))
    texts = [o[0].decode(program.encoding, errors="replace") for o in outs]
    assert codes == [0, 255], texts
    assert not any(BUSY in t for t in texts), texts
    waited = next(t for t in texts if "Данных ВИРС на оборудовании нет" in t
                  or "Файлы ВИРС не обнаружены" in t)
    assert "Начало обработки" in waited
    log = (program.exe.parent / "vk4820.log").read_text(encoding="utf-8-sig")
    assert re.search(r"Каталог '.*' занят запуском vk4820, процесс \d+, запущен \d\d\.\d\d\.\d{4} "
                     r"\d\d:\d\d:\d\d; ожидание до 600 с\n", log), log
    assert compare(arrivals.expected, local) == (0, 0, 0)
    assert list(exchange.data.iterdir()) == []


def test_a_killed_run_does_not_hold_the_lock(connected, exchange, tmp_path):
    program = connected
    exchange.stop()
    exchange.start(throttle=100_000)
    local = tmp_path / "calls"
    local.mkdir()
    arrivals = Arrivals(exchange, random.Random(11))
    arrivals.add(30000, 30000)
    first = program.popen(f"/a='{program.path(local)}'")
    deadline = time.monotonic() + 60
    while not any(local.glob("*.part")):
        assert first.poll() is None and time.monotonic() < deadline
        time.sleep(0.05)
    first.kill()
    first.communicate(timeout=60)
    exchange.stop()
    exchange.start()

    started = time.monotonic()
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    assert BUSY not in r.out
    assert time.monotonic() - started < 30
    assert compare(arrivals.expected, local) == (0, 0, 0)
    assert sorted(p.name for p in local.iterdir() if p.suffix != ".txt") == []


@pytest.mark.parametrize("stop", [f"{p}:{n}" for p in stop_points(LINUX_EXE, "piece") for n in (1, 7)])
def test_a_large_file_stopped_amid_its_pieces_is_converted_once(connected, exchange, tmp_path,
                                                                 stop):
    """A file far larger than any buffer of the program goes to its day files
    in pieces while it unpacks: a run stopped between two pieces leaves lines
    that the journal's sizes take back, and the next run gives every call once."""
    program = connected
    local = tmp_path / "calls"
    local.mkdir()
    arrivals = Arrivals(exchange, random.Random(stop))
    arrivals.add(200000, 200000)
    r = program.run(f"/a='{program.path(local)}'", env={"VK4820_STOP_AT": stop})
    assert r.code == 99, r.out
    assert any(p.suffix == ".txt" and p.stat().st_size > 0 for p in local.iterdir()), \
        "the stop must come after lines reached a day file"
    assert compare(arrivals.expected, local)[0] > 0, "and before all of them did"

    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    assert compare(arrivals.expected, local) == (0, 0, 0)
    assert list(exchange.data.iterdir()) == []
    assert sorted(p.name for p in local.iterdir() if p.suffix != ".txt") == []
