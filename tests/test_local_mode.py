"""Mode l end to end: a local folder of packed call-data files converted into
day files, against both builds."""
import re
import struct
from collections import OrderedDict
from pathlib import Path


import callgen

OFFSET = 3 * 3600  # TZ=MSK-3 of the harness
STAMP = re.compile(r"^\d\d:\d\d:\d\d ", re.M)


def console(result, program):
    """The console without time stamps; Windows paths compare without regard
    to letter case (the drive letter may come back lower-cased)."""
    text = STAMP.sub("", result.out)
    return text.lower() if program.kind == "windows" else text


def header_length(path: Path) -> int:
    import gzip
    return struct.unpack("<I", gzip.decompress(path.read_bytes())[:4])[0]


def expected_days(files_records, **fmt):
    """Day file name -> bytes, from the records of the files in conversion order."""
    days = OrderedDict()
    for records in files_records:
        for rec in records:
            name = callgen.day_file_name(rec, OFFSET)
            days[name] = days.get(name, b"") + callgen.format_line(rec, OFFSET, **fmt)
    return days


def shown(program, path):
    """A path as the program prints it, in the case console() gives."""
    p = program.path(path)
    return p.lower() if program.kind == "windows" else p


def said(program, text):
    return text.lower() if program.kind == "windows" else text


def order_from_console(text):
    return re.findall(r"Обнаружен файл: '([^']*)'\.\.\.", text)


def test_directory_converted_then_appended(program, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    start = 1705308864
    records = {
        "calls01.dat": callgen.random_records(300, seed=1, start=start, days=2),
        "CALLS02.DAT": callgen.random_records(200, seed=2, start=start + 86400, days=2),
        # Before the local epoch: faildata.txt with zeros for date and time; an
        # hour before the UTC epoch is 02:00 local and has a date on both builds.
        "early.dat": [callgen.make_record(time=-4 * 3600, number_a="1", category=3),
                      callgen.make_record(time=-3600, number_a="2"),
                      callgen.make_record(time=start, number_b="5")],
    }
    for name, recs in records.items():
        callgen.write_call_file(data / name, recs)
    callgen.write_call_file(data / ".hidden.dat", records["early.dat"])  # skipped silently
    (data / "notes.txt").write_text("not call data")
    inputs = {p.name: p.read_bytes() for p in data.iterdir()}

    r = program.run(f"/l='{program.path(data)}'")
    assert r.code == 0 and r.err == b""
    text = console(r, program)
    order = order_from_console(STAMP.sub("", r.out))
    assert sorted(order) == sorted(records)
    sep = program.sep
    dirtext = shown(program, data)
    for name in order:
        path = f"{dirtext}{sep}{name}"
        size = (data / name).stat().st_size
        unpacked = int.from_bytes((data / name).read_bytes()[-4:], "little")
        h = header_length(data / name)
        assert said(program, f"Обнаружен файл: '{name}'... -> {size} байт\n"
                    f"Распаковка: '{path}'... -> {unpacked} байт\n"
                    f"Разбор файла: '{path}'... -> заг./зап./ошиб. {h}/{len(records[name])}/0\n") in text
    assert text.startswith(said(program, "Модуль обмена"))
    assert said(program, f"Обработка локального каталога '{dirtext}'.\n"
                         "Получение списка файлов... -> Ок\n") in text
    assert said(program, "Файлов обработано: 3. Версия: 1.1)\n\n") in text

    expected = expected_days(records[n] for n in order)
    assert "faildata.txt" in expected and "19700101.txt" in expected
    written = {p.name: p.read_bytes() for p in data.glob("*.txt") if p.name != "notes.txt"}
    assert written == expected
    assert all(said(program, f"Создан файл '{dirtext}{sep}{name}' размером ") in text for name in expected)

    # A second run appends the same lines once more; the inputs stay as they were.
    r = program.run(f"/l='{program.path(data)}'", "/q")
    assert r.code == 0 and "Начало обработки" not in r.out
    assert {p.name: p.read_bytes() for p in data.glob("*.txt") if p.name != "notes.txt"} == \
        {name: body * 2 for name, body in expected.items()}
    assert {p.name: p.read_bytes() for p in data.iterdir() if not p.name.endswith(".txt") or
            p.name == "notes.txt"} == inputs


def test_csv_truncation_prefix_and_postfix(program, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    recs = callgen.random_records(50, seed=9, start=1705308864, days=0)
    recs.append(callgen.make_record(1705308900, number_a="123", number_b="4567"))  # shorter than the cut
    callgen.write_call_file(data / "x.dat", recs, exchange_id=b"ATS/7")
    r = program.run(f"/l='{program.path(data)}'", "/d=c", "/m=5", "/b=7", "/i", "/j")
    assert r.code == 0, r.out
    files = list(data.glob("*.txt"))
    assert len(files) == 1
    # The identifier's slash becomes '_'; the run postfix is _HHMM of the start.
    assert re.fullmatch(r"ATS_7_20240115_\d{4}\.txt", files[0].name)
    assert files[0].read_bytes() == b"".join(
        callgen.format_line(rec, OFFSET, csv=True, length_a=5, length_b=7) for rec in recs)
    assert said(program, f"Создан файл '{shown(program, data)}{program.sep}{files[0].name}' "
                         f"размером {files[0].stat().st_size} байт\n") in console(r, program)

    r = program.run(f"/l='{program.path(data)}'", "/m=5", "/b=7", "/c=o", "/j", "/h")
    assert r.code == 0, r.out
    fixed = [p for p in data.glob("20240115_*.txt")]
    assert len(fixed) == 1 and re.fullmatch(r"20240115_[0-9A-F]{8}\.txt", fixed[0].name)
    assert fixed[0].read_bytes() == b"".join(
        callgen.format_line(rec, OFFSET, length_a=5, length_b=7) for rec in recs)


def test_unpack_failures_are_counted_and_reported(program, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    (data / "text.dat").write_bytes(b"hello, not gzip\n")
    (data / "empty.dat").write_bytes(b"")
    callgen.write_gzip(data / "zero.dat", b"")
    good = callgen.build_content([callgen.make_record(1705308864)])
    callgen.write_gzip(data / "twice.dat", good)
    (data / "twice.dat").write_bytes((data / "twice.dat").read_bytes() * 2)  # two members
    r = program.run(f"/l='{program.path(data)}'")
    assert r.code == 1, r.out
    text = console(r, program)
    sep = program.sep
    for name, code in (("text.dat", -5), ("empty.dat", -2), ("zero.dat", 0), ("twice.dat", -3)):
        assert said(program, f"Распаковка: '{shown(program, data)}{sep}{name}'... -> Ошибка {code}\n") in text
    assert said(program, "Разбор файла") not in text
    # The console keeps the bare codes; the run log says what each means.
    assert "Причина" not in text
    log = (program.exe.parent / "vk4820.log").read_bytes().decode("utf-8-sig")
    for name, reason in (("text.dat", "Ошибка формата."),
                         ("empty.dat", "Ошибка размера незапакованных данных.")):
        assert re.search(re.escape(f"{name}'... -> Ошибка ") + r"-\d+\n\S+ \S+ "
                         + re.escape(f"Причина: {reason}\n"), log), log
    # Found four, converted none.
    assert said(program, "Файлов обработано: 0. Версия: 1.1)") in text
    assert not list(data.glob("*.txt"))


def test_no_call_data_files_fails_the_run(program, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    (data / "20240115.txt").write_bytes(b"a day file is not input\r\n")
    r = program.run(f"/l='{program.path(data)}'")
    assert r.code == -1
    text = console(r, program)
    assert text.endswith(said(program, "Получение списка файлов... -> Ок\nФайлы ВИРС не обнаружены.\n"))
    assert said(program, "Останов") not in text


def test_full_disk_leaves_no_partial_line(program, tiny_disk):
    data = tiny_disk
    small = [callgen.make_record(1705308864 + i, number_a="7") for i in range(20)]  # 15 January
    big = callgen.random_records(600, seed=3, start=1705308864 + 86400, days=0)   # 16 January
    callgen.write_call_file(data / "calls.dat", small + big)
    (data / "20240116.txt").write_bytes(b"old line\r\n")
    r = program.run(f"/l='{program.path(data)}'")
    assert r.code == 1, r.out
    text = console(r, program)
    sep = program.sep
    assert said(program, f"Создан файл '{shown(program, data)}{sep}20240115.txt' размером {20 * 118} байт\n") in text
    assert said(program, f"Ошибка записи в файл '{shown(program, data)}{sep}20240116.txt'.\n") in text
    # The call-data file converts as a whole or not at all: the day that fitted
    # is taken back, so a later run cannot double it.
    assert said(program, "Дописанные строки этого файла удалены из дневных файлов.\n") in text
    assert not (data / "20240115.txt").exists()
    assert (data / "20240116.txt").read_bytes() == b"old line\r\n"


def test_control_characters_of_names_are_not_printed(program, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    records = callgen.random_records(20, seed=3)
    name = "a\x1b[2Jb\x07\x7f.dat"  # would clear the screen and ring the bell
    callgen.write_call_file(data / name, records)
    r = program.run(f"/l='{program.path(data)}'")
    assert not re.search("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]", r.out), repr(r.out)
    if program.kind == "linux":  # Wine lists such a name in its own way
        assert r.code == 0, r.out
        text = console(r, program)
        assert "Обнаружен файл: 'a?[2Jb??.dat'... -> " in text, text
        assert f"Распаковка: '{data}/a?[2Jb??.dat'... -> " in text, text
        assert {p.name: p.read_bytes() for p in data.glob("*.txt")} == expected_days([records])
