#!/usr/bin/python3
"""An aiosmtpd server for the real-server tests, run as its own process by peers.py.

It offers AUTH PLAIN, LOGIN and CRAM-MD5 without TLS, checks them against one user and
password (and, given --token, XOAUTH2 and OAUTHBEARER against that OAuth 2.0 token:
a wrong token gets the error challenge of RFC 7628 3.2.2, and the client's answer to it
is recorded), and writes what it sees into --dir as JSON lines: commands.jsonl (every
command, and the outcome of each AUTH) and messages.jsonl (each accepted message with
its envelope, the exact bytes sent between DATA and the final dot line (dot-stuffing
still in) and the user it was sent as). Ends on SIGTERM.
"""

import argparse
import base64
import collections
import hmac
import json
import os
import re
import signal
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, auth_mechanism


class PeerSMTP(SMTP):
    """Takes MAIL FROM's AUTH= parameter (RFC 4954 5), which a submission server that
    relays to this peer sends; it is not recorded. An AUTH line may be as long as RFC 4954
    4 allows (12288 octets), so that a long OAuth 2.0 token fits as the initial response."""

    # The stream's line limit, which every command line meets first.
    line_length_limit = 12288

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # Per connection: the class's own table is shared by every instance.
        self.command_size_limits = collections.defaultdict(lambda: self.command_size_limit)
        self.command_size_limits["AUTH"] = 12288

    def _getparams(self, params):
        result = super()._getparams(params)
        if result is not None:
            result.pop("AUTH", None)
        return result


class PeerController(Controller):
    def factory(self):
        return PeerSMTP(self.handler, **self.SMTP_kwargs)


class Recorder:
    def __init__(self, root):
        self.root = root
        self.lock = threading.Lock()

    def write(self, name, record):
        with self.lock, open(os.path.join(self.root, name), "a") as f:
            f.write(json.dumps(record) + "\n")
            f.flush()

    def command(self, line):
        self.write("commands.jsonl", {"line": line})


def login_of(session):
    data = getattr(session, "login_data", None)
    if isinstance(data, bytes):
        return data.decode("latin-1")
    return data


class Handler:
    def __init__(self, rec, user, password, refuse=None, pipelining=False, token=None, port=0):
        self.rec = rec
        self.pipelining = pipelining
        self.user = user.encode()
        self.password = password.encode()
        self.refuse = refuse  # recipients that hold this text are refused
        self.token = token.encode() if token else None  # XOAUTH2 and OAUTHBEARER
        self.port = port  # ours, as OAUTHBEARER names it

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        self.rec.command("EHLO " + hostname)
        session.host_name = hostname
        if self.pipelining:
            # aiosmtpd reads the commands in order from its stream, so it takes them
            # pipelined (RFC 2920) although it does not list the keyword itself.
            responses.insert(1, "250-PIPELINING")
        return responses

    async def handle_HELO(self, server, session, envelope, hostname):
        self.rec.command("HELO " + hostname)
        session.host_name = hostname
        return "250 " + server.hostname

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.rec.command("MAIL FROM:<%s>%s" % (address, "".join(" " + o for o in mail_options)))
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.rec.command("RCPT TO:<%s>" % address)
        if self.refuse and self.refuse in address:
            return "550 no such user"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.rec.command("DATA")
        data = envelope.original_content
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        self.rec.write("messages.jsonl", {
            "mail_from": envelope.mail_from, "rcpt_tos": list(envelope.rcpt_tos),
            "data": data.hex(), "auth": login_of(session)})
        return "250 OK message accepted"

    async def handle_RSET(self, server, session, envelope):
        self.rec.command("RSET")
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        self.rec.command("QUIT")
        return "221 Bye"

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == self.user
              and auth_data.password == self.password)
        self.rec.command(("auth-ok %s %s" % (mechanism, self.user.decode())) if ok
                         else ("auth-failed %s" % mechanism))
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    @auth_mechanism("CRAM-MD5")
    async def auth_CRAM_MD5(self, server, args):
        """RFC 2195: the challenge is a message id; the answer is the user, a blank and the
        lowercase hex HMAC-MD5 of the challenge keyed with the password."""
        challenge = ("<%d.%d@%s>" % (os.getpid(), time.time_ns(), server.hostname)).encode()
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes):
            self.rec.command("auth-failed CRAM-MD5")
            return AuthResult(success=False, handled=True)
        user, _, digest = answer.partition(b" ")
        want = hmac.new(self.password, challenge, "md5").hexdigest().encode()
        if user == self.user and hmac.compare_digest(digest, want):
            self.rec.command("auth-ok CRAM-MD5 " + user.decode("latin-1"))
            return AuthResult(success=True, auth_data=LoginPassword(login=user, password=b""))
        self.rec.command("auth-failed CRAM-MD5")
        return AuthResult(success=False, handled=False)

    def bearer(self, mechanism, response):
        """The user and token of an XOAUTH2 or OAUTHBEARER client response; None when it
        breaks the mechanism's form (for OAUTHBEARER also when host or port are not ours)."""
        if mechanism == "XOAUTH2":
            m = re.fullmatch(rb"user=([^\x01]*)\x01auth=Bearer ([^\x01]+)\x01\x01", response)
            return (m.group(1), m.group(2)) if m else None
        m = re.fullmatch(rb"n,a=([^,]*),\x01((?:[a-z]+=[^\x01]*\x01)+)\x01", response)
        if not m:
            return None
        pairs = dict(kv.split(b"=", 1) for kv in m.group(2).split(b"\x01") if kv)
        auth = pairs.get(b"auth", b"")
        if (not auth.startswith(b"Bearer ") or pairs.get(b"host") != b"127.0.0.1"
                or pairs.get(b"port") != str(self.port).encode()):
            return None
        return m.group(1), auth[len(b"Bearer "):]

    async def oauth2(self, server, args, mechanism):
        if self.token is None or len(args) != 2:
            self.rec.command("auth-failed %s" % mechanism)
            return AuthResult(success=False, handled=False)
        try:
            got = self.bearer(mechanism, base64.b64decode(args[1], validate=True))
        except ValueError:
            got = None
        if got is None:
            self.rec.command("auth-malformed %s" % mechanism)
            return AuthResult(success=False, handled=False)
        user, token = got
        if user == self.user and hmac.compare_digest(token, self.token):
            self.rec.command("auth-ok %s %s" % (mechanism, user.decode("latin-1")))
            return AuthResult(success=True, auth_data=LoginPassword(login=user, password=b""))
        answer = await server.challenge_auth('{"status":"invalid_token","scope":"mail"}')
        if not isinstance(answer, bytes):
            self.rec.command("auth-failed %s" % mechanism)
            return AuthResult(success=False, handled=True)
        self.rec.command("auth-failed %s answer=%s" % (mechanism, answer.hex()))
        return AuthResult(success=False, handled=False)

    @auth_mechanism("XOAUTH2")
    async def auth_XOAUTH2(self, server, args):
        return await self.oauth2(server, args, "XOAUTH2")

    @auth_mechanism("OAUTHBEARER")
    async def auth_OAUTHBEARER(self, server, args):
        return await self.oauth2(server, args, "OAUTHBEARER")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--require-auth", action="store_true")
    # AUTH offered only after STARTTLS, which this peer does not offer: the EHLO reply
    # lists no AUTH, as postfix, exim and OpenSMTPD do before STARTTLS.
    ap.add_argument("--auth-after-tls", action="store_true")
    ap.add_argument("--token")
    ap.add_argument("--refuse", help="refuse every recipient whose address holds this text")
    ap.add_argument("--pipelining", action="store_true", help="list PIPELINING after EHLO")
    ap.add_argument("--size-limit", type=int, help="list SIZE with this limit and keep to it")
    ap.add_argument("--smtputf8", action="store_true", help="list SMTPUTF8 and take it")
    opts = ap.parse_args()
    rec = Recorder(opts.dir)
    handler = Handler(rec, opts.user, opts.password, opts.refuse, opts.pipelining, opts.token,
                      opts.port)
    controller = PeerController(handler, hostname="127.0.0.1", port=opts.port,
                                server_hostname="peer.test", authenticator=handler.authenticate,
                                auth_require_tls=opts.auth_after_tls,
                                auth_required=opts.require_auth,
                                data_size_limit=opts.size_limit,
                                enable_SMTPUTF8=opts.smtputf8)
    # The controller's own start-up probe connection is not a client's.
    controller.start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    while not done.wait(3600):
        pass
    controller.stop()


if __name__ == "__main__":
    main()
