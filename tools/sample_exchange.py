#!/usr/bin/python3
"""A sample exchange: an FTP server on port 21 of a loopback address whose root
holds var/virsdata (packed call-data files) and var/virstask (directive packages).

As a command (run with /usr/bin/python3; port 21 needs root):
    sample_exchange.py [ADDRESS] [--user vk] [--password secret] [--root DIR]
                       [--files 3] [--records 200] [--throttle BYTES_PER_S]
    ADDRESS defaults to 127.0.0.2. Without --root a temporary root is made and
    filled with --files call-data files named like 20240115.d01; with --root
    the folder is served as it is, and --files or --records is refused.

As a module (tests, benchmark):
    make_root(root, files=3, records=200)      -> list of the files written
    add_call_file(root, name, records)         one more call-data file
"""
import argparse
import datetime
import logging
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import callgen  # noqa: E402

DATA_DIR = Path("var") / "virsdata"
TASK_DIR = Path("var") / "virstask"
FIRST_DAY = 1705308864  # 2024-01-15 08:54:24 UTC


def call_file_name(day: int, number: int) -> str:
    """The exchange's naming: the day of the file and a running number, 20240115.d01."""
    date = datetime.datetime.fromtimestamp(FIRST_DAY + day * 86400, datetime.timezone.utc)
    return f"{date:%Y%m%d}.d{number:02d}"


def add_call_file(root, name: str, records, exchange_id=b"ATS1") -> Path:
    """Writes one packed call-data file into root's data directory."""
    path = Path(root) / DATA_DIR / name
    path.parent.mkdir(parents=True, exist_ok=True)
    callgen.write_call_file(path, records, exchange_id)
    return path


def make_root(root, files: int = 3, records: int = 200):
    """The exchange's directories, with `files` call-data files of `records` calls each."""
    root = Path(root)
    (root / DATA_DIR).mkdir(parents=True, exist_ok=True)
    (root / TASK_DIR).mkdir(parents=True, exist_ok=True)
    written = []
    for i in range(files):
        records_i = callgen.random_records(records, seed=100 + i, start=FIRST_DAY + i * 86400, days=1)
        written.append(add_call_file(root, call_file_name(i, 1), records_i))
    return written


def start(address: str, root, log, verbose: bool = False):
    """This script serving root on address (default user and password) as a
    process of its own, its output to the open file log; once it accepts."""
    import socket
    import subprocess
    import time
    args = ["/usr/bin/python3", str(Path(__file__).resolve()), address, "--root", str(root)]
    process = subprocess.Popen(args + (["--verbose"] if verbose else []), stdin=subprocess.DEVNULL,
                               stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 15
    while True:
        try:
            socket.create_connection((address, 21), timeout=0.5).close()
            return process
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the exchange did not start")
            time.sleep(0.05)


def serve(address: str, user: str, password: str, root, throttle: int = 0,
          verbose: bool = False) -> None:
    """Serves root until the process ends."""
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
    from pyftpdlib.servers import FTPServer

    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, str(root), perm="elradfmwMT")

    class Handler(FTPHandler):
        pass

    Handler.authorizer = authorizer
    Handler.banner = "VK4820 sample exchange ready."
    Handler.auth_failed_timeout = 0.5
    if throttle > 0:
        class Throttled(ThrottledDTPHandler):
            write_limit = throttle
        Handler.dtp_handler = Throttled
    logging.basicConfig(level=logging.DEBUG if verbose else logging.WARNING)
    server = FTPServer((address, 21), Handler)
    server.max_cons = 64
    server.serve_forever()


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Sample exchange FTP server on port 21.")
    ap.add_argument("address", nargs="?", default="127.0.0.2",
                    help="loopback address to serve on (default: %(default)s)")
    ap.add_argument("--user", default="vk", help="FTP user name (default: %(default)s)")
    ap.add_argument("--password", default="secret", help="FTP password (default: %(default)s)")
    ap.add_argument("--root", help="served directory, used as it is (default: a new temporary "
                    "one filled with --files call-data files)")
    # None: not given; a given --root is served as it is, so these would do nothing.
    ap.add_argument("--files", type=int, default=None,
                    help="call-data files made in a new root (default: 3; not with --root)")
    ap.add_argument("--records", type=int, default=None,
                    help="calls per file (default: 200; not with --root)")
    ap.add_argument("--throttle", type=int, default=0, help="download limit, bytes per second (default: 0, none)")
    ap.add_argument("--verbose", action="store_true", help="log every command and reply")
    args = ap.parse_args(argv)
    if args.root:
        if args.files is not None or args.records is not None:
            ap.error("--files and --records make a new root; with --root the folder is "
                     "served as it is (add files with add_call_file)")
        root = Path(args.root)
        (root / DATA_DIR).mkdir(parents=True, exist_ok=True)
        (root / TASK_DIR).mkdir(parents=True, exist_ok=True)
    else:
        root = Path(tempfile.mkdtemp(prefix="exchange-"))
        make_root(root, 3 if args.files is None else args.files,
                  200 if args.records is None else args.records)
    print(f"serving {root} on {args.address}:21 as {args.user}", flush=True)
    try:
        serve(args.address, args.user, args.password, root, args.throttle, args.verbose)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
