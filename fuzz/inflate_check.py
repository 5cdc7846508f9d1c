#!/usr/bin/env python3
"""The call-data fuzz target's comparison of the two inflaters, for the Windows
build (no libFuzzer there): vk4820_inflate_check.exe reads, under Wine, the
calldata seeds, the kept findings and corpus of the fuzz target where present,
and generated call-data files (one member, two members, all sizes of block),
each whole and in damaged copies, with ISA-L and with zlib alone.

    fuzz/inflate_check.py [--exe build-win/vk4820_inflate_check.exe] [--copies 20]
Exit code: the checker's (0 all alike, 1 a difference, 2 misuse).
"""
import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "fuzz"))
import callgen  # noqa: E402
import seeds  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", default=str(ROOT / "build-win" / "vk4820_inflate_check.exe"))
    ap.add_argument("--copies", type=int, default=20, help="damaged copies of each file")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="vk4820-inflate-check-") as temp:
        temp = Path(temp)
        inputs = temp / "inputs"
        seeds.main(temp / "seeds")
        (inputs / "seeds").mkdir(parents=True)
        for seed in (temp / "seeds" / "calldata_fuzz").iterdir():
            seed.rename(inputs / "seeds" / seed.name)
        generated = inputs / "generated"
        generated.mkdir()
        for count, level in ((1, 6), (300, 1), (3000, 9), (40000, 6)):
            content = callgen.build_content(callgen.random_records(count, seed=count))
            (generated / f"calls{count}.gz").write_bytes(callgen.gzip_bytes(content, level=level))
        half = callgen.build_content(callgen.random_records(500, seed=5))
        (generated / "two-members.gz").write_bytes(callgen.gzip_bytes(half) + callgen.gzip_bytes(half))
        (generated / "stored.gz").write_bytes(callgen.gzip_bytes(half, level=0))
        folders = [inputs] + [d for d in (ROOT / "fuzz" / "regressions" / "calldata_fuzz",
                                          ROOT / "build-fuzz" / "corpus" / "calldata_fuzz") if d.is_dir()]
        command = [args.exe, "--copies", str(args.copies), "--work", str(temp)] + [str(d) for d in folders]
        env = dict(os.environ)
        prefix = None
        if args.exe.endswith(".exe"):
            if "WINEPREFIX" not in env:
                prefix = tempfile.mkdtemp(prefix="vk4820-wine-")
                env["WINEPREFIX"] = prefix
            env.setdefault("WINEDEBUG", "-all")
            env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
            subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Wine's paths: Z: is the root.
            command = ["wine"] + [c if not c.startswith("/") else "Z:" + c.replace("/", "\\")
                                  for c in command]
        try:
            return subprocess.run(command, env=env, stdin=subprocess.DEVNULL).returncode
        finally:
            if prefix is not None:
                subprocess.run(["wineserver", "-k"], env=env)
                subprocess.run(["rm", "-rf", prefix])


if __name__ == "__main__":
    sys.exit(main())
