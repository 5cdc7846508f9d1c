"""/config on both builds: it is in place when it says so, it says so when it is not, and the
program that holds the password is kept private."""
import subprocess
import time

import pytest

import settings_block
from conftest import make_program, tmpfs

UPDATED = "Конфигурация обновлена.\n"


def replacement_of(exe):
    return exe.with_name(exe.name + ".new")


def test_a_folder_that_cannot_be_written_is_named(build_kind, tmp_path, wineprefix):
    # Room for the program as built, a sanitizer build too (some 18 MB).
    with tmpfs(tmp_path / "ro", "64m") as folder:
        prog = make_program(build_kind, folder, wineprefix)
        before = prog.exe.read_bytes()
        p = subprocess.run(["mount", "-o", "remount,ro", str(folder)], capture_output=True)
        if p.returncode != 0:
            pytest.skip("cannot remount read-only: " + p.stderr.decode(errors="replace").strip())
        r = prog.run("/config", "10.0.0.9", "operator", "secret")
        assert r.code == -1
        assert "Ошибка создания конфигурации: в папку '" in r.out, r.out
        assert "нельзя записать файл" in r.out
        assert UPDATED not in r.out
        assert prog.exe.read_bytes() == before
        assert settings_block.read_file(prog.exe) == ("127.0.0.1", "vk", "secret")


def test_two_programs_of_one_folder_configured_at_once_keep_their_own(build_kind, tmp_path,
                                                                      wineprefix):
    folder = tmp_path / "exchanges"
    suffix = ".exe" if build_kind == "windows" else ""
    programs = [make_program(build_kind, folder, wineprefix, name=f"vk482{i}{suffix}")
                for i in (0, 1)]
    for round_ in range(3):
        wanted = [(f"10.0.{round_}.{i}", f"user{i}r{round_}", f"secret{i}-{round_}")
                  for i in (0, 1)]
        running = [prog.popen("/config", *settings) for prog, settings in zip(programs, wanted)]
        for p in running:
            out, err = p.communicate(timeout=120)
            assert p.returncode == 0, out
            assert out.decode(programs[0].encoding).endswith(UPDATED)
            assert err == b""
        for prog, settings in zip(programs, wanted):
            assert settings_block.read_file(prog.exe) == settings


def test_the_new_program_is_written_through_a_new_file_only(build_kind, tmp_path, wineprefix):
    if build_kind == "windows":
        pytest.skip("Wine shows a symbolic link as the file it points to, to every Win32 call, "
                    "and deletes that file; real Windows deletes the link")
    prog = make_program(build_kind, tmp_path / "bin", wineprefix)
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    replacement_of(prog.exe).symlink_to(victim)
    r = prog.run("/config", "10.0.0.2", "operator", "secret")
    assert victim.read_bytes() == b"keep me"
    assert r.code == 0 and r.out.endswith(UPDATED), r.out
    assert settings_block.read_file(prog.exe) == ("10.0.0.2", "operator", "secret")
    assert not replacement_of(prog.exe).exists() and not replacement_of(prog.exe).is_symlink()
    assert prog.exe.stat().st_mode & 0o7777 == 0o700


def test_a_limit_in_bytes_as_the_message_says(program):
    # The Windows build reads its line in the Windows code page, a Cyrillic letter one byte there;
    # Wine here has no Russian locale to pass one through. UTF-8 on Linux: two bytes each.
    if program.kind == "windows":
        pytest.skip("no Cyrillic command line under this Wine")
    r = program.run("/config", "10.0.0.3", "operator", "ключ" * 10)
    assert r.code == -1
    assert "Имя пользователя и пароль - не длиннее 63 байт каждый.\n" in r.out
    assert settings_block.read_file(program.exe) == ("127.0.0.1", "vk", "secret")
    password = "пароль" * 5 + "ы"  # 31 letters, 62 bytes
    r = program.run("/config", "10.0.0.3", "operator", password)
    assert r.code == 0 and r.out.endswith(UPDATED), r.out
    assert settings_block.read_file(program.exe)[2].encode("latin-1") == password.encode()


def test_a_new_program_takes_the_settings_of_the_old_one_and_logs_in_with_them(
        build_kind, tmp_path, wineprefix, exchange):
    """An upgrade: the old program set aside under another name, the new one, as shipped,
    takes its settings, shows the address and user only, and the next run logs in."""
    import callgen
    import sample_exchange
    from ftp_fixtures import summary

    suffix = ".exe" if build_kind == "windows" else ""
    folder = tmp_path / "bin"
    old = make_program(build_kind, folder, wineprefix, configured=False, name=f"vk4820-old{suffix}")
    r = old.run("/config", exchange.address, exchange.user, exchange.password)
    assert r.code == 0 and r.out.endswith(UPDATED), r.out
    new = make_program(build_kind, folder, wineprefix, configured=False)
    assert settings_block.read_file(new.exe) is None

    r = new.run("/TakeConfig", new.path(old.exe))
    assert r.code == 0, r.out
    assert r.out.endswith(f"Из файла '{new.path(old.exe)}' взяты адрес {exchange.address} и "
                          f"пользователь {exchange.user}.\n" + UPDATED), r.out
    assert settings_block.read_file(new.exe) == (exchange.address, exchange.user,
                                                 exchange.password)
    assert settings_block.read_file(old.exe) == (exchange.address, exchange.user,
                                                 exchange.password)

    r = new.run("/showconfig")
    assert r.code == 0 and r.out.endswith(
        f"Адрес: {exchange.address}, пользователь: {exchange.user}\n"), r.out
    log = (folder / "vk4820.log").read_bytes()
    assert exchange.password.encode() not in log and exchange.password not in r.out

    data = tmp_path / "calls"
    data.mkdir()
    records = callgen.random_records(20, seed=4, start=sample_exchange.FIRST_DAY, days=1)
    sample_exchange.add_call_file(exchange.root, "20240115.d01", records)
    r = new.run(f"/a='{new.path(data)}'")
    assert r.code == 0 and summary(1).search(r.out), r.out
    assert f"USER {exchange.user}" in exchange.commands()


def _unset_copy(build_kind, folder, wineprefix, name):
    return make_program(build_kind, folder, wineprefix, configured=False, name=name)


@pytest.mark.parametrize("case,message", [
    ("missing", "Ошибка переноса настроек: файл '{old}' не читается ("),
    ("not a program", "Ошибка переноса настроек: в файле '{old}' нет ровно одного блока настроек."),
    ("two blocks", "Ошибка переноса настроек: в файле '{old}' нет ровно одного блока настроек."),
    ("unset", "Ошибка переноса настроек: файл '{old}' не настроен."),
    ("no end", "Ошибка переноса настроек: блок настроек файла '{old}' повреждён."),
    ("empty user", "Ошибка переноса настроек: блок настроек файла '{old}' повреждён."),
    ("no argument", "Неверные параметры. Использование: vk4820.exe /takeconfig "),
])
def test_settings_are_taken_only_from_one_valid_block(build_kind, tmp_path, wineprefix, case,
                                                      message):
    if build_kind == "windows":
        pytest.skip("the same checks of the same bytes; the Linux build is enough")
    new = make_program(build_kind, tmp_path / "bin", wineprefix, configured=False)
    before = new.exe.read_bytes()
    old = tmp_path / "old"
    if case == "not a program":
        old.write_bytes(b"\x7fELF not a program at all" * 100)
    elif case == "two blocks":
        settings_block.patch_file(new.exe, "10.0.0.1", "vk", "secret")
        old.write_bytes(new.exe.read_bytes() * 2)
        new.exe.write_bytes(before)
    elif case == "unset":
        old.write_bytes(before)
    elif case in ("no end", "empty user"):
        image = bytearray(before)
        at = image.find(settings_block.MARKER)
        body = (b"x" * 192 if case == "no end"
                else settings_block.block_bytes("10.0.0.1", "", "secret"))
        image[at + 64:at + 64 + len(body)] = body
        old.write_bytes(bytes(image))
    args = ["/takeconfig"] + ([] if case == "no argument" else [str(old)])
    r = new.run(*args)
    assert r.code == -1, r.out
    assert message.format(old=old) in r.out, r.out
    assert UPDATED not in r.out
    assert new.exe.read_bytes() == before


def test_a_file_far_larger_than_a_program_is_refused_before_it_is_read(build_kind, tmp_path,
                                                                        wineprefix):
    new = make_program(build_kind, tmp_path / "bin", wineprefix, configured=False)
    before = new.exe.read_bytes()
    huge = tmp_path / "huge.img"
    with open(huge, "wb") as f:
        f.truncate(2 << 30)  # 2 GiB, sparse: nothing to read but zeros
    started = time.monotonic()
    r = new.run("/takeconfig", new.path(huge))
    took = time.monotonic() - started
    assert r.code == -1, r.out
    assert "не может быть файлом программы" in r.out, r.out
    assert new.exe.read_bytes() == before
    # Wine's own start takes most of it there.
    assert took < (1 if build_kind == "linux" else 10), took
