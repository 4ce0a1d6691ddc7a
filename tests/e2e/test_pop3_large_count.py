#!/usr/bin/env python3
"""A maildrop of 70000 messages (more than a 16-bit count holds) is fetched whole: LIST
and RETR go out for every number from 1 to 70000 in order, 70000 files with consecutive
names hold their own texts, and the run ends with QUIT and exit status 0.

    test_pop3_large_count.py --voskel PATH
"""

import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402

COUNT = 70000


def text(n):
    return b"m%d\r\n" % n


class Pop3Server(threading.Thread):
    """Serves COUNT tiny messages lock-step, recording what goes wrong."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(60)
        self.port = self.listener.getsockname()[1]
        self.errors = []
        self.quit = False

    def run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError as e:
            self.errors.append("no connection: %s" % e)
            return
        conn.settimeout(60)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        reader = conn.makefile("rb")

        def expect(line):
            got = reader.readline()
            if got != line + b"\r\n":
                self.errors.append("expected %r, got %r" % (line, got))
                return False
            return True

        try:
            conn.sendall(b"+OK ready\r\n")
            if not (expect(b"USER u")):
                return
            conn.sendall(b"+OK\r\n")
            if not expect(b"PASS p"):
                return
            conn.sendall(b"+OK\r\n")
            if not expect(b"STAT"):
                return
            conn.sendall(b"+OK %d %d\r\n" % (COUNT, COUNT * 8))
            for n in range(1, COUNT + 1):
                if not expect(b"LIST %d" % n):
                    return
                conn.sendall(b"+OK %d %d\r\n" % (n, len(text(n))))
                if not expect(b"RETR %d" % n):
                    return
                conn.sendall(b"+OK\r\n" + text(n) + b".\r\n")
            if expect(b"QUIT"):
                self.quit = True
                conn.sendall(b"+OK\r\n")
            reader.read()  # until the client closes
        except OSError as e:
            self.errors.append("connection: %s" % e)
        finally:
            conn.close()
            self.listener.close()


def main():
    # 70000 files with an fsync each: on a memory file system when there is one.
    base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    with script_frame("voskel-count-", base=base) as (args, tmp, failures):
        mail = os.path.join(tmp, "mail")
        os.mkdir(mail)
        srv = Pop3Server()
        srv.start()
        # Without the record of fetched messages: the dialogue is LIST and RETR alone.
        cfg = os.path.join(tmp, "tcp.cfg")
        with open(cfg, "w") as f:
            f.write("UIDL = off\n")
        res = run_voskel(args.voskel, ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-m",
                                       mail + "/", "-ul", "-v", "1"], cwd=tmp, timeout=600,
                         env=clean_env({"VOSKEL_TCP_CFG": cfg}))
        srv.join(30)
        failures += srv.errors
        if not srv.quit:
            failures.append("no QUIT after the last message")
        if res.status != 0:
            failures.append("%s, expected exit status 0" % res.describe())
        want = b"VOSKEL 0.4\n Receive messages: %d (%d bytes)\n" % (COUNT, COUNT * 8)
        if res.stdout != want:
            failures.append("console %r, expected %r" % (res.stdout[:200], want))
        names = sorted(os.listdir(mail))
        if len(names) != COUNT:
            failures.append("%d files, expected %d" % (len(names), COUNT))
        else:
            # Consecutive from the first message's name, modulo 2^32.
            taken = set(int(n[:8], 16) for n in names)
            first = next(v for v in taken if (v - 1) % 2 ** 32 not in taken)
            if taken != set((first + i) % 2 ** 32 for i in range(COUNT)):
                failures.append("names are not consecutive")
            for n in (1, 32767, 32768, 65535, 65536, 65537, COUNT):
                name = "%08x.msg" % ((first + n - 1) % 2 ** 32)
                path = os.path.join(mail, name)
                if not os.path.exists(path) or open(path, "rb").read() != text(n):
                    failures.append("message %d is not stored as %s" % (n, name))
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
