#!/usr/bin/env python3
"""Conversion benchmark: call-data files of 1,000,000 and 4,000,000 records,
converted in mode l, against `gzip -dc` and `libdeflate-gunzip -c` of the same
file into /dev/null.

    bench/bench.py [--exe build/vk4820] [--runs 5] [--records 1000000,4000000]
                   [--baseline OTHER_EXE] [--rss-limit-mib 64] [--work DIR]
                   [--against gzip|libdeflate]
    bench/bench.py --exe build-win/vk4820.exe      (the Windows build, under Wine)

For each size prints, for every contender, the median wall time and the peak
resident memory (RSS, from /usr/bin/time -v), then records/s and the ratios of
the program's median to the unpackers' (and to --baseline's, another build of
the program run alongside, say the one before a change). The runs alternate
(gzip, libdeflate, program, ...; the order turns each run) so that a noisy
neighbour hits all alike. libdeflate-tools is installed when missing.
Exit code 1 when a target is missed, for any size:
  ratio program / gzip -dc (or libdeflate-gunzip -c with --against libdeflate)
  <= 1.0, peak RSS <= --rss-limit-mib (64 MiB).
An .exe runs under Wine with a prefix of its own in the work folder and a
wineserver kept running meanwhile. Its wall time and RSS include Wine's
start-up, so each .exe also converts a file of one record, alternated with the
others under the same warm wineserver (its "start-up" line): the ratios and
the memory target then take the program's conversion alone, its median less
the start-up's median, and its peak RSS less the start-up's, which must stay
<= --rss-above-startup-mib (32 MiB); the ratio with start-up is printed too.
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
import packages  # noqa: E402
import settings_block  # noqa: E402

RATIO_TARGET = 1.0
MIB = 1024 * 1024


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
    ap.add_argument("--baseline", help="another build of the program, measured alongside")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--records", default="1000000,4000000", help="file sizes, comma-separated")
    ap.add_argument("--rss-limit-mib", type=float, default=64.0)
    ap.add_argument("--rss-above-startup-mib", type=float, default=32.0,
                    help="an .exe: the most its peak RSS may exceed its one-record run's")
    ap.add_argument("--against", choices=["gzip", "libdeflate"], default="gzip",
                    help="the unpacker whose wall time the program's must not exceed")
    ap.add_argument("--work", default=None, help="folder for the inputs and the runs (kept; default: a temporary one)")
    args = ap.parse_args()
    sizes = [int(x) for x in args.records.split(",")]
    if not sizes or min(sizes) <= 0:
        ap.error("--records: positive numbers of records")
    gzip = packages.ensure_command("gzip", "gzip")
    libdeflate = packages.ensure_command("libdeflate-gunzip", "libdeflate-tools")

    work = Path(args.work or tempfile.mkdtemp(prefix="vk4820-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    windows = args.exe.endswith(".exe")
    programs = {"program": args.exe}
    if args.baseline:
        programs["baseline"] = args.baseline
    for name, source in programs.items():
        exe = work / (name + (".exe" if source.endswith(".exe") else ""))
        shutil.copy2(source, exe)
        settings_block.patch_file(exe, "127.0.0.1", "vk", "secret")
        programs[name] = exe
    env = dict(os.environ, TZ="MSK-3")
    wineserver = None
    if any(str(exe).endswith(".exe") for exe in programs.values()):
        env = {k: v for k, v in env.items() if not k.startswith("WINE")}
        env.update(WINEDEBUG="-all", WINEPREFIX=str(work / "wineprefix"),
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        # The persistent wineserver needs its prefix folder; without it, it ends at
        # once and every run pays for a wineserver of its own.
        Path(env["WINEPREFIX"]).mkdir(exist_ok=True)
        wineserver = subprocess.Popen(["wineserver", "-f", "-p"], env=env)
        # Wine's services start here, away from the pipes of the timed runs
        # (a service holding a run's stderr open would make the run never end).
        print("preparing the Wine prefix ...", flush=True)
        subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    def convert(exe, out):
        if str(exe).endswith(".exe"):
            return ["wine", str(exe), "/l='Z:" + str(out).replace("/", "\\") + "'", "/q"]
        return [str(exe), f"/l={out}", "/q"]

    # The one-record file whose conversion shows an .exe's start-up.
    startup = work / "calls1.dat"
    if windows or any(str(exe).endswith(".exe") for exe in programs.values()):
        callgen.write_call_file(startup, callgen.random_records(1, seed=42))
    ok = True
    try:
        for records in sizes:
            data = work / f"calls{records}.dat"
            if not data.exists():
                print(f"generating {records} records ...", flush=True)
                callgen.write_call_file(data, callgen.random_records(records, seed=42))
            ok = measure(data, startup, records, programs, gzip, libdeflate, convert, env,
                         args) and ok
    finally:
        if wineserver is not None:
            subprocess.run(["wineserver", "-k"], env=env)
            wineserver.wait()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    if windows:
        print("(an .exe's times and RSS less its start-up's: the conversion alone)")
    return 0 if ok else 1


def measure(data, startup, records, programs, gzip, libdeflate, convert, env, args) -> bool:
    """Runs every contender on one file; prints its figures; true when targets are met."""
    unpackers = {"gzip -dc": [gzip, "-dc", str(data)],
                 "libdeflate-gunzip -c": [libdeflate, "-c", str(data)]}
    # An .exe's start-up: the same program converting one record.
    starts = {name + " start-up": name for name, exe in programs.items()
              if str(exe).endswith(".exe")}
    contenders = list(unpackers) + list(programs) + list(starts)
    walls = {name: [] for name in contenders}
    rss = {name: 0 for name in contenders}
    output_size = 0
    work = data.parent
    for run in range(args.runs):
        turn = run % len(contenders)
        for name in contenders[turn:] + contenders[:turn]:
            if name in unpackers:
                with open(os.devnull, "wb") as null:
                    wall, peak = timed(unpackers[name], env, stdout=null)
            else:
                out = work / f"run-{name.replace(' ', '-')}-{run}"
                shutil.rmtree(out, ignore_errors=True)
                out.mkdir()
                source = startup if name in starts else data
                os.link(source, out / source.name)  # the input, without copying it
                wall, peak = timed(convert(programs[starts.get(name, name)], out), env)
                if name == "program":
                    output_size = sum(p.stat().st_size for p in out.glob("*.txt"))
                shutil.rmtree(out)
            walls[name].append(wall)
            rss[name] = max(rss[name], peak)

    unpacked = int.from_bytes(data.read_bytes()[-4:], "little")
    median = {name: statistics.median(values) for name, values in walls.items()}
    print(f"\n{records:,} records: {data} ({data.stat().st_size / MIB:.1f} MiB packed, "
          f"{unpacked / MIB:.1f} MiB unpacked, {output_size / MIB:.1f} MiB of day files), "
          f"medians of {args.runs} runs")
    print(f"  {'':22} {'wall s':>8} {'peak RSS MiB':>13}  runs")
    for name in contenders:
        print(f"  {name:22} {median[name]:>8.3f} {rss[name] / MIB:>13.1f}  "
              f"{sorted(round(w, 3) for w in walls[name])}")
    # The conversion alone: an .exe's time and RSS less its start-up's.
    own = dict(median)
    extra = dict(rss)
    for start, name in starts.items():
        own[name] = median[name] - median[start]
        extra[name] = rss[name] - rss[start]
        print(f"  {name}: conversion alone {own[name]:.3f} s, "
              f"{extra[name] / MIB:.1f} MiB above its start-up's RSS "
              f"(its start-up {median[start]:.3f} s, "
              f"ratio to libdeflate-gunzip with it {median[name] / median['libdeflate-gunzip -c']:.2f})")
    print(f"  records/s: {records / own['program']:,.0f}")
    to_gzip = own["program"] / median["gzip -dc"]
    to_libdeflate = own["program"] / median["libdeflate-gunzip -c"]
    ratio = to_libdeflate if args.against == "libdeflate" else to_gzip
    print(f"  ratio program / gzip -dc: {to_gzip:.2f}; "
          f"program / libdeflate-gunzip: {to_libdeflate:.2f} "
          f"(target for {args.against}: <= {RATIO_TARGET})"
          + (f"; program / baseline: {own['program'] / own['baseline']:.2f}"
             if "baseline" in own else ""))
    if "program start-up" in starts:
        limit = args.rss_above_startup_mib
        ok = ratio <= RATIO_TARGET and extra["program"] <= limit * MIB
        print(f"  peak RSS of the program above its start-up's: {extra['program'] / MIB:.1f} MiB "
              f"(target <= {limit:g} MiB): " + ("targets met" if ok else "TARGET MISSED"))
        return ok
    ok = ratio <= RATIO_TARGET and rss["program"] <= args.rss_limit_mib * MIB
    print(f"  peak RSS of the program: {rss['program'] / MIB:.1f} MiB "
          f"(target <= {args.rss_limit_mib:g} MiB): " + ("targets met" if ok else "TARGET MISSED"))
    return ok


if __name__ == "__main__":
    sys.exit(main())
