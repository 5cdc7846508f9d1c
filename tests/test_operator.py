"""What an operator sees of a run from outside, on both builds: the exit code
of each kind of end, the run log beside the executable and the status file
for monitoring."""
import errno
import os
import re
import shlex
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import callgen  # noqa: E402
from ftp_fixtures import STAMP, summary  # noqa: E402
import sample_exchange  # noqa: E402

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ")


def put_calls(exchange, name, count=40, seed=1):
    records = callgen.random_records(count, seed=seed, start=sample_exchange.FIRST_DAY, days=1)
    return sample_exchange.add_call_file(exchange.root, name, records)


def run_log(program) -> str:
    raw = (program.exe.parent / "vk4820.log").read_bytes()
    if program.kind == "windows":
        assert raw.startswith(b"\xef\xbb\xbf"), raw[:16]
        raw = raw[3:]
    return raw.decode("utf-8")


def status(program) -> dict:
    """The status file's samples: 'name{labels}' -> value; checks its form on the way."""
    text = (program.exe.parent / "vk4820.prom").read_text(encoding="ascii")
    samples = {}
    for line in text.splitlines():
        if line.startswith("# "):
            assert re.match(r"# (HELP|TYPE) vk4820_\w+ \S", line), line
            continue
        build = re.fullmatch(r'vk4820_build_info\{program="vk4820",version="1\.1",'
                             r'commit="([0-9a-f]{40}|unknown)"\} 1', line)
        if build:
            samples["vk4820_build_info"] = 1
            continue
        m = re.fullmatch(r'(vk4820_\w+)\{program="vk4820"(,outcome="(\w+)")?\} (-?\d+)', line)
        assert m, line
        key = m.group(1) + (f":{m.group(3)}" if m.group(3) else "")
        samples[key] = int(m.group(4))
    return samples


def outcome(samples) -> str:
    chosen = [k.split(":")[1] for k, v in samples.items()
              if k.startswith("vk4820_last_outcome:") and v == 1]
    assert len(chosen) == 1, samples
    return chosen[0]


@pytest.fixture
def local(tmp_path):
    folder = tmp_path / "local"
    folder.mkdir()
    return folder


def test_each_end_has_its_exit_code_status_and_summary(connected, exchange, local, tmp_path):
    """The rows of the exit-code table, one run each, as scripts and monitoring see them."""
    program = connected
    a = f"/a='{program.path(local)}'"

    # Nothing on the exchange: -1, but the session is closed and summed up.
    r = program.run(a)
    assert r.code == -1, r.out
    assert "Завершение сеанса... -> Ок" in r.out and summary(0).search(r.out), r.out
    s = status(program)
    assert (outcome(s), s["vk4820_last_exit_code"]) == ("nothing_to_fetch", 255)
    assert s["vk4820_last_success_timestamp_seconds"] == s["vk4820_last_run_timestamp_seconds"]

    # Files converted: 0.
    put_calls(exchange, "20240115.d01", count=40)
    put_calls(exchange, "20240115.d02", count=25, seed=2)
    r = program.run(a)
    assert r.code == 0, r.out
    assert summary(2).search(r.out), r.out
    s = status(program)
    assert outcome(s) == "done" and s["vk4820_last_exit_code"] == 0
    assert (s["vk4820_files_found"], s["vk4820_files_converted"],
            s["vk4820_calls_converted"]) == (2, 2, 65)
    success = s["vk4820_last_success_timestamp_seconds"]

    # The only file found is refused (error 80 on a local copy): a failure, not a quiet poll.
    put_calls(exchange, "20240116.d01", count=10, seed=3)
    (local / "20240116.d01").write_bytes(b"left by an operator")
    time.sleep(1.1)
    r = program.run(a)
    assert r.code == 1, r.out
    assert "Ошибка #80" in r.out and summary(0).search(r.out), r.out
    s = status(program)
    assert (outcome(s), s["vk4820_last_exit_code"]) == ("failed_steps", 1)
    assert s["vk4820_files_found"] == 1 and s["vk4820_files_converted"] == 0
    assert s["vk4820_last_success_timestamp_seconds"] == success

    # A refused command-line word: -1 before any work, named in the log only.
    r = program.run(a, "/z=1")
    assert r.code == -1 and "Отвергнуто" not in r.out, r.out
    assert "Отвергнуто слово командной строки: '/z=1'" in run_log(program)
    s = status(program)
    assert (outcome(s), s["vk4820_last_exit_code"]) == ("refused", 255)
    assert s["vk4820_last_success_timestamp_seconds"] == success

    # The remote data directory missing: -1, after the session close and the summary.
    (local / "20240116.d01").unlink()
    (exchange.root / "var" / "virsdata" / "20240116.d01").unlink()
    (exchange.root / "var" / "virsdata").rmdir()
    r = program.run(a)
    assert r.code == -1, r.out
    assert "Рабочий каталог ВИРС на FTP отсутствует." in r.out and summary(0).search(r.out), r.out
    assert outcome(status(program)) == "failed_steps"

    # No exchange listening: 1.
    exchange.stop()
    r = program.run(a, timeout=180)
    assert r.code == 1, r.out
    assert outcome(status(program)) == "failed_steps"


@pytest.mark.parametrize("files,code,result", [(0, -1, "nothing_to_fetch"), (2, 0, "done")])
def test_local_mode_exit_codes(program, local, files, code, result):
    for n in range(files):
        callgen.write_call_file(local / f"f{n}.dat", callgen.random_records(5, seed=n))
    r = program.run(f"/l='{program.path(local)}'")
    assert r.code == code, r.out
    assert outcome(status(program)) == result


def test_run_log_after_a_failed_step(connected, exchange, local):
    """Every line dated, the per-file counts and the exit code, also under /q."""
    program = connected
    put_calls(exchange, "20240115.d01", count=30)
    put_calls(exchange, "20240115.d02", count=5, seed=2)
    (local / "20240115.d02").write_bytes(b"in the way")
    r = program.run(f"/a='{program.path(local)}'", "/q")
    assert r.code == 1 and r.out == "Модуль обмена данными с оборудованием ВЕЛК.4820 (v.1.1)\n" \
        f"Строка запуска: [/a='{program.path(local)}' /q]\n\n", r.out

    text = run_log(program)
    lines = [line for line in text.splitlines() if line]
    assert all(LOG_LINE.match(line) for line in lines), text
    assert "Ошибка #80 'Файл уже существует'" in text
    assert re.search(r"Разбор файла: '.*20240115\.d01'\.\.\. -> заг\./зап\./ошиб\. \d+/30/0", text), text
    assert re.search(r"Файлы суток этого файла: '[^\n]*\d{8}\.txt'", text), text
    assert "Файлов ВИРС найдено: 2, получено: 1, преобразовано: 1, звонков: 30" in text
    assert lines[-1].endswith("Код завершения: 1 (failed_steps)"), lines[-1]

    # The password of a /config line never reaches the log; the next run appends.
    r = program.run("/config", "127.0.0.9", "vk", "Pa55word")
    assert r.code == 0, r.out
    text = run_log(program)
    assert "Pa55word" not in text and "********" in text, text
    assert text.count("Строка запуска:") == 2


def test_run_log_is_rotated_by_size(program, local):
    log = program.exe.parent / "vk4820.log"
    start = b"\xef\xbb\xbf" if program.kind == "windows" else b""
    for n in (3, 2, 1):
        Path(f"{log}.{n}").write_bytes(b"old %d\n" % n)
    log.write_bytes(start + b"x" * (1024 * 1024))
    r = program.run(f"/l='{program.path(local)}'")
    assert r.code == -1, r.out
    assert Path(f"{log}.1").stat().st_size == len(start) + 1024 * 1024
    assert Path(f"{log}.2").read_bytes() == b"old 1\n"
    assert Path(f"{log}.3").read_bytes() == b"old 2\n"
    assert not Path(f"{log}.4").exists()
    assert "Строка запуска:" in run_log(program) and log.stat().st_size < 4096


def test_an_unwritable_log_never_stops_the_run(program, local):
    (program.exe.parent / "vk4820.log").mkdir()  # where the log should be, a folder
    callgen.write_call_file(local / "f.dat", callgen.random_records(5, seed=1))
    r = program.run(f"/l='{program.path(local)}'")
    assert r.code == 0, r.out
    assert outcome(status(program)) == "done"


def unit_commands(folder: Path):
    """ExecStartPre and ExecStartPost of the packaged service, for a program in folder."""
    text = (ROOT / "packaging" / "linux" / "vk4820.service").read_text()
    text = text.replace("/opt/vk4820", str(folder)).replace("$$", "$")
    found = dict(re.findall(r"^(ExecStartPre|ExecStartPost)=(.+)$", text, re.M))
    return shlex.split(found["ExecStartPre"]), shlex.split(found["ExecStartPost"])


@pytest.mark.parametrize("args,unit_fails", [
    ([], False),            # a quiet poll: 255, but the unit stays well
    (["/z"], True),         # a refusal: 255, the unit fails
])
def test_the_service_tells_a_quiet_poll_from_a_refusal(connected, exchange, local, args,
                                                       unit_fails):
    program = connected
    if program.kind != "linux":
        pytest.skip("a systemd unit runs the Linux program")
    pre, post = unit_commands(program.exe.parent)
    subprocess.run(pre, check=True)
    time.sleep(0.01)
    r = program.run(f"/a='{program.path(local)}'", *args)
    assert r.code == -1, r.out
    assert (subprocess.run(post).returncode != 0) == unit_fails

    # A run that wrote no status (killed, say) leaves the former one: that never passes.
    subprocess.run(pre, check=True)
    assert subprocess.run(post).returncode != 0


@pytest.mark.parametrize("fault", ["no server", "wrong password", "no data directory"])
def test_every_failed_steps_outcome_counts_a_failed_step(connected, exchange, local, fault):
    """An alert on vk4820_failed_steps > 0 sees the commonest failures too."""
    program = connected
    code = 1
    if fault == "no server":
        exchange.stop()
    elif fault == "wrong password":
        program.configure(address=exchange.address, user=exchange.user, password="wrong")
    else:
        (exchange.root / "var" / "virsdata").rmdir()
        code = -1
    r = program.run(f"/a='{program.path(local)}'", timeout=180)
    assert r.code == code, r.out
    s = status(program)
    assert outcome(s) == "failed_steps"
    assert s["vk4820_failed_steps"] == 1, s


def test_a_day_file_that_cannot_be_opened_is_logged_with_the_reason(connected, exchange, local):
    """A day file the run may not write (an immutable file stands in for one made by
    another user: root passes every mode bit): the console keeps its fixed line, the
    run log gives the system's reason beside it, and the file stays on the exchange."""
    program = connected
    if program.kind == "windows":
        pytest.skip("the file's attribute is a Linux one")
    put_calls(exchange, "20240115.d01", count=10)
    assert program.run(f"/a='{program.path(local)}'").code == 0
    days = sorted(local.glob("*.txt"))
    assert days
    put_calls(exchange, "20240115.d02", count=10)
    locked = subprocess.run(["chattr", "+i", *map(str, days)], capture_output=True, text=True)
    if locked.returncode != 0:
        pytest.skip("chattr +i is refused here: " + locked.stderr.strip())
    try:
        r = program.run(f"/a='{program.path(local)}'")
    finally:
        subprocess.run(["chattr", "-i", *map(str, days)], check=True)
    assert r.code == 1, r.out
    shown = f"Ошибка создания/открытия файла '{days[0]}'.\n"
    assert shown in r.out and "Причина" not in r.out, r.out
    log = run_log(program)
    reason = re.search(re.escape(shown.rstrip("\n")) + r"\n\S+ \S+ Причина: (.+)\n", log)
    assert reason, log
    assert reason.group(1) in (os.strerror(errno.EPERM), "Операция не позволена"), reason.group(1)
    assert (exchange.data / "20240115.d02").exists()


def test_a_mode_v_trial_then_mode_a_in_one_folder_is_told(connected, exchange, local):
    """A trial in mode v leaves its lines; mode a then converts the same file
    again (the trial's day files may be gone) and says once that its calls
    are now twice in the day files it names."""
    program = connected
    put_calls(exchange, "20240115.d01", count=30)
    r = program.run(f"/v='{program.path(local)}'")
    assert r.code == 0, r.out
    days = sorted(p.name for p in local.iterdir() if p.suffix == ".txt")
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0, r.out
    told = re.findall(STAMP + re.escape("Файл '20240115.d01' уже был преобразован в режиме v")
                      + r"[^\n]*\n", r.out)
    assert len(told) == 1, r.out
    assert all(day in told[0] for day in days), told
    assert "уже был преобразован" in run_log(program)
    assert list(exchange.data.iterdir()) == []
    # Told once: the next trial of another file starts afresh.
    put_calls(exchange, "20240116.d01", count=5, seed=2)
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == 0 and "уже был преобразован" not in r.out, r.out
