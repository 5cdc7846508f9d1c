#!/usr/bin/python3
"""An exchange FTP server that misbehaves in one chosen way, for the fault table.

    fault_server.py ADDRESS ROOT FAULT [--user vk] [--password secret]

FAULT:
  refuse-dele      DELE is answered with 550
  hang-dele        DELE is never answered (the program is killed meanwhile)
  fake-dele        DELE is answered with 250 and the file stays
  replace-after-retr
                   once a file is sent, ROOT/next/NAME (when there) replaces it:
                   the exchange rewrote the file between transfer and deletion
  grow-after-check once a file is sent, the next listing answers with what the
                   folder held, then ROOT/next/NAME (when there) replaces the file:
                   the exchange wrote on between the checking listing and DELE
  two-takers       RETR of a file waits (up to 30 s) until a second session asks
                   for it too: two programs take every file before either
                   deletes it; one thread per session
  hostile-listing  the listing also names files that would lead out of the
                   data directory, very long names and names with control characters
  silent           accepts connections and never says a word
  cut-stor         every upload is cut off: the data is kept, the reply is 426
  refuse-rnto      RNTO is answered with 550 (the renamed file stays as it was)
  fake-rnto        RNTO is answered with 250 and nothing is renamed
  slow-task-list   listing the directive directory answers a second late, with
                   the names it held when asked; one thread per session
  slow-task        every command in the directive directory waits 0.1 s first
  gated-rnto       RNTO renames at once, but its reply waits while ROOT/gate
                   exists: the test acts between a rename and the program's next step
  refuse-task-list listing the directive directory is answered with 550
  refuse-data-list listing the call-data directory is answered with 550
  listing-STYLE    LIST answers in another style (LISTING_STYLES); NLST and
                   RETR as usual
  endless          RETR sends bytes without end
  huge-listing     LIST sends more than 64 MiB of lines
  crowded-listing  LIST first names CROWD_LINES files and folders that are no
                   call-data files, then the real files
  tera-size        LIST gives TERA_SIZE bytes for TERA_NAME; RETR sends what is there
  switched         behaves well, except as the test switches between runs: DELE is
                   refused while ROOT/refuse-dele exists, and each LIST sees the
                   clock moved by the next of the seconds in ROOT/clock-shift (when
                   there; the last one stays), so that a file's date shows with
                   its time or with its year
  grow-on-list     the exchange writes its files in place: after each listing of
                   the call-data directory (the listing shows them as they were),
                   each file named in ROOT/steps is written on (see grow)
  grow-after-retr  the same, after each file sent
  endless-STAGE    a reply without end, line after line, at one stage of every
                   connection (ENDLESS_STAGES): the greeting, the reply to
                   PASS, to LIST or to RETR
"""
import argparse
import logging
import os
import socket
import time

HOSTILE_NAMES = [
    "../escape.d01",
    "..\\escape.d02",
    "sub/dir.d03",
    "C:evil.d04",
    "bell\x07name.d05",
    "x" * 300 + ".d06",
]


# A busy exchange folder: many names, none of them "*.d??".
CROWD_LINES = 100_000
# A size beyond 32 bits, for one file.
TERA_NAME = "20240116.d01"
TERA_SIZE = 1 << 40


def crowd_line(i: int) -> bytes:
    """The i-th line of the crowd: files of other kinds, near misses of the
    pattern and folders, in a few styles."""
    kind = i % 5
    if kind == 0:
        return listing_line(f"log{i:06}.txt", i)
    if kind == 1:
        return listing_line(f"2024{i:06}.d001", i)  # one character too many
    if kind == 2:
        return f"drwxr-xr-x   2 owner    group        4096 Jan 15 08:54 dir{i:06}.d01\r\n".encode()
    if kind == 3:
        return f"01-15-24  08:54AM {i:>20} arc{i:06}.zip\r\n".encode()
    return listing_line(f"2024{i:06}.d1", i)  # one character too few


# Where a reply that never ends comes, and the code its lines carry.
ENDLESS_STAGES = {"greeting": "220", "login": "230", "listing": "150", "retr": "150"}


class EndlessReply:
    """The continuation lines of one reply, for ever; paced to a few MB/s,
    which is enough to fill any memory within the stall time without taking
    the machine's processors."""

    def __init__(self, code: str):
        self.chunk = (code + "-" + "x" * 70 + "\r\n").encode() * 900

    def more(self):
        time.sleep(0.02)
        return self.chunk


RU_MONTHS = ["янв", "фев", "мар", "апр", "мая", "июн", "июл", "авг", "сен", "окт", "ноя", "дек"]


def styled_line(style: str, name: str, size: int) -> bytes:
    """One LIST line for a file, written as servers of that style do."""
    if style == "unix-en":
        return listing_line(name, size)
    if style == "unix-ru-utf8":
        return f"-rw-r--r--   1 owner    group    {size:>8} {RU_MONTHS[0]} 15 08:54 {name}\r\n".encode()
    if style == "unix-ru-cp1251":  # day before month, no group column, year
        return (f"-rw-r--r--   1 1000 {size:>8} 15 {RU_MONTHS[4]}  2023 {name}\r\n"
                .encode("cp1251"))
    if style == "unix-numeric":
        return f"-rw-r--r--   1 owner    group    {size:>8} 01 15 08:54 {name}\r\n".encode()
    if style == "unix-iso":
        return f"-rw-r--r-- 1 owner group {size} 2024-01-15 08:54 {name}\r\n".encode()
    if style == "dos":
        return f"01-15-24  08:54AM {size:>20} {name}\r\n".encode()
    if style == "iis-iso":
        return f"2024-01-15  08:54 {size:>20} {name}\r\n".encode()
    if style == "bare":
        return f"{name}\r\n".encode()
    if style == "doubled":
        return listing_line(name, size) * 2
    if style == "odd":  # a date no reader knows: NLST must name the file
        return f"-rw-r--r-- 1 owner group {size} 2024/01/15 08:54 {name}\r\n".encode()
    if style == "smaller":
        return listing_line(name, size - 1000)
    if style == "larger":
        return listing_line(name, size + 1000)
    raise ValueError(style)


LISTING_STYLES = ["unix-en", "unix-ru-utf8", "unix-ru-cp1251", "unix-numeric", "unix-iso", "dos",
                  "iis-iso", "bare", "doubled", "odd", "smaller", "larger", "phantom"]
# "phantom": unix-en, plus an unreadable line of a call-data file that NLST
# does not name (a file the server cannot list by name).
PHANTOM_LINE = b"-rw-r--r-- 1 owner group 77 2024/01/15 08:54 20240116.d01\r\n"


def listing_line(name: str, size: int = 1234) -> bytes:
    return f"-rw-r--r--   1 owner    group    {size:>8} Jan 15 08:54 {name}\r\n".encode(
        "utf-8", "surrogateescape")


def grow(root: str) -> None:
    """The exchange writes on: for each ROOT/steps/NAME, a list of sizes
    ("n1 n2 ..."), the call-data file NAME is written in place up to the first
    of them, from ROOT/source/NAME (what it will hold in the end), and that size
    leaves the list; an empty list leaves the file as it is."""
    steps = os.path.join(root, "steps")
    if not os.path.isdir(steps):
        return
    for name in sorted(os.listdir(steps)):
        with open(os.path.join(steps, name)) as f:
            sizes = f.read().split()
        if not sizes:
            continue
        with open(os.path.join(steps, name), "w") as f:
            f.write(" ".join(sizes[1:]))
        with open(os.path.join(root, "source", name), "rb") as f:
            data = f.read()[:int(sizes[0])]
        target = os.path.join(root, "var", "virsdata", name)
        with open(target, "r+b" if os.path.exists(target) else "wb") as f:
            f.write(data)
            f.truncate()


def serve_silent(address: str) -> None:
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 21))
    listener.listen(16)
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)  # kept open, never answered


def serve(address: str, root: str, fault: str, user: str, password: str) -> None:
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.filesystems import AbstractedFS
    from pyftpdlib.handlers import DTPHandler, FTPHandler
    from pyftpdlib.servers import FTPServer

    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmwMT")

    class HostileFS(AbstractedFS):
        def format_list(self, basedir, listing, ignore_err=True):
            yield from super().format_list(basedir, listing, ignore_err)
            for name in HOSTILE_NAMES:
                yield listing_line(name)

    class CutDTP(DTPHandler):
        def handle_close(self):
            if not self._closed and self.receive:
                self.transfer_finished = False
                self._resp = ("426 Connection closed; transfer aborted.", logging.debug)
                self.close()
                return
            super().handle_close()

    class StyledFS(AbstractedFS):
        def format_list(self, basedir, listing, ignore_err=True):
            style = fault.split("-", 1)[1]
            for name in listing:
                path = os.path.join(basedir, name)
                if os.path.isdir(path):
                    yield from super().format_list(basedir, [name], ignore_err)
                    continue
                yield styled_line("unix-en" if style == "phantom" else style, name,
                                  os.path.getsize(path))
            if style == "phantom":
                yield PHANTOM_LINE

    class LateFS(AbstractedFS):
        def format_list(self, basedir, listing, ignore_err=True):
            lines = list(super().format_list(basedir, listing, ignore_err))
            if "virstask" in basedir:
                time.sleep(1)
            yield from lines

    class GrowingFS(AbstractedFS):
        def format_list(self, basedir, listing, ignore_err=True):
            lines = list(super().format_list(basedir, listing, ignore_err))
            if "virsdata" in basedir:
                grow(root)
            yield from lines

    class HugeFS(AbstractedFS):
        def format_list(self, basedir, listing, ignore_err=True):
            yield from super().format_list(basedir, listing, ignore_err)
            line = listing_line("x" * 200 + ".txt")
            for _ in range((65 << 20) // len(line)):
                yield line

    class CrowdedFS(AbstractedFS):
        def format_list(self, basedir, listing, ignore_err=True):
            for i in range(CROWD_LINES):
                yield crowd_line(i)
            yield from super().format_list(basedir, listing, ignore_err)

    class TeraFS(AbstractedFS):
        def format_list(self, basedir, listing, ignore_err=True):
            for name in listing:
                if name == TERA_NAME:
                    yield listing_line(name, TERA_SIZE)
                else:
                    yield from super().format_list(basedir, [name], ignore_err)

    # Files sent since the last listing (grow-after-check).
    sent = []

    class RewrittenAfterCheckFS(AbstractedFS):
        def format_list(self, basedir, listing, ignore_err=True):
            lines = list(super().format_list(basedir, listing, ignore_err))
            for name in sent:
                replacement = os.path.join(root, "next", name)
                if os.path.exists(replacement):
                    os.replace(replacement, os.path.join(basedir, name))
                    logging.info("grown after the listing: %s", name)
            sent.clear()
            yield from lines

    import threading
    takers = threading.Condition()
    retrieved = {}  # file -> sessions that asked for it (two-takers)

    class Endless:
        def more(self):
            return b"\x1f" * 65536

    endless = fault.split("-", 1)[1] if fault.startswith("endless-") else None

    class Handler(FTPHandler):
        def handle(self):
            if endless == "greeting":
                self.push_with_producer(EndlessReply(ENDLESS_STAGES[endless]))
                return
            super().handle()

        def ftp_PASS(self, line):
            if endless == "login":
                self.push_with_producer(EndlessReply(ENDLESS_STAGES[endless]))
                return None
            return super().ftp_PASS(line)

        def ftp_RETR(self, file):
            if endless == "retr":
                self.push_with_producer(EndlessReply(ENDLESS_STAGES[endless]))
                return None
            if fault == "two-takers":
                with takers:
                    retrieved[file] = retrieved.get(file, 0) + 1
                    takers.notify_all()
                    takers.wait_for(lambda: retrieved[file] >= 2, timeout=30)
            if fault != "endless":
                return super().ftp_RETR(file)
            logging.info("RETR endless: %s", file)
            self.push_dtp_data(Endless(), isproducer=True, cmd="RETR")
            return file

        def ftp_RNTO(self, path):
            if fault == "refuse-rnto":
                self.respond("550 Renaming is not allowed here.")
                return None
            if fault == "fake-rnto":
                self._rnfr = None
                self.respond("250 Renaming ok.")
                return None
            renamed = super().ftp_RNTO(path)
            deadline = time.monotonic() + 120
            while (fault == "gated-rnto" and os.path.exists(os.path.join(root, "gate"))
                   and time.monotonic() < deadline):
                time.sleep(0.05)
            return renamed

        def pre_process_command(self, line, cmd, arg):
            if fault == "slow-task" and self.fs is not None and "virstask" in self.fs.cwd:
                time.sleep(0.1)
            return super().pre_process_command(line, cmd, arg)

        def ftp_LIST(self, path):
            refused = {"refuse-task-list": "virstask", "refuse-data-list": "virsdata"}.get(fault)
            if refused and refused in path:
                self.respond("550 Listing is not allowed here.")
                return None
            if endless == "listing":
                self.push_with_producer(EndlessReply(ENDLESS_STAGES[endless]))
                return None
            return super().ftp_LIST(path)

        def ftp_DELE(self, path):
            if fault == "refuse-dele" or (fault == "switched"
                                          and os.path.exists(os.path.join(root, "refuse-dele"))):
                self.respond("550 Deleting is not allowed here.")
                return None
            if fault == "hang-dele":
                logging.info("DELE held: %s", path)
                time.sleep(3600)
            if fault == "fake-dele":
                self.respond("250 File removed.")
                return None
            return super().ftp_DELE(path)

        def on_file_sent(self, file):
            if fault == "grow-after-retr":
                grow(root)
            if fault == "grow-after-check":
                sent.append(os.path.basename(file))
            if fault == "replace-after-retr":
                replacement = os.path.join(root, "next", os.path.basename(file))
                if os.path.exists(replacement):
                    os.replace(replacement, file)

    if fault == "switched":
        import pyftpdlib.filesystems

        class ShiftedClock:
            """The listing's idea of now, moved as ROOT/clock-shift says."""

            def __getattr__(self, name):
                return getattr(time, name)

            def time(self):
                """Each listing takes the first of the shifts written, and
                drops it while more follow: a clock that jumps amid a run."""
                path = os.path.join(root, "clock-shift")
                try:
                    with open(path) as f:
                        shifts = f.read().split()
                except FileNotFoundError:
                    return time.time()
                if len(shifts) > 1:
                    with open(path, "w") as f:
                        f.write(" ".join(shifts[1:]))
                return time.time() + float(shifts[0])

        pyftpdlib.filesystems.time = ShiftedClock()

    Handler.authorizer = authorizer
    Handler.banner = "VK4820 faulty exchange ready."
    if fault == "hostile-listing":
        Handler.abstracted_fs = HostileFS
    elif fault.startswith("listing-"):
        Handler.abstracted_fs = StyledFS
    elif fault == "huge-listing":
        Handler.abstracted_fs = HugeFS
    elif fault == "crowded-listing":
        Handler.abstracted_fs = CrowdedFS
    elif fault == "tera-size":
        Handler.abstracted_fs = TeraFS
    elif fault == "slow-task-list":
        Handler.abstracted_fs = LateFS
    elif fault == "grow-on-list":
        Handler.abstracted_fs = GrowingFS
    elif fault == "grow-after-check":
        Handler.abstracted_fs = RewrittenAfterCheckFS
    if fault == "cut-stor":
        Handler.dtp_handler = CutDTP
    logging.basicConfig(level=logging.DEBUG)
    if fault in ("slow-task-list", "two-takers"):
        from pyftpdlib.servers import ThreadedFTPServer
        ThreadedFTPServer((address, 21), Handler).serve_forever()
        return
    FTPServer((address, 21), Handler).serve_forever()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("address")
    ap.add_argument("root")
    ap.add_argument("fault", choices=["refuse-dele", "hang-dele", "fake-dele", "replace-after-retr",
                                      "grow-after-check", "two-takers",
                                      "hostile-listing", "silent", "cut-stor", "refuse-rnto", "fake-rnto",
                                      "slow-task-list", "slow-task", "gated-rnto",
                                      "refuse-task-list", "refuse-data-list", "endless",
                                      "huge-listing", "crowded-listing", "tera-size", "switched",
                                      "grow-on-list", "grow-after-retr"]
                    + ["listing-" + s for s in LISTING_STYLES]
                    + ["endless-" + s for s in ENDLESS_STAGES])
    ap.add_argument("--user", default="vk")
    ap.add_argument("--password", default="secret")
    args = ap.parse_args()
    if args.fault == "silent":
        serve_silent(args.address)
    else:
        serve(args.address, args.root, args.fault, args.user, args.password)


if __name__ == "__main__":
    main()
