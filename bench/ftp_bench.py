#!/usr/bin/python3
"""Mode a against lftp on the same exchange, for growing numbers of files.

For each server and each number of files, puts that many small call-data
files into the exchange's data directory, then takes them all with the
program (fetch, convert, delete on the exchange and locally) and, alternately,
with lftp (`mget *.d??; mrm *.d??`), several times each. Prints a table per
server: the medians, the ratio program / lftp, and the time per file relative
to the time per file at the smallest number of files, which shows whether a
backlog of thousands of files costs more per file than a usual day.

    bench/ftp_bench.py [--exe build/vk4820] [--sizes 500,2000,6000] [--records 200]
                       [--runs 3] [--servers pyftpdlib,vsftpd] [--passive]
                       [--local-base DIR] [--drain SECONDS]
    bench/ftp_bench.py --exe build-win/vk4820.exe ...   (the Windows build, under Wine)

Servers: pyftpdlib (tools/sample_exchange.py, user vk) and vsftpd (anonymous
login with write and delete allowed, a configuration of the bench's own in its
work folder; the package is installed when missing, the system's vsftpd
service and /etc/vsftpd.conf are left alone). Each listens on port 21 of an
address of its own in 127.0.0.0/8. vsftpd lists a directory in C, pyftpdlib in
Python, so a cost that grows with the listing shows differently on the two.

Within a run the numbers of files alternate direction and the program and
lftp alternate order, so that a noisy neighbour hits all alike. Exit code 1
when a target is missed, for each server: ratio <= 0.8 at the largest number
of files, and time per file there <= 1.3 x the time per file at the smallest.

Each run's data connections leave a socket each in TIME_WAIT for 60 s (the
side that closes first keeps it), and many of them slow the ports'
allocation for the runs after: the table gives, per run, how many sockets on
the server's address were in TIME_WAIT as it began; --drain 65 waits until
none is left before each run. On a file system without a journal, ext4 also
passes over recently freed inodes (a minute or more) when it makes a file,
so a run right after another's deletions makes its files more slowly (perf
shows recently_deleted): --drain lets most of that time pass too.

The program makes every line durable (fsync) before it deletes a file; lftp
syncs nothing. --local-base /dev/shm puts both local directories on a tmpfs,
which shows the FTP part alone.

Needs root (port 21) and lftp. The machine is shared: quote the ratios, not
the seconds. An .exe runs under Wine with a prefix of its own and a wineserver
kept running meanwhile; its times include Wine's start-up.
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests"))
import callgen  # noqa: E402
import packages  # noqa: E402
import sample_exchange  # noqa: E402
import settings_block  # noqa: E402

RATIO_TARGET = 0.8
PER_FILE_GROWTH_TARGET = 1.3


def wait_for(address, process):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit(f"the server on {address} ended at start ({process.returncode}); "
                             "is port 21 taken there, say by an FTP service on every address?")
        try:
            with socket.create_connection((address, 21), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"the server on {address} did not start")


class Pyftpdlib:
    name = "pyftpdlib"
    user, password = "vk", "secret"

    def __init__(self, work: Path, address: str):
        self.root = work / "exchange"
        self.address = address
        sample_exchange.make_root(self.root, files=0)
        self.data = self.root / sample_exchange.DATA_DIR
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(ROOT / "tools" / "sample_exchange.py"), self.address,
             "--root", str(self.root), "--user", self.user, "--password", self.password],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self.address, self.process)

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            self.process.wait()
            self.process = None


class Vsftpd(Pyftpdlib):
    """vsftpd with a configuration of its own: anonymous sessions chrooted to the
    bench's exchange root, allowed to read, write and delete there."""
    name = "vsftpd"
    user, password = "anonymous", "bench@vk4820"

    def __init__(self, work: Path, address: str):
        super().__init__(work, address)
        self.binary = packages.ensure_command("vsftpd", "vsftpd")
        # The chroot root must not be writable by the session's user; the data
        # directory must be, or DELE fails.
        for d in (work, self.root, self.root / "var"):
            d.chmod(0o755)
        self.data.chmod(0o777)
        (self.root / sample_exchange.TASK_DIR).chmod(0o777)
        empty = work / "vsftpd-empty"
        empty.mkdir(mode=0o755)
        first_passive = 40000 + os.getpid() % 200 * 100
        self.config = work / "vsftpd.conf"
        self.config.write_text("\n".join([
            "listen=YES", "listen_ipv6=NO", f"listen_address={address}", "listen_port=21",
            "background=NO", "anonymous_enable=YES", "local_enable=NO", "no_anon_password=NO",
            f"anon_root={self.root}", "write_enable=YES", "anon_upload_enable=YES",
            "anon_mkdir_write_enable=YES", "anon_other_write_enable=YES",
            "anon_world_readable_only=NO", "port_enable=YES", "connect_from_port_20=NO",
            "pasv_enable=YES", f"pasv_min_port={first_passive}",
            f"pasv_max_port={first_passive + 99}", f"secure_chroot_dir={empty}",
            # Sandboxes and namespaces that a container may not grant.
            "seccomp_sandbox=NO", "isolate=NO", "isolate_network=NO",
            "xferlog_enable=NO", f"vsftpd_log_file={work / 'vsftpd.log'}",
            "max_clients=0", "max_per_ip=0", "tcp_wrappers=NO", ""]))

    def start(self):
        self.process = subprocess.Popen([self.binary, str(self.config)], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self.address, self.process)


SERVERS = {"pyftpdlib": (Pyftpdlib, 254), "vsftpd": (Vsftpd, 253)}


def fill(data: Path, sources, count: int):
    for f in data.iterdir():
        f.unlink()
    for f in sources[:count]:
        shutil.copyfile(f, data / f.name)


def time_wait(address: str) -> int:
    """Sockets in TIME_WAIT on the server's address: the data connections of
    the runs before, which slow the ports' allocation for the ones after."""
    p = subprocess.run(["ss", "-Htan", "state", "time-wait"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return sum(f" {address}:" in f" {line}" for line in p.stdout.splitlines())


def drain(address: str, limit: float) -> int:
    """Waits until no TIME_WAIT socket is left on the address (at most limit
    seconds); the sockets left."""
    deadline = time.monotonic() + limit
    left = time_wait(address)
    while left and time.monotonic() < deadline:
        time.sleep(1)
        left = time_wait(address)
    return left


def timed(args, cwd, env=None):
    start = time.perf_counter()
    p = subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        raise SystemExit(f"{args[0]} failed ({p.returncode}):\n{p.stdout.decode(errors='replace')}")
    return elapsed


def measure(server, exe, windows, env, sources, args, work):
    """{(who, size): [seconds, ...]} for the program and lftp on one server."""
    lftp_mode = "on" if args.passive else "off"
    lftp_script = (f"set ftp:passive-mode {lftp_mode}; set cmd:fail-exit yes; "
                   "mget *.d??; mrm *.d??; quit")
    times = {}
    for run in range(args.runs):
        sizes = args.sizes if run % 2 == 0 else args.sizes[::-1]
        for i, size in enumerate(sizes):
            for who in ("program", "lftp") if (run + i) % 2 == 0 else ("lftp", "program"):
                fill(server.data, sources, size)
                waiting = drain(server.address, args.drain) if args.drain else \
                    time_wait(server.address)
                times.setdefault(("time-wait", who, size), []).append(waiting)
                local = (Path(args.local_base or work) /
                         f"ftp-bench-{os.getpid()}-{server.name}-{who}-{size}-{run}")
                local.mkdir()
                if who == "program":
                    where = "'Z:" + str(local).replace("/", "\\") + "'" if windows else str(local)
                    cmd = ([str(exe)] if not windows else ["wine", str(exe)]) + \
                        [f"/a={where}", "/q"] + (["/p"] if args.passive else [])
                    elapsed = timed(cmd, local, env)
                    assert not any(local.glob("*.d??")), "local copies left behind"
                else:
                    cmd = ["lftp", "-u", f"{server.user},{server.password}", "-e", lftp_script,
                           f"ftp://{server.address}/var/virsdata"]
                    elapsed = timed(cmd, local, env)
                    assert len(list(local.glob("*.d??"))) == size, "lftp took too few files"
                assert not any(server.data.iterdir()), "files left on the exchange"
                times.setdefault((who, size), []).append(elapsed)
                shutil.rmtree(local)
    return times


def report(name, address, times, args) -> bool:
    """Prints the server's table; true when its targets are met."""
    mode = "passive" if args.passive else "active"
    print(f"\n{name} on {address}: files of {args.records} records, {mode}, "
          f"medians of {args.runs} runs, local directories in {args.local_base or 'the work folder'}")
    smallest = args.sizes[0]
    waits = {key[1:]: values for key, values in times.items() if key[0] == "time-wait"}
    times = {key: values for key, values in times.items() if key[0] != "time-wait"}
    median = {key: statistics.median(values) for key, values in times.items()}
    per_file = {key: value / key[1] for key, value in median.items()}
    header = (f"{'files':>6} {'program s':>10} {'lftp s':>8} {'ratio':>6} "
              f"{'program ms/file':>16} {'vs ' + str(smallest):>8} "
              f"{'lftp ms/file':>13} {'vs ' + str(smallest):>8}")
    print(header)
    for size in args.sizes:
        ours, theirs = ("program", size), ("lftp", size)
        print(f"{size:>6} {median[ours]:>10.3f} {median[theirs]:>8.3f} "
              f"{median[ours] / median[theirs]:>6.2f} {per_file[ours] * 1000:>16.3f} "
              f"{per_file[ours] / per_file[('program', smallest)]:>8.2f} "
              f"{per_file[theirs] * 1000:>13.3f} "
              f"{per_file[theirs] / per_file[('lftp', smallest)]:>8.2f}")
    for (who, size), values in sorted(times.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        print(f"  runs {who} {size}: {[round(x, 3) for x in values]}, "
              f"TIME_WAIT sockets on {address} before each: {waits[(who, size)]}")
    largest = args.sizes[-1]
    ratio = median[("program", largest)] / median[("lftp", largest)]
    growth = per_file[("program", largest)] / per_file[("program", smallest)]
    ok = ratio <= RATIO_TARGET and growth <= PER_FILE_GROWTH_TARGET
    print(f"  at {largest} files: ratio {ratio:.2f} (target <= {RATIO_TARGET}), time per file "
          f"{growth:.2f} x that at {smallest} (target <= {PER_FILE_GROWTH_TARGET}): "
          + ("targets met" if ok else "TARGET MISSED"))
    return ok


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", default=str(ROOT / "build" / "vk4820"))
    ap.add_argument("--sizes", default="500,2000,6000", help="numbers of files, comma-separated")
    ap.add_argument("--records", type=int, default=200, help="records per file")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--servers", default="pyftpdlib,vsftpd", help="pyftpdlib, vsftpd or both")
    ap.add_argument("--passive", action="store_true", help="passive data connections for both")
    ap.add_argument("--local-base", help="where the local directories go (default: the work folder)")
    ap.add_argument("--drain", type=float, default=0, metavar="SECONDS",
                    help="before each run, wait (at most this long) until no socket on the "
                         "server's address is left in TIME_WAIT; 65 drains them all")
    args = ap.parse_args()
    args.sizes = sorted({int(x) for x in args.sizes.split(",")})
    servers = args.servers.split(",")
    if not args.sizes or args.sizes[0] <= 0 or any(s not in SERVERS for s in servers):
        ap.error("sizes are positive numbers; servers are pyftpdlib and vsftpd")
    packages.ensure_command("lftp", "lftp")

    net = 2 + os.getpid() % 250
    host = 2 + os.getpid() % 200
    work = Path(tempfile.mkdtemp(prefix="ftp-bench-"))
    work.chmod(0o755)  # an unprivileged server session may look through it
    windows = args.exe.endswith(".exe")
    env = dict(os.environ, TZ="MSK-3")
    wineserver = None
    running = None
    ok = True
    try:
        sources_dir = work / "sources"
        sources_dir.mkdir()
        print(f"generating {args.sizes[-1]} files of {args.records} records ...", flush=True)
        sources = []
        for i in range(args.sizes[-1]):
            # 99 files a day, as the exchange numbers them: .d01 to .d99.
            path = sources_dir / sample_exchange.call_file_name(i // 99, i % 99 + 1)
            callgen.write_call_file(path, callgen.random_records(args.records, seed=i, days=1))
            sources.append(path)
        if windows:
            env = {k: v for k, v in env.items() if not k.startswith("WINE")}
            env.update(WINEDEBUG="-all", WINEPREFIX=str(work / "wineprefix"),
                       WINEDLLOVERRIDES="mscoree,mshtml=")
            # The persistent wineserver needs its prefix folder; without it, it ends at
            # once and every run pays for a wineserver of its own.
            Path(env["WINEPREFIX"]).mkdir(exist_ok=True)
            wineserver = subprocess.Popen(["wineserver", "-f", "-p"], env=env)
            # Wine's services start here, away from the pipes of the timed runs.
            subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        for name in servers:
            kind, third = SERVERS[name]
            server_work = work / name
            server_work.mkdir()
            address = f"127.{net}.{third}.{host}"
            running = kind(server_work, address)
            exe = server_work / ("vk4820.exe" if windows else "vk4820")
            shutil.copy2(args.exe, exe)
            settings_block.patch_file(exe, running.address, running.user, running.password)
            running.start()
            print(f"measuring {name} ...", flush=True)
            times = measure(running, exe, windows, env, sources, args, server_work)
            running.stop()
            running = None
            ok = report(name, address, times, args) and ok
    finally:
        if running is not None:
            running.stop()
        if wineserver is not None:
            subprocess.run(["wineserver", "-k"], env=env)
            wineserver.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
