"""Modes a, v and e against a real FTP server, on both builds: what is taken,
what is converted, what is deleted on the exchange and locally, and every
way the road can fail on the way."""
import ftplib
import re
import shutil
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import callgen  # noqa: E402
from ftp_fixtures import STAMP, summary  # noqa: E402
import sample_exchange  # noqa: E402

NO_DATA_DIR = "Рабочий каталог ВИРС на FTP отсутствует.\n"
FILE_EXISTS = " -> Ошибка #80 'Файл уже существует'\n"


def put_calls(exchange, name, count=150, seed=1, day=0):
    """A call-data file whose calls spread over about one day; files two days
    apart share no day file, so their day files do not depend on the order
    in which the files are converted."""
    records = callgen.random_records(count, seed=seed,
                                     start=sample_exchange.FIRST_DAY + day * 2 * 86400, days=1)
    return sample_exchange.add_call_file(exchange.root, name, records)


def server_order(exchange):
    """The names as the server lists them."""
    ftp = ftplib.FTP()
    ftp.connect(exchange.address, 21, timeout=10)
    ftp.login(exchange.user, exchange.password)
    try:
        return ftp.nlst("/var/virsdata")
    finally:
        ftp.quit()


def day_files(folder: Path):
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.suffix == ".txt"}


def reference_days(program, sources, folder: Path):
    """The day files mode l makes from copies of the same call-data files."""
    folder.mkdir()
    for src in sources:
        shutil.copyfile(src, folder / (src.name.replace(".", "_") + ".dat"))
    r = program.run(f"/l='{program.path(folder)}'")
    assert r.code == 0, r.out
    days = day_files(folder)
    assert days
    return days


def fetch(program, mode, folder: Path, *extra):
    return program.run(f"/{mode}='{program.path(folder)}'", *extra)


@pytest.fixture
def local(tmp_path):
    d = tmp_path / "calls"
    d.mkdir()
    return d


@pytest.mark.parametrize("mode,extra", [("a", []), ("e", ["/p"])], ids=["a-active", "e-passive"])
def test_files_are_converted_then_deleted_on_both_sides(connected, exchange, local, tmp_path,
                                                        mode, extra):
    program = connected
    sources = [put_calls(exchange, sample_exchange.call_file_name(day, 1), seed=day, day=day)
               for day in range(3)]
    copies = tmp_path / "copies"
    copies.mkdir()
    for s in sources:
        shutil.copyfile(s, copies / s.name)
    order = server_order(exchange)
    before = exchange.sessions()

    r = fetch(program, mode, local, *extra)

    assert r.code == 0, r.out
    assert r.err == b""
    assert re.search(STAMP + re.escape(f"Установление соединения с {exchange.address} ...")
                     + r" -> установлено\n" + STAMP + r"Получение списка файлов\.\.\. -> Ок\n", r.out)
    taken = re.findall(r"Получение файла: '([^']*)'\.\.\. -> (\d+) байт\n", r.out)
    assert taken == [(n, str((copies / n).stat().st_size)) for n in order]
    path = program.path(local / order[0])
    assert re.search(
        STAMP + re.escape(f"Распаковка: '{path}'... -> {4 + 696 + 150 * 60} байт\n")
        + STAMP + re.escape(f"Разбор файла: '{path}'... -> заг./зап./ошиб. 696/150/0\n")
        + rf"(?:{STAMP}[^\n]*\n)*?"
        + STAMP + re.escape(f"Удаление файла на FTP: '{order[0]}'... -> Ок\n")
        + STAMP + re.escape(f"Удаление локального файла: '{path}'... -> Ок\n"), r.out), r.out
    assert re.search(STAMP + r"Завершение сеанса\.\.\. -> Ок\n\n", r.out)
    assert summary(3).search(r.out)

    assert list(exchange.data.iterdir()) == []
    assert sorted(p.name for p in local.iterdir()) == sorted(day_files(local))
    assert day_files(local) == reference_days(program, sorted(copies.iterdir()), tmp_path / "ref")

    # One control connection for the transfers (the Windows build lists over
    # connections of its own: WinINet would drop the lines of a style it
    # cannot read unseen), and per file nothing beyond the data channel, the
    # transfer, its size asked right before the deletion (the exchange may
    # write on after the listing), and the deletion: the new files are taken
    # once a second listing showed them unchanged, and the files taken
    # together are checked by one listing before their deletions and one
    # after (the files seen gone).
    # TYPE comes as often as the library likes (WinINet repeats it).
    listings = 4
    assert exchange.sessions() - before == (1 + listings if program.kind == "windows" else 1)
    commands = exchange.commands()
    first = next(i for i, c in enumerate(commands) if c.startswith("PASS"))
    per_file = [c for c in commands[commands.index("LIST", first) + 1:]
                if c not in ("QUIT", "TYPE I", "TYPE A")]
    if program.kind == "windows":
        # The listings' own sessions log in and enter the directory.
        per_file = [c for c in per_file if c.split()[0] not in ("USER", "PASS", "CWD", "PWD")]
    for name in order:
        mine = [c for c in per_file if c.endswith(" " + name)]
        assert mine == [f"RETR {name}", f"SIZE {name}", f"DELE {name}"], mine
    retrieved = [i for i, c in enumerate(per_file) if c.startswith("RETR")]
    deleted = [i for i, c in enumerate(per_file) if c.startswith("DELE")]
    lists = [i for i, c in enumerate(per_file) if c == "LIST"]
    assert len(lists) == listings - 1 and lists[0] < retrieved[0]
    assert retrieved[-1] < lists[1] < deleted[0]
    assert deleted[-1] < lists[2], per_file
    data_commands = [c for c in per_file if c.split()[0] in ("PORT", "EPRT", "PASV", "EPSV")]
    assert len(data_commands) == len(order) + listings - 1, per_file
    data_channel = {c.split()[0] for c in per_file if c.split()[0] in
                    ("PORT", "EPRT", "PASV", "EPSV")}
    assert data_channel <= ({"PASV", "EPSV"} if "/p" in extra else {"PORT", "EPRT"})
    assert data_channel


def test_a_backlog_is_listed_a_few_times_not_once_per_group(connected, exchange, local):
    """A backlog of many small files: the listings before and after the
    deletions must not come once per group of files, or their cost grows with
    the square of the backlog. Groups of 256 files, each with a listing before
    and after its deletions, would list this backlog 13 times; groups that grow
    with the backlog (750, 375, 256, 119) list it 9 times, and once more to see
    the new files settled."""
    program = connected
    count = 1500
    for i in range(count):
        records = callgen.random_records(1, seed=i, start=sample_exchange.FIRST_DAY, days=1)
        sample_exchange.add_call_file(exchange.root, sample_exchange.call_file_name(i // 99, i % 99 + 1),
                                      records)

    # 1,500 transfers and deletions: under Wine on a busy machine this takes
    # well over a minute; the limit only catches a run that hangs.
    r = program.run(f"/a='{program.path(local)}'", timeout=400)

    assert r.code == 0, r.out
    assert summary(count).search(r.out)
    assert list(exchange.data.iterdir()) == []
    lines = sum(data.count(b"\r\n") for data in day_files(local).values())
    assert lines == count
    commands = exchange.commands()
    assert commands.count("DELE 20240115.d01") == 1
    # The listing that finds the files, the one that sees them settled, and one
    # before and one after the deletions of each of a few growing groups.
    assert commands.count("LIST") <= 10, [c for c in commands if c == "LIST" or c.startswith("DELE")][:3]


def test_mode_v_keeps_the_exchange_copy(connected, exchange, local, tmp_path):
    program = connected
    src = put_calls(exchange, "20240115.d01")
    original = src.read_bytes()

    r = fetch(program, "v", local)

    assert r.code == 0, r.out
    assert "Удаление файла на FTP" not in r.out
    assert src.read_bytes() == original
    assert sorted(p.name for p in local.iterdir()) == sorted(day_files(local))
    assert day_files(local) == reference_days(program, [src], tmp_path / "ref")


def test_a_kept_local_copy_is_not_converted_twice_until_overwritten(connected, exchange, local,
                                                                   tmp_path):
    program = connected
    src = put_calls(exchange, "20240115.d01")
    ref = reference_days(program, [src], tmp_path / "ref")

    r = fetch(program, "v", local, "/n")
    assert r.code == 0, r.out
    assert "Удаление локального файла" not in r.out
    assert (local / src.name).read_bytes() == src.read_bytes()
    assert day_files(local) == ref

    # The copy left by /n blocks the transfer: nothing is converted again,
    # and a run that found a file but took none has failed (1), after its summary.
    r = fetch(program, "a", local)
    assert r.code == 1, r.out
    assert re.search(STAMP + re.escape("Получение файла: '20240115.d01'...") + re.escape(FILE_EXISTS)
                     + STAMP + re.escape("Завершение сеанса... -> Ок\n\n"), r.out), r.out
    assert summary(0).search(r.out), r.out
    assert src.exists()
    assert day_files(local) == ref

    # /o replaces a copy, even a damaged one, with the exchange's file.
    (local / src.name).write_bytes(b"damaged")
    r = fetch(program, "a", local, "/o")
    assert r.code == 0, r.out
    assert not src.exists()
    assert not (local / src.name).exists()
    assert day_files(local) == {name: data * 2 for name, data in ref.items()}


def test_only_call_data_files_are_taken(connected, exchange, local, tmp_path):
    program = connected
    taken = [put_calls(exchange, "20240115.d01", seed=1), put_calls(exchange, "UPPER.D02", seed=2)]
    left = {
        "notes.txt": b"not call data",
        "short.d1": b"one letter too few",
        ".hidden.d03": b"a dot-file",
        "a\\..\\..\\escape.d04": b"a name that would leave the directory on Windows",
    }
    for name, data in left.items():
        (exchange.data / name).write_bytes(data)
    (exchange.data / "folder.d05").mkdir()

    r = fetch(program, "a", local)

    # The name that would leave the directory is skipped: a step that failed.
    assert r.code == 1, r.out
    got = re.findall(r"Получение файла: '([^']*)'", r.out)
    assert sorted(got) == ["20240115.d01", "UPPER.D02"]
    assert re.search(STAMP + re.escape("Файл 'a\\..\\..\\escape.d04' пропущен"), r.out)
    for word in ("notes.txt", "short.d1", ".hidden", "folder.d05"):
        assert word not in r.out
    for name, data in left.items():
        assert (exchange.data / name).read_bytes() == data
    assert not any(p.exists() for p in taken)
    assert sorted(p.name for p in local.iterdir()) == sorted(day_files(local))
    assert [p for p in tmp_path.rglob("*.d04") if exchange.root not in p.parents] == []
    assert summary(2).search(r.out)


def test_wrong_password_shows_the_servers_reply(connected, exchange, local):
    program = connected
    put_calls(exchange, "20240115.d01")
    program.configure(address=exchange.address, user=exchange.user, password="wrong")

    r = fetch(program, "a", local)

    assert r.code == 1, r.out
    assert re.search(STAMP + re.escape(f"Установление соединения с {exchange.address} ... -> "
                                       "Ошибка #530 '530 Authentication failed. ;'\n")
                     + STAMP + re.escape("Завершение сеанса... -> Ок\n"), r.out), r.out
    assert summary(0).search(r.out)
    assert (exchange.data / "20240115.d01").exists()
    assert list(local.iterdir()) == []


def test_missing_data_directory_ends_the_run(connected, exchange, local):
    program = connected
    exchange.data.rmdir()

    r = fetch(program, "a", local)

    assert r.code == -1, r.out
    assert re.search(r" -> установлено\n" + STAMP + re.escape(NO_DATA_DIR) + STAMP + re.escape("Завершение сеанса... -> Ок\n\n"), r.out), r.out
    assert summary(0).search(r.out), r.out


def test_empty_data_directory_ends_the_run(connected, exchange, local):
    r = fetch(connected, "a", local)

    assert r.code == -1, r.out
    assert re.search(STAMP + re.escape("Получение списка файлов... -> Ок\n")
                     + STAMP + re.escape("Данных ВИРС на оборудовании нет\n") + STAMP + re.escape("Завершение сеанса... -> Ок\n\n"), r.out), r.out
    assert summary(0).search(r.out), r.out


def test_nothing_listening(program, local):
    from ftp_fixtures import fresh_address
    address = fresh_address()
    program.configure(address=address)

    started = time.monotonic()
    r = fetch(program, "a", local)

    assert time.monotonic() - started < 20
    assert r.code == 1, r.out
    refused = ("Соединение отвергнуто: на узле не работает FTP-сервер" if program.kind == "linux"
               else "Не удаётся соединиться: на узле не работает FTP-сервер или узел недоступен")
    assert re.search(STAMP + re.escape(f"Установление соединения с {address} ... -> Ошибка: "
                                       f"{refused}\n")
                     + STAMP + re.escape("Завершение сеанса... -> Ок\n"), r.out), r.out
    assert summary(0).search(r.out)


def test_server_killed_during_a_transfer(connected, exchange, local, tmp_path):
    program = connected
    src = put_calls(exchange, "20240115.d01", count=20000)
    ref = reference_days(program, [src], tmp_path / "ref")
    exchange.stop()
    exchange.start(throttle=64 * 1024)

    run = program.popen(f"/a='{program.path(local)}'")
    deadline = time.monotonic() + 60
    # The transfer's copy growing (the journal, and the Windows build's folder
    # lock file, which holds its holder's name, are written before it).
    while not any(".copy" in p.name and p.stat().st_size > 0 for p in local.iterdir()):
        assert run.poll() is None and time.monotonic() < deadline, "the transfer never began"
        time.sleep(0.05)
    exchange.kill()
    out, _ = run.communicate(timeout=120)
    out = out.decode(program.encoding)

    assert run.returncode == 1, out
    assert re.search(STAMP + re.escape("Получение файла: '20240115.d01'... -> Ошибка"), out), out
    assert "Распаковка" not in out
    assert list(local.iterdir()) == []
    assert src.exists()

    exchange.start()
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    assert day_files(local) == ref
    assert not src.exists()


@pytest.mark.parametrize("records,step", [(3000, "transfer"), (800, "conversion")])
def test_full_local_disk_loses_nothing(connected, exchange, tiny_disk, records, step):
    program = connected
    src = put_calls(exchange, "20240115.d01", count=records)
    original = src.read_bytes()

    r = fetch(program, "a", tiny_disk)

    assert src.read_bytes() == original
    assert "Удаление файла на FTP" not in r.out
    if step == "transfer":
        assert r.code == 1, r.out
        assert re.search(STAMP + re.escape("Получение файла: '20240115.d01'... -> "
                                           "Ошибка: Недостаточно места на диске\n"), r.out), r.out
        assert list(tiny_disk.iterdir()) == []
    else:
        # The appends are taken back and the local copy goes: the exchange's
        # file is converted once by a run that has room.
        assert r.code == 1, r.out
        assert re.search(STAMP + re.escape("Файл '20240115.d01' оставлен на оборудовании "
                                           "для следующего запуска"), r.out), r.out
        assert list(tiny_disk.iterdir()) == []


@pytest.mark.parametrize("args,text", [
    (["/d=x"], "Неверные параметры командной строки!"),
    (["/c=ansi", "/q=1"], "Неверные параметры командной строки!"),
    (["/s=2345678:3", "/x"], "Неверные параметры командной строки!"),
    (["/m=30"], "Неверные параметры командной строки!"),
], ids=["bad-delimiter", "bad-switch", "unknown-letter", "bad-length"])
def test_a_refused_command_line_does_no_work(connected, exchange, local, args, text):
    """Whatever the scan refuses ends the run before any connection: no file
    converted in a format nobody asked for, none deleted, no package sent."""
    program = connected
    src = put_calls(exchange, "20240115.d01")
    r = fetch(program, "a", local, *args)
    assert r.code == -1, r.out
    assert text in r.out
    assert "Начало обработки" not in r.out and "Установление соединения" not in r.out
    assert src.exists()
    assert list(local.iterdir()) == []
    assert not any(c.startswith("USER") for c in exchange.commands())
    assert not any(exchange.task.iterdir())


def test_an_empty_data_directory_is_refused(connected, exchange, tmp_path):
    program = connected
    src = put_calls(exchange, "20240115.d01")
    r = program.run("/a=''", cwd=tmp_path)
    assert r.code == -1, r.out
    assert "Каталог данных не указан" in r.out
    assert not any(c.startswith("USER") for c in exchange.commands())
    assert src.exists()
