"""/config on both builds: it is in place when it says so, it says so when it is not, and the
program that holds the password is kept private."""
import subprocess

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
