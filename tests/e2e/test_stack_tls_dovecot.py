#!/usr/bin/env python3
"""TLS against a real server: a private dovecot that demands TLS before any login,
once through STLS on its POP3 port and once with TLS from the first byte. Both runs
must fetch and delete every message.

    test_stack_tls_dovecot.py --voskel PATH

Exit 0 pass, 77 skip (no dovecot, no openssl, or not root), else fail.
"""

import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "real"))
import peers  # noqa: E402
from run_case import clean_env, run_voskel  # noqa: E402
from test_stack_tls import make_certificates  # noqa: E402

USER, PASSWORD = "joe", "s3cret"
MESSAGES = [b"Subject: one\n\nfirst over TLS\n",
            b"Subject: two\n\n" + b"".join(b"line %05d\n" % i for i in range(20000))]
BASE_CONF = peers.DOVECOT_CONF


def tls_conf(certs, implicit):
    """The test peer's configuration with TLS required for every login; with implicit,
    its one listener speaks TLS from the first byte."""
    conf = BASE_CONF.replace("ssl = no\n", "ssl = required\nssl_cert = <%s\nssl_key = <%s\n"
                             % (certs["good"], certs["good"]))
    if implicit:
        conf = conf.replace("    port = {port}\n  }}", "    port = {port}\n    ssl = yes\n  }}")
    assert conf != BASE_CONF
    return conf


def fetch(voskel, tmp, certs, implicit, failures):
    name = "implicit" if implicit else "stls"
    work = os.path.join(tmp, name)
    os.makedirs(os.path.join(work, "mail"))
    peers.DOVECOT_CONF = tls_conf(certs, implicit)
    pop = peers.start_dovecot(work, USER, PASSWORD, MESSAGES)
    try:
        cfg = os.path.join(work, "tcp.cfg")
        with open(cfg, "w") as f:
            f.write("TLS_%s = %d\nTLS_CA_FILE = %s\n"
                    % ("IMPLICIT" if implicit else "STARTTLS", pop.port, certs["ca"]))
        host = "127.0.0.1" if implicit else "localhost"
        res = run_voskel(voskel, ["-r", "%s:%d" % (host, pop.port), "-p",
                                  "%s:%s" % (USER, PASSWORD), "-m", os.path.join(work, "mail") + "/"],
                         cwd=work, env=clean_env({"VOSKEL_TCP_CFG": cfg}), timeout=60)
        mail = os.path.join(work, "mail")
        stored = [open(os.path.join(mail, n), "rb").read() for n in sorted(os.listdir(mail))]
        wanted = [m.replace(b"\n", b"\r\n") for m in MESSAGES]
        if res.status != 0:
            failures.append("%s: %s\n%s%s\n%s" % (name, res.describe(), res.stdout.decode(),
                                                  res.stderr.decode(), pop.log()[-1500:]))
        if stored != wanted:
            failures.append("%s: %d messages stored, not as served" % (name, len(stored)))
        left = pop.maildir_messages()
        if left:
            failures.append("%s: %d messages left on the server" % (name, len(left)))
    finally:
        pop.stop()
        peers.DOVECOT_CONF = BASE_CONF


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--voskel", required=True)
    args = ap.parse_args()
    if shutil.which("openssl") is None:
        print("openssl is not installed")
        return peers.SKIP
    tmp = tempfile.mkdtemp(prefix="voskel-tls-dovecot-")
    os.chmod(tmp, 0o711)  # the mail processes pass through on their way to the mailbox
    failures = []
    try:
        certs = make_certificates(tmp)
        for implicit in (False, True):
            fetch(args.voskel, tmp, certs, implicit, failures)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("dovecot over TLS: every message fetched")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
