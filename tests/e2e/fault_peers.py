"""Model POP3 and SMTP servers that break on purpose, for the fault matrix.

Unlike ScriptedServer, which plays one fixed dialogue, these servers hold state across
connections as a real server does: the POP3 maildrop loses its messages marked for
deletion only when a session ends with QUIT; the SMTP server keeps every message text
it took and whether its acceptance was ever sent whole. One fault is armed per server
and fires once, in the first session that reaches its step; every later session (the
normal run that follows a broken one) is served cleanly.

    srv = Pop3Model([b"Subject: a\\n\\nhello\\n"], Fault("RETR", "close", nth=2)).start()
    ... run the program against srv.port, then again ...
    srv.stop(); srv.sessions, srv.maildrop()

Steps (where the fault fires, instead of the reply to that command):
    POP3: greeting USER PASS STAT LIST RETR retr-text DELE QUIT
    SMTP: greeting EHLO AUTH MAIL RCPT DATA data-text end-of-text QUIT
nth counts the command's message (LIST, RETR, retr-text, DELE; MAIL, DATA, data-text,
end-of-text) or the RCPT line (RCPT) within the session. Actions:
    close    close the connection without a reply
    reset    abort it (a TCP reset)
    stall    neither read nor reply until the client gives up (at most STALL_MAX s)
    partial  send the start of the good reply without its line end, then close
    endless  send continued reply lines ("+OK-", "550-") until the client goes
    refuse   send a refusal ("-ERR", "554") and go on serving
retr-text sends the status line and half the text before it acts (partial: the whole
text and the end line's dot without its line end); data-text acts after two lines of
the text came in.
"""

import base64
import select
import socket
import struct
import threading
import time

STALL_MAX = 4.0  # a stall ends with a close after this long, if the client waits on
ENDLESS_MAX = 30.0  # an endless reply gives up after this long
IDLE_MAX = 30.0  # a session that hears nothing this long is dropped


class Fault:
    def __init__(self, step, action, nth=1):
        self.step = step
        self.action = action
        self.nth = nth
        self.fired = False

    def __repr__(self):
        return "%s#%d:%s" % (self.step, self.nth, self.action)


class Gone(Exception):
    """The connection ended (either side)."""


class Conn:
    """One accepted connection: line reads with a deadline, whole writes."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.reads = 0  # recv calls that brought data: a pipelined group shows as one

    def line(self, timeout=IDLE_MAX):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Gone()
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                continue
            try:
                data = self.sock.recv(65536)
            except OSError:
                raise Gone()
            if not data:
                raise Gone()
            self.reads += 1
            self.buf += data
        i = self.buf.index(b"\n")
        out = bytes(self.buf[:i + 1])
        del self.buf[:i + 1]
        return out.rstrip(b"\r\n")

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            raise Gone()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def reset(self):
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.close()

    def wait_gone(self, limit):
        """Reads nothing and sends nothing until the client closes, or limit seconds."""
        poller = select.poll()
        poller.register(self.sock, select.POLLRDHUP | select.POLLERR | select.POLLHUP)
        poller.poll(limit * 1000)

    def endless(self, line):
        """Sends line again and again until the client goes; returns the count sent."""
        chunk = (line + b"\r\n") * 64
        sent = 0
        deadline = time.monotonic() + ENDLESS_MAX
        self.sock.setblocking(False)
        try:
            while time.monotonic() < deadline:
                _, w, x = select.select([], [self.sock], [self.sock], 0.5)
                if x:
                    break
                if not w:
                    continue
                try:
                    n = self.sock.send(chunk)
                except BlockingIOError:
                    continue
                except OSError:
                    break
                sent += n // len(line + b"\r\n")
        finally:
            self.close()
        return sent


class ModelServer:
    """The accepting thread and the fault plumbing shared by both models."""

    refusal = b""
    good_start = b""
    continued = b""

    def __init__(self, fault=None):
        self.fault = fault
        self.lock = threading.Lock()
        self.sessions = []  # one dict a session: what it saw and how it ended
        self.errors = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self._stopping = False
        self._threads = []

    def start(self):
        t = threading.Thread(target=self._accept_loop, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def stop(self):
        self._stopping = True
        try:
            self.listener.close()
        except OSError:
            pass
        for t in self._threads:
            t.join(ENDLESS_MAX + 5)

    def _accept_loop(self):
        while not self._stopping:
            try:
                r, _, _ = select.select([self.listener], [], [], 0.2)
                if not r:
                    continue
                sock, _ = self.listener.accept()
            except (OSError, ValueError):
                return
            t = threading.Thread(target=self._serve, args=(Conn(sock),), daemon=True)
            t.start()
            self._threads.append(t)

    def _serve(self, conn):
        s = {"log": [], "end": None, "endless_lines": 0}
        with self.lock:
            self.sessions.append(s)
        try:
            self.session(conn, s)
            s["end"] = s["end"] or "done"
        except Gone:
            s["end"] = s["end"] or "gone"
        except Exception as e:  # a fault of the model is a failure of the test
            self.errors.append("%s: %s" % (type(e).__name__, e))
        finally:
            conn.close()

    def fires(self, step, nth=1):
        f = self.fault
        with self.lock:
            if f is None or f.fired or f.step != step or f.nth != nth:
                return None
            f.fired = True
            return f.action

    def act(self, conn, s, action, partial=None):
        """Carries out a reply fault. Returns True when the session goes on (refuse)."""
        s["log"].append("fault " + action)
        if action == "refuse":
            conn.send(self.refusal + b"\r\n")
            return True
        s["end"] = "fault " + action
        if action == "close":
            conn.close()
        elif action == "reset":
            conn.reset()
        elif action == "stall":
            conn.wait_gone(STALL_MAX)
            conn.close()
        elif action == "partial":
            conn.send(partial if partial is not None else self.good_start)
            conn.close()
        elif action == "endless":
            s["endless_lines"] = conn.endless(self.continued)
        raise Gone()


def crlf_lines(message):
    """The lines of a message (bytes, LF or CR LF ends) without their line ends."""
    text = message.replace(b"\r\n", b"\n")
    if text.endswith(b"\n"):
        text = text[:-1]
    return text.split(b"\n")


def stored_form(message):
    """A message as the program must store it: every line ended by CR LF."""
    return b"".join(l + b"\r\n" for l in crlf_lines(message))


def served_text(message):
    """A message as a POP3 server sends it after RETR's status line: dot-stuffed lines,
    then the end line."""
    out = [(b"." + l if l.startswith(b".") else l) + b"\r\n" for l in crlf_lines(message)]
    return b"".join(out) + b".\r\n"


class Pop3Model(ModelServer):
    """A maildrop over POP3. messages: bytes each. Deletions take effect at QUIT."""

    refusal = b"-ERR fault"
    good_start = b"+OK"
    continued = b"+OK-more"

    def __init__(self, messages, fault=None, user="u", password="p", uidl=True):
        super().__init__(fault)
        self.drop = [(i + 1, m) for i, m in enumerate(messages)]  # (id, text) still there
        self.user = user.encode()
        self.password = password.encode()
        self.pipelined_reads = 0  # reads that brought more than one command
        # UIDL: answered when true; uid(id) gives a message's unique id.
        self.uidl = uidl
        self.uid = lambda mid: b"uid-%d" % mid

    def add(self, messages):
        """Delivers more messages (between sessions)."""
        with self.lock:
            first = max([i for i, _ in self.drop], default=0) + 1
            self.drop += [(first + k, m) for k, m in enumerate(messages)]
            return list(range(first, first + len(messages)))

    def maildrop(self):
        """The ids of the messages still on the server."""
        with self.lock:
            return [i for i, _ in self.drop]

    def session(self, conn, s):
        with self.lock:
            view = list(self.drop)  # this session's numbering
        s.update(retrieved=[], deleted=set(), quit=False, committed=False)
        if self.fires("greeting") and self.act(conn, s, self.fault.action):
            return
        conn.send(b"+OK model POP3 ready <1.2@model>\r\n")
        while True:
            before = conn.reads
            line = conn.line()
            if conn.buf and conn.reads == before + 1:
                self.pipelined_reads += 1
            s["log"].append(line.decode("latin-1"))
            # The client's lines already here behind this one: what it sent ahead.
            s.setdefault("behind", []).append(conn.buf.count(b"\n"))
            word, _, arg = line.partition(b" ")
            word = word.upper()
            number = int(arg) if arg.strip().isdigit() else 0
            step = word.decode("latin-1")
            nth = number if word in (b"LIST", b"RETR", b"DELE") else 1
            action = self.fires(step, nth)
            if action and self.act(conn, s, action):
                continue
            if word == b"USER":
                conn.send(b"+OK\r\n")
            elif word == b"PASS":
                conn.send(b"+OK\r\n" if arg == self.password else b"-ERR bad password\r\n")
            elif word == b"STAT":
                total = sum(len(stored_form(m)) for _, m in view)
                conn.send(b"+OK %d %d\r\n" % (len(view), total))
            elif word == b"UIDL" and self.uidl and not arg:
                conn.send(b"+OK\r\n" + b"".join(b"%d %s\r\n" % (n + 1, self.uid(mid))
                                               for n, (mid, _) in enumerate(view)
                                               if n + 1 not in s["deleted"]) + b".\r\n")
            elif word == b"LIST" and not arg:
                conn.send(b"+OK\r\n" + b"".join(b"%d %d\r\n" % (n + 1, len(stored_form(m)))
                                               for n, (_, m) in enumerate(view)
                                               if n + 1 not in s["deleted"]) + b".\r\n")
            elif word in (b"LIST", b"RETR", b"DELE"):
                if not 1 <= number <= len(view) or number in s["deleted"]:
                    conn.send(b"-ERR no such message\r\n")
                    continue
                mid, text = view[number - 1]
                if word == b"LIST":
                    conn.send(b"+OK %d %d\r\n" % (number, len(stored_form(text))))
                elif word == b"DELE":
                    s["deleted"].add(number)
                    conn.send(b"+OK deleted\r\n")
                else:
                    self.retr(conn, s, number, mid, text)
            elif word == b"QUIT":
                s["quit"] = True
                # The server enters its update state on QUIT, before it answers.
                with self.lock:
                    gone = {view[n - 1][0] for n in s["deleted"]}
                    self.drop = [(i, m) for i, m in self.drop if i not in gone]
                s["committed"] = True
                conn.send(b"+OK bye\r\n")
                return
            elif word in (b"NOOP", b"RSET"):
                if word == b"RSET":
                    s["deleted"].clear()
                conn.send(b"+OK\r\n")
            else:
                conn.send(b"-ERR unknown command\r\n")

    def retr(self, conn, s, number, mid, text):
        body = served_text(text)
        action = self.fires("retr-text", number)
        if action is None:
            conn.send(b"+OK message follows\r\n" + body)
            s["retrieved"].append(mid)
            return
        if action == "partial":
            self.act(conn, s, action, b"+OK message follows\r\n" + body[:-2])
        conn.send(b"+OK message follows\r\n" + body[:len(body) // 2])
        self.act(conn, s, action)


class SmtpModel(ModelServer):
    """An SMTP server that keeps what it takes. With pipelining it lists PIPELINING."""

    refusal = b"554 fault"
    good_start = b"250"
    # Refused continued lines: each one is an error the client must not post for ever.
    continued = b"550-more"

    def __init__(self, fault=None, user="u", password="p", pipelining=False):
        super().__init__(fault)
        self.user = user
        self.password = password
        self.pipelining = pipelining
        self.taken = []  # (data as received, dot-stuffed; confirmed: the 250 went out whole)
        self.grouped_reads = 0  # reads that brought more than one command

    def messages(self):
        with self.lock:
            return list(self.taken)

    def session(self, conn, s):
        s.update(quit=False)
        if self.fires("greeting") and self.act(conn, s, self.fault.action):
            return
        conn.send(b"220 model SMTP ready\r\n")
        mails = 0
        rcpts = 0
        while True:
            before = conn.reads
            line = conn.line()
            if conn.buf and conn.reads == before + 1:
                self.grouped_reads += 1
            s["log"].append(line.decode("latin-1"))
            word = line.split(b" ", 1)[0].split(b":", 1)[0].upper()
            step = {b"MAIL": "MAIL", b"RCPT": "RCPT"}.get(word, word.decode("latin-1"))
            nth = 1
            if word == b"MAIL":
                mails += 1
                nth = mails
            elif word == b"RCPT":
                rcpts += 1
                nth = rcpts
            elif word == b"DATA":
                nth = mails
            action = self.fires(step, nth)
            if action and self.act(conn, s, action, self.partial_of(word)):
                continue
            if word == b"EHLO":
                lines = [b"250-model", b"250-AUTH PLAIN"]
                if self.pipelining:
                    lines.append(b"250-PIPELINING")
                lines.append(b"250 8BITMIME")
                conn.send(b"".join(l + b"\r\n" for l in lines))
            elif word == b"HELO":
                conn.send(b"250 model\r\n")
            elif word == b"AUTH":
                parts = line.split()
                want = base64.b64encode(
                    b"\0" + self.user.encode() + b"\0" + self.password.encode())
                if len(parts) == 3 and parts[1].upper() == b"PLAIN" and parts[2] == want:
                    conn.send(b"235 ok\r\n")
                else:
                    conn.send(b"504 not offered\r\n")
            elif word in (b"MAIL", b"RCPT", b"RSET", b"NOOP"):
                conn.send(b"250 ok\r\n")
            elif word == b"DATA":
                self.data(conn, s, mails)
            elif word == b"QUIT":
                s["quit"] = True
                conn.send(b"221 bye\r\n")
                return
            else:
                conn.send(b"500 unknown\r\n")

    @staticmethod
    def partial_of(word):
        # A multi-line reply cut in its last line is still an unfinished reply.
        return b"250-model\r\n25" if word == b"EHLO" else None

    def data(self, conn, s, nth):
        conn.send(b"354 go ahead\r\n")
        action = self.fires("data-text", nth)
        lines = []
        while True:
            if action and len(lines) == 2:
                self.act(conn, s, action)
            line = conn.line()
            if line == b".":
                break
            lines.append(line)
        data = b"".join(l + b"\r\n" for l in lines)
        record = [data, False]
        with self.lock:
            self.taken.append(record)
        action = self.fires("end-of-text", nth)
        if action and self.act(conn, s, action, b"250"):
            return
        conn.send(b"250 queued\r\n")
        record[1] = True


def unstuff(data):
    """The text of a message as received after DATA, with the doubled dots undone."""
    out = []
    for l in crlf_lines(data) if data else []:
        out.append(l[1:] if l.startswith(b".") else l)
    return b"".join(l + b"\r\n" for l in out)
