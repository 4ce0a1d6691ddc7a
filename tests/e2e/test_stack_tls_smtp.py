#!/usr/bin/env python3
"""TLS against a real SMTP server (aiosmtpd): with STARTTLS required before MAIL, and
with TLS from the first byte (SMTPS). Each run must hand over every queued message and
empty the queue.

    test_stack_tls_smtp.py --voskel PATH

Exit 0 pass, 77 skip (no aiosmtpd or openssl), else fail.
"""

import argparse
import os
import shutil
import socket
import ssl
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run_case import clean_env, run_voskel  # noqa: E402
from test_stack_tls import make_certificates  # noqa: E402

try:
    from aiosmtpd.controller import Controller
except ImportError:
    Controller = None

QUEUE = {
    "A.MSG": "From: ann@example.org\nTo: bob@example.org\nSubject: one\n\nfirst over TLS\n",
    "B.MSG": "From: ann@example.org\nTo: cy@example.org\nSubject: two\n\n" +
             "".join(".dot %05d\n" % i for i in range(5000)),
}


class Keeper:
    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        encrypted = server.transport.get_extra_info("ssl_object") is not None
        self.messages.append((envelope.mail_from, envelope.rcpt_tos, envelope.content, encrypted))
        return "250 queued"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def send_queue(voskel, tmp, certs, implicit, failures):
    name = "smtps" if implicit else "starttls"
    work = os.path.join(tmp, name)
    os.makedirs(os.path.join(work, "q"))
    for file, text in QUEUE.items():
        with open(os.path.join(work, "q", file), "w") as f:
            f.write(text)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs["good"])
    keeper = Keeper()
    port = free_port()
    if implicit:
        server = Controller(keeper, hostname="127.0.0.1", port=port, ssl_context=ctx)
    else:
        server = Controller(keeper, hostname="127.0.0.1", port=port, tls_context=ctx,
                            require_starttls=True)
    server.start()
    try:
        cfg = os.path.join(work, "tcp.cfg")
        with open(cfg, "w") as f:
            f.write("HOSTNAME = relay.example\nTLS_%s = %d\nTLS_CA_FILE = %s\n"
                    % ("IMPLICIT" if implicit else "STARTTLS", port, certs["ca"]))
        res = run_voskel(voskel, ["-s", "127.0.0.1:%d" % port, "-q",
                                  os.path.join(work, "q") + "/*.MSG"],
                         cwd=work, env=clean_env({"VOSKEL_TCP_CFG": cfg}), timeout=60)
    finally:
        server.stop()
    if res.status != 0:
        failures.append("%s: %s\n%s%s" % (name, res.describe(), res.stdout.decode(),
                                          res.stderr.decode()))
    got = sorted((m[1][0], m[3]) for m in keeper.messages)
    if got != [("bob@example.org", True), ("cy@example.org", True)]:
        failures.append("%s: messages received: %r" % (name, got))
    for m in keeper.messages:
        if m[1] == ["cy@example.org"] and b".dot 04999\r\n" not in m[2]:
            failures.append("%s: the long message arrived cut or changed" % name)
    left = os.listdir(os.path.join(work, "q"))
    if left:
        failures.append("%s: queue not emptied: %r" % (name, left))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--voskel", required=True)
    args = ap.parse_args()
    if Controller is None or shutil.which("openssl") is None:
        print("aiosmtpd or openssl is not installed")
        return 77
    tmp = tempfile.mkdtemp(prefix="voskel-tls-smtp-")
    failures = []
    try:
        certs = make_certificates(tmp)
        for implicit in (False, True):
            send_queue(args.voskel, tmp, certs, implicit, failures)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("aiosmtpd over TLS: every message handed over")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
