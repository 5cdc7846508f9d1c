"""Several exchanges, one copy of the program each, one data folder with /i:
copies started in the same second take turns in the folder and every run ends
done; a copy whose exchange hangs delays the others without failing them; a
folder held past the bound ends the waiting run refused, naming the holder."""
import collections
import re
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import callgen  # noqa: E402
import sample_exchange  # noqa: E402
from conftest import ended_badly, make_program  # noqa: E402
from ftp_fixtures import Exchange  # noqa: E402
from test_exactly_once import compare  # noqa: E402
from test_faults import FaultyExchange  # noqa: E402

OFFSET = 3 * 3600  # the harness runs the program at UTC+3
BUSY = "занят другим запуском программы; запуск отменён"
# Each run takes two seconds or more on the wire (records of ~35 bytes packed), so
# that eight of them in a row outlast any short wait.
RECORDS = 4000
THROTTLE = 60_000


def copy_name(i: int) -> str:
    return f"vk48{20 + i}"


class Station:
    """One exchange (its own identifier) and the copy of the program that serves it."""

    def __init__(self, kind, tmp_path, wineprefix, i):
        self.i = i
        self.ident = f"ST{i:02d}"
        self.exchange = Exchange(tmp_path / f"ex{i}", tmp_path / f"ex{i}.log")
        self.exchange.start(throttle=THROTTLE)
        suffix = ".exe" if kind == "windows" else ""
        self.program = make_program(kind, tmp_path / "bin", wineprefix, name=copy_name(i) + suffix)
        self.program.configure(address=self.exchange.address, user=self.exchange.user,
                               password=self.exchange.password)
        self.files = 0

    def arrive(self, expected):
        """One new call-data file on the exchange; its lines go into expected."""
        self.files += 1
        records = callgen.random_records(RECORDS, seed=self.i * 1000 + self.files,
                                         start=sample_exchange.FIRST_DAY, days=2)
        sample_exchange.add_call_file(self.exchange.root, f"f{self.files:03d}.d{self.files:02d}",
                                      records, exchange_id=self.ident.encode())
        for rec in records:
            expected[f"{self.ident}_{callgen.day_file_name(rec, OFFSET)}"][
                callgen.format_line(rec, OFFSET)] += 1

    def status(self) -> str:
        return (self.program.exe.parent / f"{copy_name(self.i)}.prom").read_text()

    def log(self) -> str:
        return (self.program.exe.parent / f"{copy_name(self.i)}.log").read_text(
            encoding="utf-8-sig")


def start_together(pairs, timeout):
    """Starts every (station, args, env) at once; (station, code, out, err) when all ended."""
    running = [(st, st.program.popen(*args, env=env)) for st, args, env in pairs]
    ended = []
    for st, p in running:
        out, err = p.communicate(timeout=timeout)
        ended.append((st, p.returncode, out.decode(st.program.encoding, errors="replace"), err))
    return ended


@pytest.fixture
def stations(build_kind, tmp_path, wineprefix):
    made = []

    def make(count):
        made.extend(Station(build_kind, tmp_path, wineprefix, i) for i in range(count))
        return made

    yield make
    for st in made:
        st.exchange.stop()


def test_copies_started_in_the_same_second_all_end_done(build_kind, stations, tmp_path):
    """Eight exchanges on Linux (two under Wine), three rounds: every run done,
    each call once, every exchange emptied."""
    count, rounds = (8, 3) if build_kind == "linux" else (2, 2)
    group = stations(count)
    local = tmp_path / "calls"
    local.mkdir()
    expected = collections.defaultdict(collections.Counter)
    for round_ in range(rounds):
        for st in group:
            st.arrive(expected)
        ended = start_together([(st, (f"/a='{st.program.path(local)}'", "/i"), None)
                                for st in group], timeout=600)
        for st, code, out, err in ended:
            assert code == 0, (round_, st.ident, out)
            assert BUSY not in out and err == b"", (round_, st.ident, out, err)
            assert 'outcome="done"} 1\n' in st.status(), (round_, st.ident, st.status())
        # They took turns: at least one run of the round waited for another.
        assert any("ожидание до 600 с" in st.log() for st in group), round_
    assert compare(expected, local) == (0, 0, 0)
    for st in group:
        assert list(st.exchange.data.iterdir()) == []


def working(program) -> bool:
    """The copy has the folder: its run log says its processing began."""
    log = program.exe.parent / (program.exe.stem + ".log")
    return log.exists() and "Начало обработки" in log.read_text(encoding="utf-8-sig")


def test_a_hanging_exchange_delays_the_others_and_a_held_folder_ends_named(
        build_kind, stations, tmp_path, wineprefix):
    """The copy of an exchange that never answers holds the folder for the
    length of its timeouts; a copy started meanwhile waits and ends done, one
    whose wait is cut short ends refused, and both logs name the holder."""
    group = stations(2)
    local = tmp_path / "calls"
    local.mkdir()
    expected = collections.defaultdict(collections.Counter)
    waiting, bounded = group
    waiting.arrive(expected)
    bounded.arrive(expected)
    hung_exchange = FaultyExchange(tmp_path / "hung", "silent", tmp_path / "hung.log")
    try:
        suffix = ".exe" if build_kind == "windows" else ""
        hung = make_program(build_kind, tmp_path / "bin", wineprefix, name="vk4829" + suffix)
        hung.configure(address=hung_exchange.address)
        holder = hung.popen(f"/a='{hung.path(local)}'", "/i")
        deadline = time.monotonic() + 120
        while not working(hung):
            assert holder.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
        started = time.monotonic()
        ended = start_together([
            (waiting, (f"/a='{waiting.program.path(local)}'", "/i"), None),
            (bounded, (f"/a='{bounded.program.path(local)}'", "/i"),
             {"VK4820_LOCK_WAIT_MS": "1500"}),
        ], timeout=600)
        hung_out, _ = holder.communicate(timeout=600)
        hung_ended = time.monotonic()
    finally:
        hung_exchange.stop()

    (_, code_w, out_w, err_w), (_, code_b, out_b, err_b) = ended
    # The hung copy fails on its own account, after its timeouts.
    assert holder.returncode == 1, hung_out
    # The waiting copy ran once the folder was free, and did its work.
    assert code_w == 0, out_w
    assert err_w == b"" and BUSY not in out_w
    assert re.search(r"Каталог '.*' занят запуском vk4829, процесс \d+, запущен [\d.]+ [\d:]+; "
                     r"ожидание до 600 с\n", waiting.log()), waiting.log()
    assert re.search(r"Каталог '.*' освободился, ожидание 00:\d\d:\d\d\n", waiting.log())
    assert time.monotonic() - started < 600 and hung_ended - started > 2
    # The copy whose wait ran out before the holder ended: refused, as before,
    # and its log says whom it waited for.
    assert code_b == 255, out_b
    assert f"Каталог '{bounded.program.path(local)}' {BUSY}\n\n" in out_b
    assert "Начало обработки" not in out_b
    assert ended_badly(err_b, bounded.program.encoding, "vk4821", -1, "refused"), err_b
    assert re.search(r"Каталог '.*' всё ещё занят запуском vk4829, процесс \d+", bounded.log())
    assert 'outcome="refused"} 1\n' in bounded.status()
    # What the refused copy did not take waits on its exchange for the next run.
    expected_left = collections.defaultdict(collections.Counter)
    for name, lines in expected.items():
        if name.startswith(waiting.ident):
            expected_left[name] = lines
    assert compare(expected_left, local) == (0, 0, 0)
    assert len(list(bounded.exchange.data.iterdir())) == 1
