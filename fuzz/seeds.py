#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs: generated call-data files, typical
command lines, directive files and settings blocks."""
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests"))
import callgen  # noqa: E402
import settings_block  # noqa: E402


def main(out):
    out = Path(out)
    seeds = {
        "command_line_fuzz": [
            b"/a='/tmp' /p /q", b"/l=\"/tmp\" /m=7 /b=24 /c=o /d=c /i /j /h /n /o /k=0x3",
            b"/s=123:5 /u=:7 /r=123: /s=12a34:5", b"/f='/tmp/x' /s=1:1", b"/config 10.0.0.1 User Pass",
            b"/config 256.1.1.1 u p", b"/x /q", b"hello '/a=x' \"", b"/a='c:\\my data'xyz /v=' /tmp '",
        ],
        "directive_file_fuzz": [
            b"123 s 5\n124\tu\t7\n125 r 0\n", b"12:34 s 5\n", b"", b"\n", b"1 su 5\n",
            b"9" * 130 + b" s 1\n", b"123 S 5\r\n", b"\xef\xbb\xbf1 s 5\r2 u 6\r", b"1 r 256\n",
        ],
        "listing_fuzz": [
            b"total 8\r\n-rw-r--r-- 1 a b 3 Jan 15 10:00 c.d01\r\n",
            "-rw-r--r-- 1 a b 7556 янв 15 08:54 x.d01\r\n".encode(),
            b"-rw-r--r-- 1 a 1447 15 \xec\xe0\xff  2023 y.d02\r\n",
            b"-rw-r--r-- 1 a b 12 2024-01-15 08:54:12.000000000 +0300 z.d03\r\n",
            b"01-15-24  08:54AM  <DIR>  sub\r\n2024-01-15  08:54  7556 iis.d04\r\n",
            b"bare.d05\r\nodd 2024/01/15 line.d06\r\n\0bare.d05\r\nline.d06\r\n213 1447\r\n",
        ],
        "settings_block_fuzz": [
            bytes(64) + settings_block.block_bytes("10.0.0.1", "vk", "secret"),
            settings_block.MARKER + b"VK\xff",
        ],
    }
    records = callgen.random_records(5, seed=3)
    seeds["calldata_fuzz"] = [
        callgen.gzip_bytes(callgen.build_content(records)),
        callgen.gzip_bytes(callgen.build_content(records[:1], exchange_id=None)),
        callgen.gzip_bytes(callgen.build_content([], exchange_id=b"X" * 60)),
        callgen.gzip_bytes(b""),
        callgen.build_content(records),  # not packed
        # A trailer no deflate stream can match: once claimed gigabytes per run.
        callgen.gzip_bytes(b"")[:-4] + (0x7FFFFFF0).to_bytes(4, "little"),
    ]
    for target, items in seeds.items():
        d = out / target
        d.mkdir(parents=True, exist_ok=True)
        for i, data in enumerate(items):
            (d / f"seed{i:02d}").write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build-fuzz/seeds")
