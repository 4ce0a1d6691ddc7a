#!/usr/bin/env python3
"""TLS against a real SMTP server (aiosmtpd, with the test peer's AUTH PLAIN, LOGIN and
CRAM-MD5): the same queue is sent with each mechanism in the clear, with STARTTLS
required before AUTH and MAIL, and with TLS from the first byte (SMTPS). Every run must
authenticate, hand over every message encrypted (when TLS is on), and empty the queue;
the server must receive, byte for byte, what it receives over plain text.

    test_stack_tls_smtp.py --voskel PATH

Exit 0 pass, 77 skip (no aiosmtpd or openssl), else fail.
"""

import json
import logging
import os
import shutil
import socket
import ssl
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "real"))
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402
from test_stack_tls import make_certificates  # noqa: E402

try:
    from aiosmtpd.controller import Controller
    import smtp_peer  # noqa: E402 - the real-server tests' AUTH handler
except ImportError:
    Controller = None

USER, PASSWORD = "joe", "s3cret"

# A short message with lines that need dot-stuffing, and one far larger than the
# stack's buffers and TLS records (about 330 KB).
QUEUE = {
    "A.MSG": "From: ann@example.org\nTo: bob@example.org\nSubject: one\n\n.first\n..\nend\n",
    "B.MSG": "From: ann@example.org\nTo: cy@example.org\nSubject: two\n\n" +
             "".join(".dot %05d %s\n" % (i, "x" * 50) for i in range(5000)),
}
MECHANISMS = (("-ep", "PLAIN"), ("-el", "LOGIN"), ("-ec", "CRAM-MD5"))


class Peer(smtp_peer.Handler if Controller else object):
    """The test peer's handler, noting for each message whether it came over TLS."""

    def __init__(self, rec):
        super().__init__(rec, USER, PASSWORD)
        self.encrypted = []

    async def handle_DATA(self, server, session, envelope):
        self.encrypted.append(server.transport.get_extra_info("ssl_object") is not None)
        return await super().handle_DATA(server, session, envelope)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def send_queue(voskel, tmp, certs, mode, option):
    """One run in mode ("plain", "starttls", "smtps"); returns (result, commands seen,
    messages as (recipients, bytes), encrypted flags, files left in the queue)."""
    work = os.path.join(tmp, "%s%s" % (mode, option))
    os.makedirs(os.path.join(work, "q"))
    for file, text in QUEUE.items():
        with open(os.path.join(work, "q", file), "w") as f:
            f.write(text)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs["good"])
    rec = smtp_peer.Recorder(work)
    peer = Peer(rec)
    port = free_port()
    common = dict(hostname="127.0.0.1", port=port, server_hostname="peer.test",
                  authenticator=peer.authenticate, auth_required=True, data_size_limit=None)
    if mode == "starttls":
        # AUTH and MAIL are refused until the connection is encrypted.
        server = Controller(peer, tls_context=ctx, require_starttls=True,
                            auth_require_tls=True, **common)
    elif mode == "smtps":
        # The whole connection is TLS; aiosmtpd counts only STARTTLS as TLS for AUTH.
        server = Controller(peer, ssl_context=ctx, auth_require_tls=False, **common)
    else:
        server = Controller(peer, auth_require_tls=False, **common)
    server.start()
    try:
        cfg = os.path.join(work, "tcp.cfg")
        with open(cfg, "w") as f:
            f.write("HOSTNAME = relay.example\nTLS_CA_FILE = %s\n" % certs["ca"])
            if mode != "plain":
                f.write("TLS_%s = %d\n" % ("IMPLICIT" if mode == "smtps" else "STARTTLS", port))
        res = run_voskel(voskel, ["-s", "127.0.0.1:%d" % port, "-q",
                                  os.path.join(work, "q") + "/*.MSG", option,
                                  "%s:%s" % (USER, PASSWORD)],
                         cwd=work, env=clean_env({"VOSKEL_TCP_CFG": cfg}), timeout=60)
    finally:
        server.stop()
    commands = []
    if os.path.exists(os.path.join(work, "commands.jsonl")):
        with open(os.path.join(work, "commands.jsonl")) as f:
            commands = [json.loads(line)["line"] for line in f if line.strip()]
    messages = []
    if os.path.exists(os.path.join(work, "messages.jsonl")):
        with open(os.path.join(work, "messages.jsonl")) as f:
            for line in f:
                m = json.loads(line)
                messages.append((m["rcpt_tos"], bytes.fromhex(m["data"])))
    return res, commands, messages, peer.encrypted, os.listdir(os.path.join(work, "q"))


def main():
    with script_frame("voskel-tls-smtp-") as (args, tmp, failures):
        if Controller is None or shutil.which("openssl") is None:
            print("aiosmtpd or openssl is not installed")
            return 77
        # The peer's notices about its own settings are no part of the result.
        warnings.simplefilter("ignore")
        logging.disable(logging.WARNING)

        def that(ok, what, detail=""):
            if not ok:
                failures.append(what + (": " + str(detail)[:1500] if detail else ""))

        certs = make_certificates(tmp)
        for option, mechanism in MECHANISMS:
            plain_messages = None
            for mode in ("plain", "starttls", "smtps"):
                name = "%s %s" % (mode, mechanism)
                res, commands, messages, encrypted, left = send_queue(args.voskel, tmp, certs,
                                                                      mode, option)
                that(res.status == 0, name + ": exit status 0",
                     res.describe() + res.stdout.decode("latin-1") + res.stderr.decode("latin-1"))
                that(res.stderr == b"", name + ": nothing on stderr", res.stderr)
                auth = [c for c in commands if c.startswith("auth-")]
                that(auth == ["auth-ok %s %s" % (mechanism, USER)], name + ": authenticated",
                     commands)
                that(sorted(m[0][0] for m in messages) == ["bob@example.org", "cy@example.org"],
                     name + ": every message handed over", commands)
                that(encrypted == [mode != "plain"] * len(messages), name + ": encryption",
                     encrypted)
                that(left == [], name + ": queue emptied", left)
                if mode == "plain":
                    plain_messages = messages
                    that(any(b".dot 04999 " in m[1] for m in messages),
                         name + ": the long message arrived whole")
                else:
                    that(messages == plain_messages, name + ": the same bytes as over plain text",
                         "%d messages" % len(messages))
    return script_result(failures, "aiosmtpd over TLS: every mechanism, every message, the same bytes")


if __name__ == "__main__":
    sys.exit(main())
