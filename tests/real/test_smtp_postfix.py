#!/usr/bin/env python3
"""Sending to a real postfix (a private instance on loopback that discards what it takes):
its EHLO reply lists SIZE, 8BITMIME and SMTPUTF8, so MAIL FROM carries SIZE= with the
text's size, BODY=8BITMIME for an 8-bit text and SMTPUTF8 for a UTF-8 address, and
postfix delivers both messages; a message over its announced SIZE fails before MAIL FROM
and stays queued.

    test_smtp_postfix.py --voskel PATH

Exit 0 pass, 77 skip (no postfix, or not root), else fail.
"""

import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from peers import free_port  # noqa: E402
from run_case import run_voskel, script_frame, script_result  # noqa: E402

POSTFIX = "/usr/sbin/postfix"
LIMIT = 100000

MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {root}/queue
data_directory = {root}/data
mail_owner = postfix
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = postfix.test
mydestination =
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
default_transport = discard
local_transport = discard
relay_transport = discard
smtputf8_enable = yes
message_size_limit = {limit}
maillog_file = {root}/maillog
maillog_file_prefixes = {root}
"""

MASTER_CF = """\
127.0.0.1:{port} inet n - n - - smtpd
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
rewrite unix - - n - - trivial-rewrite
bounce unix - - n - 0 bounce
defer unix - - n - 0 bounce
trace unix - - n - 0 bounce
verify unix - - n - 1 verify
proxymap unix - - n - - proxymap
discard unix - - n - - discard
error unix - - n - - error
retry unix - - n - - error
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
postlog unix-dgram n - n - 1 postlogd
"""

# UUPC queue files: sender, recipients, an empty line, the text.
QUEUE = {
    "A.MSG": ("ann@example.org", ["jürgen@example.de"], "Subject: Grüße\r\n\r\nSchön\r\n"),
    "B.MSG": ("ann@example.org", ["bob@example.org"],
              "Subject: big\r\n\r\n" + ("x" * 70 + "\r\n") * 3000),
    "C.MSG": ("ann@example.org", ["bob@example.org"], "Subject: plain\r\n\r\nplain\r\n"),
}


def start_postfix(root):
    """A postfix of its own in root; returns (port, conf) or raises."""
    conf = os.path.join(root, "conf")
    os.makedirs(conf)
    os.makedirs(os.path.join(root, "queue"))
    os.makedirs(os.path.join(root, "data"))
    shutil.chown(os.path.join(root, "data"), "postfix")
    last = ""
    for attempt in range(5):
        port = free_port()
        with open(os.path.join(conf, "main.cf"), "w") as f:
            f.write(MAIN_CF.format(root=root, limit=LIMIT))
        with open(os.path.join(conf, "master.cf"), "w") as f:
            f.write(MASTER_CF.format(port=port))
        p = subprocess.run([POSTFIX, "-c", conf, "start"], capture_output=True, text=True)
        if p.returncode == 0:
            return port, conf
        last = p.stdout + p.stderr + maillog(root)
        time.sleep(0.5)
    raise RuntimeError("postfix did not start: " + last)


def maillog(root):
    try:
        with open(os.path.join(root, "maillog"), encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def main():
    # postfix's own processes pass through to their directories.
    with script_frame("voskel-postfix-", mode=0o711) as (args, tmp, failures):
        if os.geteuid() != 0 or not os.path.exists(POSTFIX):
            print("SKIP: needs root and postfix")
            return 77
        voskel = args.voskel
        root = os.path.join(tmp, "postfix")
        conf = None
        try:
            port, conf = start_postfix(root)
            q = os.path.join(tmp, "q")
            os.makedirs(q)
            for name, (sender, rcpts, text) in QUEUE.items():
                with open(os.path.join(q, name), "wb") as f:
                    f.write(("%s\r\n%s\r\n\r\n%s" % (sender, "\r\n".join(rcpts), text)).encode())
            log = os.path.join(tmp, "log.txt")
            res = run_voskel(voskel, ["-s", "127.0.0.1:%d" % port, "-qu", q + "/*.*", "-e", "joe",
                                      "-d", "client.test", "-v", "4", "-l", log], cwd=tmp, timeout=60)
            if res.status != 16:
                failures.append("exit status %r: %r" % (res.status, res.stdout))
            if sorted(os.listdir(q)) != ["B.MSG"]:
                failures.append("queue left: %r" % sorted(os.listdir(q)))
            big = len(QUEUE["B.MSG"][2].encode())
            wanted = ("Err=Message too large for the server: %d bytes, SIZE limit %d bytes"
                      % (big, LIMIT)).encode()
            if wanted not in res.stdout:
                failures.append("no size error line: %r" % res.stdout)
            logged = open(log, "rb").read().decode("utf-8", "replace")
            mails = re.findall(r"MAIL FROM:[^\r\n]*", logged)
            want = ["MAIL FROM:<ann@example.org> SIZE=%d BODY=8BITMIME SMTPUTF8"
                    % len(QUEUE["A.MSG"][2].encode()),
                    "MAIL FROM:<ann@example.org> SIZE=%d" % len(QUEUE["C.MSG"][2].encode())]
            if mails != want:
                failures.append("MAIL FROM lines %r, wanted %r" % (mails, want))
            # postfix's own log: both messages taken and delivered (discarded) to their
            # recipients, the UTF-8 one under its UTF-8 address.
            deadline = time.monotonic() + 10
            sent = []
            while time.monotonic() < deadline:
                sent = re.findall(r"to=<([^>]*)>.*status=sent", maillog(root))
                if len(sent) >= 2:
                    break
                time.sleep(0.2)
            if sorted(sent) != ["bob@example.org", "jürgen@example.de"]:
                failures.append("postfix delivered to %r:\n%s" % (sent, maillog(root)[-1500:]))
        finally:
            if conf is not None:
                subprocess.run([POSTFIX, "-c", conf, "stop"], capture_output=True)
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
