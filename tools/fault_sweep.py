#!/usr/bin/python3
"""A second fault at every file system call of a recovering run (Linux build).

For each stop point a run is stopped there (VK4820_STOP_AT=step:2 with two
files, the first of them done or nearly; step:1 where a run meets the step
once). Then, from that very state, the next run has its K-th call of one kind
fail with EIO (strace -e inject=KIND:error=EIO:when=K, counted per thread as
strace counts), for each K at which that run calls KIND on something in the
data folder (learnt from a traced run of the same state); then plain runs. It
holds when the plain runs end with 0, every call is in the day files once
(mode l: every file's calls a whole number of times), the exchange is emptied
(mode a) and the data folder holds nothing for an operator.

    tools/fault_sweep.py [--exe build/vk4820] [--modes a,l] [--kinds unlink,...]
                         [--budget 840] [--failures N]

Prints each failure, then the counts: stops x kinds x K tried, held, failed,
and how many faulted runs whose failed call was a write, sync, cut, rename or
removal ended with 0 all the same (told, not judged: a call may fail where the
road has a way round it). Exit 0 when every case held. Needs strace and
pyftpdlib; the server listens on a 127.x address of its own.
"""
import argparse
import collections
import os
import shutil
import socket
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
from stop_points import stop_points  # noqa: E402

OFFSET = 3 * 3600
ENV = {"TZ": "MSK-3", "LC_ALL": "ru_RU.UTF-8"}
# The points of a file's road each mode is stopped at, from the program's own
# list: mode a all but the keeping of a damaged file (the sweep's files are
# whole), mode l those of its appends (it neither fetches nor deletes).
MODE_L_STOPS = ["appending", "appended", "synced"]


def stops_of(exe):
    road = stop_points(exe, "file")
    unknown = [s for s in MODE_L_STOPS if s not in road]
    if unknown:
        raise RuntimeError(f"stop points the program does not list: {unknown}")
    return {"a": [s for s in road if s != "kept-damaged"], "l": MODE_L_STOPS}
KINDS = ["unlink", "unlinkat", "ftruncate", "truncate", "fdatasync", "fsync", "openat", "read",
         "pread64", "write", "pwrite64", "rename", "renameat2"]
FILE_EXISTS = "Ошибка #80"
QUIET_KINDS = {"fdatasync", "fsync", "write", "pwrite64", "ftruncate", "truncate", "rename",
               "renameat2", "unlink", "unlinkat"}


def free_address():
    for n in range(2, 250):
        address = f"127.{200 + os.getpid() % 50}.{os.getpid() % 250}.{n}"
        with socket.socket() as s:
            try:
                s.bind((address, 21))
                return address
            except OSError:
                continue
    raise RuntimeError("no free loopback address")


class Server:
    def __init__(self, root: Path):
        self.root = root
        self.data = root / "var" / "virsdata"
        self.data.mkdir(parents=True)
        (root / "var" / "virstask").mkdir(parents=True)
        self.address = free_address()
        self.log = open(root.parent / "server.log", "ab")
        self.process = sample_exchange.start(self.address, root, self.log, verbose=False)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


class Case:
    """The files of one case and the lines they must give."""

    def __init__(self, mode, where: Path):
        self.mode = mode
        self.files = {}
        for n in range(2):
            records = callgen.random_records(400, seed=n, start=sample_exchange.FIRST_DAY, days=1)
            name = f"2024011{5 + n}.d01" if mode == "a" else f"calls{n}.dat"
            callgen.write_call_file(where / name, records)
            self.files[name] = collections.Counter(
                (callgen.day_file_name(r, OFFSET), callgen.format_line(r, OFFSET)) for r in records)


def found_lines(folder: Path):
    found, broken = collections.Counter(), 0
    for p in folder.iterdir():
        if p.suffix != ".txt" or not p.is_file():
            continue
        data = p.read_bytes()
        broken += bool(data) and not data.endswith(b"\r\n")
        for line in data.split(b"\r\n")[:-1]:
            found[(p.name, line + b"\r\n")] += 1
    return found, broken


def judge(case: Case, local: Path, exchange_data: Path, last_code, outputs):
    """What is wrong after the plain runs, or None."""
    found, broken = found_lines(local)
    if broken:
        return f"{broken} day files end in half a line"
    if case.mode == "a":
        want = sum(case.files.values(), collections.Counter())
        missing, extra = sum((want - found).values()), sum((found - want).values())
        if missing or extra:
            return f"missing {missing}, doubled {extra}"
        if any(exchange_data.iterdir()):
            return "left on the exchange: " + " ".join(p.name for p in exchange_data.iterdir())
    else:
        known = set()
        for name, lines in case.files.items():
            times = {found[k] for k in lines}
            if len(times) != 1 or 0 in times:
                return f"{name}'s calls stand unevenly: {sorted(times)}"
            known |= set(lines)
        if set(found) - known:
            return "lines of no file"
    keep = (".txt",) if case.mode == "a" else (".txt", ".dat")
    left = sorted(p.name for p in local.iterdir() if p.suffix not in keep)
    if left:
        return "left for an operator: " + " ".join(left)
    if last_code != 0:
        return f"the last plain run ended with {last_code}"
    if any(FILE_EXISTS in o for o in outputs):
        return "error 80"
    return None


def configured_copy(exe: Path, work: Path, server) -> Path:
    """A copy of the program in work/bin, set up for the exchange server."""
    copy = work / "bin" / "vk4820"
    copy.parent.mkdir()
    shutil.copy2(exe, copy)
    settings_block.patch_file(copy, server.address, "vk", "secret")
    return copy


class Sweep:
    def __init__(self, exe: Path, work: Path):
        self.work = work
        self.server = Server(work / "exchange")
        self.exe = configured_copy(exe, work, self.server)
        self.env = dict(os.environ, **ENV)
        self.local = work / "calls"
        self.saved = work / "saved"

    def run(self, mode, prefix=(), env=None):
        e = dict(self.env, **(env or {}))
        p = subprocess.run(list(prefix) + [str(self.exe), f"/{mode}='{self.local}'"],
                           cwd=self.exe.parent, env=e, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
        return p.returncode, p.stdout.decode("utf-8", "replace")

    def clear(self):
        for d in (self.local, self.server.data):
            if d.exists():
                subprocess.run(["chattr", "-R", "-i", str(d)], capture_output=True)
                shutil.rmtree(d)
            d.mkdir()

    def stopped(self, mode, stop):
        """The state a run stopped at the stop leaves, saved; the Case, or None
        when no run reaches that stop."""
        for nth in ("2", "1"):  # the second time, or the only one (a group's)
            self.clear()
            case = Case(mode, self.server.data if mode == "a" else self.local)
            code, _ = self.run(mode, env={"VK4820_STOP_AT": f"{stop}:{nth}"})
            if code == 99:
                break
        else:
            return None
        if self.saved.exists():
            shutil.rmtree(self.saved)
        self.saved.mkdir()
        shutil.copytree(self.local, self.saved / "local", symlinks=True)
        shutil.copytree(self.server.data, self.saved / "data", symlinks=True)
        return case

    def restore(self):
        self.clear()
        for src, dst in ((self.saved / "local", self.local),
                         (self.saved / "data", self.server.data)):
            shutil.rmtree(dst)
            shutil.copytree(src, dst, symlinks=True)

    def reached(self, mode, kind):
        """The K's (per thread) at which the next run calls kind on the data folder."""
        self.restore()
        log = self.work / "trace.log"
        self.run(mode, prefix=["strace", "-f", "-y", "-o", str(log), "-e", f"trace={kind}"])
        per_thread, hits = collections.Counter(), set()
        for line in log.read_text(errors="replace").splitlines():
            parts = line.split(None, 1)
            if len(parts) < 2 or not parts[1].startswith(kind + "("):
                continue
            per_thread[parts[0]] += 1
            if str(self.local) in parts[1]:
                hits.add(per_thread[parts[0]])
        return sorted(hits)

    def case(self, case, mode, kind, k):
        self.restore()
        first, _ = self.run(mode, prefix=["strace", "-f", "-o", "/dev/null", "-e",
                                          f"inject={kind}:error=EIO:when={k}"])
        outputs, code = [], None
        for _ in range(4):
            empty = mode == "a" and not any(self.server.data.iterdir())
            code, out = self.run(mode)
            outputs.append(out)
            if empty and code == 255:
                code = 0  # no call data on the exchange: a run says so with -1
                break
            if code == 0 and (mode != "a" or not any(self.server.data.iterdir())):
                break
        return judge(case, self.local, self.server.data, code, outputs), first


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", default=str(ROOT / "build" / "vk4820"))
    ap.add_argument("--modes", default="a,l")
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--budget", type=float, default=840, help="seconds; cases after it are left")
    ap.add_argument("--failures", type=int, default=40, help="failures printed at most")
    args = ap.parse_args(argv)
    started = time.monotonic()
    work = Path(tempfile.mkdtemp(prefix="fault-sweep-"))
    stops = stops_of(args.exe)
    sweep = Sweep(Path(args.exe), work)
    counts = collections.Counter()
    failed_by = collections.Counter()
    tried_by = collections.Counter()
    shown = 0
    out_of_time = False
    try:
        for mode in args.modes.split(","):
            for stop in stops[mode]:
                case = sweep.stopped(mode, stop)
                if case is None:
                    print(f"mode {mode}: no run reaches the stop {stop}", flush=True)
                    counts["stops not reached"] += 1
                    continue
                counts["stops"] += 1
                for kind in args.kinds.split(","):
                    ks = sweep.reached(mode, kind)
                    counts["kinds"] += 1
                    for k in ks:
                        if time.monotonic() - started > args.budget:
                            out_of_time = True
                            break
                        problem, first = sweep.case(case, mode, kind, k)
                        counts["tried"] += 1
                        tried_by[kind] += 1
                        if first == 0 and kind in QUIET_KINDS:
                            # A failed write, sync, cut, rename or removal in the
                            # data folder that its run did not report.
                            counts["faulted run ended 0"] += 1
                        if problem is None:
                            counts["held"] += 1
                            continue
                        counts["failed"] += 1
                        failed_by[(mode, stop, kind)] += 1
                        if shown < args.failures:
                            shown += 1
                            print(f"FAILED mode {mode} stop {stop} {kind} #{k}: {problem}",
                                  flush=True)
                    if out_of_time:
                        break
                if out_of_time:
                    break
            if out_of_time:
                break
    finally:
        sweep.server.stop()
        subprocess.run(["chattr", "-R", "-i", str(work)], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
    print()
    for (mode, stop, kind), n in sorted(failed_by.items()):
        print(f"  failed: mode {mode} stop {stop} {kind}: {n}")
    took = time.monotonic() - started
    print("tried by kind: " + ", ".join(f"{kind} {tried_by[kind]}"
                                        for kind in args.kinds.split(",")))
    left = " (budget spent: cases left untried)" if out_of_time else ""
    print(f"stops {counts['stops']} (not reached {counts['stops not reached']}) x syscall kinds "
          f"{len(args.kinds.split(','))} x K: tried {counts['tried']}, held {counts['held']}, "
          f"failed {counts['failed']}; faulted runs of a write, sync, cut, rename or removal that "
          f"ended 0: {counts['faulted run ended 0']}{left}; {took:.0f} s")
    return 0 if counts["failed"] == 0 and not out_of_time else 1


if __name__ == "__main__":
    sys.exit(main())
