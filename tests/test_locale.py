"""The Windows build whatever the system's language: folders and files named in
Cyrillic (and in other scripts) under a Western locale, where the ANSI code page
is 1252 and the OEM one 437. Wine takes both from LC_ALL; C.UTF-8 is always
there and also lets Wine pass UTF-8 names through. Redirected output stays in
code page 866 and the run log in UTF-8, byte for byte as under a Russian locale,
which is built for the comparison where the system has the locale sources."""
import gzip
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import callgen
import settings_block
from conftest import BUILDS, ended_badly, make_program
from ftp_fixtures import summary
from test_directives import created, delivered, package

pytestmark = pytest.mark.skipif("windows" not in BUILDS, reason="Windows build only")

WESTERN = {"LC_ALL": "C.UTF-8"}
OFFSET = 3 * 3600  # TZ=MSK-3 of the harness


@pytest.fixture(scope="session")
def russian_locale(tmp_path_factory):
    """LC_ALL and LOCPATH of a ru_RU.UTF-8 built for this run (the system may lack it)."""
    if shutil.which("localedef") is None or not Path("/usr/share/i18n/locales/ru_RU").exists():
        pytest.skip("no locale sources to build ru_RU.UTF-8 from")
    folder = tmp_path_factory.mktemp("locales")
    p = subprocess.run(["localedef", "-i", "ru_RU", "-f", "UTF-8", str(folder / "ru_RU.UTF-8")],
                       capture_output=True)
    if not (folder / "ru_RU.UTF-8").exists():
        pytest.skip("ru_RU.UTF-8 not built: " + p.stderr.decode(errors="replace"))
    return {"LC_ALL": "ru_RU.UTF-8", "LOCPATH": str(folder)}


@pytest.fixture(params=["western", "russian"])
def locale_env(request):
    return WESTERN if request.param == "western" else request.getfixturevalue("russian_locale")


def words(option, path):
    """An option with a path as the operator types it: Wine joins the words with
    blanks, as the command line stood (one word with a blank it would quote)."""
    return f"{option}='{path}'".split(" ")


def test_cyrillic_folders_and_directive_file(tmp_path, wineprefix, exchange, locale_env):
    prog = make_program("windows", tmp_path / "Программа учёта", wineprefix)
    prog.configure(address=exchange.address, user=exchange.user, password=exchange.password)
    work = tmp_path / "Рабочая папка"
    work.mkdir()
    data = tmp_path / "Данные звонков"
    data.mkdir()
    records = callgen.random_records(40, seed=7, start=1705308864, days=2)
    callgen.write_gzip(exchange.data / "calls.d01", callgen.build_content(records))
    # A name in no one-byte code page: only the wide calls reach it.
    directives = tmp_path / "Списки δ" / "директивы.txt"
    directives.parent.mkdir()
    directives.write_text("2223344 u 8\n2223345 s 4\n")

    r = prog.run(*words("/a", prog.path(data)), *words("/f", prog.path(directives)), cwd=work,
                 env=locale_env)
    assert r.code == 0 and r.err == b"", r.out
    shown = prog.path(data)
    # Redirected output: code page 866 whatever the locale, the paths as typed.
    assert f"'{shown}\\calls.d01'".encode("cp866") in r.raw
    days = {}
    for rec in records:
        name = callgen.day_file_name(rec, OFFSET)
        days[name] = days.get(name, b"") + callgen.format_line(rec, OFFSET)
    for name, expected in days.items():
        assert (data / name).read_bytes() == expected, name
        assert re.search(re.escape(f"Создан файл '{shown}\\{name}' размером {len(expected)} байт\n"),
                         r.out), r.out
    assert sorted(p.name for p in data.iterdir()) == sorted(days)
    assert not (exchange.data / "calls.d01").exists()
    m = created(2, 38).search(r.out)
    assert m and delivered(r.out, m.group(1)), r.out
    assert summary(1).search(r.out), r.out
    sent = list(exchange.task.iterdir())
    assert [p.name for p in sent] == [m.group(1)]
    assert gzip.decompress(sent[0].read_bytes()) == package([("2223344", 8, "u"),
                                                            ("2223345", 4, "s")])
    # The run log and the status file beside the program in its Cyrillic folder;
    # the log in UTF-8 with every letter, the Greek one too.
    log = (prog.exe.parent / "vk4820.log").read_bytes().decode("utf-8")
    assert f"Строка запуска: [/a='{shown}' /f='{prog.path(directives)}']\n" in log
    assert f"Создан файл '{shown}\\{next(iter(days))}'" in log
    assert log.endswith("Код завершения: 0 (done)\n")
    assert "vk4820_last_exit_code{program=\"vk4820\"} 0\n" in (
        prog.exe.parent / "vk4820.prom").read_text()


def test_a_missing_cyrillic_folder_is_named_in_866(tmp_path, wineprefix, locale_env):
    prog = make_program("windows", tmp_path / "bin", wineprefix)
    missing = prog.path(tmp_path / "Данные звонков")
    r = prog.run(*words("/l", missing), env=locale_env)
    assert r.code == -1
    assert ended_badly(r.err, "cp866", "vk4820", -1, "refused"), r.err
    assert f"Каталог '{missing}' не существует\n\n".encode("cp866") in r.raw


@pytest.mark.parametrize("user, password, stored", [
    # Cyrillic, which the Western code page lacks: Windows-1251, as a Russian system sends it.
    ("оператор", "пароль", ("оператор".encode("cp1251"), "пароль".encode("cp1251"))),
    # What the Western code page holds stays in it, as the program always sent it.
    ("operator", "Passwört", (b"operator", "Passwört".encode("cp1252"))),
])
def test_config_stores_the_bytes_a_russian_system_would(tmp_path, wineprefix, user, password,
                                                        stored):
    prog = make_program("windows", tmp_path / "Программа", wineprefix, configured=False)
    r = prog.run("/config", "10.0.0.7", user, password, env=WESTERN)
    assert r.code == 0 and r.out.endswith("Конфигурация обновлена.\n"), r.out
    address, got_user, got_password = settings_block.read_file(prog.exe)
    assert (address, got_user.encode("latin-1"), got_password.encode("latin-1")) == (
        "10.0.0.7",) + stored


def test_config_refuses_a_password_ending_in_ya_on_any_system(tmp_path, wineprefix):
    # 'я' is 0xFF in Windows-1251, the byte that marks the settings unset.
    prog = make_program("windows", tmp_path / "bin", wineprefix)
    r = prog.run("/config", "10.0.0.7", "operator", "моя", env=WESTERN)
    assert r.code == -1
    assert "Пароль не может оканчиваться символом с кодом 0xFF.\n" in r.out
    assert settings_block.read_file(prog.exe) == ("127.0.0.1", "vk", "secret")
