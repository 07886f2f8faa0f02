#!/usr/bin/env python3
"""A plain-HTTP CONNECT proxy on loopback that records every tunnel it opens.

Usage: connect_proxy.py PORT_FILE LOG_FILE [REFUSE]
Each CONNECT request line is appended to LOG_FILE before the tunnel opens.
With REFUSE (a status such as 407 or 403) every CONNECT is answered with it
and no tunnel opens, as a proxy that wants a login or bars the host does.
"""
import os
import socket
import sys
import threading


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


REASONS = {403: "Forbidden", 407: "Proxy Authentication Required"}


def handle(client, log_file, lock, refuse):
    request = b""
    while b"\r\n\r\n" not in request:
        data = client.recv(4096)
        if not data:
            client.close()
            return
        request += data
    line = request.split(b"\r\n", 1)[0].decode()
    with lock, open(log_file, "a") as log:
        log.write(line + "\n")
    method, target, _ = line.split(" ", 2)
    if method != "CONNECT":
        client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
        client.close()
        return
    if refuse:
        reason = REASONS.get(refuse, "Refused")
        extra = b'Proxy-Authenticate: Basic realm="proxy"\r\n' if refuse == 407 else b""
        client.sendall(b"HTTP/1.1 %d %s\r\n%sContent-Length: 0\r\n\r\n" % (refuse, reason.encode(), extra))
        client.close()
        return
    host, port = target.rsplit(":", 1)
    upstream = socket.create_connection((host, int(port)))
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
    pipe(client, upstream)


def main():
    port_file, log_file = sys.argv[1:3]
    refuse = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    open(log_file, "w").close()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    lock = threading.Lock()
    while True:
        client, _ = listener.accept()
        threading.Thread(target=handle, args=(client, log_file, lock, refuse), daemon=True).start()


if __name__ == "__main__":
    main()
