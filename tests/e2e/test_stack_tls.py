#!/usr/bin/env python3
"""TLS in the stack, against a Python TLS server on loopback with certificates made for
the run by `openssl req`: implicit TLS for POP3 (a large message passes whole), the STLS
and STARTTLS upgrades with the greeting handed to the program, each refusal of a
certificate named (untrusted, expired, other host, fingerprint), TLS_VERIFY off with its
one warning, a plain-text port named as implicit, a refused STLS with nothing sent in the
clear, a wait over TLS that sleeps, a break during it, an unreadable CA file, an IPv6
literal checked as an address, and a relative CA file taken from beside the stack file.

    test_stack_tls.py --voskel PATH
"""

import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402

# A sleeping wait costs only the start-up and a few system calls; spinning for the
# two seconds of a wait would cost them whole. The sanitizers' start-up costs more.
MAX_IDLE_CPU = 0.3 if os.environ.get("VOSKEL_SANITIZE") == "1" else 0.1


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


def make_certificates(where):
    """A test CA, and server certificates: good (for 127.0.0.1, ::1, localhost and the
    network namespace's address 192.0.2.1), for another host, expired, and self-signed
    (for 127.0.0.1 and 192.0.2.1). Returns the path of each PEM file (key included)."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=VOSKEL test CA", cwd=where)
    paths = {"ca": os.path.join(where, "ca.pem")}
    for name, san, days in (("good", "IP:127.0.0.1,IP:::1,DNS:localhost,IP:192.0.2.1", "2"),
                            ("other", "DNS:other.example", "2"),
                            ("expired", "IP:127.0.0.1", "-1")):
        with open(os.path.join(where, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\n" % san)
        openssl("req", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                "/CN=" + name, cwd=where)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".crt", "-days", days, "-extfile",
                name + ".ext", cwd=where)
    openssl("req", "-x509", *ec, "-keyout", "self.key", "-out", "self.crt", "-days", "2",
            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,IP:192.0.2.1",
            cwd=where)
    for name in ("good", "other", "expired", "self"):
        pem = os.path.join(where, name + ".pem")
        with open(pem, "w") as out:
            for part in (name + ".crt", name + ".key"):
                with open(os.path.join(where, part)) as f:
                    out.write(f.read())
        paths[name] = pem
    return paths


def fingerprint(pem):
    out = subprocess.run(["openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha256"],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().split("=", 1)[1]


class Lines:
    """Line I/O over a socket (clear or TLS), recording what the client sent."""

    def __init__(self, sock, log):
        self.sock = sock
        self.log = log
        self.buf = b""

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def line(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("client closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        text = line.rstrip(b"\r").decode("latin-1")
        self.log.append(text)
        return text

    def expect(self, wanted):
        got = self.line()
        if got != wanted:
            raise AssertionError("expected %r, got %r" % (wanted, got))


class TlsServer:
    """One connection on a loopback port: `clear(io)` runs in the clear first (it returns
    False to stop there), then the TLS handshake with cert, then `talk(io)`."""

    def __init__(self, cert, talk, clear=None, tls=True, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.bind((host, 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if cert:
            self.ctx.load_cert_chain(cert)
        self.sni = None  # the server name the client asked for
        self.ctx.sni_callback = lambda sock, name, ctx: setattr(self, "sni", name)
        self.talk, self.clear, self.tls = talk, clear, tls
        self.clear_log, self.tls_log = [], []
        self.outcome = None  # "done", or what went wrong
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        conn.settimeout(20)
        try:
            if self.clear is not None and not self.clear(Lines(conn, self.clear_log)):
                self.outcome = "done"
                Lines(conn, self.clear_log).line()  # records anything more, till the close
                return
            raw = conn.dup()  # the TCP stream itself, to tell a reset from a close
            raw.settimeout(20)
            if self.tls:
                conn = self.ctx.wrap_socket(conn, server_side=True)
            io = Lines(conn, self.tls_log)
            io.raw = raw
            try:
                self.talk(io)
            finally:
                raw.close()
            self.outcome = "done"
        except (EOFError, ConnectionError) as e:
            self.outcome = self.outcome or "client closed: %s" % e
        except ssl.SSLError as e:
            self.outcome = "handshake failed: %s" % e.reason
        except Exception as e:  # noqa: BLE001 - the test reports it
            self.outcome = "%s: %s" % (type(e).__name__, e)
        finally:
            conn.close()

    def stop(self):
        self.thread.join(30)
        self.listener.close()


def pop3_session(messages):
    """A POP3 dialogue that delivers messages (lists of lines) and deletes them."""

    def talk(io):
        io.send("+OK ready <1.2@test>")
        io.expect("USER u")
        io.send("+OK")
        io.expect("PASS p")
        io.send("+OK")
        io.expect("STAT")
        io.send("+OK %d %d" % (len(messages), sum(len(m) for m in messages)))
        for n, body in enumerate(messages, 1):
            io.expect("LIST %d" % n)
            io.send("+OK %d 100" % n)
            io.expect("RETR %d" % n)
            io.sock.sendall(b"+OK\r\n" + b"".join(x.encode() + b"\r\n" for x in body) + b".\r\n")
            io.expect("DELE %d" % n)
            io.send("+OK")
        io.expect("QUIT")
        io.send("+OK bye")
    return talk


def how_the_client_ends(io):
    """Reads the raw TCP stream until the client's side ends: "reset", or "close" after
    whatever it sent (a close_notify alert, for one)."""
    try:
        while io.raw.recv(4096):
            pass
        return "close"
    except ConnectionResetError:
        return "reset"


def greeting_only(io):
    io.send("+OK ready")
    io.line()  # whatever comes, until the client goes


def smtp_greeting_only(io):
    io.send("220 smtp.test ready")
    io.line()


def silent(io):
    io.line()


class Run:
    def __init__(self, voskel, tmp, check):
        self.voskel, self.tmp, self.check, self.n = voskel, tmp, check, 0

    def pop(self, srv, cfg, host="127.0.0.1", extra=(), **kw):
        self.n += 1
        where = os.path.join(self.tmp, "run%d" % self.n)
        os.makedirs(os.path.join(where, "mail"))
        with open(os.path.join(where, "tcp.cfg"), "w") as f:
            f.write(cfg)
        res = run_voskel(self.voskel, ["-r", "%s:%d" % (host, srv.port), "-p", "u:p", "-m",
                                       os.path.join(where, "mail") + "/"] + list(extra),
                         cwd=where,
                         env=clean_env({"VOSKEL_TCP_CFG": os.path.join(where, "tcp.cfg")}),
                         timeout=60, **kw)
        srv.stop()
        res.out = res.stdout.decode("latin-1")
        res.err = res.stderr.decode("latin-1")
        res.where = where
        return res

    def smtp(self, srv, cfg, host="127.0.0.1"):
        """Sends one queued message with AUTH PLAIN, so that a TLS failure that let the
        dialogue go on would show credentials in the server's transcript."""
        self.n += 1
        where = os.path.join(self.tmp, "run%d" % self.n)
        os.makedirs(os.path.join(where, "q"))
        with open(os.path.join(where, "q", "MSG1.TXT"), "w") as f:
            f.write("From: ann@example.org\nTo: bob@example.org\n\nhello\n")
        with open(os.path.join(where, "tcp.cfg"), "w") as f:
            f.write("HOSTNAME = relay.example\n" + cfg)
        res = run_voskel(self.voskel, ["-s", "%s:%d" % (host, srv.port), "-q",
                                       os.path.join(where, "q") + "/*.*", "-ep", "u:p"],
                         cwd=where, env=clean_env({"VOSKEL_TCP_CFG": os.path.join(where,
                                                                                  "tcp.cfg")}),
                         timeout=60)
        srv.stop()
        res.out = res.stdout.decode("latin-1")
        res.err = res.stderr.decode("latin-1")
        res.where = where
        return res

    def that(self, ok, what, detail=""):
        if not ok:
            self.check.append(what + (": " + detail if detail else ""))


def implicit_tls_fetches_a_large_message(r, certs):
    body = ["Subject: big", ""] + ["line %06d %s" % (i, "x" * 60) for i in range(4000)]
    srv = TlsServer(certs["good"], pop3_session([body, ["Subject: small", "", "hi"]]))
    res = r.pop(srv, "TLS_IMPLICIT = %d\nTLS_CA_FILE = %s\n" % (srv.port, certs["ca"]))
    r.that(srv.outcome == "done", "implicit: dialogue", "%s %s" % (srv.outcome, srv.tls_log[-3:]))
    r.that(res.status == 0, "implicit: exit status 0", res.describe() + res.out)
    r.that(res.err == "", "implicit: nothing on stderr", res.err)
    r.that(srv.sni is None, "implicit: no SNI for an address", repr(srv.sni))
    mail = os.path.join(res.where, "mail")
    names = sorted(os.listdir(mail))
    stored = [open(os.path.join(mail, n), "rb").read() for n in names]
    r.that(len(stored) == 2 and stored[0] == b"".join(x.encode() + b"\r\n" for x in body),
           "implicit: the large message is stored whole", "%d files" % len(stored))


def stls_upgrade_hands_over_the_greeting(r, certs):
    def clear(io):
        io.send("+OK ready <77.1@test>")
        io.expect("STLS")
        io.send("+OK begin TLS")
        return True

    def talk(io):
        # No new greeting: the program answers the one it was handed.
        io.expect("USER u")
        io.send("+OK")
        io.expect("PASS p")
        io.send("+OK")
        io.expect("STAT")
        io.send("+OK 0 0")
        io.expect("QUIT")
        io.send("+OK")

    # Pipelined, the login's commands go out together, but only after the upgrade.
    for label, extra in (("STLS", ""), ("STLS pipelined", "PIPELINING = on\n")):
        srv = TlsServer(certs["good"], talk, clear=clear)
        res = r.pop(srv, "TLS_STARTTLS = %d\nTLS_CA_FILE = %s\n%s" % (srv.port, certs["ca"],
                                                                       extra), host="localhost")
        r.that(srv.sni == "localhost", label + ": the host name is sent (SNI)", repr(srv.sni))
        r.that(srv.outcome == "done", label + ": dialogue",
               "%s %s %s" % (srv.outcome, srv.clear_log, srv.tls_log))
        r.that(srv.clear_log == ["STLS"], label + ": only STLS in the clear",
               repr(srv.clear_log))
        r.that(res.status == 8, label + ": run ends normally (empty mailbox)",
               res.describe() + res.out)


def starttls_upgrade_for_smtp(r, certs):
    """The upgrade on a TLS_STARTTLS port greets with the domain of the dialogue after it:
    HOSTNAME, or -d when given; at -v 4 the log shows it like any other command."""
    for domain, extra in (("relay.example", []), ("client.example", ["-d", "client.example"])):
        starttls_with_domain(r, certs, domain, extra)


def starttls_with_domain(r, certs, domain, extra):
    def clear(io):
        io.send("220-smtp.test first line")
        io.send("220 smtp.test ready")
        io.expect("EHLO " + domain)
        io.send("250-smtp.test")
        io.send("250 STARTTLS")
        io.expect("STARTTLS")
        io.send("220 go ahead")
        return True

    text = []

    def talk(io):
        io.expect("HELO " + domain)
        io.send("250 hello")
        io.expect("MAIL FROM:<ann@example.org>")
        io.send("250 ok")
        io.expect("RCPT TO:<bob@example.org>")
        io.send("250 ok")
        io.expect("DATA")
        io.send("354 go")
        while True:
            line = io.line()
            if line == ".":
                break
            text.append(line)
        io.send("250 queued")
        io.expect("QUIT")
        io.send("221 bye")

    srv = TlsServer(certs["good"], talk, clear=clear)
    r.n += 1
    where = os.path.join(r.tmp, "run%d" % r.n)
    os.makedirs(os.path.join(where, "q"))
    with open(os.path.join(where, "q", "MSG1.TXT"), "w") as f:
        f.write("From: ann@example.org\nTo: bob@example.org\n\nhello over TLS\n")
    with open(os.path.join(where, "tcp.cfg"), "w") as f:
        f.write("HOSTNAME = relay.example\nTLS_STARTTLS = %d\nTLS_CA_FILE = %s\n"
                % (srv.port, certs["ca"]))
    log = os.path.join(where, "log.txt")
    res = run_voskel(r.voskel, ["-s", "127.0.0.1:%d" % srv.port, "-q",
                                os.path.join(where, "q") + "/*.*", "-v", "4", "-l", log]
                     + extra, cwd=where,
                     env=clean_env({"VOSKEL_TCP_CFG": os.path.join(where, "tcp.cfg")}),
                     timeout=60)
    srv.stop()
    what = "STARTTLS (%s)" % domain
    r.that(srv.outcome == "done", what + ": dialogue", "%s %s %s" % (srv.outcome, srv.clear_log,
                                                                     srv.tls_log))
    r.that("hello over TLS" in text, what + ": message text sent", repr(text))
    r.that(res.status == 0, what + ": exit status 0", res.describe() + res.stdout.decode())
    r.that(os.listdir(os.path.join(where, "q")) == [], what + ": queue file deleted")
    # Each entry without its "%3ld " of seconds.
    logged = re.findall(r"(?m)^ *\d+ (.*)$", open(log).read())
    at = logged.index("EHLO " + domain) if "EHLO " + domain in logged else -1
    r.that(at >= 0 and logged[at + 1:at + 5] == ["250-smtp.test", "250 STARTTLS", "STARTTLS",
                                                  "220 go ahead"]
           and logged[at + 5].startswith(" TLS: TLSv1.") and logged[at + 6] == "HELO " + domain,
           what + ": the upgrade in the log", "\n".join(logged))


# What a client's credentials look like on the wire, in either protocol.
CREDENTIALS = (b"USER", b"PASS", b"APOP", b"AUTH")


def ipv6_literal_is_checked_without_brackets(r, certs):
    """`-r [::1]:PORT`: the certificate is checked for the address ::1 (no SNI), so one
    made for it passes and one for another host is refused naming ::1."""
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError:
        return  # no IPv6 loopback on this host
    srv = TlsServer(certs["good"], pop3_session([["Subject: six", "", "hi"]]), host="::1")
    res = r.pop(srv, "TLS_IMPLICIT = %d\nTLS_CA_FILE = %s\n" % (srv.port, certs["ca"]),
                host="[::1]")
    r.that(res.status == 0 and srv.outcome == "done", "IPv6 literal: fetched over TLS",
           "%s %s %s" % (res.describe(), res.out, srv.outcome))
    r.that(srv.sni is None, "IPv6 literal: no SNI for an address", repr(srv.sni))
    srv = TlsServer(certs["other"], greeting_only, host="::1")
    res = r.pop(srv, "TLS_IMPLICIT = %d\nTLS_CA_FILE = %s\n" % (srv.port, certs["ca"]),
                host="[::1]")
    r.that("Err=Connection  TLS: certificate is not for host ::1%s\n" % PIN_OR_OFF in res.out,
           "IPv6 literal: other host refused", res.out)


# What a refused certificate's reason adds: the settings that would accept it.
ANY_WAY = " (to accept it: TLS_CA_FILE, TLS_FINGERPRINT or TLS_VERIFY = off)"
PIN_OR_OFF = " (to accept it: TLS_FINGERPRINT or TLS_VERIFY = off)"


def refused_certificates_are_named(r, certs):
    """Each refusal names its cause and the settings that would accept the certificate,
    sets the bit of its phase, and the server gets no
    line at all over TLS (the handshake fails before the greeting is sent)."""
    wrong_fp = ":".join(["00"] * 32)
    cases = [
        ("untrusted", certs["self"], "", "TLS: server certificate not trusted" + ANY_WAY),
        ("expired", certs["expired"], "", "TLS: server certificate expired" + PIN_OR_OFF),
        ("other address", certs["other"], "",
         "TLS: certificate is not for host 127.0.0.1" + PIN_OR_OFF),
        ("other name", certs["other"], "",
         "TLS: certificate is not for host localhost" + PIN_OR_OFF),
        # A trusted chain does not excuse another certificate than the one named.
        ("wrong fingerprint", certs["good"], "TLS_FINGERPRINT = %s\n" % wrong_fp,
         "TLS: server certificate does not match TLS_FINGERPRINT"),
        ("wrong fingerprint, unchecked", certs["self"],
         "TLS_VERIFY = off\nTLS_FINGERPRINT = %s\n" % wrong_fp,
         "TLS: server certificate does not match TLS_FINGERPRINT"),
    ]
    for name, cert, extra, text in cases:
        host = "localhost" if name == "other name" else "127.0.0.1"
        for phase, bit in (("pop", 8), ("smtp", 16)):
            what = "%s (%s)" % (name, phase)
            srv = TlsServer(cert, greeting_only if phase == "pop" else smtp_greeting_only)
            cfg = "TLS_IMPLICIT = %d\nTLS_CA_FILE = %s\n%s" % (srv.port, certs["ca"], extra)
            res = getattr(r, phase)(srv, cfg, host=host)
            r.that("Err=Connection  " + text + "\n" in res.out, what + ": reason named", res.out)
            r.that(res.status == bit, what + ": exit status %d" % bit, res.describe())
            r.that(srv.tls_log == [], what + ": nothing sent", repr(srv.tls_log))
            r.that(res.err == "", what + ": no warning", res.err)


def unchecked_certificates(r, certs):
    """TLS_VERIFY = off and TLS_FINGERPRINT each let a self-signed server through; only
    the unchecked one warns."""
    fp_self = fingerprint(certs["self"])
    cases = [
        ("verify off", "TLS_VERIFY = off\n", 1),
        ("pinned", "TLS_FINGERPRINT = %s\n" % fp_self, 0),
        ("pinned, unchecked", "TLS_VERIFY = off\nTLS_FINGERPRINT = %s\n" % fp_self, 0),
        ("pinned, lower case, no colons",
         "TLS_FINGERPRINT = %s\n" % fp_self.replace(":", "").lower(), 0),
    ]
    for name, extra, warnings in cases:
        srv = TlsServer(certs["self"], pop3_session([]))
        res = r.pop(srv, "TLS_IMPLICIT = %d\n%s" % (srv.port, extra))
        r.that(srv.outcome == "done", name + ": dialogue", str(srv.outcome) + res.out)
        r.that(res.status == 8, name + ": run ends normally", res.describe() + res.out)
        r.that(res.err.count("\n") == warnings and
               (warnings == 0 or "not checked" in res.err), name + ": warnings", res.err)
    # A pin holds for a certificate that the store trusts as well.
    srv = TlsServer(certs["good"], pop3_session([]))
    res = r.pop(srv, "TLS_IMPLICIT = %d\nTLS_CA_FILE = %s\nTLS_FINGERPRINT = %s\n"
                % (srv.port, certs["ca"], fingerprint(certs["good"])))
    r.that(srv.outcome == "done" and res.status == 8, "pinned and trusted: run ends normally",
           "%s %s" % (srv.outcome, res.describe() + res.out))


def presented_certificate_pins_the_server(r, certs):
    """At -v 4 a refused certificate's line shows what the server presented, and the
    fingerprint in it, copied as it stands into the stack file, lets the next run in."""
    srv = TlsServer(certs["self"], greeting_only)
    log = os.path.join(r.tmp, "presented.log")
    res = r.pop(srv, "TLS_IMPLICIT = %d\n" % srv.port, extra=["-v", "4", "-l", log])
    lines = [x for x in res.out.split("\n") if x.startswith(" TLS: ")]
    pin = lines[0].split("; ")[-1] if len(lines) == 1 else ""
    r.that(re.fullmatch(r" TLS: TLSv1\.[23], \S+; subject /CN=127\.0\.0\.1; issuer "
                        r"/CN=127\.0\.0\.1; expires \d{4}-\d\d-\d\d; TLS_FINGERPRINT = "
                        r"([0-9A-F]{2}:){31}[0-9A-F]{2}", lines[0] if lines else ""),
           "presented: one line on the certificate", res.out)
    r.that(pin == "TLS_FINGERPRINT = " + fingerprint(certs["self"]),
           "presented: the fingerprint as openssl shows it", res.out)
    r.that(lines and lines[0] in open(log).read(), "presented: the line is in the log")
    srv = TlsServer(certs["self"], pop3_session([]))
    res = r.pop(srv, "TLS_IMPLICIT = %d\n%s\n" % (srv.port, pin))
    r.that(srv.outcome == "done" and res.status == 8, "presented: the pin lets the run in",
           "%s %s" % (srv.outcome, res.out))
    r.that(" TLS: " not in res.out, "presented: not shown below -v 4", res.out)


def plain_port_and_refused_upgrade(r, certs):
    """A plain-text port named as implicit, and a refused upgrade: the cause is named, the
    phase's bit set, and no credential (nor anything else but the request) is sent."""
    for phase, bit, greeting in (("pop", 8, "+OK plain server"), ("smtp", 16, "220 plain")):
        received = []

        def plain(io):
            io.send(greeting)
            while True:  # the client's ClientHello, and anything after it, till it goes
                data = io.sock.recv(65536)
                if not data:
                    return False
                received.append(data)

        srv = TlsServer(None, silent, clear=plain)
        res = getattr(r, phase)(srv, "TLS_IMPLICIT = %d\n" % srv.port)
        wanted = ("Err=Connection  TLS: port %d answers in plain text; try TLS_STARTTLS\n"
                  % srv.port)
        sent = b"".join(received)
        r.that(wanted in res.out, "plain port (%s): named" % phase, res.out)
        r.that(res.status == bit, "plain port (%s): exit status %d" % (phase, bit),
               res.describe())
        r.that(sent[:1] == b"\x16" and not any(c in sent for c in CREDENTIALS),
               "plain port (%s): only a TLS hello sent" % phase, repr(sent[:80]))

    def refuse_stls(io):
        io.send("+OK ready <1.2@test>")
        io.expect("STLS")
        io.send("-ERR not here")
        return False

    def refuse_starttls(io):
        io.send("220 smtp.test ready")
        io.expect("EHLO relay.example")
        io.send("250-smtp.test")
        io.send("250 HELP")
        io.expect("STARTTLS")
        io.send("454 TLS not available now")
        return False

    def inject_after_stls(io):
        # Clear text behind the go-ahead would be read as if it had come over TLS.
        io.send("+OK ready")
        io.expect("STLS")
        io.sock.sendall(b"+OK begin TLS\r\n+OK injected\r\n")
        return False

    for phase, bit, refuse, text, clear in (
            ("pop", 8, refuse_stls, "Server refused STLS", ["STLS"]),
            ("pop", 8, inject_after_stls, "Server sent data before the TLS handshake", ["STLS"]),
            ("smtp", 16, refuse_starttls, "Server refused STARTTLS",
             ["EHLO relay.example", "STARTTLS"])):
        srv = TlsServer(None, silent, clear=refuse)
        res = getattr(r, phase)(srv, "TLS_STARTTLS = %d\n" % srv.port)
        r.that("Err=Connection  %s\n" % text in res.out, text + ": named", res.out)
        # The transcript runs till the client closes: nothing follows the refused request.
        r.that(srv.clear_log == clear, text + ": nothing else sent", repr(srv.clear_log))
        r.that(res.status == bit, text + ": exit status %d" % bit, res.describe())


def waits_over_tls(r, certs):
    srv = TlsServer(certs["good"], silent)
    res = r.pop(srv, "SOCKDELAY = 2\nTLS_IMPLICIT = %d\nTLS_CA_FILE = %s\n"
                % (srv.port, certs["ca"]))
    r.that("Err=Connection  Connection timed out" in res.out, "TLS wait: times out", res.out)
    r.that(res.cpu < MAX_IDLE_CPU, "TLS wait: sleeps", "%.3f s CPU" % res.cpu)

    # An implicit-TLS port named for the upgrade: both sides wait for the other.
    srv = TlsServer(certs["good"], silent)
    res = r.pop(srv, "SOCKDELAY = 1\nTLS_STARTTLS = %d\n" % srv.port)
    r.that("Err=Connection  Connection timed out: no greeting; if this is a TLS port, add it "
           "to TLS_IMPLICIT\n" in res.out,
           "upgrade on a TLS port: named", res.out)
    r.that(res.status == 8 and res.cpu < MAX_IDLE_CPU, "upgrade on a TLS port: sleeps, bit 8",
           "%s %.3f s CPU" % (res.describe(), res.cpu))

    srv = TlsServer(certs["good"], silent)
    res = r.pop(srv, "TLS_IMPLICIT = %d\nTLS_CA_FILE = %s\n" % (srv.port, certs["ca"]),
                break_after=1.0)
    r.that(res.signal == signal.SIGINT, "TLS break: ended by SIGINT", res.describe())
    r.that(res.elapsed < 2.0, "TLS break: at once", "%.2f s" % res.elapsed)


class NoServer:
    """A port for a run that must end before it connects."""

    port = 9

    def stop(self):
        pass


def open_tls_connection_is_reset_at_exit(r, certs):
    """A refused greeting ends the phase without QUIT or close: at exit the stack resets
    the connection (no close_notify, no FIN), so the server applies no deletions."""
    ended = []

    def talk(io):
        io.send("-ERR not now")
        ended.append(how_the_client_ends(io))

    srv = TlsServer(certs["good"], talk)
    res = r.pop(srv, "TLS_IMPLICIT = %d\nTLS_CA_FILE = %s\n" % (srv.port, certs["ca"]))
    r.that(res.status == 8, "TLS refused greeting: exit status 8", res.describe())
    r.that(ended == ["reset"], "TLS refused greeting: reset at exit", repr(ended))

    # The orderly end, for contrast: QUIT, then close_notify and FIN.
    ended.clear()

    def polite(io):
        pop3_session([])(io)
        ended.append(how_the_client_ends(io))

    srv = TlsServer(certs["good"], polite)
    res = r.pop(srv, "TLS_IMPLICIT = %d\nTLS_CA_FILE = %s\n" % (srv.port, certs["ca"]))
    r.that(ended == ["close"], "TLS after QUIT: orderly close", repr(ended))


def tls_library_only_when_used(r, certs):
    """The TLS library is mapped by the first TLS connection, never by a run without TLS
    (loading it alone costs about 2 MiB of resident memory)."""
    for name, tls in (("plain", False), ("implicit TLS", True)):
        seen = {}
        pid = []

        def talk(io):
            for _ in range(500):  # the client may connect before its PID is handed over
                if pid:
                    break
                time.sleep(0.01)
            with open("/proc/%d/maps" % pid[0]) as f:
                seen["libssl"] = "libssl" in f.read()
            pop3_session([])(io)

        srv = TlsServer(certs["good"], talk, tls=tls)
        cfg = "TLS_CA_FILE = %s\n" % certs["ca"]
        if tls:
            cfg += "TLS_IMPLICIT = %d\n" % srv.port
        res = r.pop(srv, cfg, on_start=pid.append)
        r.that(res.status == 8 and srv.outcome == "done", name + ": run ends normally",
               "%s %s" % (srv.outcome, res.describe()))
        r.that(seen.get("libssl") == tls, name + ": libssl mapped only for TLS", repr(seen))


def unreadable_ca_file(r, certs):
    srv = NoServer()
    res = r.pop(srv, "TLS_CA_FILE = %s\n" % os.path.join(r.tmp, "no-such-ca.pem"))
    r.that(res.status == 4, "CA file missing: start code 4", res.describe())
    r.that("no-such-ca.pem" in res.err, "CA file missing: named", res.err)


def relative_ca_file_lies_beside_the_stack_file(r, certs):
    # The run starts in another directory than the stack file's, as from cron.
    conf = os.path.join(r.tmp, "relative", "conf")
    elsewhere = os.path.join(r.tmp, "relative", "elsewhere")
    os.makedirs(conf)
    os.makedirs(os.path.join(elsewhere, "mail"))
    shutil.copy(certs["ca"], os.path.join(conf, "company-ca.pem"))
    srv = TlsServer(certs["good"], pop3_session([["Subject: hi", "", "hello"]]))
    with open(os.path.join(conf, "tcp.cfg"), "w") as f:
        f.write("TLS_IMPLICIT = %d\nTLS_CA_FILE = company-ca.pem\n" % srv.port)
    res = run_voskel(r.voskel, ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-m", "mail/"],
                     cwd=elsewhere, timeout=60,
                     env=clean_env({"VOSKEL_TCP_CFG": os.path.join(conf, "tcp.cfg")}))
    srv.stop()
    r.that(res.status == 0 and srv.outcome == "done", "relative CA file: fetched over TLS",
           "%s %s %s" % (srv.outcome, res.describe(), res.stderr.decode("latin-1")))
    r.that(len(os.listdir(os.path.join(elsewhere, "mail"))) == 1,
           "relative CA file: the message is stored")


def main():
    with script_frame("voskel-tls-") as (args, tmp, failures):
        if shutil.which("openssl") is None:
            print("openssl is not installed")
            return 77
        certs = make_certificates(tmp)
        r = Run(args.voskel, tmp, failures)
        for test in (implicit_tls_fetches_a_large_message, stls_upgrade_hands_over_the_greeting,
                     starttls_upgrade_for_smtp, refused_certificates_are_named,
                     unchecked_certificates, presented_certificate_pins_the_server,
                     plain_port_and_refused_upgrade, waits_over_tls,
                     open_tls_connection_is_reset_at_exit, tls_library_only_when_used,
                     unreadable_ca_file, ipv6_literal_is_checked_without_brackets,
                     relative_ca_file_lies_beside_the_stack_file):
            test(r, certs)
    return script_result(failures, "TLS behaves")


if __name__ == "__main__":
    sys.exit(main())
