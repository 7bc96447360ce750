#!/usr/bin/env python3
"""Holds N idle keep-alive connections to 127.0.0.1:PORT for bench/idle_connections.sh.

Each connection sends one GET and reads its whole answer, so the server holds it in
keep-alive. Prints "ready N" when all are open, closes them all on a line "close" on
stdin, prints "closed" and ends. Loopback only.
"""
import socket
import sys


def one_request(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("closed before the answer's head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("closed before the answer's body")
        body += chunk
    return s


def main():
    port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    conns = []
    try:
        for _ in range(count):
            conns.append(one_request(port, path))
    except (OSError, RuntimeError) as e:
        print(f"failed after {len(conns)} connections: {e}", flush=True)
    print(f"ready {len(conns)}", flush=True)
    sys.stdin.readline()
    for s in conns:
        s.close()
    print("closed", flush=True)


if __name__ == "__main__":
    main()
