"""Scripted loopback server for the end-to-end tests.

One ScriptedServer listens on 127.0.0.1 (or ::1) at a port chosen at run time, accepts one
connection and plays its script in a thread of its own, recording every byte the
client sends. The script language is the `--- server` section of a case file
(tests/e2e/README.md):

    < text        send text and CR LF
    <raw bytes    send exact bytes given with escapes (\\r \\n \\t \\0 \\xHH \\\\)
    > text        expect the client's next line to be exactly text (CR LF ended)
    >~ regex      expect a line matching the regular expression whole
    >& text       (and >&~ regex) the same, and the line must have come in the same
                  read as the line before it: commands the client wrote at once
    pause SECONDS wait (still recording what the client sends)
    quiet         the client must have sent nothing since the last line a step took
    close         close the connection
    stall         neither read nor send until the client closes (or 60 s)
    expect-close  expect the client to close without sending anything more

After the script the server keeps reading until the client closes, so a line the
client sends that the script did not expect is caught. Judging is done afterwards by
check(): the lines received must equal the expected lines, in order.

Use from a test script:

    srv = ScriptedServer(["< +OK ready", "> QUIT", "< +OK bye"])
    srv.start()
    ... run the program against srv.port ...
    srv.stop()
    ok, report = srv.check()
"""

import bisect
import re
import select
import socket
import threading
import time

# How long one step may wait for the client before the server gives up on it.
STEP_TIMEOUT = 60.0
# A client line longer than this without LF is cut into a line of its own, so a
# runaway client cannot make the server hold unbounded data in one line.
MAX_LINE = 1 << 20


class ScriptError(Exception):
    """A malformed script line."""


def unescape(text):
    """Turns the escapes \\r \\n \\t \\0 \\xHH \\\\ of a raw line into bytes."""
    out = bytearray()
    i = 0
    simple = {"r": 13, "n": 10, "t": 9, "0": 0, "\\": 92}
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("latin-1")
            i += 1
            continue
        if i + 1 >= len(text):
            raise ScriptError("a lone backslash ends the raw text: %r" % text)
        e = text[i + 1]
        if e in simple:
            out.append(simple[e])
            i += 2
        elif e == "x" and re.fullmatch(r"[0-9a-fA-F]{2}", text[i + 2:i + 4]):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            raise ScriptError("unknown escape \\%s in %r" % (e, text))
    return bytes(out)


def show(data):
    """Readable form of bytes for reports: printable text as is, others escaped."""
    out = []
    for b in data:
        if b == 13:
            out.append("\\r")
        elif b == 10:
            out.append("\\n")
        elif b == 9:
            out.append("\\t")
        elif b == 92:
            out.append("\\\\")
        elif b < 32 or b == 127:
            out.append("\\x%02x" % b)
        else:
            out.append(chr(b))
    return "".join(out)


def show_line(raw, eol=b"\r\n"):
    """A received line for a report: its text when it ends in eol, else all of it escaped."""
    if eol == b"\r\n" and raw.endswith(b"\r\n"):
        return show(raw[:-2])
    if eol == b"\n" and raw.endswith(b"\n") and not raw.endswith(b"\r\n"):
        return show(raw[:-1])
    if raw.endswith(b"\n"):
        return show(raw)
    return show(raw) + "  [no line end]"


def parse_script(lines):
    """Parses script lines into steps (kind, value). Blank lines and # comments are skipped."""
    steps = []
    for line in lines:
        line = line.rstrip("\n")
        if line.endswith("\r"):
            line = line[:-1]
        if line.strip() == "" or line.startswith("#"):
            continue
        if line.startswith("<raw"):
            if line != "<raw" and not line.startswith("<raw "):
                raise ScriptError("bad step: %r" % line)
            steps.append(("send", unescape(line[5:])))
        elif line == "<" or line.startswith("< "):
            steps.append(("send", line[2:].encode("latin-1") + b"\r\n"))
        elif line.startswith(">&~ "):
            steps.append(("expect-re&", line[4:]))
        elif line == ">&" or line.startswith(">& "):
            steps.append(("expect&", line[3:]))
        elif line.startswith(">~ "):
            steps.append(("expect-re", line[3:]))
        elif line == ">" or line.startswith("> "):
            steps.append(("expect", line[2:]))
        elif line.startswith("pause "):
            try:
                steps.append(("pause", float(line[6:])))
            except ValueError:
                raise ScriptError("bad pause: %r" % line)
        elif line in ("close", "stall", "expect-close", "quiet"):
            steps.append((line, None))
        else:
            raise ScriptError("unknown step: %r" % line)
    return steps


class ScriptedServer:
    """One scripted server on a loopback port chosen at run time.

    The port is bound when the object is made, so it can be handed to the program
    (and substituted into other scripts) before the script starts.
    """

    def __init__(self, script=None, name="", step_timeout=STEP_TIMEOUT, host="127.0.0.1"):
        self.name = name
        self.step_timeout = step_timeout
        self.steps = []
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.connected = False
        self.client_closed = False
        self.buffer = bytearray()  # received, not yet taken by a step
        self.transcript = bytearray()  # every byte received, in order
        self.read_ends = []  # transcript length after each read, for the >& steps
        self.events = []  # the dialogue as it happened: ("S"|"C"|"note", bytes/text)
        self.errors = []
        self._stop_r, self._stop_w = socket.socketpair()
        self._stopping = False
        self._stop_at = None
        self._thread = None
        if script is not None:
            self.set_script(script)

    # ----- set-up and control -----

    def set_script(self, script):
        """Sets the script: a list of lines, or one text of lines."""
        if isinstance(script, str):
            script = script.split("\n")
        self.steps = parse_script(script)

    def start(self, script=None):
        """Starts playing the script in a thread; returns at once."""
        if script is not None:
            self.set_script(script)
        self._thread = threading.Thread(target=self._run, name="server-" + self.name, daemon=True)
        self._thread.start()
        return self

    def stop(self, timeout=10.0):
        """Tells the server that the client is gone (its process ended), then waits for the
        thread: what the client sent is still read up to its close."""
        # Data the client sent before it ended is already in the socket: one second is plenty.
        self._stop_at = time.monotonic() + 1.0
        self._stopping = True
        try:
            self._stop_w.send(b"x")
        except OSError:
            pass
        self.join(timeout)

    def join(self, timeout=None):
        if self._thread is not None:
            self._thread.join(timeout)
            if self._thread.is_alive():
                self.errors.append("server %s did not finish" % (self.name or "(default)"))
                return
        self.listener.close()  # closing twice is harmless
        self._stop_r.close()
        self._stop_w.close()

    def lines(self):
        """The received bytes split into lines, each with its line end."""
        return re.findall(rb"[^\n]*\n|[^\n]+$", bytes(self.transcript))

    # ----- the server thread -----

    def _run(self):
        try:
            if not self._accept():
                self.listener.close()
                return
            self.listener.close()
            for kind, value in self.steps:
                if self.conn is None or not self._step(kind, value):
                    break
            if self.conn is not None:
                self._read_until_close(self.step_timeout)
        except Exception as e:  # a fault of the server is a failure of the case, not a crash
            self.errors.append("server %s: %s: %s" % (self.name or "(default)", type(e).__name__, e))
        finally:
            if self.conn is not None:
                self.conn.close()
                self.conn = None

    def _accept(self):
        deadline = time.monotonic() + 3600
        while not self._stopping and time.monotonic() < deadline:
            r, _, _ = select.select([self.listener, self._stop_r], [], [], 1.0)
            if self.listener in r:
                self.conn, _ = self.listener.accept()
                self.conn.setblocking(False)
                self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.connected = True
                return True
        return False

    def _step(self, kind, value):
        """Plays one step; returns False when the connection is gone."""
        if kind == "send":
            return self._send(value)
        if kind in ("expect", "expect-re", "expect&", "expect-re&"):
            return self._take_line(self.step_timeout) is not None
        if kind == "pause":
            self._pump(time.monotonic() + value, until_line=False)
            return True
        if kind == "close":
            self._drain_now()
            self.events.append(("note", "(server closes the connection)"))
            self.conn.close()
            self.conn = None
            return False
        if kind == "quiet":
            self._drain_now(keep=True)
            if self.buffer:
                self.errors.append("server %s: the client sent %s before its turn"
                                   % (self.name or "(default)", show_line(bytes(self.buffer))))
            return True
        if kind == "stall":
            self._stall()
            return True
        if kind == "expect-close":
            before = len(self.transcript)
            if not self._read_until_close(self.step_timeout):
                self.errors.append(
                    "server %s: the client did not close the connection" % (self.name or "(default)"))
            elif len(self.transcript) == before:
                self.events.append(("note", "(client closes the connection)"))
            return False
        raise ScriptError("unknown step kind " + kind)

    def _send(self, data):
        self.events.append(("S", data))
        view = memoryview(data)
        deadline = time.monotonic() + self.step_timeout
        while view:
            try:
                n = self.conn.send(view)
                view = view[n:]
                continue
            except BlockingIOError:
                pass
            except OSError as e:
                self.events.append(("note", "(send failed: %s)" % e.strerror))
                return False
            if time.monotonic() > deadline:
                self.errors.append("server %s: the client does not read" % (self.name or "(default)"))
                return False
            select.select([], [self.conn], [], 0.5)
        return True

    def _recv_some(self):
        """Reads what is there now. Returns False at the client's close (or reset)."""
        try:
            data = self.conn.recv(65536)
        except BlockingIOError:
            return True
        except (ConnectionResetError, OSError):
            self.client_closed = True
            return False
        if not data:
            self.client_closed = True
            return False
        self.buffer += data
        self.transcript += data
        self.read_ends.append(len(self.transcript))
        return True

    def _pump(self, deadline, until_line):
        """Reads until a full line is buffered (until_line), the client closes, or the
        deadline. After stop() only data already on its way is waited for."""
        while not self.client_closed:
            if until_line and (b"\n" in self.buffer or len(self.buffer) >= MAX_LINE):
                return
            now = time.monotonic()
            stopping = self._stopping
            if stopping:
                deadline = min(deadline, self._stop_at)
            if now >= deadline:
                return
            # After stop() the wake-up byte stays in the pipe, so only the client is watched.
            watch = [self.conn] if stopping else [self.conn, self._stop_r]
            r, _, _ = select.select(watch, [], [], deadline - now)
            if self.conn in r:
                self._recv_some()

    def _take_line(self, timeout):
        """The client's next line with its line end (or what came before its close);
        None when the client closed or went silent first."""
        self._pump(time.monotonic() + timeout, until_line=True)
        i = self.buffer.find(b"\n")
        if i < 0 and len(self.buffer) >= MAX_LINE:
            i = MAX_LINE - 1
        if i >= 0:
            line = bytes(self.buffer[: i + 1])
            del self.buffer[: i + 1]
            self.events.append(("C", line))
            return line
        if self.buffer:
            self.events.append(("C", bytes(self.buffer)))
            self.buffer.clear()
        if self.client_closed:
            self.events.append(("note", "(client closes the connection)"))
        else:
            self.events.append(("note", "(no line from the client)"))
        return None

    def _drain_now(self, keep=False):
        """Reads what has arrived; keep: leaves it for the next steps."""
        while not self.client_closed:
            r, _, _ = select.select([self.conn], [], [], 0)
            if not r or not self._recv_some():
                break
        if not keep:
            self._flush_buffer_events()

    def _flush_buffer_events(self):
        for line in re.findall(rb"[^\n]*\n|[^\n]+$", bytes(self.buffer)):
            self.events.append(("C", line))
        self.buffer.clear()

    def _read_until_close(self, timeout):
        """Records what the client still sends until it closes. Returns True at its close."""
        self._pump(time.monotonic() + timeout, until_line=False)
        self._flush_buffer_events()
        return self.client_closed

    def _stall(self):
        """Waits for the client's close without reading: the client's data stays unread in
        the socket, so its sends back up once the buffers are full."""
        poller = select.poll()
        poller.register(self.conn, select.POLLRDHUP | select.POLLERR | select.POLLHUP)
        poller.register(self._stop_r, select.POLLIN)
        deadline = time.monotonic() + 60.0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            events = poller.poll(left * 1000)
            for fd, _ in events:
                if fd == self.conn.fileno():
                    return
                return

    # ----- judging -----

    def expected_lines(self):
        """The expected lines as (kind, value), a >& line under the kind of its plain form."""
        return [(k.rstrip("&"), v) for k, v in self.steps
                if k in ("expect", "expect-re", "expect&", "expect-re&")]

    def joined_lines(self):
        """Indexes into expected_lines() of the lines that must share a read with the one
        before them."""
        kinds = [k for k, _ in self.steps if k in ("expect", "expect-re", "expect&", "expect-re&")]
        return {i for i, k in enumerate(kinds) if k.endswith("&") and i > 0}

    def _read_of(self, offset):
        """Which read brought the transcript byte at offset."""
        return bisect.bisect_right(self.read_ends, offset)

    def _same_read(self, got, i):
        """Whether received line i came whole in the read that ended line i - 1."""
        start = sum(len(g) for g in got[:i])
        end = start + len(got[i])
        read = self._read_of(start - 1)
        return self._read_of(start) == read and self._read_of(end - 1) == read

    def check(self, matcher=None):
        """Compares the received lines with the script's expected lines.

        matcher(kind, value, text) -> bool judges one line without its CR LF; the default
        compares `>` lines literally and `>~` lines as a whole-line regex. Returns (ok, report).
        """
        if matcher is None:
            matcher = default_matcher
        label = "server" + (" " + self.name if self.name else "")
        expected = self.expected_lines()
        got = self.lines()
        problems = list(self.errors)
        if not self.connected and self.steps:
            problems.append("%s: the client never connected" % label)
        ok = not problems and len(got) == len(expected)
        joined = self.joined_lines()
        exp_show = []
        for i, (kind, value) in enumerate(expected):
            line_ok = False
            if i < len(got) and got[i].endswith(b"\r\n"):
                line_ok = matcher(kind, value, got[i][:-2].decode("latin-1"))
            if line_ok and i in joined and not self._same_read(got, i):
                line_ok = False
                problems.append("%s: line %d (%s) came in a read of its own, not with the line "
                                "before it" % (label, i + 1, show_line(got[i])))
            ok = ok and line_ok
            if line_ok:
                exp_show.append("C: " + show_line(got[i]))
            else:
                exp_show.append("C: " + (value if kind == "expect" else "~" + value))
        if ok:
            return True, ""
        report = []
        report.extend(problems)
        got_show = ["C: " + show_line(g) for g in got]
        if exp_show or got_show:
            report.append("%s: the client's lines differ from the script (- expected, + received):"
                          % label)
            report.extend(unified(exp_show, got_show, "received"))
        report.append("%s: the dialogue as it happened:" % label)
        for who, data in self.events:
            if who == "note":
                report.append("   " + data)
            else:
                report.append("   %s: %s" % (who, show_line(data)))
        return False, "\n".join(report)


def default_matcher(kind, value, text):
    if kind == "expect":
        return text == value
    return re.fullmatch(value, text) is not None


def unified(expected, got, what="found"):
    """A unified diff of two lists of display lines, as a list of lines."""
    import difflib

    lines = list(difflib.unified_diff(expected, got, "expected", what, lineterm="", n=3))
    if not lines:  # same display, different bytes (e.g. a line end): show both in full
        lines = ["- " + e for e in expected] + ["+ " + g for g in got]
    return ["  " + line for line in lines]
