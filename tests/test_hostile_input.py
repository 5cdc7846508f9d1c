"""What servers really send and what may lie in the data directory: listing
styles, endless transfers, oversized listings, links and pipes where files
belong, call-data files with nothing to convert. Each case against a real
server on loopback, on both builds; nothing is lost, nothing written outside
the data directory, and a failed step makes the run end with 1."""
import os
import re
import shutil
import subprocess
import time
from collections import Counter

import pytest

import callgen
from ftp_fixtures import STAMP
from test_faults import day_files, expected_days, faulty, put_calls  # noqa: F401

NAME = "20240115.d01"


@pytest.fixture
def local(tmp_path):
    d = tmp_path / "outer" / "calls"
    d.mkdir(parents=True)
    return d


def run_mode_a(program, server, local, *extra, timeout=120):
    program.configure(address=server.address)
    return program.run(f"/a='{program.path(local)}'", *extra, timeout=timeout)


def fault_log(server):
    return server.log.read_text(errors="replace")


@pytest.mark.parametrize("style", ["unix-en", "unix-ru-utf8", "unix-ru-cp1251", "unix-numeric",
                                   "unix-iso", "dos", "iis-iso", "bare", "doubled", "odd"])
def test_listing_styles_servers_send(program, faulty, local, style):
    server = faulty("listing-" + style)
    src, records = put_calls(server.root, NAME)
    size = src.stat().st_size

    r = run_mode_a(program, server, local)

    assert r.code == 0, r.out
    assert "не прочитана" not in r.out
    # Taken once, with the size the server gave or told when asked.
    assert len(re.findall(re.escape(f"Получение файла: '{NAME}'..."), r.out)) == 1, r.out
    assert re.search(STAMP + re.escape(f"Получение файла: '{NAME}'... -> {size} байт\n"), r.out), r.out
    assert day_files(local) == expected_days(records)
    assert not src.exists()
    # A listing without sizes costs a SIZE per file; one without unread lines no NLST.
    log = fault_log(server)
    # (SIZE after the transfer belongs to the checked deletion.)
    before_transfer = log[:log.index("RETR " + NAME)]
    assert ("SIZE " + NAME in before_transfer) == (style in ("bare", "odd")), log
    assert ("<- NLST" in log) == (style == "odd"), log


def test_unread_listing_line_is_reported_and_fails_the_run(program, faulty, local):
    server = faulty("listing-phantom")
    src, records = put_calls(server.root, NAME)

    r = run_mode_a(program, server, local)

    # The readable file goes the whole road; the line that may name another
    # call-data file is shown, and the run does not end as if all went well.
    assert r.code == 1, r.out
    assert re.search(STAMP + re.escape("Строка списка файлов не прочитана: '")
                     + r"[^\n]*20240116\.d01'\n", r.out), r.out
    assert day_files(local) == expected_days(records)
    assert not src.exists()


def test_unread_line_never_makes_the_exchange_look_empty(program, faulty, local):
    server = faulty("listing-phantom")

    r = run_mode_a(program, server, local)

    assert r.code != 0, r.out
    assert "Строка списка файлов не прочитана" in r.out
    assert "Данных ВИРС на оборудовании нет" not in r.out


@pytest.mark.parametrize("fault,message", [
    # The listing gives 1000 bytes less than the server sends, or more.
    ("listing-smaller", r"Сервер передаёт больше, чем указано в списке файлов: уже (\d+) байт из (\d+)\n"),
    ("listing-larger", r"Файл получен не полностью: (\d+) байт из (\d+)\n"),
])
def test_transfer_held_to_the_listed_size(program, faulty, local, fault, message):
    server = faulty(fault)
    # Two files: the connection serves the second after the first was stopped.
    sources = [put_calls(server.root, name, count=count)[0]
               for name, count in ((NAME, 400), ("20240116.d01", 2000))]

    r = run_mode_a(program, server, local)

    assert r.code == 1, r.out  # files found, none received: a failure
    for src in sources:
        size = src.stat().st_size
        found = re.search(re.escape(f"Получение файла: '{src.name}'... -> Ошибка: ") + message,
                          r.out)
        assert found, r.out
        got, listed = int(found.group(1)), int(found.group(2))
        if fault == "listing-smaller":
            assert listed == size - 1000 and listed < got <= size, (got, listed, size)
        else:
            assert (got, listed) == (size, size + 1000)
        assert src.exists()
    assert list(local.iterdir()) == []


def test_endless_transfer_stops_at_once(program, faulty, local):
    server = faulty("endless")
    src, _ = put_calls(server.root, NAME)

    started = time.monotonic()
    r = run_mode_a(program, server, local, timeout=180)

    assert time.monotonic() - started < 60
    assert r.code == 1, r.out
    assert "Сервер передаёт больше, чем указано в списке файлов" in r.out
    assert src.exists()
    assert list(local.iterdir()) == []


def test_oversized_listing_is_refused(program, faulty, local):
    server = faulty("huge-listing")
    put_calls(server.root, NAME)

    r = run_mode_a(program, server, local, timeout=300)

    assert r.code == 1, r.out
    assert re.search(STAMP + re.escape("Получение списка файлов... -> Ошибка: Список файлов длиннее 64 МБ: не принят\n"), r.out), r.out
    assert list(local.iterdir()) == []


def test_a_crowded_data_directory_is_listed_in_linear_time(program, faulty, local):
    server = faulty("crowded-listing")
    src, records = put_calls(server.root, NAME)

    started = time.monotonic()
    r = run_mode_a(program, server, local, timeout=600)
    elapsed = time.monotonic() - started

    # 100,000 other lines, listed three times (to take, before and after the
    # deletion): read in a moment each, not in minutes.
    assert elapsed < 20, elapsed
    assert r.code == 0, r.out
    assert "не прочитана" not in r.out
    assert re.findall(r"Получение файла: '([^']*)'", r.out) == [NAME], r.out
    assert day_files(local) == expected_days(records)
    assert not src.exists()
    assert re.search(STAMP + re.escape(f"Удаление файла на FTP: '{NAME}'... -> Ок\n"), r.out), r.out


def test_a_size_beyond_32_bits_is_read_whole(program, faulty, local):
    server = faulty("tera-size")
    tera, _ = put_calls(server.root, "20240116.d01", count=200)
    src, records = put_calls(server.root, NAME)

    r = run_mode_a(program, server, local)

    # The listing's 2^40 bytes, not their low 32 bits (0): the transfer ends
    # short of them and nothing of it is converted or deleted.
    assert r.code == 1, r.out
    assert re.search(STAMP + re.escape(
        f"Получение файла: '{tera.name}'... -> Ошибка: Файл получен не полностью: "
        f"{tera.stat().st_size} байт из {1 << 40}\n"), r.out), r.out
    assert tera.exists()
    assert f"Разбор файла: '{program.path(local / tera.name)}'" not in r.out
    # The other file goes its road.
    assert day_files(local) == expected_days(records)
    assert not src.exists()
    assert list(local.glob("*.d01")) == []


@pytest.fixture
def outside(tmp_path):
    """A file outside the data directory that links may point at."""
    f = tmp_path / "outer" / "precious.txt"
    f.write_bytes(b"keep me\r\n")
    return f


WINE_LINKS = ("Wine shows a symbolic link as the file it points to, to every Win32 call; "
              "real Windows gives a reparse point, refused the same way")


@pytest.mark.parametrize("planted,kind,extra", [
    # the transfer's side file of old: the side file is now this run's own and new
    (NAME + ".part", "link", ()),
    # the day file of the records
    ("20240115.txt", "link", ()),
    ("20240115.txt", "dir", ()),
    ("20240115.txt", "fifo", ()),
    # the local copy, with /o (without /o it is error 80 whatever stands there)
    (NAME, "link", ("/o",)),
    (NAME, "dir", ("/o",)),
    (NAME, "fifo", ("/o",)),
])
def test_links_and_odd_files_in_the_data_directory_are_refused(program, exchange, local, outside,
                                                               planted, kind, extra):
    if kind == "link" and program.kind == "windows" and not planted.endswith(".part"):
        pytest.skip(WINE_LINKS)
    from sample_exchange import add_call_file
    records = callgen.random_records(50, seed=3, start=1705308864, days=1)
    src = add_call_file(exchange.root, NAME, records)
    thing = local / planted
    if kind == "link":
        thing.symlink_to(outside)
    elif kind == "dir":
        thing.mkdir()
    else:
        os.mkfifo(thing)
    program.configure(address=exchange.address)

    r = program.run(f"/a='{program.path(local)}'", *extra, timeout=120)

    assert outside.read_bytes() == b"keep me\r\n"
    assert os.path.lexists(thing) and not thing.is_file() or kind == "link"
    if kind == "link":
        assert thing.is_symlink()
    if planted.endswith(".part"):
        assert r.code == 0, r.out
        assert not src.exists()
        return
    assert "ссылка или не обычный файл" in r.out, r.out
    assert src.exists()
    if planted == NAME:
        assert r.code == 1, r.out  # found, nothing received: a failure
        assert re.search(STAMP + re.escape(f"Получение файла: '{NAME}'... -> Ошибка: '"), r.out), r.out
    else:
        # The lines of the file's other days were taken back; the exchange keeps the file.
        assert r.code == 1, r.out
        assert [p.name for p in local.iterdir() if p.suffix == ".txt"] == [planted], \
            list(local.iterdir())


@pytest.mark.parametrize("tail", [b"half a li", b"\r"])
def test_a_linked_day_file_ending_in_half_a_line_is_never_cut(program, exchange, local, outside,
                                                              tail):
    """The repair of a day file's last line cuts only a plain file of the data directory."""
    if program.kind == "windows":
        pytest.skip(WINE_LINKS)
    from sample_exchange import add_call_file
    records = callgen.random_records(50, seed=3, start=1705308864, days=1)
    src = add_call_file(exchange.root, NAME, records)
    content = b"keep me\r\n" + tail
    outside.write_bytes(content)
    day = local / "20240115.txt"
    day.symlink_to(outside)
    program.configure(address=exchange.address)

    r = program.run(f"/a='{program.path(local)}'", timeout=120)

    assert outside.read_bytes() == content
    assert day.is_symlink()
    assert "отрезана неполная строка" not in r.out, r.out
    assert r.code == 1, r.out
    assert src.exists()  # nothing of it reached a day file: the exchange keeps it


def test_mode_l_skips_a_pipe(program, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    records = callgen.random_records(30, seed=5)
    callgen.write_call_file(data / "calls.dat", records)
    os.mkfifo(data / "pipe.dat")
    (data / "dir.dat").mkdir()

    # The open itself refuses the pipe: it never waits for a writer.
    r = program.run(f"/l='{program.path(data)}'", timeout=60)

    assert "dir.dat" not in r.out
    assert day_files(data) == expected_days(records)
    assert r.code == 1, r.out
    assert "Файлов обработано: 1." in r.out  # found two, converted one
    # (Wine too, where the opened handle is no disk file.)
    assert re.search(re.escape("pipe.dat'... -> Файл пропущен: это не обычный файл\n"), r.out), r.out


@pytest.mark.parametrize("content", [
    b"\0\0\0\0" + b"\x01" * 59,                                     # H = 0, no room for a record
    callgen.build_content([], exchange_id=None),                      # no record
    b"\xff\xff\xff\x7f" + b"\0" * 20,                                  # H past the content
], ids=["empty-header", "no-record", "header-past-end"])
def test_files_with_nothing_to_convert_are_done_with(program, exchange, local, content):
    from sample_exchange import add_call_file
    src = add_call_file(exchange.root, NAME, [])
    callgen.write_gzip(src, content)
    program.configure(address=exchange.address)

    r = program.run(f"/a='{program.path(local)}'")

    assert r.code == 0, r.out
    assert re.search(STAMP + re.escape(f"Удаление файла на FTP: '{NAME}'... -> Ок\n"), r.out), r.out
    assert not src.exists()
    assert list(local.iterdir()) == []
    # The next run meets neither a kept copy (error 80) nor the file.
    r = program.run(f"/a='{program.path(local)}'")
    assert "Файл уже существует" not in r.out
    assert "Данных ВИРС на оборудовании нет" in r.out


def with_header_length(content: bytes, h: int) -> bytes:
    return h.to_bytes(4, "little") + content[4:]


GOOD = callgen.build_content(callgen.random_records(100, seed=9))
DAMAGED = {
    # A good file whose header length points far past its end.
    "header-past-end": with_header_length(GOOD, 0xFFFFFFF0),
    "zero-header": with_header_length(GOOD, 0),
    "header-one-too-long": with_header_length(GOOD, len(GOOD) - 3),
    "empty-header-with-record":
        callgen.build_content([callgen.make_record(1705308864)], header_length=0),
    # Large enough to be converted alone, as it unpacks.
    "large": b"\xf0\xff\xff\xff" + bytes(16 << 20),
}


@pytest.mark.parametrize("kind", list(DAMAGED))
def test_records_a_header_does_not_reach_are_never_deleted(program, exchange, local, kind):
    from sample_exchange import add_call_file
    content = DAMAGED[kind]
    good_records = callgen.random_records(50, seed=4)
    good = add_call_file(exchange.root, "20240115.d00", good_records)
    src = add_call_file(exchange.root, NAME, [])
    callgen.write_gzip(src, content)
    packed = src.read_bytes()
    program.configure(address=exchange.address)

    r = program.run(f"/a='{program.path(local)}'")

    h = int.from_bytes(content[:4], "little")
    line = f"Разбор файла: '{program.path(local / NAME)}'... -> Файл повреждён: " \
           f"длина заголовка {h}, данных {len(content)} байт\n"
    assert r.code == 1, r.out
    assert re.search(STAMP + re.escape(line), r.out, re.I), r.out
    assert f"Удаление файла на FTP: '{NAME}'" not in r.out
    # The exchange keeps the file, the damaged folder its bytes; the good file goes its way.
    assert src.read_bytes() == packed
    assert not (local / NAME).exists()
    assert (local / "damaged" / NAME).read_bytes() == packed
    assert not good.exists()
    assert day_files(local) == expected_days(good_records)

    # Mode l reports it the same way, and fails.
    data = local.parent / "l"
    data.mkdir()
    (data / "x.dat").write_bytes(packed)
    r = program.run(f"/l='{program.path(data)}'")
    assert r.code == 1, r.out
    assert "Файл повреждён: длина заголовка" in r.out
    assert "Нет записей" not in r.out
    assert (data / "x.dat").read_bytes() == packed
    assert day_files(data) == {}


def test_a_large_file_damaged_near_its_end_leaves_no_line(program, exchange, local):
    """A large file's lines go to their day files while it unpacks; damage
    that only its last bytes show takes them all back out, and the file is
    kept as damaged, never deleted."""
    from sample_exchange import add_call_file
    good_records = callgen.random_records(50, seed=4)
    good = add_call_file(exchange.root, "20240115.d00", good_records)
    src = add_call_file(exchange.root, NAME, callgen.random_records(200000, seed=5, days=2))
    packed = bytearray(src.read_bytes())
    packed[-40] ^= 0x55
    src.write_bytes(bytes(packed))
    program.configure(address=exchange.address)

    r = program.run(f"/a='{program.path(local)}'")

    assert r.code == 1, r.out
    assert re.search(re.escape(f"Распаковка: '{program.path(local / NAME)}'... -> Ошибка распаковки #")
                     + r"-?\d+: ", r.out), r.out
    assert f"Разбор файла: '{program.path(local / NAME)}'" not in r.out
    assert f"Удаление файла на FTP: '{NAME}'" not in r.out
    assert src.read_bytes() == bytes(packed)
    assert (local / "damaged" / NAME).read_bytes() == bytes(packed)
    assert not good.exists()
    assert day_files(local) == expected_days(good_records)


def short_of_memory(program, run, unpacked):
    """Runs under address-space limits from tight to loose until one leaves
    room for the unpacked file (its size given) and some of its lines, not for
    all: that run's exit code and output. run(limit) makes one run. Where the
    band lies depends on the build's own memory, so it is looked for."""
    if program.kind != "linux":
        pytest.skip("Wine reserves its address space up front: no limit can run it short")
    if b"__asan_init" in program.exe.read_bytes():
        pytest.skip("the sanitizer reserves its address space up front")
    outs = []
    for extra in range(12, 72, 2):
        code, out = run(unpacked + (extra << 20))
        outs.append(out)
        found = re.search(r"заг\./зап\./ошиб\. \d+/(\d+)/(\d+)\n", out)
        if found and int(found.group(1)) > 0 and int(found.group(2)) > 0:
            return code, out
        if found and int(found.group(2)) == 0:
            break  # everything fitted: the band was passed over
    pytest.fail("no limit ran the conversion short of memory:\n" + "\n".join(outs))


def test_lines_that_did_not_fit_in_memory_are_all_taken_back(program, tmp_path):
    data = tmp_path / "data"
    records = callgen.random_records(4000, seed=9, start=1705308864, days=3) * 100
    unpacked = len(callgen.build_content(records))

    def run(limit):
        shutil.rmtree(data, ignore_errors=True)
        data.mkdir()
        callgen.write_call_file(data / "big.dat", records)
        (data / "20240115.txt").write_bytes(b"old\r\n")
        r = subprocess.run(["prlimit", f"--as={limit}", "--", str(program.exe), f"/l={data}"],
                           env=program.env, stdout=subprocess.PIPE, timeout=120)
        return r.returncode, r.stdout.decode()

    code, out = short_of_memory(program, run, unpacked)
    assert code == 1, out
    assert "Строки файла не записаны в дневные файлы: не хватило памяти.\n" in out
    # None of the file's lines, not one day block, reached a day file.
    assert day_files(data) == {"20240115.txt": b"old\r\n"}


def test_a_fetched_file_whose_lines_did_not_fit_goes_back_to_the_exchange(connected, exchange,
                                                                          tmp_path):
    """Mode a: the lines withheld for lack of memory are no fault of the file.
    Its local copy goes, the exchange keeps it, and the next run with room
    converts it once (no error 80)."""
    program = connected
    records = callgen.random_records(4000, seed=9, start=1705308864, days=3) * 100
    src = exchange.data / "20240115.d01"
    callgen.write_call_file(src, records)
    unpacked = len(callgen.build_content(records))
    local = tmp_path / "calls"

    def run(limit):
        # A run that could not even unpack keeps its copy: each try starts afresh.
        shutil.rmtree(local, ignore_errors=True)
        local.mkdir()
        r = subprocess.run(["prlimit", f"--as={limit}", "--", str(program.exe), f"/a={local}"],
                           env=program.env, stdout=subprocess.PIPE, timeout=120)
        return r.returncode, r.stdout.decode()

    code, out = short_of_memory(program, run, unpacked)
    assert code == 1, out
    assert "Строки файла не записаны в дневные файлы: не хватило памяти.\n" in out, out
    assert src.exists()
    assert [p.name for p in local.iterdir() if not p.name.startswith(".")] == [], out

    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    assert "Файл уже существует" not in r.out
    assert not src.exists()
    assert day_files(local) == expected_days(records)


def day_lines(local):
    """The lines of every day file, counted: the calls each day holds,
    whatever order the files were converted in."""
    return {name: Counter(data.splitlines(keepends=True)) for name, data in day_files(local).items()}


def expected_lines(records, times=1):
    """day_lines for records, each taken times over."""
    return {name: Counter({line: count * times
                           for line, count in Counter(data.splitlines(keepends=True)).items()})
            for name, data in expected_days(records).items()}


# Remote names that one Windows file would hold: case twins and a trailing dot
# or blank (after a large file, so that their transfers run ahead of its
# conversion), and device names, which are no files at all there.
@pytest.mark.parametrize("names", [
    ["A.d01", "a.d01"],
    ["x.d1 ", "x.d1."],
    ["con.d01", "nul.d01", "aux.d01", "com1.d01", "lpt1.d01", "prn.d01"],
], ids=["case-twins", "dot-and-blank", "devices"])
def test_names_windows_cannot_hold_are_each_taken_once(program, exchange, local, names):
    from sample_exchange import add_call_file
    expected = {}

    def expect(records, times=1):
        for day, lines in expected_lines(records, times).items():
            expected.setdefault(day, Counter()).update(lines)

    if len(names) == 2:
        # Long to convert, quick to make and to send: the same calls many
        # times, close enough together to pack small (one group with the rest).
        distinct = callgen.random_records(200, seed=20, days=2)
        one = callgen.build_content(distinct)
        head = len(one) - len(b"".join(distinct))
        callgen.write_gzip(exchange.data / "0large.d01", one[:head] + one[head:] * 6000, level=1)
        expect(distinct, 6000)
    for i, name in enumerate(names):
        mine = callgen.random_records(50, seed=21 + i)
        add_call_file(exchange.root, name, mine)
        expect(mine)
    program.configure(address=exchange.address)

    # Passive mode: the transfers come quicker, further ahead of the conversion.
    r = program.run(f"/a='{program.path(local)}'", "/p")

    assert r.code == 0, r.out
    for name in names:
        assert len(re.findall(re.escape(f"Получение файла: '{name}'... -> "), r.out)) == 1, (name,
                                                                                              r.out)
    assert list(exchange.data.iterdir()) == [], r.out
    assert day_lines(local) == expected, r.out
