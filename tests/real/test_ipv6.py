#!/usr/bin/env python3
"""Servers over IPv6, by literal and by name: a fetch from dovecot listening on ::1 only
(`-r [::1]:PORT`, into a UUPC mailbox whose "From " line shows the server as given) and a
send to a scripted SMTP server on ::1 (`-s [::1]:PORT`). Then, in a mount namespace of
its own whose /etc/hosts gives one name both ::1 and 127.0.0.1, the fetch from dovecot
on ::1 by that name, and sends by it that reach whichever of the two addresses listens;
an address that never answers costs one socket delay before the next is tried, and when
none listens the last failure is reported.

    test_ipv6.py --voskel PATH

Exit 0 pass, 77 skip (no ::1, no dovecot, or not root), else fail.
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from peers import need_root, skip, start_dovecot  # noqa: E402
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

USER, PASSWORD = "joe", "s3cret"
MESSAGE = b"From: a@example.org\nSubject: over six\n\nhello\n"
QUEUED = b"From: a@example.org\r\nTo: b@example.org\r\n\r\nhello\r\n"
NAME = "dual.voskel.test"  # only the test's hosts file knows it
IN_NAMESPACE = "VOSKEL_TEST_HOSTS_NS"

STAMP = rb"(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-9]+ [A-Z][a-z]{2} [0-9]+ [0-9:]{8}"


def smtp_script():
    return ["< 220 six ready", "> HELO test.example", "< 250 ok",
            "> MAIL FROM:<a@example.org>", "< 250 ok", "> RCPT TO:<b@example.org>",
            "< 250 ok", "> DATA", "< 354 go", "> From: a@example.org",
            "> To: b@example.org", ">", "> hello", "> .", "< 250 queued", "> QUIT",
            "< 221 bye", "expect-close"]


def queue(work):
    out = os.path.join(work, "out")
    os.makedirs(out)
    with open(os.path.join(out, "m.msg"), "wb") as f:
        f.write(QUEUED)
    return out


def send(voskel, tmp, name, host, listen, env=None, expect_status=0, failures=None):
    """One send to a scripted server on listen, addressed as host; checks the dialogue,
    the status and the Opening line. Returns the run's result."""
    work = os.path.join(tmp, name)
    os.makedirs(work)
    queue(work)
    srv = ScriptedServer(smtp_script(), name=name, host=listen).start()
    res = run_voskel(voskel, ["-s", "%s:%d" % (host, srv.port), "-d", "test.example",
                              "-q", "out/*.msg"], cwd=work, env=env, timeout=60)
    srv.stop()
    ok, report = srv.check()
    if not ok:
        failures.append("%s: dialogue differs:\n%s" % (name, report))
    if res.status != expect_status:
        failures.append("%s: %s, expected %d\n%s" % (name, res.describe(), expect_status,
                                                     res.stdout.decode(errors="replace")))
    opening = b" Opening connection to %s:%d  \n" % (host.encode(), srv.port)
    if opening not in res.stdout:
        failures.append("%s: no line %r in %r" % (name, opening, res.stdout))
    if os.listdir(os.path.join(work, "out")):
        failures.append("%s: the queue still holds %s" % (name, os.listdir(
            os.path.join(work, "out"))))
    return res


def fetch(voskel, tmp, name, host, listen, failures):
    """Fetches one message from dovecot on listen, addressed as host, into a mailbox."""
    work = os.path.join(tmp, name)
    os.makedirs(work)
    pop = start_dovecot(work, USER, PASSWORD, [MESSAGE], listen=listen)
    try:
        res = run_voskel(voskel, ["-r", "%s:%d" % (host, pop.port), "-p",
                                  "%s:%s" % (USER, PASSWORD), "-mu", "mbox"], cwd=work,
                         timeout=60)
        left = pop.maildir_messages()
    finally:
        pop.stop()
    console = (b"VOSKEL 0.4\n Opening connection to %s:%d  %s\n Receive messages: 1 "
               % (host.encode(), pop.port, USER.encode()))
    if res.status != 0 or not res.stdout.startswith(console):
        failures.append("%s: %s, console %r" % (name, res.describe(), res.stdout))
    if left:
        failures.append("%s: the message is still on the server" % name)
    try:
        box = open(os.path.join(work, "mbox"), "rb").read()
    except OSError:
        box = b""
    entry = (rb"From %s %s\r\n" % (re.escape(host.encode()), STAMP) +
             re.escape(MESSAGE.replace(b"\n", b"\r\n")) + rb"\.\r\n")
    if not re.fullmatch(entry, box):
        failures.append("%s: mailbox %r does not match %r" % (name, box, entry))


def refusing_port(host, port=0):
    """A socket bound to host:port that does not listen: a connect there is refused, and
    nothing else can take the port meanwhile."""
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    if ":" in host:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    try:
        s.bind((host, port))
    except OSError:
        s.close()
        raise
    return s


def silent_listener(host, port):
    """A listener on host:port whose accept queue is full: further SYNs are dropped, so
    an open to it gets no answer. Returns the sockets to close afterwards."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family)
    if family == socket.AF_INET6:
        listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    try:
        listener.bind((host, port))
    except OSError:
        listener.close()
        raise
    listener.listen(0)
    held = [listener]
    for _ in range(3):
        f = socket.socket(family)
        f.setblocking(False)
        try:
            f.connect((host, port))
        except BlockingIOError:
            pass
        held.append(f)
    time.sleep(0.1)
    return held


def server_and_other(name, listen, other):
    """A scripted SMTP server on listen, and other(port) -> sockets holding the same port
    at the other address; tries new ports while that port is taken there."""
    for _ in range(20):
        srv = ScriptedServer(smtp_script(), name=name, host=listen)
        try:
            return srv, other(srv.port)
        except OSError:
            srv.listener.close()
    raise RuntimeError("no port free on both 127.0.0.1 and ::1")


def by_name(voskel, tmp, failures):
    """Inside the namespace: NAME resolves to ::1 and 127.0.0.1."""
    order = [a[4][0] for a in socket.getaddrinfo(NAME, 25, 0, socket.SOCK_STREAM)]
    if sorted(order) != ["127.0.0.1", "::1"]:
        failures.append("the test's hosts file gives %s for %s" % (order, NAME))
        return
    # dovecot on ::1 only, by name: the mailbox's "From " line shows the name.
    fetch(voskel, tmp, "fetch-name", NAME, "::1", failures)

    # Only one family listens; the other address of the name refuses the connection.
    for listen in ("::1", "127.0.0.1"):
        other = "127.0.0.1" if listen == "::1" else "::1"
        res_name = "name-" + ("six" if listen == "::1" else "four")
        work = os.path.join(tmp, res_name)
        os.makedirs(work)
        queue(work)
        srv, held = server_and_other(res_name, listen,
                                     lambda port, other=other: [refusing_port(other, port)])
        srv.start()
        res = run_voskel(voskel, ["-s", "%s:%d" % (NAME, srv.port), "-d", "test.example",
                                  "-q", "out/*.msg"], cwd=work, timeout=60)
        srv.stop()
        for s in held:
            s.close()
        ok, report = srv.check()
        if not ok or res.status != 0:
            failures.append("%s: %s, dialogue:\n%s\n%s" % (res_name, res.describe(), report,
                                                          res.stdout.decode()))
        opening = b" Opening connection to %s:%d  \n" % (NAME.encode(), srv.port)
        if opening not in res.stdout:
            failures.append("%s: no line %r in %r" % (res_name, opening, res.stdout))

    # The first address never answers: one socket delay, then the second one.
    first, second = order[0], order[1]
    work = os.path.join(tmp, "name-silent-first")
    os.makedirs(work)
    queue(work)
    cfg = os.path.join(work, "tcp.cfg")
    with open(cfg, "w") as f:
        f.write("SOCKDELAY = 1\n")
    srv, held = server_and_other("silent-first", second,
                                 lambda port: silent_listener(first, port))
    srv.start()
    res = run_voskel(voskel, ["-s", "%s:%d" % (NAME, srv.port), "-d", "test.example",
                              "-q", "out/*.msg"], cwd=work,
                     env=clean_env({"VOSKEL_TCP_CFG": cfg}), timeout=60)
    srv.stop()
    for s in held:
        s.close()
    ok, report = srv.check()
    if not ok or res.status != 0:
        failures.append("silent first address (%s): %s, dialogue:\n%s\n%s" % (
            first, res.describe(), report, res.stdout.decode()))
    elif not 0.9 <= res.elapsed < 5:
        failures.append("silent first address: took %.1f s, expected about one socket "
                        "delay (1 s)" % res.elapsed)

    # Nothing listens at either address: the last failure is the one reported.
    work = os.path.join(tmp, "name-none")
    os.makedirs(work)
    queue(work)
    for _ in range(20):
        four = refusing_port("127.0.0.1")
        port = four.getsockname()[1]
        try:
            six = refusing_port("::1", port)
            break
        except OSError:
            four.close()
    else:
        failures.append("no port free on both 127.0.0.1 and ::1")
        return
    res = run_voskel(voskel, ["-s", "%s:%d" % (NAME, port), "-q", "out/*.msg"], cwd=work,
                     timeout=60)
    four.close()
    six.close()
    want = (b"VOSKEL 0.4\n Send messages: 1 (%d bytes)\n Opening connection to %s:%d  \n"
            b"Err=Connection  Host refused connection\n" % (len(QUEUED), NAME.encode(), port))
    if res.status != 16 or res.stdout != want:
        failures.append("nothing listening: %s, console %r, expected %r" % (
            res.describe(), res.stdout, want))


def enter_namespace(hosts):
    """Runs this script again in a mount namespace of its own in which hosts is bind-
    mounted over /etc/hosts; nothing outside the namespace sees it. Returns its exit
    status, or None when namespaces cannot be used here."""
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return None
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        return None
    env = dict(os.environ)
    env[IN_NAMESPACE] = hosts
    script = ('mount --bind "$%s" /etc/hosts && exec "$0" "$@"' % IN_NAMESPACE)
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                           script, sys.executable] + sys.argv, env=env).returncode


def main():
    with script_frame("voskel-ipv6-", mode=0o755) as (args, tmp, failures):
        voskel = args.voskel
        if os.environ.get(IN_NAMESPACE):
            by_name(voskel, tmp, failures)
            return script_result(failures, "by name: both families reached")
        need_root()
        try:
            socket.socket(socket.AF_INET6).bind(("::1", 0))
        except OSError:
            skip("no IPv6 loopback address here")
        fetch(voskel, tmp, "fetch-literal", "[::1]", "::1", failures)
        send(voskel, tmp, "send-literal", "[::1]", "::1", failures=failures)

        hosts = os.path.join(tmp, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n::1 %s\n127.0.0.1 %s\n" % (NAME, NAME))
        os.chmod(hosts, 0o644)
        inner = enter_namespace(hosts)
        if inner is None:
            print("note: no mount namespace here; the by-name cases did not run")
        elif inner != 0:
            failures.append("the by-name cases failed (above)")
    return script_result(failures, "IPv6 by literal and by name")


if __name__ == "__main__":
    sys.exit(main())
