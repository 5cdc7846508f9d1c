"""The program's own folder full: its status file, its note of a mode v trial
and its outbox cannot be written. No status file may then tell of an earlier
run's success, no lost note goes unsaid, and the run ends with 1 whatever its
job."""
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import callgen  # noqa: E402
from conftest import LINUX_EXE, WINDOWS_EXE, fill, make_program, tmpfs  # noqa: E402

DONE = 'outcome="done"} 1\n'


@pytest.mark.parametrize("job", ["v", "s"])
def test_a_full_program_folder_leaves_no_status_of_success(build_kind, exchange, tmp_path,
                                                           wineprefix, job):
    work = tmp_path / "work"
    work.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    exe = LINUX_EXE if build_kind == "linux" else WINDOWS_EXE
    room = exe.stat().st_size // 1024 + 256
    with tmpfs(tmp_path / "small", f"{room}k") as small:
        program = make_program(build_kind, small, wineprefix)
        program.configure(address=exchange.address, user="vk", password="secret")
        r = program.run("/s=1:1", cwd=work)
        assert r.code == 0, r.out
        status = program.exe.parent / (program.exe.name.removesuffix(".exe") + ".prom")
        assert DONE in status.read_text(), "the good run wrote its status"
        rec = callgen.make_record(time=1705308864)
        callgen.write_gzip(exchange.root / "var/virsdata/calls.d01", callgen.build_content([rec]))
        fill(small)
        if job == "v":
            r = program.run(f"/v='{program.path(out)}'", cwd=work)
            assert "Файл проб режима v" in r.out and "не записан" in r.out, r.out
        else:
            r = program.run("/s=2:1", cwd=work)
            assert "Ошибка создания файла директив" in r.out, r.out
        assert "Файл состояния '" in r.out and "' не записан\n" in r.out, r.out
        assert r.code == 1, r.out
        assert not status.exists() or DONE not in status.read_text(), status.read_text()
