"""Runs of the program killed at a random moment of their work, for the kill loops."""
import subprocess
import time
from pathlib import Path


def start(program, args, out: Path, cwd=None):
    """The program started with its output going to a file: a helper process
    Wine starts meanwhile may keep a pipe open long after the run is killed."""
    with open(out, "wb") as sink:
        return subprocess.Popen(program.command(args), cwd=cwd or program.exe.parent,
                                env=program.env, stdin=subprocess.DEVNULL, stdout=sink,
                                stderr=subprocess.STDOUT)


def run_and_maybe_kill(program, args, out: Path, begun: bytes, rng, span: float, cwd=None):
    """Starts a run, waits until its output shows begun (Wine takes a while
    to start), then kills it after a moment drawn from 0 to span seconds
    unless it has ended by itself. (killed, seconds from begun to the end
    or the kill); the run has ended when this returns."""
    run = start(program, args, out, cwd)
    deadline = time.monotonic() + 60
    while run.poll() is None and begun not in out.read_bytes():
        assert time.monotonic() < deadline
        time.sleep(0.005)
    started = time.monotonic()
    time.sleep(rng.uniform(0.0, span))
    killed = run.poll() is None
    if killed:
        run.kill()
    took = time.monotonic() - started
    run.wait(timeout=120)
    return killed, took
