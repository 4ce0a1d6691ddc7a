#!/usr/bin/env python3
"""Proves the case runner and the scripted server on their own, with a stand-in client.

The stand-in is a tiny program that does what its arguments say (connect, send, read,
print, write files, exit), so each case below knows exactly what the runner must find.
Every case states whether the runner has to pass or fail it: a harness that cannot fail
proves nothing. Takes --voskel like every test script, but does not run the program.
"""

import os
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_case  # noqa: E402
from run_case import script_frame, script_result  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

# The stand-in client. Operations, one argument each, values with \xHH escapes:
#   connect:PORT  send:TEXT (CR LF added)  sendraw:TEXT  recv (one line into the log)
#   print:TEXT  eprint:TEXT  write:NAME=TEXT  sleep:SECONDS  close  exit:N
#   getenv:NAME (prints its value or "-")  date (prints the current date stamp)
#   save:NAME (writes every line received so far to NAME, raw)  drain (reads to EOF)
FAKE = r'''#!/usr/bin/python3
import os, socket, sys, time
def unesc(s):
    return s.encode("latin-1").decode("unicode_escape").encode("latin-1")
sock = None
got = b""
buf = b""
for op in sys.argv[1:]:
    name, _, val = op.partition(":")
    if name == "connect":
        sock = socket.create_connection(("127.0.0.1", int(val)), timeout=10)
    elif name == "refuse":
        try:
            socket.create_connection(("127.0.0.1", int(val)), timeout=5)
            print("connected")
        except ConnectionRefusedError:
            print("refused")
    elif name == "send":
        sock.sendall(unesc(val) + b"\r\n")
    elif name == "sendraw":
        sock.sendall(unesc(val))
    elif name == "recv":
        while b"\n" not in buf:
            d = sock.recv(4096)
            if not d:
                break
            buf += d
        line, sep, buf = buf.partition(b"\n")
        got += line + sep
    elif name == "drain":
        sock.settimeout(float(val or 10))
        try:
            while True:
                d = sock.recv(4096)
                if not d:
                    break
                got += d
        except socket.timeout:
            print("timeout")
    elif name == "save":
        open(val, "wb").write(got)
    elif name == "print":
        sys.stdout.buffer.write(unesc(val) + b"\n"); sys.stdout.flush()
    elif name == "eprint":
        sys.stderr.buffer.write(unesc(val) + b"\n"); sys.stderr.flush()
    elif name == "write":
        path, _, text = val.partition("=")
        open(path, "wb").write(unesc(text))
    elif name == "sleep":
        time.sleep(float(val))
    elif name == "close":
        sock.close(); sock = None
    elif name == "getenv":
        print(os.environ.get(val, "-"))
    elif name == "date":
        print(time.strftime("%a, ", time.localtime()) + str(time.localtime().tm_mday)
              + time.strftime(" %b %Y %H:%M:%S", time.localtime()))
    elif name == "exit":
        sys.exit(int(val))
    else:
        sys.exit("bad op " + op)
'''

# (name, True when the runner must pass it or else a text its report must hold, case)
CASES = [
    ("full-dialogue", True, r"""
        # A login, a command, files and console, all as expected.
        args: connect:{port} recv send:USER\x20joe recv send:QUIT recv
        args: write:mail/0001.msg=Hi\r\nthere\r\n write:log.txt=\n\x20\x200\x20done\n
        args: print:Fetched\x201 exit:8
        status: 8
        --- dir mail
        --- server
        < +OK ready
        > USER joe
        < +OK
        > QUIT
        < +OK bye
        --- stdout
        Fetched 1
        --- expect mail/0001.msg
        Hi
        there
        --- expect-lf log.txt

        {t} done
        --- files mail
        0001.msg
        """),
    ("masks-and-names", True, r"""
        args: write:a/5f3c0a1b.msg=x write:a/5f3c0a1c.msg=y write:a/note=\x00\xff\\
        --- dir a
        --- files a
        note
        {hex8}.msg
        {hex8}.msg
        --- expect-raw a/note
        \0\xff\\
        --- absent a/other
        """),
    ("masked-file-names", True, r"""
        # Masked names take the matching files in name order.
        args: write:mail/b29cded1.msg=two\r\n write:mail/b29cded0.msg=one\r\n
        --- dir mail
        --- expect mail/{hex8}.msg
        one
        --- expect mail/{hex8}.msg
        two
        --- absent mail/{hex8}.wrk
        """),
    ("masked-file-names-out-of-order", "file mail/b29cded0.msg differs", r"""
        args: write:mail/b29cded1.msg=two\r\n write:mail/b29cded0.msg=one\r\n
        --- dir mail
        --- expect mail/{hex8}.msg
        two
        --- expect mail/{hex8}.msg
        one
        """),
    ("masked-file-name-missing", "number 2 of that name", r"""
        args: write:mail/b29cded0.msg=one\r\n
        --- dir mail
        --- expect mail/{hex8}.msg
        one
        --- expect mail/{hex8}.msg
        two
        """),
    ("masked-absent-present", "present, expected absent", r"""
        args: write:mail/b29cded0.wrk=x
        --- dir mail
        --- absent mail/{hex8}.wrk
        """),
    ("unexpected-line", "+C: QUIT", r"""
        # The client sends QUIT that the script did not expect.
        args: connect:{port} recv send:USER\x20joe recv send:QUIT
        --- server
        < +OK ready
        > USER joe
        < -ERR no
        """),
    ("missing-line", "-C: QUIT", r"""
        args: connect:{port} recv close
        --- server
        < +OK ready
        > QUIT
        """),
    ("bare-lf-line", "+C: QUIT\\n", r"""
        # A line ended by LF alone is not the expected CR LF line.
        args: connect:{port} recv sendraw:QUIT\n
        --- server
        < +OK ready
        > QUIT
        """),
    ("wrong-status", "exit status 3, expected exit status 2", """
        args: exit:3
        status: 2
        """),
    ("wrong-stdout", "+two", """
        args: print:one print:two
        --- stdout
        one
        """),
    ("stdout-must-be-empty", "+surprise", """
        args: print:surprise
        """),
    ("stderr-checked", True, """
        args: eprint:Err=Connect
        --- stderr
        Err=Connect
        """),
    ("crlf-file-written-with-lf", "+line\\n", r"""
        args: write:m.txt=line\n
        --- expect m.txt
        line
        """),
    ("file-content-differs", "+lime", r"""
        args: write:m.txt=lime\r\n
        --- expect m.txt
        line
        """),
    ("absent-but-present", "present, expected absent", """
        args: write:x=1
        --- absent x
        """),
    ("extra-name", "+b", """
        args: write:d/a=1 write:d/b=1
        --- dir d
        --- files d
        a
        """),
    ("files-before-run", True, r"""
        # The before-files arrive with their line ends: LF, CR LF, raw.
        args: connect:{port} recv
        --- file in/lf.txt
        a
        b
        --- file-crlf in/crlf.txt
        a
        b
        --- file-raw in/raw.bin
        \x1a\0
        z\t
        --- server
        < +OK
        --- expect-raw in/lf.txt
        a\nb\n
        --- expect-raw in/crlf.txt
        a\r\nb\r\n
        --- expect-raw in/raw.bin
        \x1a\0z\t
        """),
    ("raw-send-and-regex", True, r"""
        # <raw bytes reach the client unchanged; >~ matches a line whole.
        args: connect:{port} recv recv send:APOP\x20joe\x200123456789abcdef0123456789abcdef save:got.bin
        --- server
        <raw +OK\x20<1.2@h>\r\nsecond\n
        >~ APOP joe [0-9a-f]{32}
        --- expect-raw got.bin
        +OK <1.2@h>\r\nsecond\n
        """),
    ("regex-whole-line", "+C: APOP joe x", r"""
        args: connect:{port} recv send:APOP\x20joe\x20x
        --- server
        < +OK
        >~ APOP
        """),
    ("two-servers", True, r"""
        args: connect:{port:pop} recv close connect:{port:smtp} recv send:QUIT recv
        --- server pop
        < +OK pop
        --- server smtp
        < 220 smtp
        > QUIT
        < 221 bye
        """),
    ("never-connected", "never connected", """
        args: exit:0
        --- server
        < +OK ready
        """),
    ("closed-port", True, """
        args: refuse:{closed-port}
        --- stdout
        refused
        """),
    ("placeholders-in-text", True, """
        args: print:{dir} print:{port}
        --- server nobody
        --- stdout
        {dir}
        {port}
        """),
    ("date-of-the-run", True, """
        args: date
        --- stdout
        {date}
        """),
    ("date-not-of-the-run", "is not the time of the run's start", """
        args: print:Sun,\\x205\\x20Jun\\x202011\\x2009:07:03
        --- stdout
        {date}
        """),
    ("time-zone", True, """
        env: TZ=Asia/Tokyo
        args: date
        --- stdout
        {date}
        """),
    ("env-and-cfg", True, """
        env: VOSKEL_X={dir}/x
        args: getenv:VOSKEL_X getenv:VOSKEL_TCP_CFG
        --- stdout
        {dir}/x
        -
        """),
    ("break-after", True, """
        break-after: 0.5
        signal: INT
        args: sleep:20
        """),
    ("break-expected-but-exited", "expected to end by signal INT", """
        signal: INT
        args: exit:0
        """),
    ("killed-after-timeout", "killed after the time-out", """
        timeout: 1
        args: sleep:30
        """),
    ("stall-until-client-closes", True, """
        # The server neither reads nor sends: the client gives up by itself.
        args: connect:{port} recv drain:0.5 close print:gave\\x20up
        --- server
        < +OK
        stall
        --- stdout
        timeout
        gave up
        """),
    ("server-closes", True, """
        args: connect:{port} drain:5 print:closed
        --- server
        < +OK
        close
        --- stdout
        closed
        """),
    ("expect-close", True, """
        args: connect:{port} recv close sleep:0.3
        --- server
        < -ERR go away
        expect-close
        """),
    ("expect-close-but-more", "+C: QUIT", """
        args: connect:{port} recv send:QUIT close
        --- server
        < -ERR go away
        expect-close
        """),
    ("joined-in-one-write", True, r"""
        # Lines written at once pass >&; so does a >&~ line.
        args: connect:{port} recv sendraw:MAIL\r\nRCPT\x20a\r\nDATA\r\n drain
        --- server
        < 220 hi
        > MAIL
        >&~ RCPT [a-z]
        >& DATA
        close
        """),
    ("joined-but-written-apart", "came in a read of its own", r"""
        args: connect:{port} recv send:MAIL sleep:0.3 send:RCPT drain
        --- server
        < 220 hi
        > MAIL
        >& RCPT
        close
        """),
    ("quiet-while-the-client-waits", True, r"""
        args: connect:{port} recv send:NEXT drain
        --- server
        < +OK
        > NEXT
        pause 0.2
        quiet
        close
        """),
    ("quiet-but-the-client-sent", "before its turn", r"""
        args: connect:{port} send:ONE send:TWO drain
        --- server
        > ONE
        pause 0.3
        quiet
        > TWO
        close
        """),
    ("pause-records", "+C: NOOP", """
        # A line sent while the server pauses still counts.
        args: connect:{port} send:NOOP sleep:0.5
        --- server
        pause 0.2
        """),
]


def run_one(fake, name, text):
    with tempfile.NamedTemporaryFile("w", suffix=".case", delete=False) as f:
        f.write(textwrap.dedent(text).lstrip("\n"))
        path = f.name
    try:
        p = subprocess.run([sys.executable, os.path.join(HERE, "run_case.py"), "--voskel", fake,
                            path], capture_output=True, text=True, timeout=120)
        return p.returncode, p.stdout + p.stderr
    finally:
        os.unlink(path)


def test_api(fake):
    """The module API that timing and signal tests use."""
    problems = []
    srv = ScriptedServer(["< +OK hi", "> QUIT", "< +OK bye"])
    srv.start()
    with tempfile.TemporaryDirectory() as d:
        res = run_case.run_voskel(fake, ["connect:%d" % srv.port, "recv", "send:QUIT", "recv",
                                         "sleep:0.2"], cwd=d, timeout=20)
    srv.stop()
    ok, report = srv.check()
    if not ok or res.status != 0 or res.elapsed < 0.2 or res.cpu <= 0 or res.max_rss_kb <= 0:
        problems.append("api run: %s status=%s elapsed=%.2f cpu=%.3f\n%s"
                        % (ok, res.describe(), res.elapsed, res.cpu, report))
    if srv.lines() != [b"QUIT\r\n"]:
        problems.append("api transcript: %r" % srv.lines())
    with tempfile.TemporaryDirectory() as d:
        res = run_case.run_voskel(fake, ["sleep:20"], cwd=d, timeout=20, break_after=0.3,
                                  break_signal=signal.SIGTERM)
    if res.signal != signal.SIGTERM or res.elapsed > 10:
        problems.append("api break: %s" % res.describe())
    return problems


def main():
    # --voskel is not used: the runner is tested with a stand-in.
    with script_frame("voskel-selftest-") as (_, d, failures):
        fake = os.path.join(d, "fake-client")
        with open(fake, "w") as f:
            f.write(FAKE)
        os.chmod(fake, stat.S_IRWXU)
        os.environ["VOSKEL_TCP_CFG"] = "/nonexistent/cfg"  # the runner must drop it
        t0 = time.monotonic()
        for name, expect, text in CASES:
            rc, out = run_one(fake, name, text)
            passed = rc == 0
            must_pass = expect is True
            wrong_reason = not must_pass and expect not in out
            if rc not in (0, 1) or passed != must_pass or wrong_reason or "Traceback" in out:
                failures.append("%s: runner exit %d, expected %s\n%s"
                                % (name, rc, "pass" if must_pass else "fail", out))
            else:
                print("ok %-28s (runner %s as it must)" % (name, "passed" if passed else "failed"))
        failures.extend(test_api(fake))
        print("%d cases in %.1f s" % (len(CASES), time.monotonic() - t0))
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
