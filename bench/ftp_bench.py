#!/usr/bin/python3
"""Mode a against lftp on the same sample exchange.

Puts N small call-data files into the exchange's data directory, then takes
them all with the program (fetch, convert, delete on the exchange and
locally) and, alternately, with lftp (`mget *.d??; mrm *.d??`), several
times each, and prints the medians and the ratio program / lftp.

    bench/ftp_bench.py [--exe build-ftp/vk4820] [--files 500] [--records 200]
                       [--runs 5] [--passive] [--local-base DIR]
    bench/ftp_bench.py --exe build-win/vk4820.exe ...   (the Windows build, under Wine)

The program makes every line durable (fsync) before it deletes a file; lftp
syncs nothing. --local-base /dev/shm puts both local directories on a tmpfs,
which shows the FTP part alone.

Needs root (the server listens on port 21 of a loopback address) and lftp.
The machine is shared: quote the ratio, not the seconds. An .exe runs under
Wine with a prefix of its own and a wineserver kept running meanwhile; its
times include Wine's start-up.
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
import sample_exchange  # noqa: E402
import settings_block  # noqa: E402

USER, PASSWORD = "vk", "secret"


def wait_for(address):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((address, 21), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("the sample exchange did not start")


def fill(data: Path, sources: Path):
    for f in data.iterdir():
        f.unlink()
    for f in sources.iterdir():
        shutil.copyfile(f, data / f.name)


def timed(args, cwd, env=None):
    start = time.perf_counter()
    p = subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        raise SystemExit(f"{args[0]} failed ({p.returncode}):\n{p.stdout.decode(errors='replace')}")
    return elapsed


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", default=str(ROOT / "build-ftp" / "vk4820"))
    ap.add_argument("--files", type=int, default=500)
    ap.add_argument("--records", type=int, default=200)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--passive", action="store_true", help="passive data connections for both")
    ap.add_argument("--local-base", help="where the local directories go (default: beside the exchange)")
    args = ap.parse_args()

    address = f"127.{2 + os.getpid() % 250}.254.{2 + os.getpid() % 200}"
    work = Path(tempfile.mkdtemp(prefix="ftp-bench-"))
    server = None
    wineserver = None
    try:
        root = work / "exchange"
        sample_exchange.make_root(root, files=0)
        data = root / sample_exchange.DATA_DIR
        sources = work / "sources"
        sources.mkdir()
        for i in range(args.files):
            callgen.write_call_file(sources / f"{20240115 + i // 99:08d}.d{i % 99 + 1:02d}",
                                    callgen.random_records(args.records, seed=i, days=1))
        windows = args.exe.endswith(".exe")
        exe = work / ("vk4820.exe" if windows else "vk4820")
        shutil.copy2(args.exe, exe)
        settings_block.patch_file(exe, address, USER, PASSWORD)
        server = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tools" / "sample_exchange.py"),
                                   address, "--root", str(root)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(address)

        env = dict(os.environ, TZ="MSK-3")
        if windows:
            env = {k: v for k, v in env.items() if not k.startswith("WINE")}
            env.update(WINEDEBUG="-all", WINEPREFIX=str(work / "wineprefix"),
                       WINEDLLOVERRIDES="mscoree,mshtml=")
            wineserver = subprocess.Popen(["wineserver", "-f", "-p"], env=env)
            # Wine's services start here, away from the pipes of the timed runs.
            subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        lftp_mode = "on" if args.passive else "off"
        lftp_script = (f"set ftp:passive-mode {lftp_mode}; set cmd:fail-exit yes; "
                       "mget *.d??; mrm *.d??; quit")
        ours, theirs = [], []
        for run in range(args.runs):
            for who in ("program", "lftp") if run % 2 == 0 else ("lftp", "program"):
                fill(data, sources)
                local = Path(args.local_base or work) / f"ftp-bench-{os.getpid()}-{who}-{run}"
                local.mkdir()
                if who == "program":
                    where = "'Z:" + str(local).replace("/", "\\") + "'" if windows else str(local)
                    cmd = ([str(exe)] if not windows else ["wine", str(exe)]) + \
                        [f"/a={where}", "/q"] + (["/p"] if args.passive else [])
                    ours.append(timed(cmd, local, env))
                    assert not any(local.glob("*.d??")), "local copies left behind"
                else:
                    cmd = ["lftp", "-u", f"{USER},{PASSWORD}", "-e", lftp_script,
                           f"ftp://{address}/var/virsdata"]
                    theirs.append(timed(cmd, local, env))
                    assert len(list(local.glob("*.d??"))) == args.files
                assert not any(data.iterdir()), "files left on the exchange"
                shutil.rmtree(local)
        a, b = statistics.median(ours), statistics.median(theirs)
        mode = "passive" if args.passive else "active"
        where = args.local_base or str(work)
        print(f"{args.files} files of {args.records} records, {mode}, {args.runs} runs each, "
              f"local directories in {where}")
        print(f"program (fetch, convert, delete): median {a:.3f} s  runs {[round(x, 3) for x in ours]}")
        print(f"lftp (mget, mrm):                 median {b:.3f} s  runs {[round(x, 3) for x in theirs]}")
        print(f"ratio program / lftp: {a / b:.2f}")
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        if wineserver is not None:
            subprocess.run(["wineserver", "-k"], env=env)
            wineserver.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
