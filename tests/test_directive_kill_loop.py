"""Directives exactly once, in order, whatever stops a run: runs that each
send one package of their own are killed at random moments of the upload,
many times over; then plain runs until the outbox is empty. Every package a
run took reaches the exchange once, in the order the runs made them.

VK_DIRECTIVE_KILL_ROUNDS sets the number of killed runs per build (default 30
native, 15 under Wine)."""
import gzip
import os
import random
import re
import struct
from pathlib import Path

from killing import run_and_maybe_kill
from test_faults import FaultyExchange

ROUNDS = os.environ.get("VK_DIRECTIVE_KILL_ROUNDS")
TAKEN = re.compile(r"Создание файла директив \(кол-во\. 1\) \.\.\. -> Ок")


def outbox_left(program):
    """What waits in the program's outbox, beside it."""
    outbox = program.exe.parent / (program.exe.name.removesuffix(".exe") + ".outbox")
    return list(outbox.iterdir()) if outbox.exists() else []


def arrivals(server):
    """The rounds of the packages in the order the exchange got them: the
    targets of its renames, read from the files they made."""
    task = server.root / "var/virstask"
    rounds = []
    for line in server.log.read_text(errors="replace").splitlines():
        if "] <- RNTO " not in line:
            continue
        name = line.split("] <- RNTO ", 1)[1]
        if not (task / name).exists():
            continue
        content = gzip.decompress((task / name).read_bytes())
        count, = struct.unpack_from("<i", content)
        assert count == 1, name
        rounds.append((name, int(content[4:16].rstrip(b"\0"))))
    return rounds


def test_kill_loop(program, tmp_path):
    root = tmp_path / "exchange"
    (root / "var" / "virsdata").mkdir(parents=True)
    (root / "var" / "virstask").mkdir(parents=True)
    # Each step in the directive directory takes a moment, so kills land in it.
    server = FaultyExchange(root, "slow-task", tmp_path / "exchange.log")
    try:
        program.configure(address=server.address, user="vk", password="secret")
        run_loop(program, server, tmp_path)
    finally:
        server.stop()


def run_loop(program, server, tmp_path):
    rounds = int(ROUNDS) if ROUNDS else (30 if program.kind == "linux" else 15)
    rng = random.Random(4821)
    work = tmp_path / "work"
    work.mkdir()
    begun = "Получение списка файлов директив".encode(program.encoding)
    span = 1.5 if program.kind == "linux" else 3.0
    kills = taken_then_killed = 0
    made, texts = [], []
    for n in range(1, rounds + 1):
        out = tmp_path / "run.out"
        killed, took = run_and_maybe_kill(program, [f"/s={n}:1"], out, begun, rng, span, work)
        if killed:
            kills += 1
            span *= 1.1
        else:
            span = max(0.2, took * 1.1)
        text = out.read_bytes().decode(program.encoding, errors="replace")
        texts.append(text)
        if TAKEN.search(text):
            made.append(n)
            taken_then_killed += killed

    plain = []
    for n in range(rounds + 1, rounds + 4):
        r = program.run(f"/s={n}:1", cwd=work, timeout=300)
        plain.append(r)
        assert TAKEN.search(r.out), r.out
        made.append(n)
        if not outbox_left(program):
            break
    texts += [r.out for r in plain]

    got = arrivals(server)
    order = [n for _, n in got]
    repeats = len(order) - len(set(order))
    proven = sum(t.count("уже на FTP") for t in texts)
    removed = sum(len(re.findall(r"Удаление файла на FTP: '\d{8}\.[0-9a-f]{8}\.tmp'\.\.\. -> Ок", t))
                  for t in texts)
    task = server.root / "var/virstask"
    print(f"\n{program.kind}: kills {kills} of {rounds} runs; packages taken {len(made)} "
          f"({taken_then_killed} by killed runs), delivered {len(set(order))}, repeats {repeats}, "
          f"missing {len(set(made) - set(order))}, out of order "
          f"{sum(1 for a, b in zip(order, order[1:]) if b <= a)}; "
          f"delivery proven from the exchange {proven}, own temporaries removed {removed}; "
          f"plain runs {len(plain)}")
    assert kills > 0 and taken_then_killed > 0
    assert plain[-1].code == 0, plain[-1].out
    assert set(made) <= set(order), (made, order)
    assert set(order) <= set(range(1, rounds + 4))
    assert repeats == 0 and order == sorted(order), order
    assert outbox_left(program) == []
    assert sorted(p.name for p in task.iterdir()) == sorted(name for name, _ in got)
