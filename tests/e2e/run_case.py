#!/usr/bin/env python3
"""Runs one end-to-end case (tests/e2e/README.md) against the real program.

    run_case.py --voskel build/voskel [--keep] cases/NAME.case

Exit status 0 when the case passes, 1 when it fails (or cannot be read).

As a module it offers the pieces to test scripts (tests/e2e/test_*.py):

    from run_case import run_voskel, clean_env
    from scripted_server import ScriptedServer

    res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % srv.port], cwd=tmp, timeout=30)
    res.status, res.signal, res.stdout, res.stderr, res.elapsed, res.cpu, res.max_rss_kb
"""

import argparse
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_server import ScriptedServer, ScriptError, show, show_line, unescape, unified  # noqa: E402
import netns  # noqa: E402

# A program that has not ended by then is killed: far above any case's own waits.
DEFAULT_TIMEOUT = 90.0

WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]

# The named masks and the text each one stands for.
MASKS = {
    "date": r"(?:Sun|Mon|Tue|Wed|Thu|Fri|Sat), [1-9][0-9]? "
            r"(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]+ "
            r"[0-9]{2}:[0-9]{2}:[0-9]{2}",
    "t": r"(?:  [0-9]| [1-9][0-9]|[1-9][0-9]{2,})",
    "hex8": r"[0-9a-f]{8}",
    "any": r"[^\r\n]*",
}
MASK_RE = re.compile(r"\{(date|t|hex8|any)\}")


# ---------------------------------------------------------------- running the program


class RunResult:
    """How one run of the program ended."""

    def __init__(self):
        self.status = None  # exit status, or None when ended by a signal
        self.signal = None  # the signal number that ended it, or None
        self.stdout = b""
        self.stderr = b""
        self.elapsed = 0.0  # wall-clock seconds from start to end
        self.start = 0.0  # time.time() just before the start
        self.end = 0.0  # time.time() just after the end
        self.cpu = 0.0  # user + system CPU seconds of the program
        self.user_cpu = 0.0
        self.sys_cpu = 0.0
        self.max_rss_kb = 0
        self.timed_out = False
        self.pid = None

    def describe(self):
        if self.timed_out:
            return "killed after the time-out"
        if self.signal is not None:
            return "ended by signal %s" % signal_name(self.signal)
        return "exit status %d" % self.status


def signal_name(num):
    try:
        return signal.Signals(num).name[3:]
    except ValueError:
        return str(num)


def clean_env(extra=None):
    """The current environment without VOSKEL_TCP_CFG, plus extra (a dict)."""
    env = dict(os.environ)
    env.pop("VOSKEL_TCP_CFG", None)
    if extra:
        env.update(extra)
    return env



def script_args(parser=None):
    """The arguments of a test script: --voskel PATH (made absolute) and those parser
    adds."""
    ap = parser or argparse.ArgumentParser()
    ap.add_argument("--voskel", required=True)
    args = ap.parse_args()
    args.voskel = os.path.abspath(args.voskel)
    return args


@contextlib.contextmanager
def work_dir(prefix, mode=None, base=None):
    """A fresh work directory (prefix; mode when given; under base, else the system's),
    removed afterwards, also on an error: a script's own, or one per case.

        with work_dir("voskel-mbox-") as tmp:
            ...
    """
    tmp = tempfile.mkdtemp(prefix=prefix, dir=base)
    try:
        if mode is not None:
            os.chmod(tmp, mode)
        yield tmp
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


@contextlib.contextmanager
def script_frame(prefix, parser=None, mode=None, base=None):
    """The frame of a test script's main: reads the arguments (--voskel PATH, and those
    parser adds), makes a fresh work directory (prefix; mode when given; under base, else
    the system's) and yields (args, the directory, an empty failure list); the directory
    is removed afterwards, also on an error. args.voskel is an absolute path.

        with script_frame("voskel-lock-") as (args, tmp, failures):
            ...
        return script_result(failures)
    """
    args = script_args(parser)
    with work_dir(prefix, mode, base) as tmp:
        yield args, tmp, []


class Check:
    """A script's failures, gathered: equal() adds one where got is not wanted."""

    def __init__(self):
        self.failures = []

    def equal(self, what, got, wanted):
        if got != wanted:
            self.failures.append("%s:\n  got    %.600r\n  wanted %.600r" % (what, got, wanted))


def script_result(failures, passed=None):
    """The end of a test script: each failure on a line of its own, or the passed text.
    Returns the script's exit status (0 pass, 1 fail)."""
    for f in failures:
        print("FAIL:", f)
    if not failures and passed:
        print(passed)
    return 1 if failures else 0

def run_voskel(voskel, args, cwd, env=None, timeout=DEFAULT_TIMEOUT, break_after=None,
               break_signal=signal.SIGINT, on_start=None):
    """Runs the program once with stdin /dev/null and returns a RunResult.

    env: the whole environment (default clean_env()). break_after: seconds after the
    start at which break_signal is sent. on_start(pid) is called once it runs. The
    program is killed (SIGKILL, by its PID) when it has not ended after timeout seconds.
    """
    res = RunResult()
    if env is None:
        env = clean_env()
    out = tempfile.TemporaryFile()
    err = tempfile.TemporaryFile()
    lock = threading.Lock()
    ended = [False]

    def send(sig, why):
        with lock:  # never signal a PID that has been reaped (and may be reused)
            if not ended[0]:
                if why == "timeout":
                    res.timed_out = True
                os.kill(proc.pid, sig)

    res.start = time.time()
    t0 = time.monotonic()
    proc = subprocess.Popen([os.path.abspath(voskel)] + list(args), cwd=cwd, env=env,
                            stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    res.pid = proc.pid
    timers = [threading.Timer(timeout, send, (signal.SIGKILL, "timeout"))]
    if break_after is not None:
        timers.append(threading.Timer(break_after, send, (break_signal, "break")))
    for t in timers:
        t.daemon = True
        t.start()
    if on_start:
        on_start(proc.pid)
    # Wait without reaping first, so that the timers can be stopped before the PID is free.
    while True:
        try:
            os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
            break
        except InterruptedError:
            continue
    with lock:
        ended[0] = True
    for t in timers:
        t.cancel()
    _, wstatus, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(wstatus)
    res.elapsed = time.monotonic() - t0
    res.end = time.time()
    if os.WIFSIGNALED(wstatus):
        res.signal = os.WTERMSIG(wstatus)
    else:
        res.status = os.WEXITSTATUS(wstatus)
    res.user_cpu = usage.ru_utime
    res.sys_cpu = usage.ru_stime
    res.cpu = usage.ru_utime + usage.ru_stime
    res.max_rss_kb = usage.ru_maxrss
    out.seek(0)
    err.seek(0)
    res.stdout = out.read()
    res.stderr = err.read()
    out.close()
    err.close()
    return res


def when_seen(srv, text, action):
    """Calls action once the scripted server srv has received text (within 20 s), from a
    thread of its own, which it returns."""
    def watch():
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if text in bytes(srv.transcript):
                action()
                return
            time.sleep(0.01)
    t = threading.Thread(target=watch, daemon=True)
    t.start()
    return t


def closed_port():
    """A loopback port with nothing listening, and the socket that keeps it so: bound but
    not listening, a connect to it is refused, and nobody else can take the port meanwhile."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    return s.getsockname()[1], s


# ---------------------------------------------------------------- the case file


class CaseError(Exception):
    """A malformed case file."""


SECTION_KINDS = {"dir", "file", "file-crlf", "file-raw", "server", "stdout", "stderr",
                 "expect", "expect-lf", "expect-raw", "absent", "files"}
NAMED = {"dir", "file", "file-crlf", "file-raw", "expect", "expect-lf", "expect-raw",
         "absent", "files"}


class Case:
    def __init__(self):
        self.args = []  # raw args: lines, placeholders not yet substituted
        self.env = []
        self.status = None
        self.signal = None
        self.break_after = None
        self.timeout = DEFAULT_TIMEOUT
        self.remote = None  # beyond loopback (a network namespace): the servers' address
        self.sections = []  # (kind, name, [lines])


def parse_case(text):
    case = Case()
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()  # the file's last line end
    lines = [line[:-1] if line.endswith("\r") else line for line in lines]
    i = 0
    while i < len(lines) and not lines[i].startswith("--- "):
        line = lines[i]
        i += 1
        if line.strip() == "" or line.startswith("#"):
            continue
        key, sep, value = line.partition(":")
        if not sep:
            raise CaseError("header line without ':': %r" % line)
        key = key.strip()
        value = value.strip()
        if key == "args":
            case.args.append(value)
        elif key == "env":
            if "=" not in value:
                raise CaseError("env line without '=': %r" % line)
            case.env.append(value)
        elif key == "status":
            case.status = int(value)
        elif key == "signal":
            name = value.upper()
            name = name if name.startswith("SIG") else "SIG" + name
            if not hasattr(signal, name):
                raise CaseError("unknown signal %r" % value)
            case.signal = getattr(signal, name)
        elif key == "break-after":
            case.break_after = float(value)
        elif key == "timeout":
            case.timeout = float(value)
        elif key == "host":
            remote = {"loopback": None, "remote": netns.REMOTE, "remote6": netns.REMOTE6}
            if value not in remote:
                raise CaseError("host: loopback, remote or remote6, not %r" % value)
            case.remote = remote[value]
        else:
            raise CaseError("unknown header %r" % key)
    if case.status is not None and case.signal is not None:
        raise CaseError("status: and signal: together")
    if case.status is None and case.signal is None:
        case.status = 0
    current = None
    for line in lines[i:]:
        if line.startswith("--- "):
            head = line[4:].strip()
            kind, _, name = head.partition(" ")
            name = name.strip()
            if kind not in SECTION_KINDS:
                raise CaseError("unknown section %r" % line)
            if kind in NAMED and not name:
                raise CaseError("section %r needs a name" % line)
            if kind in ("stdout", "stderr") and name:
                raise CaseError("section %r takes no name" % line)
            current = (kind, name, [])
            case.sections.append(current)
        else:
            current[2].append(line)
    servers = [name for kind, name, _ in case.sections if kind == "server"]
    if len(set(servers)) != len(servers):
        raise CaseError("two server sections with the same name")
    return case


# ---------------------------------------------------------------- expected text with masks


class Expect:
    """Matches one expected line (or raw text): masks become regex pieces, the rest is literal.
    Values matched by {date} and {t} are collected for the run-wide checks."""

    def __init__(self, text, log):
        self.text = text
        self.log = log
        self.kinds = []
        parts = []
        pos = 0
        for m in MASK_RE.finditer(text):
            parts.append(re.escape(text[pos:m.start()]))
            parts.append("(" + MASKS[m.group(1)] + ")")
            self.kinds.append(m.group(1))
            pos = m.end()
        parts.append(re.escape(text[pos:]))
        self.regex = re.compile("".join(parts), re.DOTALL)

    def match(self, actual):
        m = self.regex.fullmatch(actual)
        if m is None:
            return False
        for kind, value in zip(self.kinds, m.groups()):
            self.log.append((kind, value))
        return True


def split_lines(data):
    return re.findall(rb"[^\n]*\n|[^\n]+$", data)


def compare_lines(label, expected_lines, data, eol, log):
    """Compares bytes with expected lines, each standing for a line ending in eol.
    Returns a list of report lines, empty when they agree."""
    got = split_lines(data)
    ok = len(got) == len(expected_lines)
    exp_show = []
    for i, text in enumerate(expected_lines):
        line_ok = False
        if i < len(got):
            g = got[i]
            proper = g.endswith(eol) and not (eol == b"\n" and g.endswith(b"\r\n"))
            if proper:
                line_ok = Expect(text, log).match(g[: -len(eol)].decode("latin-1"))
        ok = ok and line_ok
        exp_show.append(show_line(got[i], eol) if line_ok else show(text.encode("latin-1")))
    if ok:
        return []
    got_show = [show_line(g, eol) for g in got]
    return ["%s differs (- expected, + found):" % label] + unified(exp_show, got_show)


def compare_raw(label, expected, data, log):
    """Compares bytes with an exact expected text (masks allowed)."""
    actual = data.decode("latin-1")
    if Expect(expected, log).match(actual):
        return []
    exp_show = [show(x.encode("latin-1")) for x in re.findall(r"[^\n]*\n|[^\n]+$", expected)]
    got_show = [show(x) for x in split_lines(data)]
    return ["%s differs (- expected, + found, in escapes):" % label] + unified(exp_show, got_show)


def compare_names(label, expected, names, log):
    """The exact list of names, in sorted order; masks may match any name once."""
    names = sorted(names, key=lambda n: n.encode("utf-8", "surrogateescape"))

    def assign(i, free):
        if i == len(expected):
            return True
        pat = Expect(expected[i], [])
        for j in list(free):
            if pat.match(names[j]):
                free.remove(j)
                if assign(i + 1, free):
                    return True
                free.add(j)
        return False

    if len(names) == len(expected) and assign(0, set(range(len(names)))):
        return []
    return ["%s: the names differ (- expected, + found):" % label] + unified(list(expected), names)


# ---------------------------------------------------------------- one case


class Runner:
    def __init__(self, voskel, case_path, keep=False):
        self.voskel = voskel
        self.case_path = case_path
        self.keep = keep
        self.report = []
        self.mask_log = []  # (mask, value) for every mask that matched

    def subst(self, text, for_regex=False):
        def repl(m):
            key = m.group(1)
            if key == "dir":
                value = self.dir
            elif key == "port":
                if "" in self.ports:
                    value = str(self.ports[""])
                elif len(self.ports) == 1:
                    value = str(next(iter(self.ports.values())))
                else:
                    raise CaseError("{port} with no single server")
            elif key == "closed-port":
                value = str(self.closed_port)
            elif key == "host":
                value = self.host
            elif key.startswith("port:"):
                name = key[5:]
                if name not in self.ports:
                    raise CaseError("{port:%s}: no such server" % name)
                value = str(self.ports[name])
            else:
                return m.group(0)
            return re.escape(value) if for_regex else value

        return re.sub(r"\{(dir|port|closed-port|host|port:[^{}]+)\}", repl, text)

    def path(self, name):
        p = os.path.normpath(os.path.join(self.dir, self.subst(name)))
        if p != self.dir and not p.startswith(self.dir + os.sep):
            raise CaseError("path outside the case directory: %r" % name)
        return p

    def run(self):
        with open(self.case_path, encoding="latin-1") as f:
            case = parse_case(f.read())
        work = tempfile.mkdtemp(prefix="voskel-case-")
        self.dir = os.path.join(work, "d")
        os.mkdir(self.dir)
        self.closed_port, keeper = closed_port()
        listen = case.remote or "127.0.0.1"
        # {host} as the arguments write it: an IPv6 address in brackets.
        self.host = "[%s]" % listen if ":" in listen else listen
        servers = {}
        try:
            for kind, name, _ in case.sections:
                if kind == "server":
                    servers[name] = ScriptedServer(name=name, host=listen)
            self.ports = {name: s.port for name, s in servers.items()}
            self.write_files(case)
            for kind, name, lines in case.sections:
                if kind == "server":
                    servers[name].start([self.subst_step(x) for x in lines])
            args = []
            for a in case.args:
                args.extend(self.subst(a).split())
            env_extra = {}
            for e in case.env:
                k, _, v = self.subst(e).partition("=")
                env_extra[k.strip()] = v
            res = run_voskel(self.voskel, args, cwd=self.dir, env=clean_env(env_extra),
                             timeout=case.timeout, break_after=case.break_after,
                             break_signal=case.signal or signal.SIGINT)
            self.res = res
            self.tz = env_extra.get("TZ", os.environ.get("TZ"))
            for s in servers.values():
                s.stop()
            self.check(case, res, servers)
        finally:
            for s in servers.values():
                s.stop(timeout=2)
            keeper.close()
            if self.keep:
                self.report.append("case directory kept: " + self.dir)
            else:
                shutil.rmtree(work, ignore_errors=True)
        return not any(not line.startswith("case directory kept") for line in self.report)

    def subst_step(self, line):
        for head in (">~ ", ">&~ "):
            if line.startswith(head):
                return head + self.subst(line[len(head):], for_regex=True)
        return self.subst(line)

    def write_files(self, case):
        for kind, name, lines in case.sections:
            if kind not in ("dir", "file", "file-crlf", "file-raw"):
                continue
            p = self.path(name)
            if kind == "dir":
                os.makedirs(p, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(p), exist_ok=True)
            if kind == "file-raw":
                data = unescape(self.subst("".join(lines)))
            else:
                eol = "\r\n" if kind == "file-crlf" else "\n"
                data = "".join(self.subst(x) + eol for x in lines).encode("latin-1")
            with open(p, "wb") as f:
                f.write(data)

    def check(self, case, res, servers):
        r = self.report
        if case.signal is not None:
            if res.timed_out or res.signal != case.signal:
                r.append("the program: %s, expected to end by signal %s"
                         % (res.describe(), signal_name(case.signal)))
        elif res.timed_out or res.status != case.status:
            r.append("the program: %s, expected exit status %d" % (res.describe(), case.status))

        for name, srv in servers.items():
            ok, text = srv.check(self.line_matcher)
            if not ok:
                r.append(text)

        sections = {kind: lines for kind, name, lines in case.sections if kind in ("stdout", "stderr")}
        r.extend(compare_lines("stdout", [self.subst(x) for x in sections.get("stdout", [])],
                               res.stdout, b"\n", self.mask_log))
        if "stderr" in sections:
            r.extend(compare_lines("stderr", [self.subst(x) for x in sections["stderr"]],
                                   res.stderr, b"\n", self.mask_log))
        elif res.stderr and r:
            r.append("stderr (not checked):")
            r.extend("  " + show_line(x, b"\n") for x in split_lines(res.stderr))

        taken = {}  # masked file name -> how many of its files earlier sections took
        for kind, name, lines in case.sections:
            if kind in ("expect", "expect-lf", "expect-raw"):
                p, label = self.expected_file(name, taken)
                if p is None or not os.path.isfile(p):
                    r.append("%s: missing" % label)
                    continue
                with open(p, "rb") as f:
                    data = f.read()
                if kind == "expect-raw":
                    text = unescape(self.subst("".join(lines))).decode("latin-1")
                    r.extend(compare_raw(label, text, data, self.mask_log))
                else:
                    eol = b"\r\n" if kind == "expect" else b"\n"
                    r.extend(compare_lines(label, [self.subst(x) for x in lines], data, eol,
                                           self.mask_log))
            elif kind == "absent":
                found = self.masked_matches(name) if MASK_RE.search(name) else (
                    [name] if os.path.lexists(self.path(name)) else [])
                for n in found:
                    r.append("file %s: present, expected absent" % n)
            elif kind == "files":
                p = self.path(name)
                if not os.path.isdir(p):
                    r.append("directory %s: missing" % name)
                    continue
                r.extend(compare_names("directory " + name, [self.subst(x) for x in lines],
                                       os.listdir(p), self.mask_log))
        self.check_masks(res)

    def masked_matches(self, name):
        """The files (as names relative to the case directory) that a masked name matches,
        in name order. Masks are allowed in the last part of the name only."""
        folder, _, base = self.subst(name).replace("\\", "/").rpartition("/")
        d = self.path(folder) if folder else self.dir
        if MASK_RE.search(folder) or not os.path.isdir(d):
            return []
        pat = Expect(base, [])
        names = sorted(n for n in os.listdir(d) if pat.match(n))
        return [(folder + "/" if folder else "") + n for n in names]

    def expected_file(self, name, taken):
        """The path an expect section checks, and its label. A masked name stands for the
        files it matches, in name order: each section with that name takes the next one."""
        if not MASK_RE.search(name):
            return self.path(name), "file " + name
        found = self.masked_matches(name)
        i = taken.get(name, 0)
        taken[name] = i + 1
        if i >= len(found):
            return None, "file %s (number %d of that name)" % (name, i + 1)
        return self.path(found[i]), "file " + found[i]

    def line_matcher(self, kind, value, text):
        if kind == "expect":
            return Expect(value, self.mask_log).match(text)
        return re.fullmatch(value, text) is not None

    def check_masks(self, res):
        """Every {date} is the date stamp of the run's start; every {t} fits in the run."""
        if any(kind == "date" for kind, _ in self.mask_log):
            # time(2) reads the kernel's coarse clock, which can lag time.time() by a few
            # milliseconds: across a second boundary the program may stamp the second before.
            stamps = start_stamps(res.start - 0.05, res.end, self.tz)
            for kind, value in self.mask_log:
                if kind == "date" and value not in stamps:
                    self.report.append("date stamp %r is not the time of the run's start (%s)"
                                       % (value, " or ".join(sorted(stamps))))
        limit = int(res.elapsed) + 1
        for kind, value in self.mask_log:
            if kind == "t" and int(value) > limit:
                self.report.append("elapsed seconds %r exceed the run's %.1f s" % (value, res.elapsed))


def start_stamps(start, end, tz):
    """The date stamps of every second from start to end, in the program's time zone."""
    old = os.environ.get("TZ")
    try:
        if tz is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = tz
        time.tzset()
        out = set()
        for s in range(int(start), int(end) + 1):
            t = time.localtime(s)
            out.add("%s, %d %s %d %02d:%02d:%02d" % (WEEKDAYS[(t.tm_wday + 1) % 7], t.tm_mday,
                                                     MONTHS[t.tm_mon - 1], t.tm_year, t.tm_hour,
                                                     t.tm_min, t.tm_sec))
        return out
    finally:
        if old is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = old
        time.tzset()


def main(argv):
    ap = argparse.ArgumentParser(description="Runs one end-to-end case.")
    ap.add_argument("--voskel", required=True, help="the program to run")
    ap.add_argument("--keep", action="store_true", help="keep the case's directory")
    ap.add_argument("case")
    opts = ap.parse_args(argv)
    name = os.path.splitext(os.path.basename(opts.case))[0]
    try:
        with open(opts.case, encoding="latin-1") as f:
            remote = parse_case(f.read()).remote
    except (CaseError, OSError):
        remote = False  # the run below reports it
    if remote:
        # The whole case runs again inside a network namespace of its own.
        rc = netns.reenter([os.path.abspath(__file__)] + list(argv))
        if rc is not None:
            return rc
    runner = Runner(opts.voskel, opts.case, opts.keep)
    try:
        ok = runner.run()
    except (CaseError, ScriptError, ValueError, OSError) as e:
        print("FAIL %s: the case cannot be run: %s" % (name, e))
        return 1
    out = sys.stdout.buffer
    for line in runner.report:
        out.write(line.encode("latin-1", "replace") + b"\n")
    out.write(("%s %s\n" % ("ok" if ok else "FAIL", name)).encode())
    out.flush()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
