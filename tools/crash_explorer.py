#!/usr/bin/python3
"""Crash-state explorer: every state a power cut could leave a run's data folder in
must be recovered by the next runs with every call once (Linux build).

A scenario is run once against a real exchange (pyftpdlib on a loopback address
of its own) with tools/crash_shim.c preloaded: it records every call that changes
the data folder (creations, writes with their bytes and offsets, cuts, renames,
removals, links, folder creations, syncs) and every command that changes the
exchange (DELE ...), in the order the kernel saw them. Then, after each call of
that list, the data folder is rebuilt as a cut there could leave it under each
model below, the exchange is given back the files not yet deleted at that point,
and the program is run on it (plain runs, as cron would, up to --runs). A state
holds when the day files hold every call of the scenario exactly once, the
exchange and the data folder hold what an uncut run leaves (no stray program
files, no damaged/ keep of a good file, nothing more left on the exchange), the
last run ends as the uncut one did, and no run ended with 0 while a call was
missing from a finished exchange.

Models (the kernel may do any of these on a power cut):
  dir-lost   unsynced writes lost; a folder's changes lost until that folder is synced
  dir-kept   the folder changes kept; unsynced writes lost
  torn       everything kept but the last write: only its first half, or only up
             to the 4 KiB page boundary it crosses first
  pages      everything kept, but the pages one file has not synced are written
             out of order: some kept, some not (its size kept; a page not kept
             holds what it held at the last sync, or zeros)
  kill       everything kept (a kill, not a cut)
  second     a second cut: the first recovery run of a sampled state of the
             models above is itself recorded and cut (models dir-lost, pages)

States are deduplicated per model (a state is the folder's bytes and the
exchange's files) and a state met before is not run again; the pages model's
subsets are drawn with --seed. In a long run of writes to one file a cut is made
every stride-th write; the large scenarios (a-batch, a-stream) are cut only just
before and just after each sync and exchange command, with pages out of order
only of the file about to be synced.

    tools/crash_explorer.py [--exe build/vk4820] [--scenarios a1,a-group,...]
                            [--models dir-lost,dir-kept,torn,pages,kill,second]
                            [--short] [--plant KIND:FILE:N] [--self-check]
                            [--failures 5] [--runs 3] [--seed 4820] [--budget SECONDS]

  --short       the small scenario a1 alone, every model (a minute or two)
  --plant       model one sync of the recording as never done, to see the explorer
                catch it: KIND fsync|fdatasync|dirsync, FILE a name in the data
                folder (e.g. .vk4820.journal, 20240115.txt, or . for the folder
                itself), N the how-manieth such sync (1 the first; -1 the last)
  --self-check  also run each scenario once under strace -f and compare its calls
                on the data folder with the shim's recording; a mismatch fails

Prints per scenario and model: states, held, failed; the first failing states
(which call, which model, what went wrong); then the run time. Exit 0 when every
state held (and the self-check agreed), 1 otherwise. Needs gcc, pyftpdlib and,
for --self-check, strace.
"""
import argparse
import collections
import dataclasses
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import struct
import time
import zlib
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests"))
import callgen  # noqa: E402
import sample_exchange  # noqa: E402
from fault_sweep import configured_copy, free_address  # noqa: E402

OFFSET = 3 * 3600
ENV = {"TZ": "MSK-3", "LC_ALL": "ru_RU.UTF-8", "VK4820_SETTLE_MS": "0"}
PAGE = 4096
JOURNAL = ".vk4820.journal"
DIR = None  # a folder's entry in a state: path -> bytes, or DIR
SYNCS = ("fsync", "fdatasync", "dirsync", "syncfs", "ftp")
MODELS = ["dir-lost", "dir-kept", "torn", "pages", "kill", "second"]


# ---------------------------------------------------------------- the shim

def build_shim(cache: Path) -> Path:
    source = ROOT / "tools" / "crash_shim.c"
    digest = hashlib.sha256(source.read_bytes()).hexdigest()[:16]
    out = cache / f"crash_shim-{digest}.so"
    if not out.exists():
        cache.mkdir(parents=True, exist_ok=True)
        subprocess.run(["gcc", "-O1", "-Wall", "-Wextra", "-shared", "-fPIC", "-o", str(out),
                        str(source), "-ldl", "-lpthread"], check=True)
    return out


# ---------------------------------------------------------------- scenarios

@dataclasses.dataclass
class Scenario:
    name: str
    mode: str                      # a, v, e, l
    fill: Callable                 # fill(exchange data folder, local folder)
    args: Tuple[str, ...] = ()     # further keys of every run: ("/n",)
    directives: Tuple[str, ...] = ()  # keys of the recorded run alone: ("/s=123:5",)
    about: str = ""
    stride: int = 1                # in a long run of writes to one file, a cut every stride-th
    sparse: bool = False           # cuts only about the syncs (see cut_states)

    @property
    def repeats(self) -> bool:
        """Its files stay where they are taken from, and every run converts them again."""
        return self.mode in ("l", "v")


def put(folder: Path, name: str, count: int, seed: int, day: int = 0):
    records = callgen.random_records(count, seed=seed, start=sample_exchange.FIRST_DAY + day * 86400,
                                     days=2)
    callgen.write_call_file(folder / name, records)


def fill_one(remote, local):
    put(remote, "20240115.d01", 300, 1)


def fill_group(remote, local):
    # Four files of two days each: they share day files.
    for n in range(4):
        put(remote, f"2024011{5 + n % 2}.d0{n + 1}", 150, 10 + n, day=n % 2)


def fill_damaged(remote, local):
    put(remote, "20240115.d01", 150, 20)
    good = callgen.build_content(callgen.random_records(40, seed=21))
    # Its header length past the end, with records behind the header.
    (remote / "20240115.d02").write_bytes(
        callgen.gzip_bytes((0xFFFFFFF0).to_bytes(4, "little") + good[4:]))
    put(remote, "20240115.d03", 150, 22)


def fill_stream(remote, local):
    # Past the 8 MiB of content a file is converted as a stream in pieces.
    put(remote, "20240115.d01", 8 * 1024 * 1024 // 60 + 2000, 30, day=0)
    put(remote, "20240116.d01", 100, 31, day=1)


def fill_local(remote, local):
    for n in range(3):
        put(local, f"calls{n}.dat", 200, 40 + n, day=n % 2)


def fill_journal_batch(remote, local):
    # Forty small files in one group: a journal batch longer than a page.
    for n in range(40):
        put(remote, f"2024011{5 + n % 3}.d{n + 1:02d}", 5, 60 + n, day=n % 3)


SCENARIOS = [
    Scenario("a1", "a", fill_one, about="mode a, one file"),
    Scenario("a-group", "a", fill_group, about="mode a, a group of four sharing day files"),
    Scenario("a-damaged", "a", fill_damaged, about="mode a, a damaged file between two good"),
    Scenario("a-batch", "a", fill_journal_batch, about="mode a, 40 files: a journal batch past a page",
             sparse=True),
    Scenario("a-stream", "a", fill_stream, about="mode a, a file past the streaming threshold",
             stride=64, sparse=True),
    Scenario("l", "l", fill_local, about="mode l, three files"),
    Scenario("e", "e", fill_group, about="mode e, a group"),
    Scenario("v", "v", fill_group, about="mode v, a group (kept on the exchange)"),
    Scenario("a-n", "a", fill_group, args=("/n",), about="mode a with /n, a group"),
    Scenario("a-directive", "a", fill_one, directives=("/s=123:5",),
             about="mode a, one file and a directive package"),
]


# ---------------------------------------------------------------- recording

@dataclasses.dataclass
class Event:
    kind: str
    args: List[str]
    line: int                      # its number in the recording, from 1

    def describe(self) -> str:
        return f"#{self.line} {self.kind} {' '.join(self.args)}"


def read_recording(log: Path) -> List[Event]:
    events = []
    for n, line in enumerate(log.read_text(errors="surrogateescape").splitlines(), 1):
        kind, _, rest = line.partition(" ")
        if kind == "rename":
            args = rest.split("\t")
        elif kind in ("create", "link", "write", "trunc", "tmpfile"):
            args = rest.split(" ", 3 if kind == "write" else 1)
        else:
            args = [rest] if rest else []
        events.append(Event(kind, args, n))
    return events


def snapshot(folder: Path) -> Tuple[Dict[str, Optional[bytes]], Dict[int, str]]:
    """The folder's entries (absolute path -> bytes, or DIR) and its files by inode."""
    entries, inodes = {}, {}
    for p in sorted(folder.rglob("*")):
        if p.is_dir():
            entries[str(p)] = DIR
        elif p.is_file():
            entries[str(p)] = p.read_bytes()
            inodes[p.stat().st_ino] = str(p)
    return entries, inodes


# ---------------------------------------------------------------- the disk model

class Inode:
    """A file's bytes now and as of its last sync."""

    def __init__(self, data: bytes = b"", durable: Optional[bytes] = None):
        self.now = bytearray(data)
        self.synced = bytes(data if durable is None else durable)

    def write(self, offset: int, data: bytes):
        if len(self.now) < offset:
            self.now.extend(b"\0" * (offset - len(self.now)))
        self.now[offset:offset + len(data)] = data

    def truncate(self, size: int):
        if size < len(self.now):
            del self.now[size:]
        else:
            self.now.extend(b"\0" * (size - len(self.now)))

    def dirty_pages(self) -> List[int]:
        size = max(len(self.now), len(self.synced))
        return [p for p in range(0, (size + PAGE - 1) // PAGE)
                if self.now[p * PAGE:(p + 1) * PAGE] != self.synced[p * PAGE:(p + 1) * PAGE]]

    def with_pages(self, kept) -> bytes:
        """Its size now; the kept dirty pages as now, the others as at the sync (or zeros)."""
        out = bytearray(self.now)
        for p in self.dirty_pages():
            if p in kept:
                continue
            old = self.synced[p * PAGE:(p + 1) * PAGE]
            end = min(len(out), (p + 1) * PAGE)
            if p * PAGE >= end:
                continue
            out[p * PAGE:end] = (old + b"\0" * PAGE)[:end - p * PAGE]
        return bytes(out)


def parent(path: str) -> str:
    return path.rsplit("/", 1)[0]


class Disk:
    """The data folder as the calls leave it: its names now and as durable.

    A folder's change (creation, removal, rename, link, new folder) is durable
    once that folder is synced (a rename once either of its folders is); a
    file's bytes once the file is synced."""

    def __init__(self, entries: Dict[str, Optional[bytes]], inodes: Dict[int, str]):
        self.files: Dict[int, Inode] = {}
        self.names: Dict[str, object] = {}
        by_path = {path: ino for ino, path in inodes.items()}
        for path, data in entries.items():
            if data is DIR:
                self.names[path] = DIR
            else:
                node = Inode(data)
                self.names[path] = node
                if path in by_path:
                    self.files[by_path[path]] = node
        self.durable = dict(self.names)
        self.pending: List[Tuple] = []      # folder changes not yet durable
        self.last_write = None              # (inode, offset, data, bytes before)

    def node(self, ino: int) -> Inode:
        if ino not in self.files:
            self.files[ino] = Inode()       # a file the folder did not show (opened elsewhere)
        return self.files[ino]

    def change(self, op: Tuple):
        self.pending.append(op)
        apply(self.names, op)

    def sync_folder(self, folder: str):
        left = []
        for op in self.pending:
            if folder in op_folders(op):
                apply(self.durable, op)
            else:
                left.append(op)
        self.pending = left

    def apply(self, e: Event, blob, skip_sync: bool = False):
        self.last_write = None
        k, a = e.kind, e.args
        if k == "create":
            node = Inode()
            self.files[int(a[0])] = node
            self.change(("name", a[1], node))
        elif k == "tmpfile":
            self.files[int(a[0])] = Inode()
        elif k == "link":
            self.change(("name", a[1], self.node(int(a[0]))))
        elif k == "mkdir":
            self.change(("name", a[0], DIR))
        elif k in ("unlink", "rmdir"):
            self.change(("gone", a[0]))
        elif k == "rename":
            self.change(("move", a[0], a[1], self.names.get(a[0])))
        elif k == "write":
            ino, offset, length, pos = (int(x) for x in a)
            blob.seek(pos)
            data = blob.read(length)
            node = self.node(ino)
            self.last_write = (node, offset, data, bytes(node.now))
            node.write(offset, data)
        elif k == "trunc":
            self.node(int(a[0])).truncate(int(a[1]))
        elif k in ("fsync", "fdatasync"):
            if not skip_sync:
                node = self.node(int(a[0]))
                node.synced = bytes(node.now)
        elif k == "dirsync":
            if not skip_sync:
                self.sync_folder(a[0])
        elif k == "syncfs":
            for node in set(self.files.values()):
                node.synced = bytes(node.now)
            for op in self.pending:
                apply(self.durable, op)
            self.pending = []

    # ---- the states a cut leaves, as path -> bytes (or DIR)

    def state(self, names_durable: bool, bytes_durable: bool, override=None) -> Dict:
        names = self.durable if names_durable else self.names
        out = {}
        for path, node in names.items():
            if node is DIR:
                out[path] = DIR
            elif override and node in override:
                out[path] = override[node]
            else:
                out[path] = node.synced if bytes_durable else bytes(node.now)
        # A name whose folder is not there is not there either.
        folders = {p for p, n in list(self.names.items()) + list(self.durable.items()) if n is DIR}
        return {p: v for p, v in out.items() if parent(p) in out or parent(p) not in folders}


def apply(names: Dict, op: Tuple):
    if op[0] == "name":
        names[op[1]] = op[2]
    elif op[0] == "gone":
        names.pop(op[1], None)
    elif op[0] == "move":
        node = names.pop(op[1], None)
        names[op[2]] = op[3] if op[3] is not None else node


def op_folders(op: Tuple):
    if op[0] == "move":
        return {parent(op[1]), parent(op[2])}
    return {parent(op[1])}


# ---------------------------------------------------------------- the states

@dataclasses.dataclass
class State:
    model: str
    after: Optional[Event]          # the last call made before the cut (None: before the first)
    how: str                        # what the model did at the cut
    files: Dict                     # path -> bytes or DIR
    exchange: Dict[str, bytes]      # what the exchange holds

    def key(self) -> str:
        h = hashlib.sha256()
        for path in sorted(self.files):
            data = self.files[path]
            h.update(path.encode(errors="surrogateescape") + b"\0")
            h.update(b"<dir>" if data is DIR else hashlib.sha256(data).digest())
        for name in sorted(self.exchange):
            h.update(b"X" + name.encode() + b"\0")
        return h.hexdigest()


def exchange_after(initial: Dict[str, bytes], ftp: List[str], stored: Dict[str, bytes]) -> Dict[str, bytes]:
    """What the exchange holds after the commands ftp: data/NAME (call data) and
    task/NAME (directive packages). A package stored holds the bytes the uncut
    run left under its last name (stored: STOR's name -> bytes)."""
    held = dict(initial)
    moving = None
    for command in ftp:
        verb, _, name = command.partition(" ")
        name = name.rsplit("/", 1)[-1]
        if verb == "DELE":
            held.pop("data/" + name, None)
        elif verb == "STOR" and name in stored:
            held["task/" + name] = stored[name]
        elif verb == "RNFR":
            moving = name
        elif verb == "RNTO" and moving is not None and "task/" + moving in held:
            held["task/" + name] = held.pop("task/" + moving)
    return held


def stored_packages(ftp: List[str], task: Path) -> Dict[str, bytes]:
    """STOR's name -> the bytes the uncut run left in the directive folder under its last name."""
    names = {}
    moving = None
    for command in ftp:
        verb, _, name = command.partition(" ")
        name = name.rsplit("/", 1)[-1]
        if verb == "STOR":
            names[name] = name
        elif verb == "RNFR":
            moving = name
        elif verb == "RNTO" and moving is not None:
            for first, last in names.items():
                if last == moving:
                    names[first] = name
    return {first: (task / last).read_bytes() for first, last in names.items()
            if (task / last).is_file()}


def plant_index(events: List[Event], plant: Optional[str], local: Path) -> Optional[int]:
    """The index of the sync event the plant removes."""
    if not plant:
        return None
    kind, name, nth = plant.split(":")
    target = str(local) if name == "." else str(local / name)
    inode_paths = {}
    hits = []
    for i, e in enumerate(events):
        if e.kind in ("create", "link"):
            inode_paths[e.args[0]] = e.args[1]
        elif e.kind == "rename":
            for ino, path in list(inode_paths.items()):
                if path == e.args[0]:
                    inode_paths[ino] = e.args[1]
        if e.kind != kind:
            continue
        path = e.args[0] if kind == "dirsync" else inode_paths.get(e.args[0])
        if path == target:
            hits.append(i)
    n = int(nth)
    if not hits or not (-len(hits) <= n <= len(hits)) or n == 0:
        raise SystemExit(f"plant {plant}: the recording holds {len(hits)} such syncs")
    return hits[n - 1 if n > 0 else n]


def cut_states(events: List[Event], blob_path: Path, entries, inodes, initial_exchange,
               models, rng: random.Random, plant: Optional[int] = None, stride: int = 1,
               stored: Optional[Dict[str, bytes]] = None, sparse: bool = False):
    """Every state a cut after each call leaves, model by model (not yet deduplicated).
    Sparse: only the cuts just before and just after each sync and exchange command,
    and pages out of order only of the file the next call syncs."""
    disk = Disk(entries, inodes)
    ftp: List[str] = []
    run = 0  # how many writes to one file in a row the cut is in
    with open(blob_path, "rb") as blob:
        for i in range(len(events) + 1):
            if i > 0:
                e = events[i - 1]
                if e.kind == "ftp":
                    ftp.append(e.args[0])
                disk.apply(e, blob, skip_sync=(i - 1 == plant))
                following = events[i] if i < len(events) else None
                same = (e.kind == "write" and following is not None and following.kind == "write"
                        and following.args[0] == e.args[0])
                run = run + 1 if same else 0
                if same and run % stride:
                    continue  # inside a long run of writes to one file: every stride-th cut
            after = events[i - 1] if i > 0 else None
            following = events[i] if i < len(events) else None
            if sparse and 0 < i < len(events) and after.kind not in SYNCS \
                    and following.kind not in SYNCS:
                continue
            held = exchange_after(initial_exchange, ftp, stored or {})
            if "kill" in models:
                yield State("kill", after, "all kept", disk.state(False, False), held)
            if "dir-kept" in models:
                yield State("dir-kept", after, "unsynced bytes lost", disk.state(False, True), held)
            if "dir-lost" in models:
                yield State("dir-lost", after, "unsynced bytes and folder changes lost",
                            disk.state(True, True), held)
            if "torn" in models and disk.last_write:
                node, offset, data, before = disk.last_write
                cuts = {len(data) // 2: "half"}
                page_end = (offset // PAGE + 1) * PAGE - offset
                cuts.setdefault(page_end, "to its first page boundary")
                for keep, how in sorted(cuts.items()):
                    if not 0 < keep < len(data):
                        continue
                    torn = Inode(before)
                    torn.write(offset, data[:keep])
                    yield State("torn", after, f"the write torn: {keep} of {len(data)} bytes ({how})",
                                disk.state(False, False, {node: bytes(torn.now)}), held)
            if "pages" in models:
                syncing = None
                if sparse and following is not None and following.kind in ("fsync", "fdatasync"):
                    syncing = disk.files.get(int(following.args[0]))
                for path, node in disk.names.items():
                    if node is DIR or (sparse and node is not syncing):
                        continue
                    dirty = node.dirty_pages()
                    for kept in page_subsets(dirty, rng):
                        yield State("pages", after,
                                    f"{Path(path).name}: of unsynced pages {dirty[:8]}"
                                    f"{'...' if len(dirty) > 8 else ''} only {sorted(kept)[:8]} kept",
                                    disk.state(False, False, {node: node.with_pages(kept)}), held)


def page_subsets(dirty: List[int], rng: random.Random):
    """Some subsets of a file's unsynced pages to keep (never all of them)."""
    if not dirty:
        return []
    if len(dirty) <= 3:
        out = []
        for mask in range(2 ** len(dirty) - 1):
            out.append({p for b, p in enumerate(dirty) if mask >> b & 1})
        return out
    out = [set(), {dirty[-1]}, set(dirty[1:]), set(dirty[:-1])]
    for _ in range(2):
        out.append({p for p in dirty if rng.random() < 0.5} - {dirty[-1]} | {dirty[0]})
    return [s for s in out if s != set(dirty)]


# ---------------------------------------------------------------- running and judging

class Server:
    """The exchange: the sample exchange's FTP server on a loopback address of
    its own, logging every command (the DELEs are checked against the recording)."""

    def __init__(self, root: Path):
        self.root = root
        self.data = root / "var" / "virsdata"
        self.task = root / "var" / "virstask"
        self.data.mkdir(parents=True)
        self.task.mkdir(parents=True)
        self.address = free_address()
        self.log_path = root.parent / "server.log"
        self.log = open(self.log_path, "ab")
        self.process = sample_exchange.start(self.address, root, self.log, verbose=True)

    def commands(self) -> List[str]:
        out = []
        for line in self.log_path.read_text(errors="replace").splitlines():
            if "] <- " in line:
                out.append(line.split("] <- ", 1)[1])
        return out

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


@dataclasses.dataclass
class Outcome:
    lines: collections.Counter      # (day file, line) -> count
    broken: int                     # day files ending in half a line
    left: Dict[str, str]            # what an operator finds: relative path -> digest
    exchange: Dict[str, str]        # what the exchange holds: name -> digest
    code: int


def digest(data: bytes) -> str:
    return f"{len(data)} bytes, {hashlib.sha256(data).hexdigest()[:12]}"


class Bench:
    """The program, its exchange and its data folder, in a work folder of their own."""

    def __init__(self, exe: Path, work: Path, shim: Path, runs: int):
        self.work = work
        self.server = Server(work / "exchange")
        self.exe = configured_copy(exe, work, self.server)
        self.env = dict(os.environ, **ENV)
        self.local = work / "calls"
        self.outbox = self.exe.parent / "vk4820.outbox"   # directive packages wait here
        self.shim = shim
        self.runs = runs

    def clear(self):
        for d in (self.local, self.server.data, self.server.task, self.outbox):
            if d.exists():
                shutil.rmtree(d)
            d.mkdir()

    def run(self, sc: Scenario, prefix=(), env=None, directives=False) -> Tuple[int, str]:
        """A run of the scenario; a plain one (as cron's) unless directives."""
        e = dict(self.env, **(env or {}))
        keys = [f"/{sc.mode}='{self.local}'", *sc.args, *(sc.directives if directives else ())]
        p = subprocess.run(list(prefix) + [str(self.exe), *keys],
                           cwd=self.exe.parent, env=e, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
        return p.returncode, p.stdout.decode("utf-8", "replace")

    def recorded_run(self, sc: Scenario, tag: str, prefix=(), directives=False):
        """Runs once with the shim; (code, events, blob path, output)."""
        log, blob = self.work / f"{tag}.log", self.work / f"{tag}.blob"
        for p in (log, blob):
            if p.exists():
                p.unlink()
        code, out = self.run(sc, prefix, {"LD_PRELOAD": str(self.shim), "VK_CRASH_DIR": f"{self.local}:{self.exe.parent}",
                                          "VK_CRASH_LOG": str(log), "VK_CRASH_BLOB": str(blob)},
                             directives)
        if not log.exists():
            log.touch()
            blob.touch()
        return code, read_recording(log), blob, out

    def set_state(self, files: Dict, exchange: Dict[str, bytes]):
        self.clear()
        self.outbox.rmdir()
        for path in sorted(files, key=lambda p: p.count("/")):
            data = files[path]
            if data is DIR:
                Path(path).mkdir(parents=True, exist_ok=True)
            else:
                Path(path).parent.mkdir(parents=True, exist_ok=True)
                Path(path).write_bytes(data)
        for key, data in exchange.items():
            where, name = key.split("/", 1)
            (self.server.data if where == "data" else self.server.task).joinpath(name).write_bytes(data)
        settle_times(self.server.data)

    def snapshot(self):
        """The data folder's and the outbox's entries and files by inode; the exchange's files."""
        entries, inodes = snapshot(self.local)
        if self.outbox.is_dir():
            more, more_inodes = snapshot(self.outbox)
            entries.update(more)
            entries[str(self.outbox)] = DIR
            inodes.update(more_inodes)
        held = {f"data/{p.name}": p.read_bytes() for p in self.server.data.iterdir()}
        held.update({f"task/{p.name}": p.read_bytes() for p in self.server.task.iterdir()})
        return entries, inodes, held

    def watched(self, files: Dict) -> Dict:
        """Of a state, the data folder and the outbox: not the program's log or the program."""
        keep = (str(self.local) + "/", str(self.outbox) + "/")
        return {p: v for p, v in files.items() if p.startswith(keep) or p == str(self.outbox)}

    @staticmethod
    def data_held(out: Outcome):
        return [k for k in out.exchange if k.startswith("data/")]

    def outcome(self, code: int) -> Outcome:
        lines, broken, left = collections.Counter(), 0, {}
        for p in sorted(self.local.rglob("*")):
            if not p.is_file():
                continue
            rel = str(p.relative_to(self.local))
            if p.parent == self.local and p.suffix == ".txt":
                data = p.read_bytes()
                broken += bool(data) and not data.endswith(b"\r\n")
                for line in data.split(b"\r\n")[:-1]:
                    lines[(p.name, line + b"\r\n")] += 1
            elif rel == JOURNAL:
                left[rel] = "(journal)"
            elif p.suffix in (".listed", ".incomplete"):
                left[rel] = "(record)"  # what it holds tells when it was listed
            else:
                left[rel] = digest(p.read_bytes())
        if self.outbox.is_dir():
            for p in sorted(self.outbox.rglob("*")):
                if p.is_file():
                    left["outbox/" + str(p.relative_to(self.outbox))] = digest(p.read_bytes())
        held = {"data/" + p.name: digest(p.read_bytes()) for p in self.server.data.iterdir()}
        held.update({"task/" + p.name: digest(p.read_bytes()) for p in self.server.task.iterdir()})
        return Outcome(lines, broken, left, held, code)

    def recover(self, sc: Scenario, reference: Outcome) -> Tuple[Outcome, List[str]]:
        """Plain runs until the work looks finished; the outcome and the faults seen on the way.
        Modes l and v convert what they find again at every run: one run there."""
        seen = []
        out = None
        for _ in range(1 if sc.repeats else self.runs):
            empty = not any(self.server.data.iterdir())
            code, _ = self.run(sc)
            if code == 255:
                code = -1
            out = self.outcome(code)
            missing = sum((reference.lines - out.lines).values())
            if code == 0 and missing and sc.mode in ("a", "e") and not self.data_held(out):
                seen.append(f"a run ended with 0 while {missing} calls are missing")
            if empty and code == -1 and sc.mode in ("a", "e", "v"):
                out.code = reference.code  # nothing to take: a run says so with -1
                break
            if code == reference.code and self.data_held(out) == self.data_held(reference):
                break
        return out, seen


# The time every file on the exchange bears: a file given back to the
# exchange for a state is the file the run took, size and time alike (the
# program refuses to delete a file whose time changed since it was taken).
EXCHANGE_TIME = 1705400000


def settle_times(folder: Path):
    for p in folder.iterdir():
        os.utime(p, (EXCHANGE_TIME, EXCHANGE_TIME))


def source_lines(path: Path) -> collections.Counter:
    """The (day file, line) a call-data file must give, from its records."""
    content = zlib.decompress(path.read_bytes(), 16 + zlib.MAX_WBITS)
    start = 4 + struct.unpack("<I", content[:4])[0]
    records = [content[i:i + 60] for i in range(start, len(content) - 59, 60)]
    return collections.Counter((callgen.day_file_name(r, OFFSET), callgen.format_line(r, OFFSET))
                               for r in records)


def uneven(sources: Dict[str, collections.Counter], got: Outcome) -> Optional[str]:
    """For modes that convert a file again at every run: each file's calls stand
    the same whole number of times (at least once), and nothing else stands."""
    known = collections.Counter()
    for name, lines in sources.items():
        times = {got.lines[k] for k in lines}
        if len(times) != 1 or 0 in times:
            return f"{name}'s calls stand unevenly: {sorted(times)[:6]} times"
        known.update(lines)
    if set(got.lines) - set(known):
        return "lines of no file"
    return None


def packages(reference: Outcome, got: Outcome, promised: set) -> List[str]:
    """Directive packages: each of the uncut run's at most once, and once when the
    cut state held it already (in the outbox or on the exchange); nothing else."""
    want = {v for k, v in reference.exchange.items() if k.startswith("task/")}
    have = collections.Counter(v for k, v in got.exchange.items() if k.startswith("task/"))
    out = []
    if any(n > 1 for n in have.values()):
        out.append("a directive package delivered twice")
    if set(have) - want:
        out.append("the directive folder holds what an uncut run does not leave")
    if (want & promised) - set(have):
        out.append("a directive package taken into the outbox never delivered")
    return out


def listed(names) -> str:
    """A few names, and how many in all when there are more."""
    names = sorted(names)
    return " ".join(names[:4]) + (f" ... ({len(names)} in all)" if len(names) > 4 else "")


def compare(reference: Outcome, got: Outcome, seen: List[str],
            sources: Optional[Dict[str, collections.Counter]] = None,
            promised: set = frozenset()) -> Optional[str]:
    problems = list(seen)
    if sources is not None:
        problem = uneven(sources, got)
        if problem:
            problems.append(problem)
    else:
        missing = sum((reference.lines - got.lines).values())
        doubled = sum((got.lines - reference.lines).values())
        if missing or doubled:
            problems.append(f"calls missing {missing}, doubled {doubled}")
    if got.broken:
        problems.append(f"{got.broken} day files end in half a line")
    data = {k: v for k, v in got.exchange.items() if k.startswith("data/")}
    want = {k: v for k, v in reference.exchange.items() if k.startswith("data/")}
    if data != want:
        extra = sorted(set(data) - set(want))
        problems.append("the exchange holds " + (listed(extra) if extra else "other files"))
    problems += packages(reference, got, promised)
    if got.left != reference.left:
        stray = sorted(k for k in got.left if k not in reference.left)
        unlike = sorted(k for k in got.left if k in reference.left and got.left[k] != reference.left[k])
        gone = sorted(k for k in reference.left if k not in got.left)
        if stray:
            problems.append("left for an operator: " + listed(stray))
        for k in unlike:
            problems.append(f"{k} holds {got.left[k].split(',')[0]}, after an uncut run "
                            f"{reference.left[k].split(',')[0]} (or other bytes)")
        if gone:
            problems.append("missing beside the day files: " + listed(gone))
    if got.code != reference.code:
        problems.append(f"the last run ended with {got.code}, an uncut run with {reference.code}")
    return "; ".join(problems) if problems else None


# ---------------------------------------------------------------- strace self-check

def strace_kinds(trace: Path, local: Path, outbox: Path) -> collections.Counter:
    """The data folder's and the outbox's mutating calls in an strace -f -y log, by kind."""
    inside = str(local)
    count = collections.Counter()
    for line in trace.read_text(errors="replace").splitlines():
        parts = line.split(None, 1)
        if len(parts) < 2 or "= -1" in line or "<unfinished" in line:
            continue
        call = parts[1].replace(str(outbox), inside + "/<outbox>")
        name = call.split("(", 1)[0]
        if inside not in call:
            continue
        args = call.split("(", 1)[1]
        if name in ("write", "pwrite64") and args.startswith(tuple("0123456789")):
            fd_path = args.split(">", 1)[0]
            if inside in fd_path:
                count["write"] += 1
        elif name in ("fsync", "fdatasync"):
            count["dirsync" if "<" + inside + ">" in args.split(",")[0] + ">" else "sync"] += 1
        elif name in ("rename", "renameat", "renameat2"):
            count["rename"] += 1
        elif name in ("unlink", "unlinkat"):
            count["unlink"] += 1
        elif name in ("mkdir", "mkdirat"):
            count["mkdir"] += 1
        elif name in ("ftruncate",):
            count["trunc"] += 1
        elif name in ("link", "linkat"):
            count["link"] += 1
    return count


def shim_kinds(events: List[Event], local: Path, outbox: Path) -> collections.Counter:
    """The recording's calls on the data folder and the outbox, by kind (as strace_kinds)."""
    count = collections.Counter()
    watched = (str(local), str(outbox))
    paths = {}
    for e in events:
        if e.kind in ("create", "link", "tmpfile"):
            paths[e.args[0]] = e.args[1] + ("/(no name)" if e.kind == "tmpfile" else "")
        if e.kind in ("create", "link", "rename", "unlink", "mkdir", "rmdir", "dirsync"):
            if not e.args[-1].startswith(watched) and not e.args[0].startswith(watched):
                continue
        if e.kind in ("write", "fsync", "fdatasync", "trunc") and \
                not paths.get(e.args[0], str(local)).startswith(watched):
            continue
        if e.kind in ("fsync", "fdatasync"):
            count["sync"] += 1
        elif e.kind == "dirsync":
            count["dirsync" if e.args[0] == str(local) else "sync"] += 1
        elif e.kind == "trunc" and e.args[1] != "0":
            count["trunc"] += 1
        elif e.kind in ("write", "rename", "unlink", "mkdir", "link"):
            count[e.kind] += 1
        elif e.kind == "rmdir":
            count["unlink"] += 1
    return count


def self_check(bench: Bench, sc: Scenario) -> Optional[str]:
    bench.clear()
    sc.fill(bench.server.data, bench.local)
    settle_times(bench.server.data)
    trace = bench.work / "strace.log"
    _, events, _, _ = bench.recorded_run(sc, "selfcheck", prefix=[
        "strace", "-f", "-y", "-qq", "-o", str(trace), "-e",
        "trace=write,pwrite64,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,"
        "mkdir,mkdirat,ftruncate,link,linkat"], directives=True)
    ours = shim_kinds(events, bench.local, bench.outbox)
    theirs = strace_kinds(trace, bench.local, bench.outbox)
    if ours != theirs:
        return f"the shim recorded {dict(ours)}, strace saw {dict(theirs)}"
    unrecorded = [e for e in events if e.kind == "unrecorded"]
    if unrecorded:
        return "calls the shim does not model: " + unrecorded[0].describe()
    return None


# ---------------------------------------------------------------- exploring

@dataclasses.dataclass
class Tally:
    states: int = 0
    held: int = 0
    failed: int = 0
    failures: List[str] = dataclasses.field(default_factory=list)


def explore(bench: Bench, sc: Scenario, models, rng, plant, shown: int, deadline: float,
            tallies: Dict[str, "Tally"]):
    """Counts one scenario's states into tallies (model -> Tally); raises
    TimeoutError past the deadline, the counts so far kept."""
    bench.clear()
    sc.fill(bench.server.data, bench.local)
    settle_times(bench.server.data)
    entries, inodes, initial_exchange = bench.snapshot()
    sources = None
    if sc.repeats:
        where = bench.local if sc.mode == "l" else bench.server.data
        sources = {p.name: source_lines(p) for p in where.iterdir() if p.is_file()}
    commands_before = len(bench.server.commands())
    code, events, blob, out = bench.recorded_run(sc, "record", directives=True)
    ftp = [e.args[0] for e in events if e.kind == "ftp"]
    stored = stored_packages(ftp, bench.server.task)
    served = [c for c in bench.server.commands()[commands_before:]
              if c.split(" ", 1)[0] in ("DELE", "STOR", "RNFR", "RNTO", "MKD", "RMD", "APPE")]
    if served != ftp:
        print(f"  note: the exchange's log shows {served}, the recording {ftp}")
    # The uncut run, finished by plain runs as a state would be, is the reference.
    first_code = -1 if code == 255 else code
    reference, _ = bench.recover(sc, Outcome(collections.Counter(), 0, {}, {}, first_code))
    reference.code = first_code if first_code in (0, 1) else reference.code
    if not reference.lines:
        tallies.setdefault("uncut", Tally()).failures.append("the uncut run converted nothing")
        tallies["uncut"].failed += 1
        return
    plant_at = plant_index(events, plant, bench.local) if plant else None
    if plant_at is not None:
        print(f"  planted: {events[plant_at].describe()} modelled as never done")
    print(f"  recorded {len(events)} calls ({sum(e.kind == 'ftp' for e in events)} on the exchange); "
          f"uncut: exit {reference.code}, {sum(reference.lines.values())} calls in day files",
          flush=True)
    seen_per_model = {m: set() for m in models}
    results: Dict[str, Optional[str]] = {}
    firsts = [m for m in models if m != "second"]
    second_pool = []
    for st in cut_states(events, blob, entries, inodes, initial_exchange, firsts, rng, plant_at,
                         sc.stride, stored, sc.sparse):
        st.files = bench.watched(st.files)
        key = st.key()
        if key in seen_per_model[st.model]:
            continue
        seen_per_model[st.model].add(key)
        if time.monotonic() > deadline:
            raise TimeoutError
        if key not in results:
            bench.set_state(st.files, st.exchange)
            got, seen = bench.recover(sc, reference)
            results[key] = compare(reference, got, seen, sources, promised(bench, st))
            if st.model in ("dir-lost", "pages") and results[key] is None:
                second_pool.append(st)
        count(tallies[st.model], st, results[key], shown)
    if "second" in models:
        explore_second(bench, sc, second_pool, reference, rng, tallies["second"], shown, deadline,
                       sources)


def promised(bench: Bench, st: State) -> set:
    """The directive packages a cut state holds already: in the outbox or on the exchange."""
    out = {digest(v) for k, v in st.exchange.items() if k.startswith("task/")}
    inbox = str(bench.outbox) + "/"
    out |= {digest(v) for p, v in st.files.items()
            if p.startswith(inbox) and v is not DIR and not p.endswith(".part")}
    return out


def count(t: Tally, st: State, problem: Optional[str], shown: int):
    t.states += 1
    if problem is None:
        t.held += 1
        return
    t.failed += 1
    if len(t.failures) < shown:
        where = st.after.describe() if st.after else "before the first call"
        t.failures.append(f"cut after {where}; {st.how}: {problem}")


def explore_second(bench, sc, pool, reference, rng, tally, shown, deadline, sources,
                   firsts=4, cuts=6):
    """A second cut during the first recovery of a few held states."""
    seen = set()
    for first in rng.sample(pool, min(firsts, len(pool))):
        bench.set_state(first.files, first.exchange)
        entries, inodes, held = bench.snapshot()
        commands_before = len(bench.server.commands())
        _, events, blob, _ = bench.recorded_run(sc, "second")
        stored = stored_packages([e.args[0] for e in events if e.kind == "ftp"], bench.server.task)
        states = [s for s in cut_states(events, blob, entries, inodes, held,
                                        ["dir-lost", "pages"], rng, stride=sc.stride, stored=stored,
                                        sparse=sc.sparse)]
        for st in rng.sample(states, min(cuts, len(states))):
            st.files = bench.watched(st.files)
            key = st.key()
            if key in seen:
                continue
            seen.add(key)
            if time.monotonic() > deadline:
                raise TimeoutError
            bench.set_state(st.files, st.exchange)
            got, faults = bench.recover(sc, reference)
            st.how = (f"first cut after {first.after.describe() if first.after else 'nothing'} "
                      f"({first.model}: {first.how}); in its recovery {st.model}: {st.how}")
            count(tally, st, compare(reference, got, faults, sources, promised(bench, st)), shown)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", default=str(ROOT / "build" / "vk4820"))
    ap.add_argument("--scenarios", default=",".join(s.name for s in SCENARIOS))
    ap.add_argument("--models", default=",".join(MODELS))
    ap.add_argument("--short", action="store_true", help="scenario a1 alone")
    ap.add_argument("--plant", help="KIND:FILE:N, a sync modelled as never done")
    ap.add_argument("--self-check", action="store_true")
    ap.add_argument("--failures", type=int, default=5, help="failing states shown per model")
    ap.add_argument("--runs", type=int, default=3, help="plain runs on each state, at most")
    ap.add_argument("--seed", type=int, default=4820)
    ap.add_argument("--budget", type=float, default=7200, help="seconds; the rest is left")
    args = ap.parse_args(argv)
    started = time.monotonic()
    names = ["a1"] if args.short else args.scenarios.split(",")
    by_name = {s.name: s for s in SCENARIOS}
    unknown = [n for n in names if n not in by_name]
    models = args.models.split(",")
    if unknown or any(m not in MODELS for m in models):
        ap.error(f"unknown scenario or model: {unknown or models}")
    work = Path(tempfile.mkdtemp(prefix="crash-explorer-"))
    shim = build_shim(Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "vk4820")
    bench = Bench(Path(args.exe), work, shim, args.runs)
    failed = False
    out_of_time = False
    try:
        for name in names:
            sc = by_name[name]
            print(f"scenario {sc.name}: {sc.about}", flush=True)
            if args.self_check:
                problem = self_check(bench, sc)
                print(f"  self-check against strace: {problem or 'the same calls'}", flush=True)
                failed |= problem is not None
            rng = random.Random(f"{args.seed}:{sc.name}")
            scenario_started = time.monotonic()
            tallies = {m: Tally() for m in models}
            try:
                explore(bench, sc, models, rng, args.plant, args.failures, started + args.budget,
                        tallies)
            except TimeoutError:
                out_of_time = True
                print("  budget spent: the counts so far, the rest is left", flush=True)
            for model, t in tallies.items():
                print(f"  {model:9} states {t.states:5}  held {t.held:5}  failed {t.failed:5}")
                for f in t.failures:
                    print(f"      FAILED {f}")
                failed |= t.failed > 0
            print(f"  {time.monotonic() - scenario_started:.0f} s", flush=True)
            if out_of_time:
                break
    finally:
        bench.server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"run time {time.monotonic() - started:.0f} s"
          + ("; budget spent, scenarios left untried" if out_of_time else ""))
    return 1 if failed or out_of_time else 0


if __name__ == "__main__":
    sys.exit(main())
