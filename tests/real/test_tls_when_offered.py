#!/usr/bin/env python3
"""TLS when the server offers it, against real servers beyond loopback: a private
dovecot that lists STLS on its plain POP3 port and an aiosmtpd server that lists
STARTTLS, both on 192.0.2.1 in a network namespace of the test's own (netns.py), each
behind a relay that records every byte the client sends. With no TLS setting at all the
run upgrades, the password goes only inside TLS, and the log shows the upgrade; with a
certificate that the test CA did not sign the run fails before any login, naming the
settings that would accept it. The same servers reached on 127.0.0.1 get today's
dialogue in the clear.

    test_tls_when_offered.py --voskel PATH

Exit 0 pass, 77 skip (no namespace, dovecot, aiosmtpd or openssl, or not root), else fail.
"""

import json
import logging
import os
import re
import socket
import ssl
import sys
import threading
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import netns  # noqa: E402
import peers  # noqa: E402
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402
from test_stack_tls import fingerprint, make_certificates  # noqa: E402

USER, PASSWORD = "joe", "s3cretpass"
MESSAGES = [b"Subject: one\n\nfirst\n", b"Subject: two\n\nsecond\n"]
QUEUE = "From: ann@example.org\nTo: bob@example.org\nSubject: t\n\nhello over TLS\n"
REMOTE = netns.REMOTE


class Relay:
    """Listens on host and passes one connection on to a server's port, keeping every
    byte the client sent, so that a test sees the wire as the network would."""

    def __init__(self, host, target):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((host, 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.target = target
        self.sent = bytearray()  # client to server
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        server = socket.create_connection(self.target, timeout=20)

        def pump(src, dst, keep):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    if keep is not None:
                        keep += data
                    dst.sendall(data)
            except OSError:
                pass
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        back = threading.Thread(target=pump, args=(server, client, None), daemon=True)
        back.start()
        pump(client, server, self.sent)
        back.join(20)
        client.close()
        server.close()

    def stop(self):
        self.thread.join(20)
        self.listener.close()

    def clear_part(self):
        """What the client sent before its first TLS record (a ClientHello begins 16 03)."""
        at = self.sent.find(b"\x16\x03")
        return bytes(self.sent if at < 0 else self.sent[:at])


def dovecot_offering_stls(cert):
    def change(conf):
        # TLS offered but not demanded: a client that stayed in the clear could log in.
        out = conf.replace("ssl = no\n", "ssl = yes\nssl_cert = <%s\nssl_key = <%s\n"
                           % (cert, cert))
        return re.sub(r"(service pop3-login \{\n)",
                      r"\1  inet_listener pop3s {\n    port = 0\n  }\n", out)
    return change


def fetch(voskel, tmp, name, cert, ca, host):
    work = os.path.join(tmp, name)
    os.makedirs(os.path.join(work, "mail"))
    pop = peers.start_dovecot(work, USER, PASSWORD, MESSAGES,
                              conf_filter=dovecot_offering_stls(cert), listen=host)
    relay = Relay(host, (host, pop.port))
    try:
        cfg = os.path.join(work, "tcp.cfg")
        with open(cfg, "w") as f:
            f.write("SOCKDELAY = 10\nTLS_CA_FILE = %s\n" % ca)
        log = os.path.join(work, "log.txt")
        res = run_voskel(voskel, ["-r", "%s:%d" % (host, relay.port), "-p",
                                  "%s:%s" % (USER, PASSWORD), "-m",
                                  os.path.join(work, "mail") + "/", "-v", "4", "-l", log],
                         cwd=work, env=clean_env({"VOSKEL_TCP_CFG": cfg}), timeout=60)
        relay.stop()
        res.out = res.stdout.decode("latin-1")
        res.log = open(log, encoding="latin-1").read() if os.path.exists(log) else ""
        res.stored = len(os.listdir(os.path.join(work, "mail")))
        res.server_log = pop.settled_log()
        res.left = len(pop.maildir_messages())
        return res, relay
    finally:
        relay.stop()
        pop.stop()


def send(voskel, tmp, name, cert, ca, host):
    import smtp_peer
    from aiosmtpd.controller import Controller

    work = os.path.join(tmp, name)
    os.makedirs(os.path.join(work, "q"))
    with open(os.path.join(work, "q", "A.MSG"), "w") as f:
        f.write(QUEUE)
    rec = smtp_peer.Recorder(work)
    handler = smtp_peer.Handler(rec, USER, PASSWORD)
    encrypted = []

    async def on_data(server, session, envelope, _data=handler.handle_DATA):
        encrypted.append(server.transport.get_extra_info("ssl_object") is not None)
        return await _data(server, session, envelope)
    handler.handle_DATA = on_data
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert)
    # STARTTLS offered; AUTH only inside TLS, mail also without (a client that stayed in
    # the clear could still send).
    server = Controller(handler, hostname=host, port=peers.free_port(host), tls_context=ctx,
                        authenticator=handler.authenticate, auth_require_tls=True,
                        server_hostname="peer.test")
    server.start()
    relay = Relay(host, (host, server.port))
    try:
        cfg = os.path.join(work, "tcp.cfg")
        with open(cfg, "w") as f:
            f.write("SOCKDELAY = 10\nTLS_CA_FILE = %s\n" % ca)
        log = os.path.join(work, "log.txt")
        res = run_voskel(voskel, ["-s", "%s:%d" % (host, relay.port), "-q",
                                  os.path.join(work, "q") + "/*.MSG", "-ep",
                                  "%s:%s" % (USER, PASSWORD), "-d", "client.example",
                                  "-v", "4", "-l", log],
                         cwd=work, env=clean_env({"VOSKEL_TCP_CFG": cfg}), timeout=60)
        relay.stop()
    finally:
        relay.stop()
        server.stop()
    res.out = res.stdout.decode("latin-1")
    res.log = open(log, encoding="latin-1").read() if os.path.exists(log) else ""
    res.commands = [r["line"] for r in rec_lines(work)]
    res.encrypted = encrypted
    res.queue = os.listdir(os.path.join(work, "q"))
    return res, relay


def rec_lines(work):
    path = os.path.join(work, "commands.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    # dovecot's mail processes pass through the work directory.
    with script_frame("voskel-tls-offered-", mode=0o711) as (args, tmp, failures):
        rc = netns.reenter([os.path.abspath(__file__), "--voskel", args.voskel],
                           python=peers.SYSTEM_PYTHON)
        if rc is not None:
            return rc
        peers.need_root()
        peers.skip_unless("openssl", peers.DOVECOT)
        try:
            import aiosmtpd  # noqa: F401
        except ImportError:
            peers.skip("python3-aiosmtpd is not installed")
        warnings.simplefilter("ignore")  # aiosmtpd's deprecation notes
        logging.disable(logging.CRITICAL)  # and its report of the refused handshake

        def that(ok, what, detail=""):
            if not ok:
                failures.append(what + (": " + str(detail)[-2000:] if detail else ""))

        certs = make_certificates(tmp)
        def presented(name):
            # The line on the certificate: the name of each test certificate is its CN,
            # the self-signed one's is its address.
            cn = "127.0.0.1" if name == "self" else name
            issuer = cn if name == "self" else "VOSKEL test CA"
            expires = time.strftime("%Y-%m-%d", time.gmtime(time.time() + (
                2 * 86400 if name != "expired" else -86400)))
            return (" TLS: TLSv1.3, TLS_AES_256_GCM_SHA384; subject /CN=%s; issuer /CN=%s; "
                    "expires %s; TLS_FINGERPRINT = %s" % (cn, issuer, expires,
                                                          fingerprint(certs[name])))

        ways_out = "(to accept it: TLS_CA_FILE, TLS_FINGERPRINT or TLS_VERIFY = off)"
        secret = PASSWORD.encode()

        res, relay = fetch(args.voskel, tmp, "pop-remote", certs["good"], certs["ca"], REMOTE)
        that(res.status == 0 and res.stored == 2 and res.left == 0,
             "POP3 beyond loopback: every message fetched", res.describe() + res.out + res.log)
        that(relay.clear_part() == b"CAPA\r\nSTLS\r\n",
             "POP3 beyond loopback: only CAPA and STLS in the clear", relay.clear_part())
        that(secret not in relay.sent, "POP3 beyond loopback: the password never in the clear")
        that(re.search(r"Login: user=<%s>, method=PLAIN, .*TLS" % USER, res.server_log),
             "POP3 beyond loopback: the server saw the login over TLS", res.server_log)
        that(re.search(r"\n *\d+ CAPA\n(.*\n)*? *\d+ STLS\n *\d+ \+OK.*\n *\d+ %s\n *\d+ USER joe\n"
                       % re.escape(presented("good")), res.log),
             "POP3 beyond loopback: the log shows the upgrade and the certificate", res.log)
        that(presented("good") + "\n" in res.out,
             "POP3 beyond loopback: the certificate shown at -v 4", res.out)

        res, relay = fetch(args.voskel, tmp, "pop-untrusted", certs["self"], certs["ca"], REMOTE)
        that(res.status == 8 and "Err=Connection  TLS: server certificate not trusted" in res.out,
             "POP3 untrusted: refused", res.describe() + res.out)
        that(ways_out in res.out, "POP3 untrusted: the ways out named", res.out)
        that(presented("self") + "\nErr=Connection" in res.out,
             "POP3 untrusted: what the server presented is shown first", res.out)
        that(relay.clear_part() == b"CAPA\r\nSTLS\r\n" and secret not in relay.sent,
             "POP3 untrusted: no login sent", relay.sent[:200])
        that("Login:" not in res.server_log and res.left == 2,
             "POP3 untrusted: no login, every message kept", res.server_log)

        res, relay = fetch(args.voskel, tmp, "pop-loopback", certs["good"], certs["ca"],
                           "127.0.0.1")
        that(res.status == 0 and res.stored == 2, "POP3 on loopback: fetched", res.out)
        that(relay.sent.startswith(b"USER joe\r\nPASS %s\r\nSTAT\r\n" % secret),
             "POP3 on loopback: today's dialogue, in the clear", relay.sent[:80])

        res, relay = send(args.voskel, tmp, "smtp-remote", certs["good"], certs["ca"], REMOTE)
        that(res.status == 0 and res.queue == [] and res.encrypted == [True],
             "SMTP beyond loopback: sent over TLS", res.describe() + res.out + res.log)
        that(relay.clear_part() == b"EHLO client.example\r\nSTARTTLS\r\n",
             "SMTP beyond loopback: only EHLO (with -d) and STARTTLS in the clear",
             relay.clear_part())
        that(secret not in relay.sent, "SMTP beyond loopback: the password never in the clear")
        that(res.commands[:3] == ["EHLO client.example", "EHLO client.example",
                                  "auth-ok PLAIN " + USER],
             "SMTP beyond loopback: the same domain before and after, AUTH inside",
             res.commands)
        that(re.search(r"\n *\d+ EHLO client\.example\n(.*\n)*? *\d+ STARTTLS\n *\d+ 220.*\n"
                       r" *\d+ %s\n *\d+ EHLO client\.example\n" % re.escape(presented("good")),
                       res.log), "SMTP beyond loopback: the log shows the upgrade", res.log)

        res, relay = send(args.voskel, tmp, "smtp-untrusted", certs["self"], certs["ca"], REMOTE)
        that(res.status == 16 and "Err=Connection  TLS: server certificate not trusted" in res.out
             and ways_out in res.out, "SMTP untrusted: refused, ways out named", res.out)
        that(relay.clear_part() == b"EHLO client.example\r\nSTARTTLS\r\n"
             and secret not in relay.sent and res.queue == ["A.MSG"],
             "SMTP untrusted: nothing else sent, the queue kept", relay.sent[:200])
    return script_result(failures, "TLS when offered: upgraded beyond loopback, clear on it")


if __name__ == "__main__":
    sys.exit(main())
