"""The crash-state explorer (tools/crash_explorer.py), Linux build: every state a
power cut leaves a small run in is recovered, and a sync taken out of the
recording is caught."""
import re
import subprocess
import sys

import pytest

from conftest import BUILDS, LINUX_EXE, ROOT

pytestmark = pytest.mark.skipif("linux" not in BUILDS, reason="the explorer preloads a Linux shim")

TOOL = [sys.executable, str(ROOT / "tools" / "crash_explorer.py"), "--exe", str(LINUX_EXE)]
COUNTS = re.compile(r"^  (\S+) +states +(\d+) +held +(\d+) +failed +(\d+)$", re.M)


def explore(*args, timeout=600):
    p = subprocess.run(TOOL + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout)
    out = p.stdout.decode(errors="replace")
    counts = {m: (int(s), int(h), int(f)) for m, s, h, f in COUNTS.findall(out)}
    return p.returncode, out, counts


def test_every_cut_state_of_a_small_run_holds():
    code, out, counts = explore("--short", "--self-check")
    assert "self-check against strace: the same calls" in out, out
    assert sorted(counts) == sorted(["dir-lost", "dir-kept", "torn", "pages", "kill", "second"]), out
    assert all(states > 0 for states, _, _ in counts.values()), out
    assert code == 0 and all(failed == 0 for _, _, failed in counts.values()), out


# Syncs of the small run's recording modelled as never done, each a fault the
# models that keep the folder's changes must show: (sync, what it guards).
PLANTS = [
    ("fdatasync:.vk4820.journal:3", "the journal's record that the appends are durable, before DELE"),
    ("fdatasync:.vk4820.journal:2", "the journal's record of the whole copy, before the appends"),
    ("fdatasync:20240115.txt:1", "a day file's appends, before the journal calls them durable"),
]


def test_a_planted_missing_sync_is_caught():
    models = ("--short", "--models", "dir-kept,kill")
    code, out, counts = explore(*models)
    assert code == 0 and counts["dir-kept"][2] == 0, out  # the same run without a plant holds
    for plant, guards in PLANTS:
        code, out, counts = explore(*models, "--plant", plant)
        assert "planted: " in out, (plant, out)
        assert code == 1 and counts["dir-kept"][2] > 0, (plant, guards, out)
        assert re.search(r"FAILED cut after #\d+ .*: (a run ended with 0|calls missing)", out), out


def test_cut_states_of_a_run_keeping_its_copies_and_of_a_directive_package_hold():
    # /n keeps each packed file beside the day files once the exchange has
    # deleted it; a package waits in the outbox under a side name first.
    code, out, counts = explore("--scenarios", "a-n,a-directive",
                                "--models", "dir-lost,dir-kept,kill")
    assert code == 0 and all(failed == 0 for _, _, failed in counts.values()), out
