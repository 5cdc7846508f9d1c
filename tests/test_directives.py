"""Subscriber directives on both builds: from options or a file, packed and put
into /var/virstask of a real FTP server, with every way the upload can end."""
import gzip
import re
import struct
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import callgen  # noqa: E402
from ftp_fixtures import STAMP, summary  # noqa: E402

NO_TASK_DIR = "Рабочий каталог директив на FTP отсутствует.\n"
NOT_CREATED = "Ошибка создания файла директив\n"


def package(entries) -> bytes:
    """The unpacked package of (number, flags, instruction) entries."""
    out = struct.pack("<i", len(entries))
    for number, flags, instruction in entries:
        out += number.encode().ljust(12, b"\0") + struct.pack("<i", flags) + instruction.encode()
    return out


def packages(folder: Path):
    return sorted(p for p in folder.iterdir() if re.fullmatch(r"\d{8}\.tsk", p.name))


def names_around_now(span=120):
    """Every package name the program can pick in the next two minutes."""
    now = int(time.time())
    return {f"{t % 100_000_000:08d}.tsk" for t in range(now - 5, now + span)}


def created(count, size):
    return re.compile(STAMP + re.escape(f"Создание файла директив (кол-во. {count}) ...")
                      + r" -> Ок -> '(\d{8}\.tsk)', " + re.escape(f"размер {size}б\n"))


@pytest.fixture
def work(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


OPTION_ENTRIES = [("123", 5, "s"), ("", 7, "u"), ("4951234567", -2, "r")]
FILE_TEXT = "123 s 5\n\t:7\tu 0 the flags come from the word\n4951234567\tS\t-2\n"
FILE_ENTRIES = [("123", 5, "s"), ("", 7, "u"), ("4951234567", -2, "S")]


@pytest.mark.parametrize("source", ["options", "options-passive", "file"])
def test_directives_alone_are_uploaded(connected, exchange, work, tmp_path, source):
    program = connected
    (exchange.root / "var/virsdata/waiting.d01").write_bytes(b"not touched")
    if source == "file":
        f = tmp_path / "list.txt"
        f.write_text(FILE_TEXT)
        args, entries = [f"/f='{program.path(f)}'"], FILE_ENTRIES
    else:
        args, entries = ["/s=123:5", "/U=:7", "/r=4951234567:-2"], OPTION_ENTRIES
        if source == "options-passive":
            args.append("/p")
    r = program.run(*args, cwd=work)
    assert r.code == 0, r.out
    m = created(3, 55).search(r.out)
    assert m, r.out
    name = m.group(1)
    assert f"Загрузка файла: {name} -> {name} ... -> Ок\n" in r.out
    assert summary(0).search(r.out), r.out
    sent = packages(exchange.root / "var/virstask")
    assert [p.name for p in sent] == [name]
    assert gzip.decompress(sent[0].read_bytes()) == package(entries)
    # No download without a mode; the local package is gone.
    assert (exchange.root / "var/virsdata/waiting.d01").read_bytes() == b"not touched"
    assert list(work.iterdir()) == []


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
    # The download, deletion included, is over before the package is made.
    assert "Удаление файла на FTP: 'calls.d01'... -> Ок\n" in r.out[:m.start()]
    sent = packages(exchange.root / "var/virstask")
    assert gzip.decompress(sent[0].read_bytes()) == package([("2223344", 8, "u"), ("2223345", 4, "s")])


def test_mode_a_without_call_data_sends_no_directives(connected, exchange, work, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    f = tmp_path / "list.txt"
    f.write_text("2223344 u 8\n")
    r = connected.run(f"/a='{connected.path(out)}'", f"/f='{connected.path(f)}'", cwd=work)
    assert r.code == -1, r.out
    assert r.out.endswith("Данных ВИРС на оборудовании нет\n"), r.out
    assert packages(exchange.root / "var/virstask") == []
    assert list(work.iterdir()) == []


def test_missing_task_directory_ends_the_run(connected, exchange, work):
    (exchange.root / "var/virstask").rmdir()
    r = connected.run("/s=123:5", cwd=work)
    assert r.code == -1, r.out
    assert re.search(STAMP + re.escape(NO_TASK_DIR) + r"\Z", r.out), r.out
    assert "Создание файла директив" not in r.out
    assert list(work.iterdir()) == []


def test_package_that_cannot_be_created_is_not_sent(connected, exchange, work):
    # Every name the program can choose is taken by a directory.
    for name in names_around_now():
        (work / name).mkdir()
    r = connected.run("/s=123:5", "/r=7:0", cwd=work)
    assert r.code == -1, r.out
    assert re.search(STAMP + re.escape("Создание файла директив (кол-во. 2) ... -> Ошибка -> '-2'\n")
                     + STAMP + re.escape(NOT_CREATED) + r"\Z", r.out), r.out
    assert packages(exchange.root / "var/virstask") == []


def test_failed_transfer_still_ends_well_and_deletes_the_package(connected, exchange, work):
    # The server refuses to store over a directory of the package's name.
    for name in names_around_now():
        (exchange.root / "var/virstask" / name).mkdir()
    r = connected.run("/s=123:5", cwd=work)
    assert r.code == 0, r.out
    name = created(1, 21).search(r.out).group(1)
    assert f"Загрузка файла: {name} -> {name} ... -> Ошибка\n" in r.out
    assert summary(0).search(r.out), r.out
    assert list(work.iterdir()) == []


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


@pytest.mark.parametrize("content", [
    "123 s 5\n\n",                        # an empty line
    "123 su 5\n",                         # two letters in the instruction column
    "123456789012 s 5\n",                 # a number longer than 11 digits
    "1 s 5" + " " * 122 + "\n",           # 127 characters: its line end is a piece alone
])
def test_malformed_file_ends_the_run(program, work, tmp_path, content):
    data = tmp_path / "data"
    data.mkdir()
    f = tmp_path / "bad.txt"
    f.write_text(content)
    r = program.run(f"/l='{program.path(data)}'", f"/f='{program.path(f)}'", cwd=work)
    assert r.code == -1, r.out
    assert f"Неверный формат файла директив '{program.path(f)}'\n\nМодуль обмена" in r.out
    assert "Начало обработки" not in r.out
