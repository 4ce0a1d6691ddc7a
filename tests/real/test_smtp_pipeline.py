#!/usr/bin/env python3
"""The send pipeline across messages against real servers: aiosmtpd (refusing some
recipients) and postfix's smtp-sink. The same queue is sent once in lock-step
(PIPELINING = off) and once pipelined; both runs must deliver the same messages, leave
the same files, print the same console and log the same status lines (the dialogue at
-v 4 in the order it happened, so there, without refusals, only as the same set of
lines), and the pipelined log must show
the next message's commands leaving before the reply to the text before them.

    test_smtp_pipeline.py --voskel PATH

Exit 0 pass, 77 skip (neither server there), else fail. With CI=true a missing
aiosmtpd fails instead of skipping.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from peers import SYSTEM_PYTHON, free_port, start_smtp  # noqa: E402
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402

USER, PASSWORD = "joe", "pw"


def queue_files(refusals):
    """Plain queue files: one and several recipients, dot lines, and (for a server that
    refuses 'nobody') a refused only recipient and a refused one among others."""
    files = []
    for n in range(6):
        rcpt = ["r%d@example.org" % n] + (["s%d@example.org" % n, "t%d@example.net" % n]
                                          if n % 3 == 1 else [])
        if refusals and n == 2:
            rcpt = ["nobody@example.org"]
        if refusals and n == 4:
            rcpt.insert(1, "nobody@example.net")
        body = "".join(".line %d of %d\n" % (i, n) for i in range(40 * (n + 1)))
        text = "From: a%d@example.org\nTo: %s\nSubject: %d\n\n%s" % (n, ", ".join(rcpt), n, body)
        files.append(("M%d.TXT" % n, text.encode()))
    return files


def sink_binary():
    for p in ("/usr/sbin/smtp-sink", "/usr/lib/postfix/sbin/smtp-sink"):
        if os.access(p, os.X_OK):
            return p
    return shutil.which("smtp-sink")


class Sink:
    """smtp-sink on a free loopback port, dumping each transaction to its own file."""

    def __init__(self, work):
        self.dump = os.path.join(work, "dump")
        os.makedirs(self.dump)
        os.chmod(self.dump, 0o777)
        self.port = free_port()
        self.proc = subprocess.Popen(
            [sink_binary(), "-u", "nobody", "-d", self.dump + "/m%H%M%S",
             "127.0.0.1:%d" % self.port, "16"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def messages(self):
        out = []
        for path in sorted(glob.glob(self.dump + "/*")):
            data = open(path, "rb").read()
            # The sink's own lines vary with the session: its id, the time.
            lines = [l for l in data.split(b"\n") if not l.startswith((b"Received:", b"\t"))]
            out.append(b"\n".join(lines))
        return sorted(out)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def run(voskel, work, server, port, files, pipelining, option):
    q = os.path.join(work, "q")
    os.makedirs(q)
    for name, data in files:
        with open(os.path.join(q, name), "wb") as f:
            f.write(data)
    cfg = os.path.join(work, "tcp.cfg")
    with open(cfg, "w") as f:
        f.write("PIPELINING = %s\n" % ("off" if not pipelining else "on"))
    log = os.path.join(work, "log.txt")
    args = ["-s", "127.0.0.1:%d" % port, "-q", q + "/*.*", "-d", "client.test",
            option[0], option[1], "-l", log, "-v", "4"]
    env = dict(clean_env(), VOSKEL_TCP_CFG=cfg)
    res = run_voskel(voskel, args, cwd=work, timeout=60, env=env)
    # Entries without their elapsed seconds; the port varies from run to run.
    text = open(log, "rb").read().decode().replace(":%d " % port, ":PORT ")
    lines = [l[4:] for l in text.split("\r\n")[2:] if l]
    console = res.stdout.decode().replace(":%d " % port, ":PORT ")
    return res.status, console, sorted(os.listdir(q)), lines


def status_lines(lines):
    return [l for l in lines if l.startswith((" ", "Err="))]


def compare(name, off, on, failures, same_dialogue):
    (status_off, console_off, left_off, log_off) = off
    (status_on, console_on, left_on, log_on) = on
    for what, a, b in (("exit status", status_off, status_on),
                       ("console", console_off, console_on),
                       ("files left", left_off, left_on),
                       ("status lines of the log", status_lines(log_off), status_lines(log_on)),
                       ("log lines", sorted(log_off) if same_dialogue else None,
                        sorted(log_on) if same_dialogue else None)):
        if a != b:
            failures.append("%s: %s differ:\n  lock-step %.800r\n  pipelined %.800r"
                            % (name, what, a, b))
    # After the first text, the next MAIL FROM leaves before that text's reply.
    joined = "\n".join(log_on)
    if not re.search(r" \{eom\}\nMAIL FROM:<[^>]*>\n(RCPT TO:<[^>]*>\n)+(DATA\n)?250 ", joined):
        failures.append(name + ": the next message's commands did not leave with the text")


def main():
    with script_frame("voskel-pipeline-", mode=0o755) as (args, tmp, failures):
        # 0755: the sink writes its dumps as nobody.
        voskel = args.voskel
        have_aiosmtpd = subprocess.run([SYSTEM_PYTHON, "-c", "import aiosmtpd"],
                                       stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL).returncode == 0
        if not have_aiosmtpd and os.environ.get("CI") == "true":
            print("FAIL: aiosmtpd is not installed, and CI needs this test to run")
            return 1
        have_sink = sink_binary() is not None and os.geteuid() == 0
        if not have_aiosmtpd and not have_sink:
            print("SKIP: neither aiosmtpd nor smtp-sink (as root) is there")
            return 77
        if have_aiosmtpd:
            files = queue_files(refusals=True)
            results, delivered = [], []
            for pipelining in (False, True):
                work = os.path.join(tmp, "aiosmtpd-%d" % pipelining)
                os.makedirs(work)
                smtp = start_smtp(work, USER, PASSWORD, refuse="nobody", pipelining=True)
                try:
                    results.append(run(voskel, work, "aiosmtpd", smtp.port, files, pipelining,
                                       ("-ep", "%s:%s" % (USER, PASSWORD))))
                    delivered.append(smtp.messages())
                finally:
                    smtp.stop()
            # Pipelined, the recipients after a refused one were sent too, so the
            # dialogue holds more lines; the status lines stay the same.
            compare("aiosmtpd", results[0], results[1], failures, False)
            if results[1][0] != 16 or results[1][2] != ["M2.TXT", "M4.TXT"]:
                failures.append("aiosmtpd: the refused messages did not stay: %r %r"
                                % (results[1][0], results[1][2]))
            if delivered[0] != delivered[1] or len(delivered[1]) != 4:
                failures.append("aiosmtpd: delivered messages differ: %d and %d"
                                % (len(delivered[0]), len(delivered[1])))
        if have_sink:
            files = queue_files(refusals=False)
            results, delivered = [], []
            for pipelining in (False, True):
                work = os.path.join(tmp, "sink-%d" % pipelining)
                os.makedirs(work)
                sink = Sink(work)
                try:
                    results.append(run(voskel, work, "smtp-sink", sink.port, files, pipelining,
                                       ("-e", "bench")))
                finally:
                    sink.stop()
                delivered.append(sink.messages())
            compare("smtp-sink", results[0], results[1], failures, True)
            if results[1][0] != 0 or results[1][2] != []:
                failures.append("smtp-sink: not everything was sent: %r" % (results[1][:3],))
            if delivered[0] != delivered[1] or len(delivered[1]) != len(files):
                failures.append("smtp-sink: the dumps differ (%d and %d messages)"
                                % (len(delivered[0]), len(delivered[1])))
        return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
