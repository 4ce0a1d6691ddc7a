#!/usr/bin/env python3
"""Progress on a terminal. A message that takes about two and a half seconds to arrive
(POP3) or to be taken (SMTP, a server that reads slowly): with standard output on a
pseudo-terminal the "Transferring message" line shows bytes, percent and rate in place,
at most a few times a second, and once the run ends the terminal shows exactly the plain
console lines. With standard output on a pipe the same fetch writes the plain lines and
nothing else (no CR, no escape sequence); at -v 2 on a terminal, or on one so narrow
that the line wraps, nothing of it either.

    test_progress_terminal.py --voskel PATH
"""

import fcntl
import os
import pty
import re
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

LINE = "x" * 76
LINES = 5000  # about 390 KB
BURSTS = 12   # sent with a pause of 0.2 s between them
UPDATE = re.compile(rb"\x1b\[A\r( Transferring message 1 \(\d+ bytes\))  (\d+) bytes  "
                    rb"(\d+)%  ([0-9.]+ [kM]B/s)\x1b\[K\r?\n")


def pop_script():
    size = LINES * (len(LINE) + 2)
    steps = ["< +OK ready", "> USER u", "< +OK", "> PASS p", "< +OK", "> STAT",
             "< +OK 1 %d" % size, "> LIST 1", "< +OK 1 %d" % size, "> RETR 1", "< +OK"]
    per_burst = LINES // BURSTS + 1
    for i in range(LINES):
        if i and i % per_burst == 0:
            steps.append("pause 0.2")
        steps.append("< " + LINE)
    steps += ["< .", "> DELE 1", "< +OK", "> QUIT", "< +OK bye", "expect-close"]
    return steps, size


def on_terminal(voskel, args, cwd, timeout=60, columns=200):
    """Runs the program with standard output on a pseudo-terminal; returns (exit status,
    everything the terminal received, seconds taken)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    start = time.monotonic()
    proc = subprocess.Popen([voskel] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=slave, stderr=subprocess.DEVNULL, env=clean_env())
    os.close(slave)
    received = bytearray()
    deadline = start + timeout
    while time.monotonic() < deadline:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the program has ended and closed the terminal
            break
        if not chunk:
            break
        received += chunk
    try:
        status = proc.wait(max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        status = proc.wait()
    os.close(master)
    return status, bytes(received), time.monotonic() - start


def screen(data):
    """What a terminal shows after data: CR, LF, cursor up (ESC [ A) and erase to the end
    of the line (ESC [ K) are obeyed, every other byte is a character."""
    rows, row, col = [[]], 0, 0
    i = 0
    while i < len(data):
        b = data[i]
        if data.startswith(b"\x1b[A", i):
            row, i = max(0, row - 1), i + 3
            continue
        if data.startswith(b"\x1b[K", i):
            del rows[row][col:]
            i += 3
            continue
        i += 1
        if b == 0x0D:
            col = 0
        elif b == 0x0A:
            row += 1
            if row == len(rows):
                rows.append([])
        else:
            line = rows[row]
            line.extend([32] * (col - len(line)))
            if col < len(line):
                line[col] = b
            else:
                line.append(b)
            col += 1
    return b"".join(bytes(r) + b"\n" for r in rows).rstrip(b"\n") + b"\n"


def check_updates(name, raw, elapsed, total, failures):
    updates = UPDATE.findall(raw)
    if not updates:
        failures.append("%s: no progress shown on the terminal: %r" % (name, raw[-400:]))
        return
    done = [int(u[1]) for u in updates]
    percents = [int(u[2]) for u in updates]
    if done != sorted(done) or done[-1] > total + total // 10:
        failures.append("%s: bytes shown %s (of %d)" % (name, done, total))
    if any(p > 100 for p in percents) or percents != sorted(percents):
        failures.append("%s: percentages shown %s" % (name, percents))
    # The first comes after a second; then at most four a second.
    if len(updates) > 4 * elapsed + 1:
        failures.append("%s: %d updates in %.1f s" % (name, len(updates), elapsed))


def pop_case(voskel, tmp, failures):
    steps, size = pop_script()
    plain = None
    for where in ("terminal", "pipe", "terminal-v2", "terminal-narrow"):
        work = os.path.join(tmp, "pop-" + where)
        os.makedirs(os.path.join(work, "mail"))
        srv = ScriptedServer(steps, name=where).start()
        args = ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-m", "mail/"]
        if where == "terminal-v2":
            args += ["-v", "2"]
        expected = (b"VOSKEL 0.4\n Opening connection to 127.0.0.1:%d  u\n"
                    b" Receive messages: 1 (%d bytes)\n Transferring message 1 (%d bytes)\n"
                    % (srv.port, size, size))
        if where == "pipe":
            res = run_voskel(voskel, args, cwd=work, timeout=60)
            status, out = res.status, res.stdout
            if out != expected:
                failures.append("pop through a pipe: %r, expected %r" % (out, expected))
        else:
            columns = 30 if where == "terminal-narrow" else 200
            status, out, elapsed = on_terminal(voskel, args, work, columns=columns)
            if where == "terminal":
                check_updates("pop", out, elapsed, size, failures)
                shown = screen(out)
                if shown != expected:
                    failures.append("pop: the terminal shows %r, expected %r" % (shown, expected))
            elif where == "terminal-narrow":
                # The Transferring line wraps at 30 columns: it is left alone.
                if out.replace(b"\r\n", b"\n") != expected:
                    failures.append("pop on a narrow terminal wrote %r" % out)
            elif out.replace(b"\r\n", b"\n") != \
                    b"VOSKEL 0.4\n Receive messages: 1 (%d bytes)\n" % size:
                failures.append("pop at -v 2 on a terminal wrote %r" % out)
        srv.stop()
        ok, report = srv.check()
        if not ok:
            failures.append("pop %s: dialogue differs:\n%s" % (where, report))
        if status != 0:
            failures.append("pop %s: exit status %r" % (where, status))
        names = os.listdir(os.path.join(work, "mail"))
        stored = open(os.path.join(work, "mail", names[0]), "rb").read() if names else b""
        if stored != (LINE + "\r\n").encode() * LINES:
            failures.append("pop %s: stored %d bytes in %s" % (where, len(stored), names))
        if plain is None:
            plain = stored


class SlowSmtp:
    """An SMTP server that takes a message text at about 3 MB/s through a small receive
    buffer, so that the program's transfer outlasts what the socket buffers absorb."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.text = bytearray()
        self.commands = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.listener.accept()
        conn.settimeout(30)
        f = conn.makefile("rb")
        conn.sendall(b"220 slow\r\n")
        while True:
            line = f.readline()
            if not line:
                break
            self.commands.append(line.rstrip(b"\r\n"))
            if line.startswith(b"DATA"):
                conn.sendall(b"354 go\r\n")
                while not self.text.endswith(b"\r\n.\r\n"):
                    chunk = f.read1(65536)
                    if not chunk:
                        return
                    self.text += chunk
                    time.sleep(0.02)
                conn.sendall(b"250 queued\r\n")
            elif line.startswith(b"QUIT"):
                conn.sendall(b"221 bye\r\n")
                break
            else:
                conn.sendall(b"250 ok\r\n")
        conn.close()

    def stop(self):
        self.thread.join(30)
        self.listener.close()


def smtp_case(voskel, tmp, failures):
    body = (LINE + "\r\n").encode() * 130000  # about 10 MB
    message = b"From: a@example.org\r\nTo: b@example.org\r\n\r\n" + body
    # The pipe is shown by the POP3 case: both transfers ask the same console question.
    for where in ("terminal",):
        work = os.path.join(tmp, "smtp-" + where)
        os.makedirs(os.path.join(work, "out"))
        with open(os.path.join(work, "out", "m.msg"), "wb") as f:
            f.write(message)
        srv = SlowSmtp()
        args = ["-s", "127.0.0.1:%d" % srv.port, "-d", "here", "-q", "out/*.msg"]
        expected = (b"VOSKEL 0.4\n Send messages: 1 (%d bytes)\n"
                    b" Opening connection to 127.0.0.1:%d  \n"
                    b" Transferring message 1 (%d bytes)\n" % (len(message), srv.port,
                                                               len(message)))
        if where == "pipe":
            res = run_voskel(voskel, args, cwd=work, timeout=60)
            status, out = res.status, res.stdout
            if out != expected:
                failures.append("smtp through a pipe: %r, expected %r" % (out, expected))
        else:
            status, out, elapsed = on_terminal(voskel, args, work)
            check_updates("smtp", out, elapsed, len(message), failures)
            shown = screen(out)
            if shown != expected:
                failures.append("smtp: the terminal shows %r, expected %r" % (shown, expected))
        srv.stop()
        if status != 0:
            failures.append("smtp %s: exit status %r" % (where, status))
        if bytes(srv.text) != message + b".\r\n":
            failures.append("smtp %s: the server took %d bytes, expected %d" % (
                where, len(srv.text), len(message) + 3))
        if os.listdir(os.path.join(work, "out")):
            failures.append("smtp %s: the queue file is still there" % where)


def main():
    with script_frame("voskel-progress-") as (args, tmp, failures):
        voskel = args.voskel
        pop_case(voskel, tmp, failures)
        smtp_case(voskel, tmp, failures)
    return script_result(failures, "progress on a terminal, plain lines elsewhere")


if __name__ == "__main__":
    sys.exit(main())
