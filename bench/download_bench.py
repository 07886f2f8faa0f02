#!/usr/bin/env python3
"""The download as a player has it: a speed limit held over every 10 s, a pause and its resume.

Usage: download_bench.py LAUNCHER_CLI [--mib 128] [--limit 4] [--work /tmp/quorvel-download-bench]
                         [--only limit,pause,outage,connections] [--conn-mib 256]

The archive is --mib MiB of random bytes (the download step alone does not unpack), served by the
tests' scripted loopback HTTPS server (tests/support/fixtures_installer/https_server.py) with
ranges and a strong ETag; every response it makes is logged with the body bytes it sent.

  limit   `launcher-cli download URL FILE --limit-rate {limit}M`: the file's size sampled every
          0.1 s; for every 10 s window from the first byte on (in steps of 0.1 s) the rate over
          it against the limit. The goal: every window within 5 % of the limit.
  pause   the same without a limit behind a server that sends 8 MB/s on each connection (the
          download may use several); SIGTSTP once a third of the file is on the disk, SIGCONT 2 s
          later: the time from SIGCONT until the file grows again, the bytes the server sent past
          the archive's size (in flight when the connections closed), the bytes asked for twice
          (the ranges requested after the pause against those the record held at it), and the
          requests in all.
  outage  the same through a TCP relay on loopback that goes away at a third of the file (its
          connections reset, its port closed) and comes back 8.5 s later on the same port: the
          time from its return until the file grows again, and the requests in all.
  connections  a --conn-mib MiB archive behind a line of 100 MiB/s that all connections share
          (the server's line=R): with 8 MiB/s allowed per connection, once named by its date only
          (the download keeps to one connection then: the rate of one) and once by a strong ETag
          (several connections may be used); without a limit per connection (one fills the
          line); and with the limit per connection behind a server that waits 50 ms before every
          response. For each: the time, the rate, the requests and the most connections at once
          (from the server's log of when each response began and ended).
"""
import argparse
import os
import signal
import socket
import threading
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from installer_bench import make_ca  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "support", "fixtures_installer", "https_server.py")


def start_server(work, tls):
    state = os.path.join(work, "state")
    os.makedirs(os.path.join(state, "www"), exist_ok=True)
    port_file = os.path.join(work, "port")
    if os.path.exists(port_file):
        os.remove(port_file)
    server = subprocess.Popen([sys.executable, SERVER, f"{tls}/server.pem", f"{tls}/server.key", port_file, state])
    for _ in range(500):
        if os.path.exists(port_file) and open(port_file).read().strip():
            return server, int(open(port_file).read()), state
        time.sleep(0.02)
    raise SystemExit("the scripted server did not start")


def sent_log(state, name):
    path = os.path.join(state, "sent", name + ".log")
    if not os.path.exists(path):
        return []
    return [line.split() for line in open(path).read().splitlines()]


def size_of(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def run_limit(cli, url, tls, out, size, limit):
    samples = []
    process = subprocess.Popen([cli, "download", url, out, "--ca-file", f"{tls}/ca.pem",
                                "--limit-rate", f"{limit}M"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    while process.poll() is None:
        samples.append((time.monotonic(), size_of(out)))
        time.sleep(0.1)
    samples.append((time.monotonic(), size_of(out)))
    if process.returncode != 0:
        raise SystemExit(f"the limited download failed ({process.returncode})")
    first = next(i for i, (_, s) in enumerate(samples) if s > 0)
    worst_over = worst_under = 0.0
    windows = 0
    target = limit * 2**20
    for i in range(first, len(samples)):
        t0, s0 = samples[i]
        j = next((k for k in range(i, len(samples)) if samples[k][0] - t0 >= 10.0), None)
        if j is None:
            break
        t1, s1 = samples[j]
        rate = (s1 - s0) / (t1 - t0)
        worst_over = max(worst_over, rate / target - 1)
        worst_under = max(worst_under, 1 - rate / target)
        windows += 1
    total = samples[-1][0] - samples[first][0]
    print(f"limit {limit} MiB/s, {size / 2**20:.0f} MiB: {total:.1f} s, {size / total / 2**20:.3f} MiB/s on "
          f"average; {windows} windows of 10 s: at most {worst_over * 100:+.2f} % over, "
          f"{worst_under * 100:.2f} % under the limit")


def allocated(path):
    """The bytes the file holds on the disk: parts fetched ahead leave holes before them."""
    try:
        return os.stat(path).st_blocks * 512
    except OSError:
        return 0


def record_ranges(path, size):
    """The ranges of the archive a resume record names: its length and the ranges past it."""
    text = open(path).read()
    length = int(text.split("length ", 1)[1].split()[0])
    ranges = [(0, length)]
    for line in text.splitlines():
        if line.startswith("also "):
            ranges += [tuple(int(n) for n in r.split("-")) for r in line[5:].split()]
    return ranges


def asked_range(entry, size):
    first, _, last = entry[1][6:].partition("-")
    return int(first), int(last) + 1 if last else size


def run_pause(cli, url, tls, out, size, state, name):
    process = subprocess.Popen([cli, "download", url, out, "--ca-file", f"{tls}/ca.pem"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while allocated(out) < size // 3:
        time.sleep(0.005)
    process.send_signal(signal.SIGTSTP)
    stopped_at = None
    for _ in range(1000):
        with open(f"/proc/{process.pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                stopped_at = time.monotonic()
                break
        time.sleep(0.005)
    # Stopped, the job has closed its connections and kept what arrived in its record.
    held = record_ranges(out + ".resume", size)
    held_bytes = sum(e - b for b, e in held)
    on_disk = allocated(out)
    time.sleep(2)
    resumed = time.monotonic()
    process.send_signal(signal.SIGCONT)
    while allocated(out) <= on_disk:
        time.sleep(0.001)
    flowing = time.monotonic()
    process.wait()
    if process.returncode != 0:
        raise SystemExit(f"the paused download failed ({process.returncode})")
    log = sent_log(state, name)
    body = [entry for entry in log if entry[1] != "bytes=0-31"]
    # What the requests after the pause asked for of the bytes the record held.
    asked_twice = 0
    # Begun after the pause (the server's clock is this machine's monotonic clock too).
    for entry in (e for e in body if float(e[3]) > resumed):
        first, end = asked_range(entry, size)
        asked_twice += sum(max(0, min(end, e) - max(first, b)) for b, e in held)
    # What the server sent in all past the archive's size: bytes in flight when the connections closed.
    in_flight = sum(int(entry[2]) for entry in body) - size
    print(f"pause with {held_bytes} of {size} bytes held in {len(held)} range(s) (stopped "
          f"{'yes' if stopped_at else 'no'}), resumed after 2 s: "
          f"bytes again {1000 * (flowing - resumed):.0f} ms after SIGCONT; {asked_twice} bytes asked for twice, "
          f"{in_flight} bytes the server had sent past the pause; {len(log)} requests in all "
          f"({', '.join(entry[1] for entry in log)})")


class Relay:
    """A TCP relay on a fixed loopback port to the server, which can go away and come back."""

    def __init__(self, target_port):
        self.target = ("127.0.0.1", target_port)
        probe = socket.create_server(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.open = []
        self.lock = threading.Lock()
        self.listener = None
        self.up()

    def up(self):
        self.listener = socket.create_server(("127.0.0.1", self.port), backlog=64)
        threading.Thread(target=self.accept_loop, args=(self.listener,), daemon=True).start()

    def down(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for conn in self.open:
                try:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    conn.shutdown(socket.SHUT_RDWR)
                    conn.close()
                except OSError:
                    pass
            self.open.clear()

    def accept_loop(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            with self.lock:
                self.open += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    sink.shutdown(socket.SHUT_WR)
                    return
                sink.sendall(data)
        except OSError:
            for conn in (source, sink):
                try:
                    conn.close()
                except OSError:
                    pass


def run_outage(cli, server_port, tls, out, size, state, name):
    relay = Relay(server_port)
    url = f"https://127.0.0.1:{relay.port}/file/ranges,etag,rate=8000000/{name}"
    process = subprocess.Popen([cli, "download", url, out, "--ca-file", f"{tls}/ca.pem"],
                               stdout=subprocess.DEVNULL, stderr=open(out + ".log", "w"))
    while allocated(out) < size // 3:
        time.sleep(0.005)
    relay.down()
    # What arrived before the drop is in the file within a moment.
    time.sleep(1)
    gone = allocated(out)
    time.sleep(7.5)
    relay.up()
    back = time.monotonic()
    while allocated(out) <= gone and process.poll() is None:
        time.sleep(0.005)
    flowing = time.monotonic()
    process.wait()
    log = sent_log(state, name)
    print(f"outage of 8.5 s at {gone} of {size} bytes: bytes again {flowing - back:.2f} s after the server came "
          f"back; exit {process.returncode}; {len(log)} requests answered ({', '.join(e[1] for e in log)})")


def most_at_once(log):
    spans = [(float(e[3]), float(e[4])) for e in log if len(e) >= 5]
    return max((sum(1 for b, e in spans if b <= start < e) for start, _ in spans), default=0)


def run_connections(cli, port, tls, work, state, mib):
    size = mib * 2**20
    body = os.urandom(size)
    out = os.path.join(work, "conn.7z")
    line = 100 * 2**20
    cases = [
        ("8 MiB/s a connection, one connection (a date names the version)",
         f"ranges,lastmod,rate={8 * 2**20},line={line}"),
        ("8 MiB/s a connection, strong ETag", f"ranges,etag,rate={8 * 2**20},line={line}"),
        ("no limit a connection (one fills the line)", f"ranges,etag,line={line}"),
        ("8 MiB/s a connection, 50 ms before every response", f"ranges,etag,rate={8 * 2**20},line={line},delay=50"),
    ]
    for label, options in cases:
        name = "conn-" + options.replace(",", "_").replace("=", "") + ".7z"
        with open(os.path.join(state, "www", name), "wb") as f:
            f.write(body)
        log_path = os.path.join(state, "sent", name + ".log")
        if os.path.exists(log_path):
            os.remove(log_path)
        for path in (out, out + ".resume"):
            if os.path.exists(path):
                os.remove(path)
        url = f"https://127.0.0.1:{port}/file/{options}/{name}"
        started = time.monotonic()
        with open(os.path.join(work, name + ".stderr"), "w") as errors:
            done = subprocess.run([cli, "download", url, out, "--ca-file", f"{tls}/ca.pem"],
                                  stdout=subprocess.DEVNULL, stderr=errors)
        took = time.monotonic() - started
        if done.returncode != 0:
            raise SystemExit(f"the download failed ({done.returncode}): {label}")
        with open(out, "rb") as f:
            exact = f.read() == body
        log = sent_log(state, name)
        sent = sum(int(e[2]) for e in log)
        print(f"{label}: {mib} MiB in {took:.2f} s, {size / took / 2**20:.1f} MiB/s; {len(log)} requests "
              f"({', '.join(e[1] for e in log)}); at most {most_at_once(log)} connections at once; "
              f"{sent - size} bytes sent past the archive's size; file {'exact' if exact else 'WRONG'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cli")
    parser.add_argument("--mib", type=int, default=128)
    parser.add_argument("--limit", type=int, default=4)
    parser.add_argument("--work", default="/tmp/quorvel-download-bench")
    parser.add_argument("--only", default="limit,pause,outage,connections")
    parser.add_argument("--conn-mib", type=int, default=256)
    args = parser.parse_args()
    only = set(args.only.split(","))
    os.makedirs(args.work, exist_ok=True)
    tls = make_ca(args.work)
    server, port, state = start_server(args.work, tls)
    try:
        if "connections" in only:
            run_connections(args.cli, port, tls, args.work, state, args.conn_mib)
        if not only & {"limit", "pause", "outage"}:
            return
        body = os.urandom(args.mib * 2**20)
        for name in ("limited.7z", "paused.7z", "outage.7z"):
            with open(os.path.join(state, "www", name), "wb") as f:
                f.write(body)
            if os.path.exists(os.path.join(state, "sent", name + ".log")):
                os.remove(os.path.join(state, "sent", name + ".log"))
        size = args.mib * 2**20
        out = os.path.join(args.work, "out.7z")
        for path in (out, out + ".resume"):
            if os.path.exists(path):
                os.remove(path)
        if "limit" in only:
            run_limit(args.cli, f"https://127.0.0.1:{port}/file/ranges,etag/limited.7z", tls, out, size,
                      args.limit)
        for path in (out, out + ".resume"):
            if os.path.exists(path):
                os.remove(path)
        if "pause" in only:
            run_pause(args.cli, f"https://127.0.0.1:{port}/file/ranges,etag,rate=8000000/paused.7z", tls, out,
                      size, state, "paused.7z")
        for path in (out, out + ".resume"):
            if os.path.exists(path):
                os.remove(path)
        if "outage" in only:
            run_outage(args.cli, port, tls, out, size, state, "outage.7z")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
