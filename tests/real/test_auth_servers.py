#!/usr/bin/env python3
"""Logins against servers that check them. OAuth 2.0 tokens: dovecot's POP3 and
submission (relaying to an aiosmtpd) with an oauth2 passdb whose token check
(introspection) is a small HTTP endpoint of this test, and the aiosmtpd peer with
XOAUTH2 and OAUTHBEARER itself; a good token fetches and sends, a
refused one fails with the server's reason shown decoded, and the token shows neither
on the console nor in the log. Passwords: an aiosmtpd that offers AUTH only after
STARTTLS gets no AUTH command and no password.

    test_auth_servers.py --voskel PATH

Exit 0 pass, 77 skip (no dovecot or not root), else fail. With CI=true a missing
dovecot fails instead of skipping.
"""

import json
import os
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from peers import (dovecot_installed, free_port, needed_by_ci, start_dovecot,  # noqa: E402
                   start_smtp)
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402

USER = "joe"
GOOD = "ya29.a0AfB_byC-good-token"
BAD = "ya29.a0AfB_byC-expired-token"
# A token of Microsoft's length: too long for a POP3 AUTH line of 255 octets, so the
# response follows the server's "+" (RFC 5034 4).
LONG = "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9." + "x" * 1500
MESSAGES = [b"Subject: first\n\nhello\n", b"Subject: second\n\n.dot\nbye\n"]
QUEUE_FILE = b"ann@example.org\r\nbob@example.org\r\n\r\nSubject: t\r\n\r\ntext\r\n"


class Introspection:
    """The token check dovecot asks (RFC 7662 in dovecot's "auth" mode: the token as a
    bearer in the request): active for the good tokens (GOOD and LONG unless given),
    refused for any other. on_check() runs as each check comes in."""

    def __init__(self, good=None, on_check=None):
        self.seen = []
        seen = self.seen
        tokens = ["Bearer " + t for t in (good or (GOOD, LONG))]

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                auth = self.headers.get("Authorization", "")
                seen.append(auth)
                if on_check is not None:
                    on_check()
                good = auth in tokens
                body = json.dumps({"active": True, "username": USER} if good
                                  else {"active": False}).encode()
                self.send_response(200 if good else 401)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.httpd = HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


SUBMISSION = "/usr/lib/dovecot/submission"


def oauth2_dovecot(tmp, check_port, relay_port):
    """dovecot's POP3 and, when installed, its submission server relaying to relay_port;
    returns the dovecot and the submission port (0 without it)."""
    ext = os.path.join(tmp, "oauth2.conf.ext")
    with open(ext, "w") as f:
        f.write("introspection_mode = auth\n"
                "introspection_url = http://127.0.0.1:%d/introspect\n"
                "username_attribute = username\n"
                "active_attribute = active\nactive_value = true\n" % check_port)
    os.chmod(ext, 0o644)

    def conf(text):
        text = text.replace("auth_mechanisms = plain apop", "auth_mechanisms = xoauth2 oauthbearer")
        text = re.sub(r"passdb \{[^}]*\}", "passdb {\n  driver = oauth2\n"
                      "  mechanisms = xoauth2 oauthbearer\n  args = %s\n}" % ext, text)
        # A refused login is answered at once, not after dovecot's usual delay (the
        # penalty for repeated refusals from one address still slows the next login).
        text += "auth_failure_delay = 0\n"
        if submission_port:
            text = text.replace("protocols = pop3", "protocols = pop3 submission")
            text += ("hostname = submission.test\n"
                     "submission_relay_host = 127.0.0.1\nsubmission_relay_port = %d\n"
                     "submission_relay_trusted = yes\n"
                     "service submission-login {\n  inet_listener submission {\n"
                     "    address = 127.0.0.1\n    port = %d\n  }\n}\n"
                     % (relay_port, submission_port))
        return text
    submission_port = free_port() if os.path.exists(SUBMISSION) else 0
    return start_dovecot(tmp, USER, "unused", MESSAGES, conf_filter=conf), submission_port


def run(voskel, work, mechanism, args):
    cfg = os.path.join(work, "tcp.cfg")
    with open(cfg, "w") as f:
        f.write("SOCKDELAY = 10\nAUTH_OAUTH2 = %s\n" % mechanism)
    log = os.path.join(work, "log.txt")
    res = run_voskel(voskel, args + ["-v", "4", "-l", log], cwd=work, timeout=60,
                     env=clean_env({"VOSKEL_TCP_CFG": cfg}))
    with open(log, errors="replace") as f:
        return res, res.stdout.decode(errors="replace"), f.read()


def no_token(name, console, logged, failures):
    for token in (GOOD, BAD, LONG):
        if token in console or token in logged:
            failures.append("%s: the token shows in the console or the log" % name)


def dovecot_cases(voskel, tmp, failures):
    check = Introspection()
    relay_dir = os.path.join(tmp, "relay")
    os.makedirs(relay_dir)
    relay = start_smtp(relay_dir, "nobody", "unused")
    pop, submission = oauth2_dovecot(tmp, check.port, relay.port)
    try:
        if submission:
            submission_cases(voskel, tmp, submission, check, relay, failures)
        elif os.environ.get("CI") == "true":
            failures.append("dovecot's submission server is not installed")
        for n, (mechanism, token) in enumerate((("xoauth2", GOOD), ("oauthbearer", GOOD),
                                                ("xoauth2", LONG), ("xoauth2", BAD),
                                                ("oauthbearer", BAD))):
            name = "pop3 %s %s token" % (mechanism, "bad" if token == BAD else
                                         "long" if token == LONG else "good")
            work = os.path.join(tmp, "pop%d" % n)
            os.makedirs(os.path.join(work, "mail"))
            # -ul: the messages stay for the next run.
            args = ["-r", "127.0.0.1:%d" % pop.port, "-p", "%s:%s" % (USER, token),
                    "-m", os.path.join(work, "mail") + "/", "-ul"]
            seen = len(check.seen)
            res, console, logged = run(voskel, work, mechanism, args)
            no_token(name, console, logged, failures)
            if check.seen[seen:] != ["Bearer " + token]:
                failures.append("%s: the token check saw %r" % (name, check.seen[seen:]))
            stored = sorted(n for n in os.listdir(os.path.join(work, "mail"))
                            if not n.startswith(".voskel-"))  # the record of fetched messages
            if token != BAD:
                if res.status != 0 or len(stored) != len(MESSAGES):
                    failures.append("%s: status %r, stored %r\n%s" % (name, res.status, stored,
                                                                      console))
                masked = ([" AUTH XOAUTH2\n", " ****\n"] if token == LONG
                          else [" AUTH %s ****\n" % mechanism.upper()])
                if any(m not in logged for m in masked):
                    failures.append("%s: no masked AUTH line in the log:\n%s" % (name, logged))
            else:
                # dovecot's error challenge names the status; then its refusal.
                wanted = ('Err=+ {"status":"401","schemes":"bearer","scope":"mail"}'
                          if mechanism == "xoauth2" else 'Err=+ {"status":"invalid_token"}')
                lines = console.splitlines()
                if res.status != 8 or stored or lines[2:] != [
                        wanted, "Err=-ERR [AUTH] Authentication failed."]:
                    failures.append("%s: status %r, stored %r, console:\n%s"
                                    % (name, res.status, stored, console))
        if len(pop.maildir_messages()) != len(MESSAGES):
            failures.append("pop3: messages left on the server %r" % pop.maildir_messages())
    finally:
        pop.stop()
        relay.stop()
        check.stop()


def submission_cases(voskel, tmp, port, check, relay, failures):
    """dovecot's submission server checks the token (its error challenge shown decoded)
    and relays an accepted message to the aiosmtpd behind it."""
    for n, (mechanism, token, flag) in enumerate((("xoauth2", GOOD, "-e"),
                                                  ("oauthbearer", GOOD, "-e"),
                                                  ("xoauth2", BAD, "-ep"),
                                                  ("oauthbearer", BAD, "-ec"))):
        name = "submission %s %s token" % (mechanism, "good" if token == GOOD else "bad")
        work = os.path.join(tmp, "submission%d" % n)
        os.makedirs(os.path.join(work, "q"))
        with open(os.path.join(work, "q", "A.MSG"), "wb") as f:
            f.write(QUEUE_FILE)
        before = len(relay.messages())
        seen = len(check.seen)
        args = ["-s", "127.0.0.1:%d" % port, "-qu", os.path.join(work, "q", "*.*"), flag,
                "%s:%s" % (USER, token), "-d", "client.example"]
        res, console, logged = run(voskel, work, mechanism, args)
        no_token(name, console, logged, failures)
        if check.seen[seen:] != ["Bearer " + token]:
            failures.append("%s: the token check saw %r" % (name, check.seen[seen:]))
        left = os.listdir(os.path.join(work, "q"))
        relayed = relay.messages()[before:]
        if token == GOOD:
            if res.status != 0 or left or [(m[0], m[1]) for m in relayed] != [
                    ("ann@example.org", ["bob@example.org"])]:
                failures.append("%s: status %r, queue %r, relayed %r\n%s"
                                % (name, res.status, left, relayed, console))
        else:
            wanted = ['Err=334 {"status":"401","schemes":"bearer","scope":"mail"}'
                      if mechanism == "xoauth2" else 'Err=334 {"status":"invalid_token"}',
                      "Err=535 5.7.8 Authentication failed."]
            if res.status != 16 or left != ["A.MSG"] or relayed or console.splitlines()[3:] != wanted:
                failures.append("%s: status %r, queue %r, console:\n%s"
                                % (name, res.status, left, console))


def smtp_cases(voskel, tmp, failures):
    smtp = start_smtp(tmp, USER, "unused", require_auth=True, token=GOOD)
    try:
        cases = (("xoauth2", GOOD, "-e"), ("oauthbearer", GOOD, "-e"),
                 ("oauthbearer", BAD, "-ep"), ("xoauth2", BAD, "-ec"))
        for n, (mechanism, token, flag) in enumerate(cases):
            name = "smtp %s %s token" % (mechanism, "good" if token == GOOD else "bad")
            work = os.path.join(tmp, "smtp%d" % n)
            os.makedirs(os.path.join(work, "q"))
            with open(os.path.join(work, "q", "A.MSG"), "wb") as f:
                f.write(QUEUE_FILE)
            before = len(smtp.messages())
            seen = len(smtp.commands())
            args = ["-s", "127.0.0.1:%d" % smtp.port, "-qu", os.path.join(work, "q", "*.*"),
                    flag, "%s:%s" % (USER, token), "-d", "client.example"]
            res, console, logged = run(voskel, work, mechanism, args)
            no_token(name, console, logged, failures)
            left = os.listdir(os.path.join(work, "q"))
            sent = smtp.messages()[before:]
            # The peer's verdict, and the client's answer to its error challenge: nothing
            # for XOAUTH2, one byte 0x01 for OAUTHBEARER.
            verdicts = [c for c in smtp.commands()[seen:] if c.startswith("auth-")]
            wanted = (["auth-ok %s %s" % (mechanism.upper(), USER)] if token == GOOD else
                      ["auth-failed %s answer=%s" % (mechanism.upper(),
                                                      "01" if mechanism == "oauthbearer" else "")])
            if verdicts != wanted:
                failures.append("%s: the server saw %r" % (name, verdicts))
            if token == GOOD:
                if res.status != 0 or left or [m[3] for m in sent] != [USER]:
                    failures.append("%s: status %r, queue %r, sent %r\n%s"
                                    % (name, res.status, left, sent, console))
            else:
                lines = console.splitlines()
                wanted = ['Err=334 {"status":"invalid_token","scope":"mail"}',
                          "Err=535 5.7.8 Authentication credentials invalid"]
                if res.status != 16 or left != ["A.MSG"] or sent or lines[3:] != wanted:
                    failures.append("%s: status %r, queue %r, console:\n%s"
                                    % (name, res.status, left, console))
    finally:
        smtp.stop()


def auth_only_after_starttls(voskel, tmp, failures):
    """The EHLO reply lists no AUTH: under -e the queue goes without one, under -el the
    session ends; either way no AUTH command and no password reach the server."""
    peer_dir = os.path.join(tmp, "starttls-only")
    os.makedirs(peer_dir)
    smtp = start_smtp(peer_dir, USER, "s3cret", auth_after_tls=True)
    try:
        for n, (flag, status) in enumerate((("-e", 0), ("-el", 16))):
            work = os.path.join(tmp, "plain%d" % n)
            os.makedirs(os.path.join(work, "q"))
            with open(os.path.join(work, "q", "A.MSG"), "wb") as f:
                f.write(QUEUE_FILE)
            seen = len(smtp.commands())
            args = ["-s", "127.0.0.1:%d" % smtp.port, "-qu", os.path.join(work, "q", "*.*"),
                    flag, USER + ":s3cret", "-d", "client.example"]
            res, console, logged = run(voskel, work, "off", args)
            commands = smtp.commands()[seen:]
            # The peer answers an AUTH before STARTTLS with 538 and records nothing, so
            # the session log (commands as sent, "%3ld text") tells whether one went out.
            sent_auth = [x for x in logged.splitlines() if x[4:].upper().startswith("AUTH")]
            if res.status != status or sent_auth or "538" in console or "s3cret" in logged:
                failures.append("starttls-only %s: status %r, AUTH sent %r\n%s"
                                % (flag, res.status, sent_auth, console))
            if status == 0 and "MAIL FROM:<ann@example.org>" not in commands:
                failures.append("starttls-only %s: not sent: %r" % (flag, commands))
    finally:
        smtp.stop()


def main():
    with script_frame("voskel-auth-", mode=0o711) as (args, tmp, failures):
        voskel = args.voskel
        needed_by_ci(dovecot_installed(), "dovecot")
        smtp_cases(voskel, tmp, failures)
        auth_only_after_starttls(voskel, tmp, failures)
        dovecot_cases(voskel, tmp, failures)
    return script_result(failures, "logins against dovecot and aiosmtpd as expected")


if __name__ == "__main__":
    sys.exit(main())
