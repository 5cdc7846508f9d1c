#!/usr/bin/env python3
"""Call-data generator: writes packed call-data files as the exchange does.

A file is a gzip stream (header 1F 8B 08 00: no name, no extra fields) whose
content is: a 4-byte header length H, a table of 95 length-prefixed strings,
an optional 60-byte exchange identifier and 60-byte call records.

As a module (tests, benchmark):
    rec = make_record(time=1705308864, number_a="4951234567", category=1, ...)
    content = build_content([rec, ...], exchange_id=b"ATS1")
    write_gzip(path, content)
    write_call_file(path, random_records(1000, seed=7))

Reference rendering (what the program must write for a record):
    format_line(rec, utc_offset=10800, csv=False, length_a=0, length_b=0) -> bytes
    day_file_name(rec, utc_offset=10800) -> "20240115.txt" or "faildata.txt"

As a command:
    callgen.py OUT.dat [--records N] [--seed S] [--id TEXT] [--start UNIX] [--days D]
    callgen.py --sample DIR     a small directory of sample files for a first try
"""
import argparse
import random
import struct
import sys
import zlib
from pathlib import Path

DIGITS = "D1234567890*#ABC"   # code c stands for DIGITS[c]; 0 ends a number
RECORD_SIZE = 60
STRING_COUNT = 95


def encode_number(text: str) -> bytes:
    """Digits (and * # A B C) to codes; '0' is code 10."""
    return bytes(DIGITS.index(ch) if ch != "D" else 0 for ch in text)


def make_record(time: int, number_a: str = "4951234567", category: int = 1,
                number_b: str = "84957654320", duration1_ms: int = 125400,
                duration2_ms: int = 137499, address1: int = 3205, address2: int = 123,
                hex1: int = 0x12, hex2: int = 0x34, raw_a: bytes = None,
                raw_b: bytes = None) -> bytes:
    """One 60-byte call record. raw_a / raw_b give the number fields' codes
    exactly (12 and 24 bytes at most, zero-padded); otherwise the number texts
    are encoded and number A gets its category code appended."""
    a = raw_a if raw_a is not None else encode_number(number_a) + bytes([category])
    b = raw_b if raw_b is not None else encode_number(number_b)
    assert len(a) <= 12 and len(b) <= 24, "number fields are 12 and 24 bytes"
    rec = struct.pack("<HHHHHHiII", hex1, 0, hex2, 0, address1, address2, time,
                      duration2_ms, duration1_ms)
    rec += a.ljust(12, b"\0") + b.ljust(24, b"\0")
    assert len(rec) == RECORD_SIZE
    return rec


def string_table(strings=None) -> bytes:
    """The header's 95 strings (bytes each, up to 127); all empty by default."""
    strings = strings if strings is not None else [b""] * STRING_COUNT
    assert len(strings) == STRING_COUNT
    out = b""
    for s in strings:
        assert len(s) <= 127
        out += bytes([len(s)]) + s
    return out


def default_strings():
    names = [b"AON", b"CALLS", b"DUR", b"NUMA", b"NUMB"]
    return [names[i % 5] + b"%d" % i for i in range(STRING_COUNT)]


def build_content(records, exchange_id=b"ATS1", strings=None, header_length=None) -> bytes:
    """Header length, string table, identifier (None: no identifier) and records."""
    table = string_table(strings)
    ident = b""
    if exchange_id is not None:
        ident = exchange_id[:60].ljust(60, b"\0")
    h = header_length if header_length is not None else len(table) + len(ident)
    return struct.pack("<I", h) + table + ident + b"".join(records)


def gzip_bytes(content: bytes, mtime: int = 0, level: int = 6) -> bytes:
    """A gzip stream with the plain header 1F 8B 08 00 (no stored name)."""
    comp = zlib.compressobj(level, zlib.DEFLATED, -15)
    body = comp.compress(content) + comp.flush()
    header = b"\x1f\x8b\x08\x00" + struct.pack("<I", mtime) + b"\x00\x03"
    trailer = struct.pack("<II", zlib.crc32(content) & 0xFFFFFFFF, len(content) & 0xFFFFFFFF)
    return header + body + trailer


def write_gzip(path, content: bytes, mtime: int = 0, level: int = 6) -> None:
    Path(path).write_bytes(gzip_bytes(content, mtime, level))


def random_number(rng, low, high) -> str:
    n = rng.randint(low, high)
    return "".join(rng.choice("0123456789") for _ in range(n))


def random_records(count: int, seed: int = 1, start: int = 1705308864, days: int = 3):
    """Records with increasing times spread over `days` days, 7-11 digit numbers."""
    rng = random.Random(seed)
    step = max(1, days * 86400 // max(count, 1))
    t = start
    out = []
    for _ in range(count):
        t += rng.randint(0, 2 * step)
        out.append(make_record(
            time=t, number_a=random_number(rng, 7, 11), category=rng.randint(1, 10),
            number_b=random_number(rng, 7, 11), duration1_ms=rng.randint(0, 3_600_000),
            duration2_ms=rng.randint(0, 3_600_000), address1=rng.randint(0, 65535),
            address2=rng.randint(0, 8191), hex1=rng.randint(0, 65535), hex2=rng.randint(0, 65535)))
    return out


def write_call_file(path, records, exchange_id=b"ATS1", strings=None) -> None:
    write_gzip(path, build_content(records, exchange_id, strings or default_strings()))


def write_sample(directory, files: int = 3, per_file: int = 200, prefix="calls", ext="dat"):
    """A few realistic files, as an exchange leaves them."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    written = []
    for i in range(files):
        p = d / f"{prefix}{i + 1:02d}.{ext}"
        write_call_file(p, random_records(per_file, seed=100 + i, start=1705308864 + i * 86400))
        written.append(p)
    return written


def decode_number(field: bytes, truncate: int, has_category: bool):
    """(text, category) of a number field read from its first byte: codes up to
    a zero byte or 24 codes; codes above 15 show as '?'."""
    codes = []
    for b in field[:24]:
        if b == 0:
            break
        codes.append(b)
    category = None
    if has_category:
        category = codes[-1] if codes else 0
        codes = codes[:-1]
    text = "".join(DIGITS[c] if c < 16 else "?" for c in codes)
    if truncate and len(text) > truncate:
        text = text[-truncate:]
    return text, category


def local_time(t: int, utc_offset: int):
    """(year, month, day, hour, minute, second) in a zone of a fixed offset, or
    None before 1970-01-01 00:00:00 local time."""
    local = t + utc_offset
    if local < 0:
        return None
    import datetime
    d = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=local)
    return d.year, d.month, d.day, d.hour, d.minute, d.second


def _hms(seconds: int):
    return min(seconds // 3600, 99), seconds % 3600 // 60, seconds % 60


def format_line(rec: bytes, utc_offset: int = 10800, csv: bool = False,
                length_a: int = 0, length_b: int = 0) -> bytes:
    """The text line of one record, CR LF included, printed with the program's
    two printf templates."""
    hex1, _, hex2, _, w1, w2, t, d2, d1 = struct.unpack("<HHHHHHiII", rec[:24])
    a, category = decode_number(rec[24:], length_a, True)
    b, _ = decode_number(rec[36:], length_b, False)
    lt = local_time(t, utc_offset) or (0, 0, 0, 0, 0, 0)
    rounded = [ms // 1000 + (1 if ms % 1000 >= 500 else 0) for ms in (d1, d2)]
    a1 = "%04d" % w1 if w1 < 4096 else ""
    a2 = "%04d" % w2 if w2 < 4096 else ""
    values = ((t & 0xFFFFFFFF, a, lt[2], lt[1], lt[0], lt[3], lt[4], lt[5]) + _hms(rounded[0])
              + _hms(rounded[1]) + (b, w1 >> 7, (w1 >> 5) & 3, w1 & 31, a1, a2, category, hex1, hex2))
    if csv:
        fmt = ('"%08X", "%s", "%02d.%02d.%04d", "%02d:%02d:%02d", "%02d:%02d:%02d", "%02d:%02d:%02d", '
               '"%s", "%02d", "%02d", "%02d", "%4s", "%4s", "%02d", "%04X", "%04X"\r\n')
    else:
        fmt = ("%%08X %%-%ds %%02d.%%02d.%%04d %%02d:%%02d:%%02d %%02d:%%02d:%%02d %%02d:%%02d:%%02d "
               "%%-%ds %%02d %%02d %%02d %%4s %%4s %%02d %%04X %%04X\r\n") % (length_a or 12, length_b or 24)
    return (fmt % values).encode("ascii")


def day_file_name(rec: bytes, utc_offset: int = 10800) -> str:
    t = struct.unpack("<i", rec[12:16])[0]
    lt = local_time(t, utc_offset)
    return "%04d%02d%02d.txt" % lt[:3] if lt else "faildata.txt"


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Writes packed call-data files.")
    ap.add_argument("out", nargs="?", help="the file to write")
    ap.add_argument("--records", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--id", default="ATS1", help="exchange identifier ('' for none)")
    ap.add_argument("--start", type=int, default=1705308864, help="first record time (UNIX)")
    ap.add_argument("--days", type=int, default=3)
    ap.add_argument("--sample", metavar="DIR", help="write a small sample directory instead")
    args = ap.parse_args(argv)
    if args.sample:
        for p in write_sample(args.sample):
            print(p)
        return 0
    if not args.out:
        ap.error("give an output file or --sample DIR")
    ident = args.id.encode() if args.id else None
    write_call_file(args.out, random_records(args.records, args.seed, args.start, args.days), ident)
    return 0


if __name__ == "__main__":
    sys.exit(main())
