"""Subscriber directives on both builds: from options or a file, packed and put
into /var/virstask of a real FTP server, with every way the upload can end.
A package is first taken into the outbox (vk4820.outbox beside the
program), travels as <digits>.<token>.tmp and takes its name <digits>.tsk only
once it is whole there; it never replaces one still waiting; it leaves the
outbox once the exchange shows it under its name. One not delivered waits in
the outbox for the next run, which sends it before its own, and the run ends
with 1."""
import gzip
import os
import re
import struct
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import callgen  # noqa: E402
from conftest import fill, make_program, tmpfs  # noqa: E402
from ftp_fixtures import STAMP, fresh_address, summary  # noqa: E402
from test_faults import FaultyExchange  # noqa: E402

# The end of a run that reached the exchange: the session closed and the summary, 0 files.
SUMMED = (r"\n" + r"\d\d:\d\d:\d\d " + r"Останов\. Времени затрачено: \d\d:\d\d:\d\d\n"
          + r"\d\d:\d\d:\d\d " + r"Файлов обработано: 0\. Версия: 1\.1\)\n\n\Z")
CLOSED = r"\d\d:\d\d:\d\d " + re.escape("Завершение сеанса... -> Ок\n") + SUMMED
# A session opened and closed with nothing in between.
EMPTY_SESSION = (r"\d\d:\d\d:\d\d " + re.escape("Установление соединения с ") + r"[^\n]*"
                 + re.escape(" ... -> установлено\n") + CLOSED)

NO_TASK_DIR = "Рабочий каталог директив на FTP отсутствует.\n"
NOT_CREATED = "Ошибка создания файла директив\n"
KEPT = "Директивы не доставлены, файл директив сохранён: "
LISTED = "Получение списка файлов директив... -> Ок\n"


def package(entries) -> bytes:
    """The unpacked package of (number, flags, instruction) entries."""
    out = struct.pack("<i", len(entries))
    for number, flags, instruction in entries:
        out += number.encode().ljust(12, b"\0") + struct.pack("<i", flags) + instruction.encode()
    return out


def packages(folder: Path):
    return sorted(p for p in folder.iterdir() if re.fullmatch(r"\d{8}\.tsk", p.name))


def names_from_now(before, after):
    """Package names of the seconds around now."""
    now = int(time.time())
    return [f"{t % 100_000_000:08d}.tsk" for t in range(now - before, now + after)]


def temporary(name):
    """The old style of a temporary name, which another module may still use."""
    return name[:-4] + ".tmp"


def travelling(name):
    """Our temporary names for a package heading for name."""
    return re.escape(name[:-4]) + r"\.[0-9a-f]{8}\.tmp"


def outbox(program) -> Path:
    """The program's outbox: beside it, named after it."""
    return program.exe.parent / (program.exe.name.removesuffix(".exe") + ".outbox")


def left_in(work: Path, program):
    """What a run left in its working folder, and in the program's outbox."""
    left = [p.name for p in work.iterdir()]
    if outbox(program).is_dir():
        left += [f"{outbox(program).name}/{p.name}" for p in outbox(program).iterdir()]
    return sorted(left)


def waiting(program):
    """The packages that wait in the outbox, oldest first."""
    return sorted(outbox(program).glob("*.tsk"))


def rename_targets(commands):
    return [c.split(" ", 1)[1] for c in commands if c.startswith("RNTO ")]


def created(count, size):
    return re.compile(STAMP + re.escape(f"Создание файла директив (кол-во. {count}) ...")
                      + r" -> Ок -> '(\d{8}\.tsk)', " + re.escape(f"размер {size}б\n"))


def delivered(out, name):
    """The upload under a temporary name, the name found free, the rename, and
    the package seen under its name, one after the other."""
    return re.search(re.escape(f"Загрузка файла: {name} -> ") + f"({travelling(name)})"
                     + re.escape(" ... -> Ок\n") + STAMP + re.escape(LISTED) + STAMP
                     + re.escape("Переименование файла на FTP: ") + r"\1"
                     + re.escape(f" -> {name} ... -> Ок\n") + STAMP + re.escape(LISTED) + STAMP
                     + re.escape(f"Проверка файла на FTP: {name} ... -> Ок\n"), out) is not None


@pytest.fixture
def work(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


@pytest.fixture
def faulty_exchange(tmp_path):
    """Starts an exchange that misbehaves in one way (tests/fault_server.py)."""
    servers = []

    def start(fault):
        root = tmp_path / "faulty"
        (root / "var" / "virsdata").mkdir(parents=True, exist_ok=True)
        (root / "var" / "virstask").mkdir(parents=True, exist_ok=True)
        servers.append(FaultyExchange(root, fault, tmp_path / f"{fault}.log"))
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


OPTION_ENTRIES = [("123", 5, "s"), ("7", 8, "u"), ("4951234567", 255, "r")]
FILE_TEXT = "123 s 5\n\t7\tu 8 trailing words\n4951234567\tS\t255\n"
FILE_ENTRIES = [("123", 5, "s"), ("7", 8, "u"), ("4951234567", 255, "S")]


@pytest.mark.parametrize("source", ["options", "options-passive", "file"])
def test_directives_alone_are_uploaded(connected, exchange, work, tmp_path, source):
    program = connected
    (exchange.root / "var/virsdata/waiting.d01").write_bytes(b"not touched")
    if source == "file":
        f = tmp_path / "list.txt"
        f.write_text(FILE_TEXT)
        args, entries = [f"/f='{program.path(f)}'"], FILE_ENTRIES
    else:
        args, entries = ["/s=123:5", "/U=7:8", "/r=4951234567:255"], OPTION_ENTRIES
        if source == "options-passive":
            args.append("/p")
    r = program.run(*args, cwd=work)
    assert r.code == 0, r.out
    m = created(3, 55).search(r.out)
    assert m, r.out
    name = m.group(1)
    assert delivered(r.out, name), r.out
    assert summary(0).search(r.out), r.out
    task = exchange.root / "var/virstask"
    assert [p.name for p in task.iterdir()] == [name]
    assert gzip.decompress((task / name).read_bytes()) == package(entries)
    # The exchange never meets a *.tsk file that is still growing.
    moves = [c for c in exchange.commands() if c.split(" ")[0] in ("STOR", "RNFR", "RNTO")]
    assert len(moves) == 3 and re.fullmatch(f"STOR ({travelling(name)})", moves[0]), moves
    assert moves[1:] == [f"RNFR {moves[0][5:]}", f"RNTO {name}"], moves
    # No download without a mode; the local package is gone.
    assert (exchange.root / "var/virsdata/waiting.d01").read_bytes() == b"not touched"
    assert left_in(work, program) == []


@pytest.mark.parametrize("text", [
    "\ufeff123 s 5\n7 u 8\n",         # a byte-order mark from a Windows editor
    "123 s 5\r\n7 u 8\r\n",           # Windows line ends, also on Linux
    "123 s 5\r7 u 8\r",               # lone CR: every line is read, not the first alone
    "\ufeff123 s 5\r7 u 8",
])
def test_file_line_ends_and_byte_order_mark(connected, exchange, work, tmp_path, text):
    f = tmp_path / "list.txt"
    f.write_bytes(text.encode("utf-8"))
    r = connected.run(f"/f='{connected.path(f)}'", cwd=work)
    assert r.code == 0, r.out
    name = created(2, 38).search(r.out).group(1)
    sent = (exchange.root / "var/virstask" / name).read_bytes()
    assert gzip.decompress(sent) == package([("123", 5, "s"), ("7", 8, "u")])


def test_keep_switch_leaves_the_package_in_the_current_directory(connected, exchange, work):
    r = connected.run("/n", "/s=5550001:1", cwd=work)
    assert r.code == 0, r.out
    kept = packages(work)
    assert len(kept) == 1 and created(1, 21).search(r.out).group(1) == kept[0].name
    assert gzip.decompress(kept[0].read_bytes()) == package([("5550001", 1, "s")])
    assert kept[0].read_bytes() == (exchange.root / "var/virstask" / kept[0].name).read_bytes()


def test_empty_file_sends_a_package_of_the_count_alone(connected, exchange, work, tmp_path):
    f = tmp_path / "empty.txt"
    f.write_bytes(b"")
    r = connected.run(f"/f='{connected.path(f)}'", cwd=work)
    assert r.code == 0, r.out
    assert created(0, 4).search(r.out), r.out
    sent = packages(exchange.root / "var/virstask")
    assert len(sent) == 1 and gzip.decompress(sent[0].read_bytes()) == package([])


def test_mode_a_downloads_first_then_uploads(connected, exchange, work, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    rec = callgen.make_record(time=1705308864)
    callgen.write_gzip(exchange.root / "var/virsdata/calls.d01", callgen.build_content([rec]))
    f = tmp_path / "list.txt"
    f.write_text("2223344 u 8\n2223345 s 4\n")
    r = connected.run(f"/a='{connected.path(out)}'", f"/f='{connected.path(f)}'", cwd=work)
    assert r.code == 0, r.out
    m = created(2, 38).search(r.out)
    assert m, r.out
    assert summary(1).search(r.out), r.out
    assert not (exchange.root / "var/virsdata/calls.d01").exists()
    # The package waits in the outbox before the session opens; the download,
    # deletion included, is over before it is sent.
    assert "Установление соединения" in r.out[m.end():], r.out
    sending = r.out.index("Загрузка файла: ")
    assert "Удаление файла на FTP: 'calls.d01'... -> Ок\n" in r.out[:sending], r.out
    sent = packages(exchange.root / "var/virstask")
    assert gzip.decompress(sent[0].read_bytes()) == package([("2223344", 8, "u"), ("2223345", 4, "s")])


@pytest.mark.parametrize("case", ["no-file", "no-data-directory", "listing-refused"])
def test_directives_go_out_without_call_data(program, exchange, faulty_exchange, work, tmp_path,
                                             case):
    if case == "listing-refused":
        server = faulty_exchange("refuse-data-list")
        (server.root / "var/virsdata/calls.d01").write_bytes(b"unread")
    else:
        server = exchange
        if case == "no-data-directory":
            (server.root / "var/virsdata").rmdir()
    program.configure(address=server.address, user="vk", password="secret")
    out = tmp_path / "out"
    out.mkdir()
    f = tmp_path / "list.txt"
    f.write_text("2223344 u 8\n")
    r = program.run(f"/a='{program.path(out)}'", f"/f='{program.path(f)}'", cwd=work)
    # Still the exit code of a run without call data, after the directives; a
    # listing that failed is a failed step.
    assert r.code == (1 if case == "listing-refused" else -1), r.out
    name = created(1, 21).search(r.out).group(1)
    assert delivered(r.out, name), r.out
    assert re.search(STAMP + re.escape("Завершение сеанса... -> Ок\n") + SUMMED, r.out), r.out
    sent = packages(server.root / "var/virstask")
    assert [p.name for p in sent] == [name]
    assert gzip.decompress(sent[0].read_bytes()) == package([("2223344", 8, "u")])
    assert left_in(work, program) == []


def test_without_a_connection_the_directives_wait_and_the_next_run_sends_them_first(program,
                                                                                   exchange, work):
    program.configure(address=exchange.address, user="vk", password="wrong")  # login refused
    r = program.run("/s=123:5", cwd=work)
    assert r.code == 1, r.out
    assert re.search(re.escape("... -> Ошибка") + "[^\n]*\n" + STAMP + re.escape(KEPT)
                     + r"'[^\n]*\.tsk'\n", r.out), r.out
    assert len(waiting(program)) == 1
    program.configure(address=exchange.address, user="vk", password="secret")
    r = program.run("/u=123:5", cwd=work)
    assert r.code == 0, r.out
    sent = packages(exchange.root / "var/virstask")
    assert [gzip.decompress(p.read_bytes()) for p in sent] == [
        package([("123", 5, "s")]), package([("123", 5, "u")])]
    assert left_in(work, program) == []


def test_a_directive_given_while_the_task_directory_is_missing_goes_out_once_it_is_back(
        connected, exchange, work):
    (exchange.root / "var/virstask").rmdir()
    r = connected.run("/s=123:5", cwd=work)
    assert r.code == 1, r.out
    assert re.search(STAMP + re.escape(NO_TASK_DIR) + STAMP + re.escape(KEPT) + r"'[^\n]*\.tsk'\n"
                     + CLOSED, r.out), r.out
    assert len(waiting(connected)) == 1
    r = connected.run("/u=123:5", cwd=work)
    assert r.code == 1 and len(waiting(connected)) == 2, r.out
    (exchange.root / "var/virstask").mkdir()
    r = connected.run("/r=123:1", cwd=work)
    assert r.code == 0, r.out
    sent = packages(exchange.root / "var/virstask")
    assert [gzip.decompress(p.read_bytes()) for p in sent] == [
        package([("123", 5, "s")]), package([("123", 5, "u")]), package([("123", 1, "r")])]
    assert left_in(work, connected) == []


@pytest.mark.parametrize("case", ["full-disk", "no-free-name"])
def test_package_that_cannot_be_created_is_not_sent(connected, exchange, tmp_path, case,
                                                    wineprefix):
    if case == "full-disk":
        # The program, and so its outbox, on a disk that is full.
        work = tmp_path / "work"
        work.mkdir()
        room = connected.exe.stat().st_size // 1024 + 64
        with tmpfs(tmp_path / "small", f"{room}k") as small:
            on_small = make_program(connected.kind, small, wineprefix)
            on_small.configure(address=exchange.address, user="vk", password="secret")
            fill(small)
            r = on_small.run("/s=123:5", "/r=7:0", cwd=work)
            left = left_in(work, on_small)
        # The program's own folder full: its status file is not written either.
        status = re.search(STAMP + r"Файл состояния '[^\n]*' не записан\n\Z", r.out)
        assert status, r.out
        r.out = r.out[:status.start()]
        assert left == []  # no cut-off package behind
        failure = "'-1': ошибка записи на диск"
    else:
        work = tmp_path / "work"
        work.mkdir()
        for name in names_from_now(5, 1100):
            (work / name).mkdir()
        r = connected.run("/s=123:5", "/r=7:0", cwd=work)
        failure = "'-101': нет свободного имени файла"
    # A failed step, as any failure of the run's own bookkeeping.
    assert r.code == 1, r.out
    assert re.search(STAMP + re.escape(f"Создание файла директив (кол-во. 2) ... -> Ошибка -> {failure}\n")
                     + STAMP + re.escape(NOT_CREATED) + EMPTY_SESSION, r.out), r.out
    assert list((exchange.root / "var/virstask").iterdir()) == []


@pytest.mark.parametrize("fault, failed_step", [
    # WinINet tells a cut transfer as a broken connection, libcurl by the reply.
    ("cut-stor", "Загрузка файла: {name} -> {tmp} ... -> Ошибка"),
    ("refuse-rnto",
     "Переименование файла на FTP: {tmp} -> {name} ... -> Ошибка #550 '550 Renaming is not allowed"),
    ("refuse-task-list",
     "Получение списка файлов директив... -> Ошибка #550 '550 Listing is not allowed"),
    # The exchange says it renamed the package, and did not: not delivered.
    ("fake-rnto", "Проверка файла на FTP: {name} ... -> Ошибка"),
], ids=["cut-stor", "refuse-rnto", "refuse-task-list", "fake-rnto"])
def test_undelivered_package_waits_and_the_next_run_sends_it_first(program, faulty_exchange,
                                                                   exchange, work, fault,
                                                                   failed_step):
    server = faulty_exchange(fault)
    program.configure(address=server.address, user="vk", password="secret")
    r = program.run("/s=123:5", "/u=4:2", cwd=work)
    assert r.code == 1, r.out
    name = created(2, 38).search(r.out).group(1)
    step = re.escape(failed_step).replace(re.escape("{name}"), re.escape(name))
    step = step.replace(re.escape("{tmp}"), travelling(name))
    assert re.search(STAMP + step + "[^\n]*\n", r.out), r.out
    if fault != "refuse-task-list":
        # What reached the exchange is taken away again.
        assert re.search(re.escape("Удаление файла на FTP: '") + travelling(name)
                         + re.escape("'... -> Ок\n"), r.out), r.out
    else:
        assert "Загрузка файла" not in r.out, r.out
    # Also without /n the package waits in the outbox, and the run says where.
    kept = waiting(program)
    assert len(kept) == 1 and kept[0].name[9:17] == name[:8], left_in(work, program)
    assert re.search(STAMP + re.escape(f"{KEPT}'{program.path(kept[0])}'\n"), r.out), r.out
    assert summary(0).search(r.out), r.out
    assert gzip.decompress(kept[0].read_bytes()) == package([("123", 5, "s"), ("4", 2, "u")])
    assert list((server.root / "var/virstask").iterdir()) == []

    # The exchange heals (a sane server on its address): the waiting package
    # goes first, then the new one.
    server.stop()
    exchange.stop()
    exchange.address = server.address
    exchange.start()
    r = program.run("/r=77:1", cwd=work)
    assert r.code == 0, r.out
    assert delivered(r.out, name), r.out
    newer = created(1, 21).search(r.out).group(1)
    assert delivered(r.out, newer), r.out
    task = exchange.root / "var/virstask"
    assert rename_targets(exchange.commands()) == [name, newer]
    assert gzip.decompress((task / name).read_bytes()) == package([("123", 5, "s"), ("4", 2, "u")])
    assert gzip.decompress((task / newer).read_bytes()) == package([("77", 1, "r")])
    assert left_in(work, program) == []


@pytest.mark.parametrize("clash", ["remote-package", "remote-part", "foreign-temporary",
                                   "local-file", "local-link"])
def test_a_package_never_replaces_another(connected, exchange, work, tmp_path, clash):
    task = exchange.root / "var/virstask"
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"outside")
    taken = names_from_now(5, 30)
    for name in taken:
        if clash == "remote-package":
            (task / name).write_bytes(b"waiting")
        elif clash == "remote-part":
            (task / temporary(name)).write_bytes(b"waiting")
        elif clash == "foreign-temporary":
            # Another module's package on its way to that name.
            (task / (name[:-4] + ".0000beef.tmp")).write_bytes(b"waiting")
        elif clash == "local-file":
            (work / name).write_bytes(b"waiting")
        else:
            (work / name).symlink_to(outside)
    r = connected.run("/n", "/s=123:5", cwd=work)
    assert r.code == 0, r.out
    name = created(1, 21).search(r.out).group(1)
    # Taken before the session, it changes a name the exchange holds when it is sent.
    renamed = re.search(r"на FTP занято, файл директив получает имя (\d{8}\.tsk) \.\.\. -> Ок\n",
                        r.out)
    if renamed:
        name = renamed.group(1)
    assert name not in taken and delivered(r.out, name), r.out
    assert gzip.decompress((task / name).read_bytes()) == package([("123", 5, "s")])
    assert gzip.decompress((work / name).read_bytes()) == package([("123", 5, "s")])
    for old in taken:
        for path in (task / old, task / temporary(old), task / (old[:-4] + ".0000beef.tmp"),
                     work / old):
            if path.exists() and not path.is_symlink():
                assert path.read_bytes() == b"waiting", path
    assert outside.read_bytes() == b"outside"


def test_a_package_that_waited_takes_another_name_when_its_own_is_taken(connected, exchange, work):
    """A package that waited in the outbox meets another module's package
    under its name: it is not the same, so ours takes the next free name (here
    too, so a later run agrees) and the other stays."""
    r = connected.run("/s=5:5", cwd=work, env={"VK4820_STOP_AT": "package-taken"})
    assert r.code == 99, r.out
    name = created(1, 21).search(r.out).group(1)
    task = exchange.root / "var/virstask"
    (task / name).write_bytes(b"another module's")
    r = connected.run("/s=6:6", cwd=work)
    assert r.code == 0, r.out
    renamed = re.search(re.escape(f"Имя {name} на FTP занято, файл директив получает имя ")
                        + r"(\d{8}\.tsk) ... -> Ок\n", r.out)
    assert renamed, r.out
    assert delivered(r.out, renamed.group(1)), r.out
    assert (task / name).read_bytes() == b"another module's"
    assert gzip.decompress((task / renamed.group(1)).read_bytes()) == package([("5", 5, "s")])
    targets = rename_targets(exchange.commands())
    assert len(targets) == 2 and targets[0] == renamed.group(1), targets
    assert gzip.decompress((task / targets[1]).read_bytes()) == package([("6", 6, "s")])
    assert left_in(work, connected) == []


@pytest.mark.parametrize("step, follow", [
    ("package-taken", "directives"),   # taken, nothing sent yet
    ("package-sent", "mode"),          # its temporary on the exchange; a run without directives
    ("package-renamed", "directives"),  # on the exchange already, still in the outbox
])
def test_a_package_cut_by_a_stop_is_delivered_by_the_next_run_first(connected, exchange, work,
                                                                    tmp_path, step, follow):
    r = connected.run("/s=1:1", cwd=work, env={"VK4820_STOP_AT": step})
    assert r.code == 99, r.out
    first = created(1, 21).search(r.out).group(1)
    assert len(waiting(connected)) == 1
    task = exchange.root / "var/virstask"
    if follow == "mode":
        out = tmp_path / "out"
        out.mkdir()
        callgen.write_gzip(exchange.root / "var/virsdata/calls.d01",
                           callgen.build_content([callgen.make_record(time=1705308864)]))
        r = connected.run(f"/a='{connected.path(out)}'", cwd=work)
        expected = [package([("1", 1, "s")])]
    else:
        r = connected.run("/s=2:2", cwd=work)
        expected = [package([("1", 1, "s")]), package([("2", 2, "s")])]
    assert r.code == 0, r.out
    targets = rename_targets(exchange.commands())
    assert [gzip.decompress((task / t).read_bytes()) for t in targets] == expected, r.out
    assert sorted(p.name for p in task.iterdir()) == sorted(targets)  # no temporary left
    if step == "package-renamed":
        # Seen there, byte for byte: not sent again.
        assert f"Файл директив {first} уже на FTP\n" in r.out, r.out
        assert targets[0] == first
    assert left_in(work, connected) == []


def test_a_second_run_of_the_same_folder_takes_no_package_while_one_sends(connected, exchange,
                                                                          work):
    if connected.kind != "linux":
        pytest.skip("the outbox is held here the way the Linux build holds it")
    import fcntl
    outbox(connected).mkdir()
    held = os.open(outbox(connected), os.O_RDONLY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        r = connected.run("/s=123:5", cwd=work)
    finally:
        os.close(held)
    assert r.code == 1, r.out
    assert re.search(re.escape(f"Каталог '{outbox(connected)}' занят другим запуском программы\n")
                     + STAMP + re.escape(NOT_CREATED) + EMPTY_SESSION, r.out), r.out
    assert left_in(work, connected) == [] and list((exchange.root / "var/virstask").iterdir()) == []


def test_two_modules_in_the_same_second_deliver_both(program, faulty_exchange, tmp_path,
                                                     build_kind, wineprefix):
    """Two programs, each with a working folder, one exchange whose listing
    answers a second late with what it held when asked: both runs pick the
    same name at the same moment; one of them gives way, each time."""
    server = faulty_exchange("slow-task-list")
    programs = [program, make_program(build_kind, tmp_path / "bin2", wineprefix)]
    for p in programs:
        p.configure(address=server.address, user="vk", password="secret")
    task = server.root / "var/virstask"
    expected = []
    for round_ in range(3):
        works = [tmp_path / f"one{round_}", tmp_path / f"two{round_}"]
        for w in works:
            w.mkdir()
        runs = [p.popen(f"/s={round_}{i}:{i + 1}", cwd=w)
                for i, (p, w) in enumerate(zip(programs, works))]
        outs = [p.communicate(timeout=120)[0].decode(program.encoding, errors="replace")
                for p in runs]
        assert [p.returncode for p in runs] == [0, 0], outs
        expected += [package([(f"{round_}{i}", i + 1, "s")]) for i in range(2)]
        assert sorted(gzip.decompress(p.read_bytes()) for p in packages(task)) == sorted(
            expected), outs
        assert [p.name for p in task.iterdir() if not p.name.endswith(".tsk")] == []
        assert [left_in(w, p) for p, w in zip(programs, works)] == [[], []]


def test_two_runs_in_a_row_deliver_two_packages(connected, exchange, work):
    first = connected.run("/s=1:1", cwd=work)
    second = connected.run("/s=2:2", cwd=work)
    assert first.code == 0 and second.code == 0, first.out + second.out
    sent = packages(exchange.root / "var/virstask")
    assert sorted(gzip.decompress(p.read_bytes()) for p in sent) == [
        package([("1", 1, "s")]), package([("2", 2, "s")])], first.out + second.out


def test_mode_l_validates_the_file_and_sends_nothing(program, work, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    callgen.write_gzip(data / "calls.dat", callgen.build_content([callgen.make_record(time=1705308864)]))
    good = tmp_path / "good.txt"
    good.write_text("123 s 5\n")
    r = program.run(f"/l='{program.path(data)}'", f"/f='{program.path(good)}'", cwd=work)
    assert r.code == 0, r.out
    assert "Создание файла директив" not in r.out and "Загрузка файла" not in r.out
    assert summary(1).search(r.out), r.out
    assert list(work.iterdir()) == []


BAD_LINE = "нужны номер абонента, буква директивы и флаги через пробел"
BAD_VALUE = "номер абонента - от 1 до 11 цифр, флаги - целое число от 0 до 255"
LONG_LINE = "длиннее 126 символов"
BAD_LETTER = "буква директивы - s, u или r"


@pytest.mark.parametrize("content, line, reason", [
    ("123 s 5\n\n", 2, BAD_LINE),                       # an empty line
    ("123 su 5\n", 1, BAD_LINE),                        # two letters in the instruction column
    ("1 s 5" + " " * 122 + "\n", 1, LONG_LINE),         # 127 characters, a valid directive
    # A comment beyond the reader's buffer must not become a directive.
    ("1 s 1\n2345678 s 3" + " " * 116 + "9999999 r 0 comment\n", 2, LONG_LINE),
    ("123 s 5x\n", 1, BAD_LINE),                        # flags that are no number
    ("1 s 1\r\r", 2, BAD_LINE),                         # an empty line between lone CRs
    ("123456789012 s 5\n", 1, BAD_VALUE),               # a number longer than 11 digits
    ("1 s 1\n:7 u 1\n", 2, BAD_VALUE),                  # an empty number
    ("12a34 s 5\n", 1, BAD_VALUE),                      # not subscriber 12
    ("12:34 s 5\n", 1, BAD_VALUE),                      # flags 34 or 5?
    ("1 r 256\n", 1, BAD_VALUE),
    ("1 r -2\n", 1, BAD_VALUE),
    # Only s, u and r: a Cyrillic letter typed for the Latin one (in a CP1251
    # and in a UTF-8 file), another Latin letter, a digit.
    ("1 s 1\n2345678 с 3\n".encode("cp1251"), 2, BAD_LETTER),
    ("2345678 с 3\n", 1, BAD_LETTER),
    ("1 S 1\n2 U 1\n2345679 b 1\n", 3, BAD_LETTER),
    ("2345679 7 1\n", 1, BAD_LETTER),
])
def test_malformed_file_ends_the_run(program, work, tmp_path, content, line, reason):
    data = tmp_path / "data"
    data.mkdir()
    f = tmp_path / "bad.txt"
    f.write_bytes(content if isinstance(content, bytes) else content.encode())
    r = program.run(f"/l='{program.path(data)}'", f"/f='{program.path(f)}'", cwd=work)
    assert r.code == -1, r.out
    assert (f"Строка {line} файла директив: {reason}\n"
            f"Неверный формат файла директив '{program.path(f)}'\n\nМодуль обмена") in r.out, r.out
    assert "Начало обработки" not in r.out


@pytest.mark.parametrize("content, reason", [
    ("2345678 s 3" + " " * 116 + "9999999 r 0 comment\n", LONG_LINE),
    ("2345678 с 3\n", BAD_LETTER),
])
def test_malformed_file_sends_nothing(connected, exchange, work, tmp_path, content, reason):
    f = tmp_path / "bad.txt"
    f.write_bytes(content.encode())
    r = connected.run(f"/f='{connected.path(f)}'", cwd=work)
    assert r.code == -1, r.out
    assert f"Строка 1 файла директив: {reason}\n" in r.out, r.out
    assert "Установление соединения" not in r.out, r.out
    assert list((exchange.root / "var/virstask").iterdir()) == [] and left_in(work, connected) == []


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_a_directive_file_that_is_no_regular_file_is_refused_at_once(program, work, tmp_path,
                                                                     kind):
    f = tmp_path / "list.txt"
    if kind == "fifo":
        if program.kind != "linux":
            pytest.skip("a FIFO is a Linux case")
        os.mkfifo(f)
    else:
        f.mkdir()
    # No writer ever comes: a blocking open would hold the run until the timeout.
    r = program.run(f"/f='{program.path(f)}'", cwd=work, timeout=30)
    assert r.code == -1, r.out
    assert ("Файл директив не открывается или не читается\n"
            f"Неверный формат файла директив '{program.path(f)}'\n\n") in r.out, r.out
    assert "Установление соединения" not in r.out, r.out


@pytest.mark.parametrize("option", ["/r=123:abc", "/r=123:", "/u=:7", "/s=12a34:5", "/s=1:256"])
def test_bad_directive_option_sends_nothing(connected, exchange, work, option):
    r = connected.run(option, cwd=work)
    assert r.code == -1, r.out
    assert "Неверные параметры командной строки!" in r.out, r.out
    assert "Установление соединения" not in r.out, r.out
    assert list((exchange.root / "var/virstask").iterdir()) == []
