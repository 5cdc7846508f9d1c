#!/usr/bin/env python3
"""Conversion benchmark: one call-data file of 1,000,000 records, converted in
mode l, against `gzip -dc file > /dev/null` on the same file.

    bench/bench.py [--exe build/vk4820] [--runs 5] [--records 1000000] [--work DIR]
    bench/bench.py --exe build-win/vk4820.exe      (the Windows build, under Wine)

Prints records/s, peak RSS and the ratio of the medians of the two wall times;
the runs alternate (gzip, conversion, gzip, ...) so that a noisy neighbour hits
both alike. Exit code 1 when a target is missed:
  ratio <= 1.0, peak RSS <= unpacked size + output size + 16 MiB.
An .exe runs under Wine with a prefix of its own in the work folder and a
wineserver kept running meanwhile; its times include Wine's start-up, and
the RSS is Wine's, so only its ratio (against a run of another build) tells.
"""
import argparse
import os
import re
import shutil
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
import settings_block  # noqa: E402

RSS_SLACK = 16 * 1024 * 1024
RATIO_TARGET = 1.0


def timed(cmd, env, stdout=subprocess.DEVNULL):
    """Wall seconds and peak RSS in bytes of one run under /usr/bin/time -v."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        start = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-v", "-o", report.name] + cmd, env=env,
                           stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        if p.returncode != 0:
            sys.exit(f"failed ({p.returncode}): {' '.join(cmd)}\n{p.stderr.decode(errors='replace')}")
        text = Path(report.name).read_text()
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) * 1024
    return wall, rss


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", default=str(ROOT / "build" / "vk4820"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--records", type=int, default=1_000_000)
    ap.add_argument("--work", default=None, help="folder for the input and the runs (kept)")
    args = ap.parse_args()

    work = Path(args.work or tempfile.mkdtemp(prefix="vk4820-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    data = work / f"calls{args.records}.dat"
    if not data.exists():
        print(f"generating {args.records} records ...", flush=True)
        callgen.write_call_file(data, callgen.random_records(args.records, seed=42))
    unpacked = int.from_bytes(data.read_bytes()[-4:], "little")

    windows = args.exe.endswith(".exe")
    exe = work / ("vk4820.exe" if windows else "vk4820")
    shutil.copy2(args.exe, exe)
    settings_block.patch_file(exe, "127.0.0.1", "vk", "secret")
    env = dict(os.environ, TZ="MSK-3")
    wineserver = None
    if windows:
        env = {k: v for k, v in env.items() if not k.startswith("WINE")}
        env.update(WINEDEBUG="-all", WINEPREFIX=str(work / "wineprefix"),
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        wineserver = subprocess.Popen(["wineserver", "-f", "-p"], env=env)
        # Wine's services start here, away from the pipes of the timed runs
        # (a service holding a run's stderr open would make the run never end).
        print("preparing the Wine prefix ...", flush=True)
        subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    def command(out):
        if windows:
            return ["wine", str(exe), "/l='Z:" + str(out).replace("/", "\\") + "'", "/q"]
        return [str(exe), f"/l={out}", "/q"]

    gzip_walls, conv_walls, rss_values, output_size = [], [], [], 0
    for run in range(args.runs):
        with open(os.devnull, "wb") as null:
            gzip_walls.append(timed(["gzip", "-dc", str(data)], env, stdout=null)[0])
        out = work / f"run{run}"
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        os.link(data, out / data.name)  # the input, without copying it
        wall, rss = timed(command(out), env)
        conv_walls.append(wall)
        rss_values.append(rss)
        output_size = sum(p.stat().st_size for p in out.glob("*.txt"))
        shutil.rmtree(out)

    if wineserver is not None:
        subprocess.run(["wineserver", "-k"], env=env)
        wineserver.wait()

    gzip_median = statistics.median(gzip_walls)
    conv_median = statistics.median(conv_walls)
    ratio = conv_median / gzip_median
    rss = max(rss_values)
    rss_limit = unpacked + output_size + RSS_SLACK
    mib = 1024 * 1024
    print(f"file: {data} ({data.stat().st_size / mib:.1f} MiB packed, {unpacked / mib:.1f} MiB unpacked, "
          f"{args.records} records)")
    print(f"output: {output_size / mib:.1f} MiB of day files")
    print(f"gzip -dc wall, median of {args.runs}: {gzip_median:.3f} s  {sorted(round(w, 3) for w in gzip_walls)}")
    print(f"conversion wall, median of {args.runs}: {conv_median:.3f} s  {sorted(round(w, 3) for w in conv_walls)}")
    print(f"records/s: {args.records / conv_median:,.0f}")
    print(f"ratio conversion / gzip -dc: {ratio:.2f} (target <= {RATIO_TARGET})")
    print(f"peak RSS: {rss / mib:.1f} MiB (limit {rss_limit / mib:.1f} MiB = unpacked + output + 16 MiB)")
    ok = ratio <= RATIO_TARGET and rss <= rss_limit
    print("targets met" if ok else "TARGET MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
