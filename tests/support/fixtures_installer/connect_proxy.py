#!/usr/bin/env python3
"""A plain-HTTP CONNECT proxy on loopback that records every tunnel it opens.

Usage: connect_proxy.py PORT_FILE LOG_FILE
Each CONNECT request line is appended to LOG_FILE before the tunnel opens.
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


def handle(client, log_file, lock):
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
    host, port = target.rsplit(":", 1)
    upstream = socket.create_connection((host, int(port)))
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
    pipe(client, upstream)


def main():
    port_file, log_file = sys.argv[1:3]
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
        threading.Thread(target=handle, args=(client, log_file, lock), daemon=True).start()


if __name__ == "__main__":
    main()
