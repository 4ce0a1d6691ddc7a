#!/usr/bin/python3
"""Loopback baselines for the receive benchmark, each run as its own process so that
the caller can measure it.

  retr  log in to the POP3 server and RETR every message, reading large blocks and
        looking only for the end line; nothing is stored. This is about as fast as any
        client can take the mailbox off this server. With --verify FILE it also
        undoes the dot-stuffing and writes the SHA-256 and size of each message's
        stored text (the text without the end line) to FILE as JSON, in server order.
  copy  push the same number of bytes through one loopback TCP connection, from a
        child process to this one: the ceiling of the machine's loopback.
"""

import argparse
import hashlib
import json
import os
import socket
import sys

BLOCK = 1 << 20
END = b"\r\n.\r\n"


class Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()

    def line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                text = bytes(self.buf[:i])
                del self.buf[:i + 2]
                return text
            self.fill()

    def fill(self):
        data = self.sock.recv(BLOCK)
        if not data:
            sys.exit("retr: connection closed by the server")
        self.buf += data

    def command(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        reply = self.line()
        if not reply.startswith(b"+OK"):
            sys.exit("retr: %s refused: %r" % (text.split()[0], reply))
        return reply

    def multiline(self, keep):
        """The text of a multi-line reply, end line removed; None unless keep."""
        while len(self.buf) < 3:
            self.fill()
        if self.buf.startswith(b".\r\n"):
            del self.buf[:3]
            return b"" if keep else None
        chunks = []
        seen = 0
        while True:
            i = self.buf.find(END, max(0, seen - 4))
            if i >= 0:
                if keep:
                    chunks.append(bytes(self.buf[:i + 2]))
                del self.buf[:i + 5]
                return b"".join(chunks) if keep else None
            # Keep the last 4 bytes: the end line can be split between reads.
            cut = len(self.buf) - 4
            if cut > 0:
                if keep:
                    chunks.append(bytes(self.buf[:cut]))
                del self.buf[:cut]
            seen = len(self.buf)
            self.fill()


def unstuff(text):
    if text.startswith(b"."):
        text = text[1:]
    return text.replace(b"\r\n.", b"\r\n")


def retr(args):
    c = Conn(args.port)
    if not c.line().startswith(b"+OK"):
        sys.exit("retr: no greeting")
    c.command("USER " + args.user)
    c.command("PASS " + args.password)
    count = int(c.command("STAT").split()[1])
    found = []
    for n in range(1, count + 1):
        c.command("RETR %d" % n)
        text = c.multiline(args.verify is not None)
        if text is not None:
            text = unstuff(text)
            found.append({"size": len(text), "sha": hashlib.sha256(text).hexdigest()})
    c.command("QUIT")
    if args.verify:
        with open(args.verify, "w") as f:
            json.dump(found, f)


def copy(args):
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    port = lsock.getsockname()[1]
    pid = os.fork()
    if pid == 0:
        lsock.close()
        s = socket.create_connection(("127.0.0.1", port))
        block = b"x" * BLOCK
        left = args.bytes
        while left > 0:
            left -= s.send(block[:min(left, BLOCK)])
        s.close()
        os._exit(0)
    conn, _ = lsock.accept()
    got = 0
    buf = bytearray(BLOCK)
    while True:
        n = conn.recv_into(buf)
        if n == 0:
            break
        got += n
    os.waitpid(pid, 0)
    if got != args.bytes:
        sys.exit("copy: %d of %d bytes arrived" % (got, args.bytes))


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="mode", required=True)
    r = sub.add_parser("retr")
    r.add_argument("--port", type=int, required=True)
    r.add_argument("--user", required=True)
    r.add_argument("--password", required=True)
    r.add_argument("--verify")
    c = sub.add_parser("copy")
    c.add_argument("--bytes", type=int, required=True)
    args = ap.parse_args()
    retr(args) if args.mode == "retr" else copy(args)


if __name__ == "__main__":
    main()
