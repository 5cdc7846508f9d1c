"""The operator's packages as an operator receives them: tools/package.sh is run
once, each archive is unpacked into an empty folder, its contents and checksum
are checked, the packaged programs are started (the Windows one under Wine),
and the scheduler templates are validated and then run as a scheduler would
run them, against a real FTP server.

Marked `package`: the ordinary end-to-end runs leave it out (pytest.ini), and
tests/run-all.sh runs it once with `-m package`. VK_DIST=<folder> tests the
packages already in that folder instead of making new ones.
"""
import hashlib
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tarfile
import zipfile
import xml.etree.ElementTree as ET
from pathlib import Path, PureWindowsPath

import pytest

import sample_exchange
import settings_block
import callgen
from conftest import ROOT, _base_env, ended_badly
from ftp_fixtures import Exchange, summary

pytestmark = pytest.mark.package

VERSION = re.search(r'kVersion\s*=\s*"([^"]+)"',
                    (ROOT / "src" / "base" / "version.h").read_text()).group(1)
# The sources' commit names the packages (and the programs say it: /version).
_GIT = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD"], capture_output=True, text=True)
COMMIT = os.environ.get("VK_COMMIT") or (_GIT.stdout.strip() if _GIT.returncode == 0 else "unknown")
BUILD = COMMIT[:12]
ZIP = f"vk4820-{VERSION}-{BUILD}-win64.zip"
TAR = f"vk4820-{VERSION}-{BUILD}-linux-x86_64.tar.gz"
SUMS = f"vk4820-{VERSION}-{BUILD}-sha256.txt"
# The Linux archive's one folder: unpacked with -C /opt it is the folder the units name.
TOP = "vk4820"
BANNER = f"Модуль обмена данными с оборудованием ВЕЛК.4820 (v.{VERSION})\n"
USAGE = "Использование: Vk4820.exe <keys>,\n"
UNSET = "Конфигурация не задана, используйте ключ /config.\n\n"
TASK_NS = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"
GUIDE = (ROOT / "docs" / "guide-ru.txt").read_bytes()
# What Windows itself provides; the program must need nothing else.
# bcrypt.dll: the system's random source (a copy's identity), in Windows since Vista.
WINDOWS_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "wininet.dll", "advapi32.dll",
                "ws2_32.dll", "shell32.dll", "bcrypt.dll"}


@pytest.fixture(scope="session")
def dist(tmp_path_factory) -> Path:
    given = os.environ.get("VK_DIST")
    if given:
        return Path(given)
    out = tmp_path_factory.mktemp("dist")
    subprocess.run(["bash", str(ROOT / "tools" / "package.sh"), str(out)], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=1800)
    return out


@pytest.fixture
def win_folder(dist, tmp_path) -> Path:
    folder = tmp_path / "win"
    folder.mkdir()
    with zipfile.ZipFile(dist / ZIP) as z:
        z.extractall(folder)
    return folder


# The guide's one unpacking command: "tar -xzf vk4820-<версия>-<сборка>-linux-x86_64.tar.gz -C /opt".
GUIDE_UNPACK = re.compile(r"^ *tar -xzf vk4820-<версия>-<сборка>-linux-x86_64\.tar\.gz -C (/\S+)$",
                          re.M)


def guide_unpack_folder() -> str:
    """The folder the guide unpacks the Linux archive into: one command, the same wherever
    the guide gives it."""
    found = set(GUIDE_UNPACK.findall(GUIDE.decode("utf-8")))
    assert len(found) == 1, found
    return found.pop()


@pytest.fixture
def linux_root(dist, tmp_path) -> Path:
    """A stand-in for / into which the archive is unpacked with the guide's own command."""
    root = tmp_path / "linux"
    target = root / guide_unpack_folder().lstrip("/")
    target.mkdir(parents=True)
    subprocess.run(["tar", "-xzf", str(dist / TAR), "-C", str(target)], check=True)
    return root


@pytest.fixture
def linux_folder(linux_root) -> Path:
    return linux_root / guide_unpack_folder().lstrip("/") / TOP


def test_checksum_file_covers_both_packages(dist):
    lines = (dist / SUMS).read_text().splitlines()
    listed = {}
    for line in lines:
        digest, name = re.fullmatch(r"([0-9a-f]{64})  (\S+)", line).groups()
        listed[name] = digest
    assert set(listed) == {ZIP, TAR}
    for name, digest in listed.items():
        assert hashlib.sha256((dist / name).read_bytes()).hexdigest() == digest, name
    check = subprocess.run(["sha256sum", "--check", "--strict", SUMS], cwd=dist,
                           capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr


def test_windows_zip_holds_the_program_the_guide_and_the_task(dist, win_folder):
    with zipfile.ZipFile(dist / ZIP) as z:
        assert sorted(z.namelist()) == ["guide-ru.txt", "vk4820-task.xml", "vk4820.exe"]
    assert sorted(p.name for p in win_folder.iterdir()) == \
        ["guide-ru.txt", "vk4820-task.xml", "vk4820.exe"]

    # Notepad: UTF-8 with its byte-order mark, CR LF line ends, the text of the repository.
    guide = (win_folder / "guide-ru.txt").read_bytes()
    assert guide.startswith(b"\xef\xbb\xbf")
    body = guide[3:]
    assert b"\n" not in body.replace(b"\r\n", b"")
    assert body.replace(b"\r\n", b"\n") == GUIDE

    task = (win_folder / "vk4820-task.xml").read_bytes()
    assert task.startswith(b"\xff\xfe")
    text = task[2:].decode("utf-16-le")
    assert text.startswith('<?xml version="1.0" encoding="UTF-16"?>\r\n')
    assert "\n" not in text.replace("\r\n", "")

    # A 64-bit Windows program that needs no DLL beyond those Windows ships.
    exe = (win_folder / "vk4820.exe").read_bytes()
    assert exe[:2] == b"MZ"
    pe = int.from_bytes(exe[0x3C:0x40], "little")
    assert exe[pe:pe + 4] == b"PE\0\0"
    assert int.from_bytes(exe[pe + 4:pe + 6], "little") == 0x8664
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(win_folder / "vk4820.exe")],
                          capture_output=True, text=True, check=True).stdout
    dlls = {m.lower() for m in re.findall(r"DLL Name: (\S+)", dump)}
    assert dlls and dlls <= WINDOWS_DLLS, dlls - WINDOWS_DLLS


def test_linux_tarball_holds_one_folder_with_program_guide_and_units(dist, linux_folder):
    with tarfile.open(dist / TAR) as t:
        members = {m.name: m for m in t.getmembers()}
    assert sorted(members) == [f"{TOP}/{n}" for n in
                               ("guide-ru.txt", "vk4820", "vk4820.rules.yml", "vk4820.service",
                                "vk4820.timer", "vk4820@.service", "vk4820@.timer")]
    assert all(m.uid == 0 and m.gid == 0 for m in members.values())
    assert members[f"{TOP}/vk4820"].mode & 0o777 == 0o755
    assert os.stat(linux_folder / "vk4820").st_mode & stat.S_IXUSR
    assert (linux_folder / "vk4820").read_bytes()[:4] == b"\x7fELF"
    # The terminal's copy: the guide as kept, UTF-8 without a byte-order mark, LF.
    assert (linux_folder / "guide-ru.txt").read_bytes() == GUIDE
    assert not GUIDE.startswith(b"\xef\xbb\xbf") and b"\r" not in GUIDE
    GUIDE.decode("utf-8")


def test_unpacking_over_an_installed_copy_keeps_the_folders_rights(dist, tmp_path):
    """The upgrade's command leaves a folder closed to others closed; the
    program inside is the new one and names the commit it was built from."""
    opt = tmp_path / "opt"
    folder = opt / TOP
    folder.mkdir(parents=True)
    folder.chmod(0o750)
    subprocess.run(["tar", "-xzf", str(dist / TAR), "-C", str(opt)], check=True)
    assert stat.S_IMODE(folder.stat().st_mode) == 0o750
    shown = subprocess.run([str(folder / "vk4820"), "/version"], cwd=folder,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stdout
    assert shown.stdout.endswith(f"Версия: {VERSION}, исходники: {COMMIT}\n"), shown.stdout


def test_linux_program_starts_on_glibc_2_28_with_its_own_cpp_runtime(linux_folder):
    """Debian 10, RHEL 8 and later: no symbol version newer than theirs, no
    libstdc++ or libcurl of the building machine's needed."""
    check = subprocess.run([sys.executable, str(ROOT / "tools" / "check_symbols.py"),
                            str(linux_folder / "vk4820")], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr


def test_symbol_check_refuses_a_program_bound_to_this_machine(tmp_path):
    """The check itself: an ordinary build, tied to this machine's libstdc++
    and glibc, fails it and is named."""
    source = tmp_path / "bound.cpp"
    source.write_text('#include <string>\n#include <sys/stat.h>\n'
                      'int main(int argc, char** argv) { struct stat s; '
                      'return stat(argv[0], &s) + (int)std::to_string(argc).size(); }\n')
    program = tmp_path / "bound"
    subprocess.run(["g++", "-O1", "-o", str(program), str(source)], check=True)
    check = subprocess.run([sys.executable, str(ROOT / "tools" / "check_symbols.py"),
                            str(program)], capture_output=True, text=True)
    assert check.returncode == 1, check.stdout + check.stderr
    assert f"{program}: needs libstdc++.so.6" in check.stdout, check.stdout


def without_libcurl(command: list) -> list:
    """command run in a mount namespace of its own where every libcurl the
    loader could find is an empty file."""
    hidden = set()
    for folder in ("/lib", "/usr/lib", "/lib64", "/usr/lib64", "/lib/x86_64-linux-gnu",
                   "/usr/lib/x86_64-linux-gnu"):
        for name in ("libcurl.so.4", "libcurl-gnutls.so.4"):
            if (Path(folder) / name).exists():
                hidden.add((Path(folder) / name).resolve())
    mounts = "".join(f"mount --bind /dev/null {shlex.quote(str(p))} && " for p in sorted(hidden))
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            mounts + 'exec "$@"', "sh"] + command


def test_linux_program_without_libcurl_configures_converts_and_says_why_it_cannot_connect(
        linux_folder, tmp_path):
    exe = linux_folder / "vk4820"
    probe = subprocess.run(without_libcurl(["true"]), capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no mount namespace here: " + probe.stderr.strip())

    def run(*args):
        p = subprocess.run(without_libcurl([str(exe), *args]), cwd=linux_folder,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return p.returncode, p.stdout.decode("utf-8", errors="replace")

    code, out = run("/config", "127.0.0.1", "vk", "secret")
    assert code == 0 and out.endswith("Конфигурация обновлена.\n"), out
    assert settings_block.read_file(exe) == ("127.0.0.1", "vk", "secret")

    data = tmp_path / "calls"
    data.mkdir()
    records = callgen.random_records(30, seed=5, start=sample_exchange.FIRST_DAY, days=2)
    callgen.write_call_file(data / "calls.dat", records)
    code, out = run(f"/l={data}")
    assert code == 0, out
    assert b"".join(d.read_bytes() for d in data.glob("*.txt")).count(b"\r\n") == 30

    code, out = run(f"/a={data}")
    assert code == 1, out
    assert ("Установление соединения с 127.0.0.1 ... -> Ошибка: "
            "Не удалось загрузить библиотеку libcurl (пакет libcurl4 или libcurl): ") in out, out


@pytest.fixture(params=["linux", "windows"])
def packaged(request, win_folder, linux_folder, wineprefix):
    """(kind, program path, environment, command prefix) of an unpacked package."""
    env = _base_env(wineprefix)
    if request.param == "linux":
        return "linux", linux_folder / "vk4820", env, []
    return "windows", win_folder / "vk4820.exe", env, ["wine"]


def decode(kind, raw: bytes) -> str:
    return raw.decode("utf-8" if kind == "linux" else "cp866")


def test_packaged_program_prints_banner_and_usage(packaged):
    kind, exe, env, prefix = packaged
    p = subprocess.run(prefix + [str(exe)], cwd=exe.parent, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    out = decode(kind, p.stdout)
    assert p.returncode == 255, out
    assert ended_badly(p.stderr, "utf-8" if kind == "linux" else "cp866", "vk4820", -1, "refused"), \
        p.stderr
    # As shipped the program is not configured: it says so and shows the usage text.
    assert out.startswith(BANNER + "Строка запуска: []\n\n" + UNSET + BANNER + USAGE), out
    assert "    /config <ip> <user> <password> - задание конфигурации конвертора, где\n" in out


def test_packaged_program_has_no_test_stops(packaged, tmp_path):
    """The stop the kill tests arm through the environment does nothing in
    the shipped programs: the run goes to its end."""
    kind, exe, env, prefix = packaged
    settings_block.patch_file(exe, "127.0.0.1", "vk", "secret")
    data = tmp_path / "calls"
    data.mkdir()
    records = callgen.random_records(30, seed=6, start=sample_exchange.FIRST_DAY, days=2)
    callgen.write_call_file(data / "calls.dat", records)
    folder = str(data) if kind == "linux" else "Z:" + str(data).replace("/", "\\")
    p = subprocess.run(prefix + [str(exe), f"/l='{folder}'"], cwd=exe.parent,
                       env={**env, "VK4820_STOP_AT": "appending"}, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    assert p.returncode == 0, decode(kind, p.stdout)
    assert b"".join(d.read_bytes() for d in data.glob("*.txt")).count(b"\r\n") == 30


def task_definition(folder: Path):
    root = ET.fromstring((folder / "vk4820-task.xml").read_bytes())
    return root


def test_task_runs_mode_a_every_15_minutes_in_the_program_folder(win_folder):
    root = task_definition(win_folder)
    assert root.tag == TASK_NS + "Task"
    ns = {"t": TASK_NS[1:-1]}
    triggers = root.findall("t:Triggers/*", ns)
    assert len(triggers) == 1
    repetition = triggers[0].find("t:Repetition", ns)
    assert repetition.findtext("t:Interval", namespaces=ns) == "PT15M"
    # No duration: the repetition goes on indefinitely.
    assert repetition.find("t:Duration", ns) is None
    assert triggers[0].findtext("t:StartBoundary", namespaces=ns)
    assert root.findtext("t:Settings/t:MultipleInstancesPolicy", namespaces=ns) == "IgnoreNew"
    assert root.findtext("t:Settings/t:Enabled", namespaces=ns) == "true"

    execs = root.findall("t:Actions/t:Exec", ns)
    assert len(execs) == 1
    command = PureWindowsPath(execs[0].findtext("t:Command", namespaces=ns))
    working = execs[0].findtext("t:WorkingDirectory", namespaces=ns)
    assert command.name == "vk4820.exe"
    assert working and PureWindowsPath(working) == command.parent
    assert re.fullmatch(r"/a='[^']+'", execs[0].findtext("t:Arguments", namespaces=ns))


def service_settings(folder: Path) -> dict:
    settings = {}
    for line in (folder / "vk4820.service").read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings[key.strip()] = value.strip()
    return settings


def installed_units(linux_folder: Path, into: Path, data: Path) -> Path:
    """The two units with the template folders replaced by real ones."""
    into.mkdir()
    for name in ("vk4820.service", "vk4820.timer"):
        text = (linux_folder / name).read_text()
        text = text.replace("/var/lib/vk4820/calls", str(data)).replace("/opt/vk4820",
                                                                         str(linux_folder))
        (into / name).write_text(text)
    return into


def test_the_guides_unpacking_puts_every_file_where_the_units_name_it(linux_root):
    """Every absolute path of the service under /opt (program, folders, the files
    its checks read and write) is, after the guide's command, where it says."""
    service = (linux_root / guide_unpack_folder().lstrip("/") / TOP / "vk4820.service").read_text()
    settings = service_settings(linux_root / guide_unpack_folder().lstrip("/") / TOP)
    program = Path(str(linux_root) + shlex.split(settings["ExecStart"])[0])
    assert program.is_file() and os.access(program, os.X_OK), program
    folder = Path(str(linux_root) + settings["WorkingDirectory"])
    assert folder.is_dir() and folder == program.parent
    named = set(re.findall(r"(/opt/[^\s\"']+)", service))
    assert named, service
    for path in named:
        unpacked = Path(str(linux_root) + path)
        assert program.parent in (unpacked, unpacked.parent), path


def test_systemd_units_verify_and_fire_every_15_minutes(linux_folder, tmp_path):
    service = service_settings(linux_folder)
    assert service["Type"] == "oneshot"
    assert shlex.split(service["ExecStart"])[0] == service["WorkingDirectory"] + "/vk4820"
    assert shlex.split(service["ExecStart"])[1].startswith("/a=")
    timer = (linux_folder / "vk4820.timer").read_text()
    assert "Unit=vk4820.service" in timer and "WantedBy=timers.target" in timer

    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed")
    data = tmp_path / "calls"
    data.mkdir()
    units = installed_units(linux_folder, tmp_path / "units", data)
    verify = subprocess.run([analyze, "verify", str(units / "vk4820.service"),
                             str(units / "vk4820.timer")], capture_output=True, text=True)
    assert verify.returncode == 0 and verify.stderr == "", verify.stderr

    calendar = re.search(r"^OnCalendar=(.+)$", timer, re.M).group(1)
    shown = subprocess.run([analyze, "calendar", "--iterations=6", calendar],
                           capture_output=True, text=True, check=True,
                           env={**os.environ, "TZ": "UTC"}).stdout
    times = re.findall(r"(?:Next elapse|Iter\. #\d+): \w+ \d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d)",
                       shown)
    assert len(times) == 6, shown
    seconds = [int(h) * 3600 + int(m) * 60 + int(s) for h, m, s in times]
    gaps = {(b - a) % 86400 for a, b in zip(seconds, seconds[1:])}
    assert gaps == {900}, shown


@pytest.fixture
def exchange_with_calls(tmp_path):
    server = Exchange(tmp_path / "exchange", tmp_path / "exchange.log")
    records = callgen.random_records(40, seed=13, start=sample_exchange.FIRST_DAY, days=2)
    sample_exchange.add_call_file(server.root, sample_exchange.call_file_name(0, 1), records)
    server.start()
    try:
        yield server
    finally:
        server.stop()


def test_scheduled_command_does_the_job(packaged, exchange_with_calls, tmp_path, win_folder,
                                        linux_folder):
    """The command line and folder of the task (Windows) or the service (Linux),
    with the template folders replaced, as the scheduler would start it."""
    kind, exe, env, prefix = packaged
    exchange = exchange_with_calls
    settings_block.patch_file(exe, exchange.address, exchange.user, exchange.password)
    data = tmp_path / "calls"
    data.mkdir()
    if kind == "linux":
        service = service_settings(linux_folder)
        text = service["ExecStart"].replace("/var/lib/vk4820/calls", str(data))
        words = shlex.split(text.replace("/opt/vk4820", str(linux_folder)))
        cwd = Path(service["WorkingDirectory"].replace("/opt/vk4820", str(linux_folder)))
        args = words[1:]
        assert Path(words[0]) == exe
    else:
        ns = {"t": TASK_NS[1:-1]}
        action = task_definition(win_folder).find("t:Actions/t:Exec", ns)
        folder = "Z:" + str(win_folder).replace("/", "\\")
        calls = "Z:" + str(data).replace("/", "\\")

        def placed(text):
            return text.replace("C:\\vk4820\\calls", calls).replace("C:\\vk4820", folder)

        command = placed(action.findtext("t:Command", namespaces=ns))
        assert command == folder + "\\vk4820.exe"
        arguments = placed(action.findtext("t:Arguments", namespaces=ns))
        args = arguments.split()
        cwd = Path(placed(action.findtext("t:WorkingDirectory", namespaces=ns))[2:]
                   .replace("\\", "/"))
    assert cwd == exe.parent
    p = subprocess.run(prefix + [str(exe)] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=300)
    out = decode(kind, p.stdout)
    assert p.returncode == 0, out
    if kind == "windows":
        # The program sees the task's arguments exactly as written.
        assert f"Строка запуска: [{' '.join(args)}]\n\n" in out
    assert summary(1).search(out), out
    assert list(exchange.data.iterdir()) == []
    days = sorted(f.name for f in data.iterdir())
    assert days and all(re.fullmatch(r"\d{8}\.txt", d) for d in days), days
    lines = b"".join((data / d).read_bytes() for d in days).count(b"\r\n")
    assert lines == 40
