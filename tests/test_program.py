"""The program's frame on both builds: banner, echo, exit codes, usage, /q and
the settings kept inside the executable (/config)."""
import re
from pathlib import Path

import pytest

import settings_block
from conftest import ended_badly, make_program
from ftp_fixtures import Exchange

BANNER = "Модуль обмена данными с оборудованием ВЕЛК.4820 (v.1.1)\n"
BAD_LINE = "Неверные параметры командной строки!\n\n"
NO_JOB = "Недостаточно параметров для установки соединения\n\n"
UNSET = "Конфигурация не задана, используйте ключ /config.\n\n"
USAGE_TAIL = "            4..7 разряд - резерв.\n" + BAD_LINE


def usage_count(out: str) -> int:
    return out.count("Использование: Vk4820.exe <keys>,\n")


def test_usage_text_is_exact(program):
    r = program.run()
    assert r.code == -1
    assert ended_badly(r.err, program.encoding, "vk4820", -1, "refused"), r.err
    # Banner, echo, then the job check of the scan and of the run: usage twice.
    usage = r.out.split("Строка запуска: []\n\n", 1)[1]
    first = usage.split(NO_JOB)[0]
    assert first.startswith(BAD_LINE + BANNER)
    lines = first[len(BAD_LINE):].splitlines(keepends=True)
    assert len(lines) == 59 + 1  # the last usage line is the message: text and blank line
    assert lines[1] == "Использование: Vk4820.exe <keys>,\n"
    assert lines[4] == '    /a|v|e|l="<dirname>" - съем данных ВИРС с оборудования,\n'
    assert first.endswith(USAGE_TAIL)
    assert usage_count(r.out) == 2
    assert r.out.endswith(NO_JOB + first[len(BAD_LINE):])


def test_banner_and_echo_keep_the_typed_case(program, tmp_path):
    r = program.run("/Q=1", "Hello")
    assert r.out.startswith(BANNER + "Строка запуска: [/Q=1 Hello]\n\n" + BAD_LINE + BANNER)
    assert r.code == -1


@pytest.mark.parametrize("args,echo", [
    (["/config", "1.2.3", "User", "PassWord", "more"], "/config 1.2.3 User ********"),
    (["/CONFIG", "1.2.3.4", "User"], "/CONFIG 1.2.3.4 User"),
    # Any blank the /config reader splits words by hides the password too.
    (["/config", "1.2.3.4", "User\x0bPassWord", "more"], "/config 1.2.3.4 User\x0b********"),
    (["/config", "1.2.3.4", "User\fPassWord", "more"], "/config 1.2.3.4 User\f********"),
])
def test_config_echo_masks_the_password(program, args, echo):
    r = program.run(*args)
    assert f"Строка запуска: [{echo}]\n\n" in r.out
    assert "PassWord" not in r.out
    assert r.out.endswith("Неверные параметры. Использование: vk4820.exe /config <ip> <user> <password>")
    assert r.code == -1


def test_refusals_and_their_exit_codes(program, tmp_path):
    d = program.path(tmp_path)
    cases = [
        # (args, text expected, exit code)
        (["/x"], BAD_LINE + BANNER, -1),
        ([f"/l='{program.path(tmp_path / 'missing')}'"], "Каталог '", -1),
        ([f"/f='{program.path(tmp_path / 'none.txt')}'"], "Файл '", -1),
        ([f"/a={d}"] if program.kind == "windows" else [], BAD_LINE, -1),
    ]
    for args, text, code in cases:
        r = program.run(*args)
        assert text in r.out, args
        assert r.code == code, args
        assert ended_badly(r.err, program.encoding, "vk4820", code, "refused"), (args, r.err)
    # A missing directory is stamped, then the usage text follows.
    r = program.run(f"/l='{program.path(tmp_path / 'missing')}'")
    assert re.search(r"\n\d\d:\d\d:\d\d Каталог '.*missing' не существует\n\n" + re.escape(BANNER), r.out)


def test_a_very_long_command_line_is_echoed_whole(program):
    word = "x" * 5000 + "%d%s"  # longer than the console buffer; % stays a percent sign
    r = program.run(word)
    assert f"Строка запуска: [{word}]\n\n" in r.out
    assert r.code == -1


def test_quiet_silences_everything(program):
    # Only the banner and the echo come before /q is read.
    r = program.run("/q", "/x")
    assert r.out == BANNER + "Строка запуска: [/q /x]\n\n"
    assert r.code == -1
    # Read after a refused option, /q is never reached: the refusal, the scan's
    # job check and the run's job check each print the usage text.
    assert usage_count(program.run("/x", "/q").out) == 3


def test_unconfigured_program_refuses_every_run(unconfigured, tmp_path):
    for args in ([], [f"/l='{unconfigured.path(tmp_path)}'"], ["/configure"]):
        r = unconfigured.run(*args)
        assert UNSET + BANNER in r.out, args
        assert usage_count(r.out) == 1
        assert r.code == -1


def test_cyrillic_reaches_the_console_in_its_code_page(program):
    raw = program.run().raw
    expected = "Использование".encode("utf-8" if program.kind == "linux" else "cp866")
    assert expected in raw


def test_config_cycle_stores_the_settings_in_the_executable(build_kind, tmp_path, wineprefix):
    prog = make_program(build_kind, tmp_path / "my programs", wineprefix, configured=False)
    r = prog.run("/config", "010.000.000.001", "Operator", "PassWord")
    assert r.code == 0
    assert r.out.endswith("Конфигурация обновлена.\n")
    assert "PassWord" not in r.out
    # In place when the operator is told so, not some time later.
    assert settings_block.read_file(prog.exe) == ("10.0.0.1", "Operator", "PassWord")
    if prog.kind == "linux":
        # It holds the password: its owner's alone.
        assert prog.exe.stat().st_mode & 0o7777 == 0o700
    # The configured program logs in with exactly those texts, capitals included.
    server = Exchange(tmp_path / "exchange", tmp_path / "exchange.log")
    server.user, server.password = "Operator", "PassWord"
    # Only the address moves to the test server's; the stored texts stay as /config wrote them.
    settings_block.patch_file(prog.exe, server.address, *settings_block.read_file(prog.exe)[1:])
    server.start()
    try:
        r = prog.run("/s=1:1")
        assert f"Установление соединения с {server.address} ... -> установлено\n" in r.out, r.out
        assert r.code == 0
    finally:
        server.stop()

    # A second, shorter configuration replaces the first.
    r = prog.run("/config", "192.168.100.200", "u", "p")
    assert r.code == 0 and r.out.endswith("Конфигурация обновлена.\n")
    assert settings_block.read_file(prog.exe) == ("192.168.100.200", "u", "p")
    # The file Windows moved aside goes with the next start; nothing but the
    # run log and the status file is left beside it.
    prog.run("/x")
    assert besides(prog) == [prog.exe.name]
    assert list((prog.exe.parent / "vk4820.outbox").iterdir()) == []


def besides(prog):
    """The files beside the executable but its run log, status file and the directive
    outbox."""
    return [p.name for p in prog.exe.parent.iterdir()
            if p.suffix not in (".log", ".prom") and p.name != "vk4820.outbox"]


@pytest.mark.parametrize("args,text", [
    (["256.0.0.1", "u", "p"], "Неверно задан ip-адрес\n"),
    (["1.2.3.-1", "u", "p"], "Неверно задан ip-адрес\n"),
    (["1.2.3.4", "u"], "Неверные параметры. Использование: vk4820.exe /config <ip> <user> <password>"),
    # A password typed with a blank is not stored in part.
    (["1.2.3.4", "u", "pass", "word"],
     "Неверные параметры. Использование: vk4820.exe /config <ip> <user> <password>"),
    (["1.2.3.4", "u", "pass word"],
     "Неверные параметры. Использование: vk4820.exe /config <ip> <user> <password>"),
    (["10.0.0.1:21", "operator", "secret"], "Неверно задан ip-адрес\n"),
    (["exchange", "operator", "secret"], "Неверно задан ip-адрес\n"),
    (["10.0.0.1x", "operator", "secret"], "Неверно задан ip-адрес\n"),
    (["1.2.3.4", "u", "p" * 64], "не длиннее 63 байт"),
])
def test_bad_config_leaves_the_file_untouched(unconfigured, args, text):
    before = unconfigured.exe.read_bytes()
    r = unconfigured.run("/config", *args)
    assert text in r.out
    assert "Конфигурация обновлена" not in r.out
    assert r.code == -1
    assert unconfigured.exe.read_bytes() == before
    assert besides(unconfigured) == [unconfigured.exe.name]


def test_no_form_of_the_old_helper_processes_remains(program, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    for args in (["/clear", program.path(victim)], ["/rewrite", program.path(victim)], ["/clear"]):
        r = program.run(*args)
        assert r.code == -1 and BAD_LINE in r.out, args
        assert victim.read_text() == "keep me"
