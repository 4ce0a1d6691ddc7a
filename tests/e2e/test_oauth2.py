#!/usr/bin/env python3
"""OAuth 2.0 token logins (AUTH_OAUTH2 = xoauth2 or oauthbearer) against the scripted
server, byte for byte: the XOAUTH2 form, the OAUTHBEARER form of RFC 7628 (its host and
port are the server's, so the lines are built here), the error challenge answered as
the mechanism prescribes with the server's status shown decoded, refusals without a
challenge, a server that does not list the mechanism, and the token kept out of the
console, the log (at verbosity 4 and 5) and the process's command line.

    test_oauth2.py --voskel PATH
"""

import base64
import json
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import clean_env, run_voskel, script_args, script_result  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

USER = "user@example.com"
TOKEN = "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg=="  # the token of RFC 7628's examples
LONG_TOKEN = "ya29." + "a0AfB_byC" * 40  # makes the POP3 AUTH line longer than 255 octets


def b64(text):
    return base64.b64encode(text.encode()).decode()


def xoauth2(token=TOKEN):
    return b64("user=%s\x01auth=Bearer %s\x01\x01" % (USER, token))


def oauthbearer(port, token=TOKEN):
    return b64("n,a=%s,\x01host=127.0.0.1\x01port=%d\x01auth=Bearer %s\x01\x01"
               % (USER, port, token))


# Error challenges: Google's XOAUTH2 one, and RFC 7628 4.3's.
GOOGLE_ERROR = '{"status":"401","schemes":"Bearer","scope":"https://mail.google.com/"}'
RFC_ERROR = ('{"status":"invalid_token","scope":"example_scope",'
             '"openid-configuration":"https://example.com/.well-known/openid-configuration"}')

BANNER = "VOSKEL 0.4"

POP_FETCH = ["> STAT", "< +OK 1 8", "> LIST 1", "< +OK 1 8", "> RETR 1", "< +OK",
             "< Hi", "< .", "> DELE 1", "< +OK", "> QUIT", "< +OK bye"]
POP_FETCHED = [" Receive messages: 1 (8 bytes)", " Transferring message 1 (8 bytes)"]

SMTP_EHLO = ["< 220 mail.example.org ESMTP", "> EHLO client.example",
             "< 250-mail.example.org", "< 250-PIPELINING"]
SMTP_SEND = ["> MAIL FROM:<ann@example.org>", "< 250 ok", "> RCPT TO:<bob@example.org>",
             "< 250 ok", "> DATA", "< 354 go ahead", "> Subject: t", ">", "> text", "> .",
             "< 250 queued", "> QUIT", "< 221 bye"]
QUEUE_FILE = b"ann@example.org\r\nbob@example.org\r\n\r\nSubject: t\r\n\r\ntext\r\n"
SMTP_SENT = [" Send messages: 1 (%d bytes)" % len(QUEUE_FILE),
             " Transferring message 1 (%d bytes)" % len(QUEUE_FILE)]


def pop_case(name, mechanism, script, stdout, status, token=TOKEN, flag="-p", verbosity=4,
             cmdline=False):
    return dict(name=name, kind="pop", mechanism=mechanism, script=script, stdout=stdout,
                status=status, token=token, flag=flag, verbosity=verbosity, cmdline=cmdline)


def smtp_case(name, mechanism, script, stdout, status, flag="-e", verbosity=4, cmdline=False,
              sent=False):
    return dict(name=name, kind="smtp", mechanism=mechanism, script=script, stdout=stdout,
                status=status, token=TOKEN, flag=flag, verbosity=verbosity, cmdline=cmdline,
                sent=sent)


CASES = [
    # The greeting's time stamp does not lead to APOP: the token replaces every login.
    pop_case("pop3 XOAUTH2 accepted", "xoauth2", lambda p: [
        "pause 0.5", "< +OK ready <1.2@host>", "> AUTH XOAUTH2 " + xoauth2(), "< +OK welcome"]
        + POP_FETCH, POP_FETCHED, 0, flag="-pa", cmdline=True),
    pop_case("pop3 OAUTHBEARER accepted", "oauthbearer", lambda p: [
        "< +OK ready", "> AUTH OAUTHBEARER " + oauthbearer(p), "< +OK welcome"] + POP_FETCH,
        POP_FETCHED, 0, verbosity=5),
    pop_case("pop3 XOAUTH2 error challenge", "xoauth2", lambda p: [
        "< +OK ready", "> AUTH XOAUTH2 " + xoauth2(), "< + " + b64(GOOGLE_ERROR), ">",
        "< -ERR [AUTH] Authentication failed.", "> QUIT", "< +OK bye"],
        ["Err=+ " + GOOGLE_ERROR, "Err=-ERR [AUTH] Authentication failed."], 8),
    pop_case("pop3 OAUTHBEARER error challenge", "oauthbearer", lambda p: [
        "< +OK ready", "> AUTH OAUTHBEARER " + oauthbearer(p), "< + " + b64(RFC_ERROR),
        "> AQ==", "< -ERR [AUTH] Authentication failed.", "> QUIT", "< +OK bye"],
        ["Err=+ " + RFC_ERROR, "Err=-ERR [AUTH] Authentication failed."], 8),
    pop_case("pop3 OAUTHBEARER refused without a challenge", "oauthbearer", lambda p: [
        "< +OK ready", "> AUTH OAUTHBEARER " + oauthbearer(p), "< -ERR [AUTH] Invalid token",
        "> QUIT", "< +OK bye"], ["Err=-ERR [AUTH] Invalid token"], 8),
    # RFC 2449 bounds a POP3 command at 255 octets: the response follows the challenge.
    pop_case("pop3 XOAUTH2 with a long token", "xoauth2", lambda p: [
        "< +OK ready", "> AUTH XOAUTH2", "< + ", "> " + xoauth2(LONG_TOKEN), "< +OK welcome"]
        + POP_FETCH, POP_FETCHED, 0, token=LONG_TOKEN),
    smtp_case("smtp XOAUTH2 accepted", "xoauth2", lambda p: SMTP_EHLO[:2] + [
        "pause 0.5"] + SMTP_EHLO[2:] + ["< 250 AUTH LOGIN PLAIN XOAUTH2",
        "> AUTH XOAUTH2 " + xoauth2(), "< 235 2.7.0 Authentication successful"] + SMTP_SEND,
        [SMTP_SENT[1]], 0, verbosity=5, cmdline=True, sent=True),
    # RFC 7628 4.4: the error challenge, "AQ==", the final refusal. Under -e the queue
    # then goes without authentication, as for refused passwords, and the server says no.
    smtp_case("smtp OAUTHBEARER error challenge", "oauthbearer", lambda p: SMTP_EHLO + [
        "< 250 AUTH OAUTHBEARER", "> AUTH OAUTHBEARER " + oauthbearer(p),
        "< 334 " + b64(RFC_ERROR), "> AQ==", "< 535 5.7.8 Authentication credentials invalid",
        # The server lists PIPELINING: the recipient and DATA go with MAIL FROM, and
        # their refusals are read without a word.
        "> MAIL FROM:<ann@example.org>", ">& RCPT TO:<bob@example.org>", ">& DATA",
        "< 530 5.7.0 Authentication required", "< 530 5.7.0 Authentication required",
        "< 530 5.7.0 Authentication required", "> QUIT",
        "< 221 bye"], ["Err=334 " + RFC_ERROR, "Err=535 5.7.8 Authentication credentials invalid",
                       SMTP_SENT[1], "Err=530 5.7.0 Authentication required"], 16),
    smtp_case("smtp XOAUTH2 error challenge", "xoauth2", lambda p: SMTP_EHLO + [
        "< 250 AUTH XOAUTH2", "> AUTH XOAUTH2 " + xoauth2(), "< 334 " + b64(GOOGLE_ERROR),
        ">", "< 535-5.7.8 Username and Password not accepted.", "< 535 5.7.8 Learn more",
        "> QUIT", "< 221 bye"],
        ["Err=334 " + GOOGLE_ERROR, "Err=535-5.7.8 Username and Password not accepted.",
         "Err=535 5.7.8 Learn more"], 16, flag="-ep"),
    smtp_case("smtp XOAUTH2 refused without a challenge", "xoauth2", lambda p: SMTP_EHLO + [
        "< 250 AUTH XOAUTH2", "> AUTH XOAUTH2 " + xoauth2(),
        "< 535 5.7.3 Authentication unsuccessful", "> QUIT", "< 221 bye"],
        ["Err=535 5.7.3 Authentication unsuccessful"], 16, flag="-ec"),
    # The mechanism set must be listed; the password mechanisms are not tried instead.
    smtp_case("smtp XOAUTH2 not listed", "xoauth2", lambda p: SMTP_EHLO + [
        "< 250 AUTH LOGIN PLAIN OAUTHBEARER", "> QUIT", "< 221 bye"],
        ["Err=AUTH XOAUTH2 not offered by the server"], 16, flag="-el"),
    # Set to off, the password mechanisms run as without the setting.
    smtp_case("smtp AUTH_OAUTH2 off", "off", lambda p: SMTP_EHLO + [
        "< 250 AUTH XOAUTH2 PLAIN", "> AUTH PLAIN " + b64("\0%s\0%s" % (USER, TOKEN)),
        "< 235 ok"] + SMTP_SEND, [SMTP_SENT[1]], 0, sent=True),
]


def run_one(voskel, tmp, case, failures):
    name = case["name"]
    where = os.path.join(tmp, name.replace(" ", "-"))
    os.makedirs(os.path.join(where, "mail"))
    os.makedirs(os.path.join(where, "q"))
    with open(os.path.join(where, "q", "A.MSG"), "wb") as f:
        f.write(QUEUE_FILE)
    cfg = os.path.join(where, "tcp.cfg")
    with open(cfg, "w") as f:
        f.write("SOCKDELAY = 10\nAUTH_OAUTH2 = %s\n" % case["mechanism"])
    srv = ScriptedServer()
    port = srv.port
    srv.start(case["script"](port))
    log = os.path.join(where, "log.txt")
    secret = "%s:%s" % (USER, case["token"])
    if case["kind"] == "pop":
        args = ["-r", "127.0.0.1:%d" % port, case["flag"], secret, "-m", where + "/mail/"]
        opening = " Opening connection to 127.0.0.1:%d  %s" % (port, USER)
        stdout = [BANNER, opening] + case["stdout"]
    else:
        args = ["-s", "127.0.0.1:%d" % port, "-qu", where + "/q/*.*", case["flag"], secret,
                "-d", "client.example"]
        opening = " Opening connection to 127.0.0.1:%d  %s" % (port, USER)
        stdout = [BANNER, SMTP_SENT[0], opening] + case["stdout"]
    args += ["-l", log, "-v", str(case["verbosity"])]

    cmdlines = []

    def read_cmdline(pid):
        def look():
            deadline = time.monotonic() + 10
            while not srv.connected and time.monotonic() < deadline:
                time.sleep(0.01)
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    cmdlines.append(f.read())
            except OSError as e:
                cmdlines.append(("unreadable: %s" % e).encode())
        threading.Thread(target=look, daemon=True).start()

    res = run_voskel(voskel, args, cwd=where, timeout=60,
                     env=clean_env({"VOSKEL_TCP_CFG": cfg}),
                     on_start=read_cmdline if case["cmdline"] else None)
    srv.stop()
    ok, report = srv.check()
    if not ok:
        failures.append("%s: dialogue\n%s" % (name, report))
    if res.status != case["status"]:
        failures.append("%s: exit status %r, wanted %d\n%s" % (name, res.status, case["status"],
                                                             res.stderr.decode(errors="replace")))
    console = res.stdout.decode(errors="replace")
    if console != "\n".join(stdout) + "\n":
        failures.append("%s: console\n%s\nwanted\n%s" % (name, console, "\n".join(stdout)))
    logged = open(log, "rb").read().decode(errors="replace")
    token = case["token"]
    for where_shown, text in (("console", console), ("log", logged)):
        if token in text or xoauth2(token) in text or oauthbearer(port, token) in text:
            failures.append("%s: the token is in the %s" % (name, where_shown))
    # Log entries are "%3ld text": the commands sent that begin with AUTH.
    auth_lines = [x for x in logged.splitlines() if x[4:].startswith("AUTH ")]
    for line in auth_lines:
        if not (line.endswith(" AUTH XOAUTH2 ****") or line.endswith(" AUTH OAUTHBEARER ****")
                or line.endswith(" AUTH PLAIN ****") or line.endswith(" AUTH XOAUTH2")):
            failures.append("%s: login line logged as %r" % (name, line))
    if case["mechanism"] != "off" and case["stdout"] and "not offered" not in case["stdout"][0]:
        if not auth_lines:
            failures.append("%s: no masked login line in the log:\n%s" % (name, logged))
    if case["cmdline"]:
        seen = cmdlines[0] if cmdlines else b""
        if token.encode() in seen or USER.encode() not in seen:
            failures.append("%s: command line during the run: %r" % (name, seen))
    if case["kind"] == "smtp":
        left = os.listdir(os.path.join(where, "q"))
        if left != ([] if case.get("sent") else ["A.MSG"]):
            failures.append("%s: queue left %r" % (name, left))


def main():
    voskel = script_args().voskel
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for case in CASES:
            run_one(voskel, tmp, case, failures)
    return script_result(failures, "%d token logins as expected" % len(CASES))


if __name__ == "__main__":
    sys.exit(main())
