#!/usr/bin/python3
"""A TCP proxy on loopback that holds every chunk for a fixed time in each direction,
so that a client in front of it meets a round trip of twice that delay.

    delay_proxy.py --listen PORT --to PORT --delay-ms 10

Each direction of each connection has a reader, which stamps every chunk it reads with
its due time (now + delay), and a writer, which sends the chunks in order once they are
due. Chunks are never merged or split: what the sender wrote in one piece arrives, late,
in one piece. A close is passed on in order behind the data. Ends on SIGTERM.
"""

import argparse
import collections
import signal
import socket
import sys
import threading
import time


class Pipe:
    """One direction: src -> dst, every chunk delayed."""

    def __init__(self, src, dst, delay):
        self.src, self.dst, self.delay = src, dst, delay
        self.queue = collections.deque()
        self.cond = threading.Condition()

    def read(self):
        while True:
            try:
                data = self.src.recv(262144)
            except OSError:
                data = b""
            with self.cond:
                self.queue.append((time.monotonic() + self.delay, data))
                self.cond.notify()
            if not data:
                return

    def write(self):
        while True:
            with self.cond:
                while not self.queue:
                    self.cond.wait()
                due, data = self.queue.popleft()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if not data:
                try:
                    self.dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                self.dst.sendall(data)
            except OSError:
                return

    def start(self):
        threads = [threading.Thread(target=f, daemon=True) for f in (self.read, self.write)]
        for t in threads:
            t.start()
        return threads


def serve(client, to_port, delay):
    try:
        server = socket.create_connection(("127.0.0.1", to_port))
    except OSError:
        client.close()
        return
    for s in (client, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threads = Pipe(client, server, delay).start() + Pipe(server, client, delay).start()
    for t in threads:
        t.join()
    client.close()
    server.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--to", type=int, required=True)
    ap.add_argument("--delay-ms", type=float, default=10.0)
    a = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    lst = socket.socket()
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", a.listen))
    lst.listen(64)
    while True:
        client, _ = lst.accept()
        threading.Thread(target=serve, args=(client, a.to, a.delay_ms / 1000.0),
                         daemon=True).start()


if __name__ == "__main__":
    main()
