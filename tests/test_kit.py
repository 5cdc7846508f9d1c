"""The operator's kit around the program: the build it names, the guide's cron
line as cron runs it, the systemd templates for several exchanges and the
Prometheus alerts."""
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import callgen  # noqa: E402
import sample_exchange  # noqa: E402
from conftest import BUILDS, make_program  # noqa: E402

GUIDE = (ROOT / "docs" / "guide-ru.txt").read_text(encoding="utf-8")
README = (ROOT / "README.md").read_text(encoding="utf-8")
_GIT = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD"], capture_output=True, text=True)
COMMIT = _GIT.stdout.strip() if _GIT.returncode == 0 else "unknown"
# A crontab line: five time fields, then the command.
CRON_LINE = re.compile(r"^ +((?:\S+ ){5})(/opt/vk4820/vk4820 .*)$", re.M)


def test_the_build_names_its_commit(connected, exchange, tmp_path):
    """/version, the run log's first line of a run and the status file all give
    the version and the commit the build was made from."""
    program = connected
    r = program.run("/version")
    assert r.code == 0 and r.err == b"", r.out
    assert r.out.endswith(f"\n\nВерсия: 1.1, исходники: {COMMIT}\n"), r.out
    assert "Использование:" not in r.out

    local = tmp_path / "calls"
    local.mkdir()
    r = program.run(f"/a='{program.path(local)}'")
    assert r.code == -1, r.out  # nothing to fetch
    log = (program.exe.parent / "vk4820.log").read_text(encoding="utf-8-sig")
    runs = [chunk for chunk in re.split(r"(?m)^(?=\S+ \S+ vk4820 1\.1, )", log) if chunk.strip()]
    assert len(runs) == 2, log
    assert all(re.match(r"\S+ \S+ vk4820 1\.1, исходники " + COMMIT + r", процесс \d+\n", run)
               for run in runs), log
    status = (program.exe.parent / "vk4820.prom").read_text()
    assert f'vk4820_build_info{{program="vk4820",version="1.1",commit="{COMMIT}"}} 1\n' in status


def cron_lines(text: str):
    return [(when.strip(), command) for when, command in CRON_LINE.findall(text)]


@pytest.mark.skipif("linux" not in BUILDS, reason="cron: Linux build only")
def test_the_guides_cron_line_mails_failures_alone(exchange, tmp_path):
    """Run as cron runs it (/bin/sh -c, cron's few variables, the home folder):
    a good run and a quiet poll leave nothing to mail, a failed or refused run
    leaves its one line."""
    guide_lines = cron_lines(GUIDE)
    assert guide_lines and cron_lines(README)[0] == guide_lines[0], "README and guide differ"
    when, command = guide_lines[0]
    assert when == "*/15 * * * *"
    program = make_program("linux", tmp_path / "opt", None, name="vk4820")
    program.configure(address=exchange.address, user=exchange.user, password=exchange.password)
    data = tmp_path / "calls"
    data.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    command = command.replace("/opt/vk4820/vk4820", str(program.exe)).replace(
        "/var/lib/vk4820/calls", str(data))
    cron_env = {"HOME": str(home), "LOGNAME": "vk4820", "SHELL": "/bin/sh",
                "PATH": "/usr/bin:/bin", "TZ": "MSK-3"}

    def mailed(cmd=command):
        p = subprocess.run(["/bin/sh", "-c", cmd], cwd=home, env=cron_env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=300)
        return p.stdout.decode("utf-8", errors="replace")

    assert mailed() == ""  # a quiet poll
    records = callgen.random_records(30, seed=5, start=sample_exchange.FIRST_DAY, days=1)
    sample_exchange.add_call_file(exchange.root, sample_exchange.call_file_name(0, 1), records)
    assert mailed() == ""  # done
    assert sum(p.read_bytes().count(b"\r\n") for p in data.glob("*.txt")) == 30
    exchange.stop()
    text = mailed()  # the exchange is down
    assert re.fullmatch(r"vk4820: код завершения 1 \(failed_steps\), подробности в журнале '"
                        + re.escape(str(program.exe) + ".log") + r"'\n", text), text
    text = mailed(command.replace(str(data), str(tmp_path / "gone")))
    assert text.startswith("vk4820: код завершения 255 (refused)") and text.count("\n") == 1, text


def units_for(copies, into: Path, data: Path, folder: Path):
    """The template units, folders replaced by the test's, for each copy."""
    into.mkdir()
    for name in ("vk4820@.service", "vk4820@.timer"):
        text = (ROOT / "packaging" / "linux" / name).read_text()
        text = text.replace("/var/lib/vk4820/calls", str(data)).replace("/opt/vk4820", str(folder))
        (into / name).write_text(text)
    return [into / f"vk4820@{copy}.{kind}" for copy in copies for kind in ("service", "timer")]


def test_the_template_units_verify_for_two_copies(tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed")
    folder = tmp_path / "opt"
    folder.mkdir()
    data = tmp_path / "calls"
    data.mkdir()
    for copy in ("vk4820", "vk4821"):
        (folder / copy).write_bytes(b"#!/bin/sh\n")
        (folder / copy).chmod(0o755)
    units = units_for(("vk4820", "vk4821"), tmp_path / "units", data, folder)
    # Each instance's own files: its program, its status file and its marker.
    for unit in units[::2]:
        copy = unit.name[len("vk4820@"):-len(".service")]
        text = (unit.parent / "vk4820@.service").read_text().replace("%i", copy)
        assert f"ExecStart={folder}/{copy} /a={data} /i\n" in text
        assert f"{folder}/{copy}.prom" in text and f"{folder}/{copy}.started" in text
    verify = subprocess.run([analyze, "verify"] + [str(u) for u in units],
                            capture_output=True, text=True)
    assert verify.returncode == 0 and verify.stderr == "", verify.stderr
    timer = (ROOT / "packaging" / "linux" / "vk4820@.timer").read_text()
    assert "Unit=vk4820@%i.service" in timer and "FixedRandomDelay=true" in timer


def test_the_alert_rules_check_and_fire():
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.fail("promtool is missing (Debian package prometheus; tools/install-deps.sh)")
    rules = ROOT / "packaging" / "prometheus"
    check = subprocess.run([promtool, "check", "rules", "vk4820.rules.yml"], cwd=rules,
                           capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    fired = subprocess.run([promtool, "test", "rules", "vk4820.rules.test.yml"], cwd=rules,
                           capture_output=True, text=True)
    assert fired.returncode == 0, fired.stdout + fired.stderr
    # The guide names what the rules read: the textfile folder and its flag.
    assert "--collector.textfile.directory" in GUIDE and "vk4820.rules.yml" in GUIDE
