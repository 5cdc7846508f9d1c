"""tools/check_layers.py over small trees: the real one passes, and each
planted fault is refused with a line that names it."""
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CHECK = ROOT / "tools" / "check_layers.py"

# A sound tree: road/steps.h and road/road.h with their sources, platform below.
SOUND = {
    "src/main.cpp": '#include "app/run.h"\nint main() { return 0; }\n',
    "src/app/run.h": "#pragma once\n",
    "src/app/run.cpp": '#include "app/run.h"\n#include "road/road.h"\nvoid f() { std::exit(1); }\n',
    "src/road/road.h": '#pragma once\n#include "road/settings.h"\n',
    "src/road/road.cpp": '#include "road/road.h"\n#include "road/steps.h"\n',
    "src/road/settings.h": "#pragma once\n",
    "src/road/steps.h": '#pragma once\n#include "road/settings.h"\n',
    "src/road/steps.cpp": '#include "road/steps.h"\n#include "platform/wire.h"\n',
    "src/road/steps_test.cpp": '#include "road/steps.h"\n#include "road/road.h"\n',
    "src/platform/wire.h": "#pragma once\n",
    "src/platform/wire-posix.cpp": '#include "platform/wire.h"\n#include "platform/wire-posix.h"\n',
    "src/platform/wire-posix.h": '#pragma once\n#include "platform/wire.h"\n',
    "src/platform/process-posix.cpp": "void endProcessAbruptly(int code) { _exit(code); }\n",
}

CASES = [
    ("sound", {}, None),
    # A header's source including a unit whose header includes it back.
    ("unit cycle through a source", {"src/road/steps.h": '#pragma once\n#include "road/road.h"\n'},
     "unit cycle: road/road <-> road/steps"),
    # A build's own header belongs to its unit; another unit's does not.
    ("unit cycle through a build's header",
     {"src/platform/session-posix.h": '#pragma once\n#include "platform/wire.h"\n',
      "src/platform/session-posix.cpp": '#include "platform/session-posix.h"\n',
      "src/platform/wire-posix.cpp": '#include "platform/session-posix.h"\n'},
     "unit cycle: platform/session <-> platform/wire"),
    ("std::exit below app", {"src/road/steps.cpp": "void g() { std::exit(2); }\n"},
     "src/road/steps.cpp: ends the process"),
    ("exit below app", {"src/platform/wire-posix.cpp": "void g() { exit(2); }\n"},
     "src/platform/wire-posix.cpp: ends the process"),
    ("a folder above", {"src/platform/wire.h": '#pragma once\n#include "road/road.h"\n'},
     "platform -> road: includes a folder above it"),
]


def check(tree: Path):
    p = subprocess.run([sys.executable, str(CHECK), str(tree / "src")], capture_output=True,
                       text=True, timeout=60)
    return p.returncode, [line for line in p.stdout.splitlines() if line.startswith("layer check:")]


@pytest.mark.parametrize("what,changes,refusal", CASES, ids=[c[0] for c in CASES])
def test_a_planted_fault_is_refused(tmp_path, what, changes, refusal):
    for rel, text in {**SOUND, **changes}.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    code, problems = check(tmp_path)
    if refusal is None:
        assert (code, problems) == (0, [])
    else:
        assert code == 1 and any(refusal in p for p in problems), problems


def test_the_tree_passes():
    assert check(ROOT) == (0, [])
