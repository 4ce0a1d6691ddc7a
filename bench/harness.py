"""What the benchmark needs around the clients: measuring one run, the servers it
starts and stops, and the tables it prints."""

import hashlib
import os
import shutil
import signal
import socket
import statistics
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MAIL_UID = 65534  # nobody: dovecot refuses root as the owner of a mailbox
PASSWORD = "secret"


def log(text=""):
    print(text, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def fill(template, values):
    with open(os.path.join(HERE, "conf", template)) as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@%s@" % key, str(value))
    return text


def write_private(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)


class Sample:
    def __init__(self, wall, user, sys_, rss_kib, rc):
        self.wall, self.user, self.sys, self.rss_kib, self.rc = wall, user, sys_, rss_kib, rc

    @property
    def cpu(self):
        return self.user + self.sys


RUSAGE = None  # the measuring helper, built from rusage.c into the work directory


def build_rusage(work):
    global RUSAGE
    src = os.path.join(HERE, "rusage.c")
    exe = os.path.join(work, "rusage")
    for extra in (["-static"], []):
        if subprocess.call(["cc", "-O2", "-o", exe, src] + extra,
                           stderr=subprocess.DEVNULL) == 0:
            RUSAGE = exe
            return
    raise SystemExit("bench: cannot build rusage.c (a C compiler is needed)")


def measure(cmd, out_path, env=None, cwd=None, timeout=None):
    """Runs cmd once under the measuring helper; its output goes to out_path. Returns a
    Sample, or None when it ran longer than timeout seconds (it is then killed)."""
    report = out_path + ".rusage"
    with open(out_path, "wb") as out:
        # Its own process group, so that a client that hangs goes with the helper.
        p = subprocess.Popen([RUSAGE, report] + cmd, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT, env=env, cwd=cwd,
                             start_new_session=True)
        try:
            rc = p.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            return None
    try:
        with open(report) as f:
            wall, user, sys_, rss, status = f.read().split()
    except (OSError, ValueError):
        raise SystemExit("bench: no measurement for %s (exit status %d)" % (cmd[0], rc))
    return Sample(float(wall), float(user), float(sys_), int(rss), int(status))


def tail(path, lines=8):
    try:
        with open(path, "rb") as f:
            return b"\n".join(f.read().splitlines()[-lines:]).decode("utf-8", "replace")
    except OSError:
        return ""


def fresh_dir(path, *subdirs):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for s in subdirs:
        os.makedirs(os.path.join(path, s))
    return path


def file_sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return h.hexdigest()
            h.update(block)


def sink_count(out, at_least=None, seconds=3):
    """The sink's count of messages it took ('mesg=' of its running counter)."""
    end = time.time() + seconds
    while True:
        with open(out, "rb") as f:
            data = f.read()
        i = data.rfind(b"mesg=")
        n = int(data[i + 5:].split()[0]) if i >= 0 else 0
        if at_least is None or n >= at_least or time.time() > end:
            return n
        time.sleep(0.05)


def table(samples, problems, total_bytes):
    log("  %-20s %8s %8s %8s %8s %9s %8s  %s" % ("client", "wall s", "CPU s", "user s",
                                                 "sys s", "RSS MiB", "MB/s", "check"))
    summary = {}
    for name, runs in samples.items():
        if problems.get(name) and not runs:
            log("  %-20s %s" % (name, "FAILED: " + problems[name]))
            continue
        if not runs:
            continue
        med = {k: statistics.median(getattr(s, k) for s in runs)
               for k in ("wall", "cpu", "user", "sys", "rss_kib")}
        med["runs"] = len(runs)
        summary[name] = med
        note = "ok (%d runs)" % len(runs)
        if problems.get(name):
            note = "FAILED after %d runs: %s" % (len(runs), problems[name])
            del summary[name]
        log("  %-20s %8.3f %8.3f %8.3f %8.3f %9.2f %8.1f  %s" % (
            name, med["wall"], med["cpu"], med["user"], med["sys"], med["rss_kib"] / 1024,
            total_bytes / 1e6 / med["wall"], note))
    return summary


def target(what, value, limit, strict=False):
    if limit is None:
        log("  %-44s %7.3f  (no target)" % (what, value))
        return
    ok = value < limit if strict else value <= limit
    log("  %-44s %7.3f  target %s %.2f  %s" % (what, value, "<" if strict else "<=", limit,
                                              "PASS" if ok else "MISS"))


def find_tool(name):
    for d in ("/usr/sbin", "/usr/lib/postfix/sbin", "/usr/libexec/postfix"):
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    return shutil.which(name)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def fs_type(path):
    """The file system type of the mount that holds path, from /proc/mounts."""
    best, kind = "", "unknown"
    try:
        with open("/proc/mounts") as f:
            for line in f:
                fields = line.split()
                mount = fields[1]
                if (path == mount or path.startswith(mount.rstrip("/") + "/")) and \
                        len(mount) > len(best):
                    best, kind = mount, fields[2]
    except OSError:
        pass
    return kind


class Servers:
    """The servers of one benchmark run, each stopped by its PID at the end."""

    def __init__(self, tmp, args):
        self.tmp, self.args = tmp, args
        self.procs = []  # (name, Popen) of every server this run started

    def start(self, name, cmd, port, **kw):
        p = subprocess.Popen(cmd, stdout=kw.pop("stdout", subprocess.DEVNULL),
                             stderr=subprocess.STDOUT, start_new_session=True, **kw)
        self.procs.append((name, p))
        if not wait_port(port, p):
            raise SystemExit("%s did not start on port %d (see %s)" % (name, port, self.tmp))
        return p

    def stop_all(self):
        for name, p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []

    def start_dovecot(self, users):
        base = os.path.join(self.tmp, "dovecot")
        for d in ("run", "state", "home"):
            os.makedirs(os.path.join(base, d), exist_ok=True)
        os.chown(os.path.join(base, "home"), MAIL_UID, MAIL_UID)
        with open(os.path.join(base, "users"), "w") as f:
            for u in users:
                f.write("%s:{PLAIN}%s\n" % (u, PASSWORD))
        self.pop_port = free_port()
        tls = self.args.tls
        files = "ssl_cert = <%s\nssl_key = <%s" % (self.cert, self.key) if tls else ""
        conf = fill("dovecot.conf.in", {
            "BASE": base, "PORT": self.pop_port, "PORT_TLS": self.pop_tls_port if tls else 0,
            "SSL": "yes" if tls else "no", "SSL_FILES": files, "UID": MAIL_UID, "GID": MAIL_UID,
            "MAILDIR": os.path.join(self.tmp, "sets", "%u", "maildir")})
        path = os.path.join(base, "dovecot.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.start("dovecot", ["dovecot", "-F", "-c", path], self.pop_port)

    def start_sink(self, name, dump=None):
        port = free_port()
        out = os.path.join(self.tmp, name + ".out")
        cmd = [self.args.smtp_sink, "-c", "-u", "nobody"]
        if dump:
            d = fresh_dir(os.path.dirname(dump))
            os.chown(d, MAIL_UID, MAIL_UID)
            cmd += ["-D", dump]
        cmd += ["127.0.0.1:%d" % port, "1000"]
        f = open(out, "wb")
        self.start(name, cmd, port, stdout=f)
        # A probe connection that wait_port made counts as one session; the counter of
        # delivered messages ("mesg=") is what the checks read.
        return port, out

    def start_proxy(self, to_port, delay_ms):
        """A delaying proxy in front of to_port (delay_ms each way); returns its port."""
        port = free_port()
        self.start("delay proxy", ["/usr/bin/python3", os.path.join(HERE, "delay_proxy.py"),
                                   "--listen", str(port), "--to", str(to_port),
                                   "--delay-ms", str(delay_ms)], port)
        return port

    def setup_tls(self):
        """A test CA and a server certificate for 127.0.0.1, and voskel's TLS settings."""
        d = os.path.join(self.tmp, "tls")
        os.makedirs(d)
        self.ca, self.key, self.cert = (os.path.join(d, n) for n in ("ca.pem", "server.key",
                                                                     "server.pem"))
        ext = os.path.join(d, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName = IP:127.0.0.1, DNS:localhost\n")
        steps = [
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=voskel bench CA", "-keyout", os.path.join(d, "ca.key"),
             "-out", self.ca],
            ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
             "-keyout", self.key, "-out", os.path.join(d, "server.csr")],
            ["openssl", "x509", "-req", "-in", os.path.join(d, "server.csr"), "-CA", self.ca,
             "-CAkey", os.path.join(d, "ca.key"), "-CAcreateserial", "-days", "2",
             "-extfile", ext, "-out", self.cert]]
        for cmd in steps:
            if subprocess.call(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
                raise SystemExit("bench: %s failed" % " ".join(cmd[:2]))
        self.pop_tls_port, self.smtps_port = free_port(), free_port()
        cfg = os.path.join(d, "voskel-tcp.cfg")
        with open(cfg, "w") as f:
            f.write("TLS_IMPLICIT = %d, %d\nTLS_VERIFY = on\nTLS_CA_FILE = %s\n"
                    % (self.pop_tls_port, self.smtps_port, self.ca))
        self.tls_env = dict(os.environ, VOSKEL_TCP_CFG=cfg)

    def start_stunnel(self, sink_port):
        """SMTPS in front of the sink, which speaks no TLS itself."""
        conf = os.path.join(self.tmp, "tls", "stunnel.conf")
        with open(conf, "w") as f:
            f.write(fill("stunnel.conf.in", {"PORT": self.smtps_port, "SINK": sink_port,
                                             "CERT": self.cert, "KEY": self.key}))
        exe = shutil.which("stunnel4") or shutil.which("stunnel")
        if not exe:
            raise SystemExit("bench: stunnel not found (package stunnel4)")
        log_file = open(os.path.join(self.tmp, "stunnel.log"), "wb")
        self.start("stunnel", [exe, conf], self.smtps_port, stdout=log_file)

    def start_stunnel_client(self):
        """A client-side TLS proxy to the SMTPS port, for smtp-source; returns its port."""
        port = free_port()
        conf = os.path.join(self.tmp, "tls", "stunnel-client.conf")
        with open(conf, "w") as f:
            f.write(fill("stunnel-client.conf.in", {"PORT": port, "SMTPS": self.smtps_port,
                                                    "CA": self.ca}))
        exe = shutil.which("stunnel4") or shutil.which("stunnel")
        log_file = open(os.path.join(self.tmp, "stunnel-client.log"), "wb")
        self.start("stunnel client", [exe, conf], port, stdout=log_file)
        return port
