#!/usr/bin/env python3
"""TLS against a real server: a private dovecot that demands TLS before any login, once
through STLS on its POP3 port and once with TLS from the first byte, each with USER and
PASS and with APOP (its time stamp is in the greeting the stack hands over after STLS).
Every run must fetch and delete every message and store the same bytes as a run over
plain text. A dovecot without TLS refuses STLS, and its plain port named as implicit
fails the handshake: each is named, sets the POP3 bit, and the server's log shows that
no login was tried.

    test_stack_tls_dovecot.py --voskel PATH

Exit 0 pass, 77 skip (no dovecot, no openssl, or not root), else fail.
"""

import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "real"))
import peers  # noqa: E402
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402
from test_stack_tls import make_certificates  # noqa: E402

USER, PASSWORD = "joe", "s3cret"
MESSAGES = [b"Subject: one\n\nfirst over TLS\n.leading dot\n",
            b"Subject: two\n\n" + b"".join(b"line %05d\n" % i for i in range(20000)),
            # Megabytes, taken in large blocks: lines of every length, some dot-stuffed.
            b"Subject: three\n\n" + b"".join((b"." if i % 7 == 0 else b"") + b"%06d " % i +
                                             b"y" * (i * 37 % 991) + b"\n" for i in range(8000))]


def tls_filter(certs, implicit):
    """A configuration filter: TLS required for every login; with implicit, the one
    listener speaks TLS from the first byte."""
    def change(conf):
        out = conf.replace("ssl = no\n", "ssl = required\nssl_cert = <%s\nssl_key = <%s\n"
                           % (certs["good"], certs["good"]))
        if implicit:
            out = re.sub(r"(    port = \d+\n)(  \})", r"\1    ssl = yes\n\2", out)
        # No listener on the standard POP3S port, which a parallel run may hold.
        out = re.sub(r"(service pop3-login \{\n)", r"\1  inet_listener pop3s {\n    port = 0\n  }\n",
                     out)
        assert out.count("ssl = ") == (2 if implicit else 1) and "pop3s" in out, out
        return out
    return change


def fetch(voskel, tmp, name, conf_filter, cfg_text, login, messages=MESSAGES):
    """One run against a fresh dovecot; cfg_text is formatted with the port. Returns
    (result, stored message files in order, messages left on the server, server log)."""
    work = os.path.join(tmp, name)
    os.makedirs(os.path.join(work, "mail"))
    pop = peers.start_dovecot(work, USER, PASSWORD, messages, conf_filter=conf_filter)
    try:
        cfg = os.path.join(work, "tcp.cfg")
        with open(cfg, "w") as f:
            f.write(cfg_text % {"port": pop.port})
        # The certificate names both; the STLS runs also check a name and its SNI.
        host = "localhost" if "stls" in name else "127.0.0.1"
        res = run_voskel(voskel, ["-r", "%s:%d" % (host, pop.port), login,
                                  "%s:%s" % (USER, PASSWORD), "-m",
                                  os.path.join(work, "mail") + "/"],
                         cwd=work, env=clean_env({"VOSKEL_TCP_CFG": cfg}), timeout=60)
        mail = os.path.join(work, "mail")
        stored = [open(os.path.join(mail, n), "rb").read() for n in sorted(os.listdir(mail))]
        return res, stored, pop.maildir_messages(), pop.settled_log()
    finally:
        pop.stop()


def main():
    # The mail processes pass through the work directory on their way to the mailbox.
    with script_frame("voskel-tls-dovecot-", mode=0o711) as (args, tmp, failures):
        if shutil.which("openssl") is None:
            print("openssl is not installed")
            return peers.SKIP

        def that(ok, what, detail=""):
            if not ok:
                failures.append(what + (": " + str(detail)[-1500:] if detail else ""))

        certs = make_certificates(tmp)
        ca = "TLS_CA_FILE = %s\n" % certs["ca"]
        for login, method in (("-p", "PLAIN"), ("-pa", "APOP")):
            res, plain, left, log = fetch(args.voskel, tmp, "plain" + login, None, ca, login)
            that(res.status == 0 and plain == [m.replace(b"\n", b"\r\n") for m in MESSAGES],
                 "plain %s: every message stored" % method, res.describe() + log)
            for mode, cfg in (("stls", "TLS_STARTTLS = %(port)d\n"),
                              ("implicit", "TLS_IMPLICIT = %(port)d\n")):
                name = "%s %s" % (mode, method)
                res, stored, left, log = fetch(args.voskel, tmp, mode + login,
                                               tls_filter(certs, mode == "implicit"), cfg + ca,
                                               login)
                that(res.status == 0, name + ": exit status 0",
                     res.describe() + res.stdout.decode("latin-1") +
                     res.stderr.decode("latin-1") + log)
                that(stored == plain, name + ": the same bytes stored as over plain text",
                     "%d messages" % len(stored))
                that(left == [], name + ": every message deleted", "%d left" % len(left))
                that(re.search(r"Login: user=<%s>, method=%s, .*TLS" % (USER, method), log),
                     name + ": the server saw the login over TLS", log)

        # Failures against a dovecot that has no TLS at all.
        for name, cfg, text in (
                ("STLS refused", "TLS_STARTTLS = %(port)d\n", "Server refused STLS"),
                ("plain port", "TLS_IMPLICIT = %(port)d\n",
                 "TLS: port %d answers in plain text; try TLS_STARTTLS")):
            for login in ("-p", "-pa"):
                what = "%s %s" % (name, login)
                res, stored, left, log = fetch(args.voskel, tmp, name.replace(" ", "-") + login,
                                               None, cfg, login)
                out = res.stdout.decode("latin-1")
                port = re.search(r"127\.0\.0\.1:(\d+)", out)
                wanted = text % int(port.group(1)) if "%d" in text and port else text
                that("Err=Connection  " + wanted + "\n" in out, what + ": named", out)
                that(res.status == 8, what + ": exit status 8", res.describe())
                that(len(left) == len(MESSAGES), what + ": every message kept", len(left))
                # The peer's own readiness probe leaves one "no auth attempts" line: the
                # program's connection must leave a second one, and no login or failed auth.
                that(log.count("no auth attempts") >= 2 and "Login:" not in log
                     and "auth failed" not in log,
                     what + ": no login reached the server", log)
    return script_result(failures, "dovecot over TLS: every message fetched, with USER/PASS and APOP")


if __name__ == "__main__":
    sys.exit(main())
