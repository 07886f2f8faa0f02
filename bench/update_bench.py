#!/usr/bin/env python3
"""What an update and a repair cost a player: bytes, requests and time, per packing.

Usage: update_bench.py LAUNCHER_CLI [--baseline OTHER_CLI] [--mib 256] [--rounds 3]
                       [--work /tmp/quorvel-update-bench] [--packings a,b,c,d]

The client is the bench tree (make-client-tree DIR --mib). The patch, made from a copy of it
and always the same: three data files (of the 1 MiB-or-larger data packs, by sorted name at
1/4, 1/2 and 3/4) grow by 4 KiB of new bytes inserted in their middle, one data file (at 1/8)
is removed and one new 4 MiB data file of random-looking bytes is added in maps/. Both trees
are packed alike (`7zz a -t7z -bd` with the packing's switches):

  default     -mx5 -mmt=on
  c16m        -mx5 -mmt=on -m0=LZMA2:c=16m
  ms16m       -mx5 -mmt=on -ms=16m
  ms16m-c1m   -mx5 -mmt=on -ms=16m -m0=LZMA2:c=1m
  inplace     -mx5 -mmt=on, with a patch of three data files changed in place instead (their
              sizes kept: 16 bytes in their middle flipped), as installer_bench's update does

Trees and archives are made once and cached under --work, keyed by their inputs.

The archives are served by a loopback HTTPS nginx (one worker) behind a relay that holds each
burst of the client's bytes for 50 ms before passing it on: a round trip of 50 ms per request
(and per step of a TLS handshake). For each packing, round and launcher-cli (the measured one
and --baseline; their order rotates from round to round):

  install  the old archive into a fresh folder
  update   the new archive served at the same URL, `repair URL DIR`
  repair   the largest data file under 32 MiB of the updated install damaged (a byte in its
           middle flipped), `repair URL DIR`

Each run: the body bytes nginx sent, the requests it logged, the connections the relay took,
the wall time; after each, the tree is compared with its source (names, sizes, CRC32; the
launcher's own .launcher-record and .launcher-cache left out).

The reference bounds: "parts", the packed bytes of the parts of the new archive that hold the
files a run has to fetch, as the measured launcher-cli's `verify --json` names them (the new
archive unpacked with --record into a probe folder, those files deleted or damaged there), and
the header, for which the size of the probe's .launcher-record stands. The goal: sent <= parts
+ 512 KiB for each file fetched + the header.

When a launcher-cli's --help lists a `diff` command, `diff OLD.7z NEW.7z --json` (an object
with "download_bytes" and "requests") is run on each packing's two archives, and its figures are
printed beside the measured update (goal: the bytes within 5 %).

This is a benchmark, not a test: it asserts nothing and prints markdown tables.
"""
import argparse
import fcntl
import json
import os
import queue
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installer_bench as B  # noqa: E402

DELAY = 0.050                   # seconds the relay holds each burst of the client's bytes
GROW_BYTES = 4 << 10            # new bytes inserted in the middle of each grown file
ADDED_BYTES = 4 << 20           # the size of the added file
ADDED_NAME = "maps/update-added0001.pak"
FLIP_BYTES = 16                 # bytes flipped in the middle of each file of the in-place patch
REPAIR_LIMIT = 32 << 20         # the repair damages the largest data file below this size
SLACK_PER_FILE = 512 << 10      # the goal's allowance for each file fetched
DIFF_GOAL = 0.05                # diff's bytes within this share of the measured update's
PATCH_VERSION = 1               # part of the patched trees' cache keys: bump when the patch changes
OWN_FILES = (".launcher-record", ".launcher-cache")

BASE_SWITCHES = ["-mx5", "-mmt=on"]
PACKINGS = {
    "default": BASE_SWITCHES,
    "c16m": BASE_SWITCHES + ["-m0=LZMA2:c=16m"],
    "ms16m": BASE_SWITCHES + ["-ms=16m"],
    "ms16m-c1m": BASE_SWITCHES + ["-ms=16m", "-m0=LZMA2:c=1m"],
    "inplace": BASE_SWITCHES,
}

MIB = 2 ** 20


# --- a loopback relay with a round trip per request ------------------------------------------

class DelayRelay:
    """A TCP relay on 127.0.0.1 to a loopback server, holding the client's bytes DELAY seconds.

    Every accepted connection is forwarded to 127.0.0.1:TARGET byte for byte (TLS passes
    through untouched). Each burst the client sends waits DELAY seconds from its arrival before
    it goes on to the server, in order, as over a line with that one-way latency: a request
    costs a round trip of DELAY; its answer comes back at once, unthrottled. When one side ends
    its direction the relay ends it on the other; when a side fails, both are torn down.
    """

    def __init__(self, target_port, delay=DELAY):
        self.target = ("127.0.0.1", target_port)
        self.delay = delay
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.open = set()
        self.lock = threading.Lock()
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return          # stop() closed the listener
            with self.lock:
                self.connections += 1
            threading.Thread(target=self.connect, args=(client,), daemon=True).start()

    def connect(self, client):
        try:
            server = socket.create_connection(self.target)
        except OSError:
            client.close()
            return
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.lock:
            self.open.update((client, server))
        line = queue.Queue()
        threading.Thread(target=self.read_client, args=(client, server, line), daemon=True).start()
        threading.Thread(target=self.write_server, args=(client, server, line), daemon=True).start()
        self.copy_back(server, client)

    def read_client(self, client, server, line):
        """Stamps each burst of the client's bytes with the time it may go on."""
        try:
            while True:
                data = client.recv(1 << 16)
                line.put((time.monotonic() + self.delay, data))
                if not data:
                    return
        except OSError:
            line.put((0, None))

    def write_server(self, client, server, line):
        while True:
            due, data = line.get()
            if data is None:
                self.tear_down(client, server)
                return
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                if not data:
                    server.shutdown(socket.SHUT_WR)
                    return
                server.sendall(data)
            except OSError:
                self.tear_down(client, server)
                return

    def copy_back(self, server, client):
        block = bytearray(256 << 10)
        view = memoryview(block)
        try:
            while True:
                count = server.recv_into(block)
                if not count:
                    client.shutdown(socket.SHUT_WR)
                    return
                client.sendall(view[:count])
        except OSError:
            self.tear_down(client, server)

    def tear_down(self, *sockets):
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        self.listener.close()
        with self.lock:
            sockets = list(self.open)
        for s in sockets:
            try:
                s.close()
            except OSError:
                pass


# --- the trees, the patches and the archives ----------------------------------------------------

def data_names(manifest):
    """The data packs of 1 MiB or more (not executables), sorted by name."""
    return sorted(p for p, (size, _) in manifest.items()
                  if size >= 1 << 20 and not p.lower().endswith((".exe", ".dll")))


def grown_files(manifest):
    names = data_names(manifest)
    if len(names) < 8:
        sys.exit("the tree has too few data files of 1 MiB or more; raise --mib")
    return [names[len(names) * k // 4] for k in (1, 2, 3)]


def removed_file(manifest):
    names = data_names(manifest)
    taken = set(grown_files(manifest))
    i = len(names) // 8
    while names[i] in taken:
        i += 1
    return names[i]


def new_bytes(seed, count):
    return random.Random(seed).randbytes(count)


def build_grown_patch(source, manifest):
    """The patched tree's builder: 3 files grown by 4 KiB, 1 removed, 1 of 4 MiB added."""
    def build(root):
        shutil.rmtree(root)
        shutil.copytree(source, root)
        for i, name in enumerate(grown_files(manifest)):
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                data = f.read()
            middle = len(data) // 2
            with open(path, "wb") as f:
                f.write(data[:middle] + new_bytes(7001 + i, GROW_BYTES) + data[middle:])
        os.remove(os.path.join(root, removed_file(manifest)))
        added = os.path.join(root, ADDED_NAME)
        os.makedirs(os.path.dirname(added), exist_ok=True)
        with open(added, "wb") as f:
            f.write(new_bytes(7100, ADDED_BYTES))
    return build


def build_inplace_patch(source, manifest):
    """The in-place patch's builder: 3 files with 16 bytes in their middle flipped."""
    def build(root):
        shutil.rmtree(root)
        shutil.copytree(source, root)
        for name in B.data_files(manifest, 3):
            path = os.path.join(root, name)
            middle = os.path.getsize(path) // 2
            with open(path, "r+b") as f:
                f.seek(middle)
                data = f.read(FLIP_BYTES)
                f.seek(middle)
                f.write(bytes(b ^ 0x55 for b in data))
    return build


def archive_key(tree_name, switches):
    flat = "_".join(s.lstrip("-") for s in switches)
    return tree_name + "--" + re.sub(r"[^A-Za-z0-9=.,-]", "_", flat)


class Packing:
    """One packing: the old and the new archive, their trees and what the patch touches."""

    def __init__(self, name, switches, old_path, new_path, new_root, new_manifest, fetched,
                 removed, describe):
        self.name, self.switches = name, switches
        self.old_path, self.new_path = old_path, new_path
        self.new_root, self.new_manifest = new_root, new_manifest
        self.fetched = fetched          # files of the new tree an update has to fetch
        self.removed = removed          # files of the old tree the update removes
        self.describe = describe
        self.damaged = None             # the file the repair damages
        self.parts = {}                 # "update"/"repair": packed bytes of the parts needed
        self.header = None


def prepare_packings(args, work):
    old_name = f"bench-{args.mib}"
    old_root, old_manifest = B.cached_tree(work, old_name, lambda r: B.make_client_tree(r, args.mib))
    grown_name = f"{old_name}-grow3x4k-del1-add4m-v{PATCH_VERSION}"
    inplace_name = f"{old_name}-inplace3x{FLIP_BYTES}-v{PATCH_VERSION}"
    packings = []
    for name in args.packings:
        switches = PACKINGS[name]
        if name == "inplace":
            new_name = inplace_name
            new_root, new_manifest = B.cached_tree(work, new_name, build_inplace_patch(old_root, old_manifest))
            fetched, removed = B.data_files(old_manifest, 3), []
            describe = f"{FLIP_BYTES} bytes flipped in the middle of {', '.join(fetched)}"
        else:
            new_name = grown_name
            new_root, new_manifest = B.cached_tree(work, new_name, build_grown_patch(old_root, old_manifest))
            grown = grown_files(old_manifest)
            fetched, removed = grown + [ADDED_NAME], [removed_file(old_manifest)]
            describe = (f"4 KiB inserted in {', '.join(grown)}; {removed[0]} removed; "
                        f"{ADDED_NAME} ({ADDED_BYTES // MIB} MiB) added")
        old_path = B.cached_archive(work, archive_key(old_name, switches), old_root, switches)
        new_path = B.cached_archive(work, archive_key(new_name, switches), new_root, switches)
        packings.append(Packing(name, switches, old_path, new_path, new_root, new_manifest,
                                fetched, removed, describe))
    return old_manifest, packings


def repair_target(manifest):
    names = [p for p in data_names(manifest) if manifest[p][0] < REPAIR_LIMIT]
    return max(names, key=lambda p: (manifest[p][0], p))


def measure_parts(cli, work, packing):
    """The packed bytes of the parts of the new archive an update and a repair need."""
    probe = os.path.join(work, "probe")
    log = os.path.join(work, "probe.log")
    B.fresh_dir(probe)
    try:
        B.run_or_die([cli, "unpack", "--record", packing.new_path, probe], log)
        packing.header = os.path.getsize(os.path.join(probe, ".launcher-record"))
        damaged = os.path.join(probe, packing.damaged)
        B.flip_byte(damaged)
        packing.parts["repair"] = B.verify_json(cli, probe)["packed_bytes"]
        B.flip_byte(damaged)    # flipped back: the same byte, the same xor
        for name in packing.fetched:
            os.remove(os.path.join(probe, name))
        packing.parts["update"] = B.verify_json(cli, probe)["packed_bytes"]
    finally:
        shutil.rmtree(probe, ignore_errors=True)


# --- a launcher-cli's diff command, when it has one -------------------------------------------

def has_diff(cli):
    result = subprocess.run([cli, "--help"], capture_output=True, text=True)
    return any(re.match(r"\s+diff\b", line) for line in (result.stdout + result.stderr).splitlines())


def run_diff(cli, old, new):
    """{"download_bytes", "requests"} of `diff OLD NEW --json`, or a string saying why not."""
    result = subprocess.run([cli, "diff", old, new, "--json"], capture_output=True, text=True)
    if result.returncode != 0:
        return f"diff failed (exit {result.returncode}): {result.stderr.strip()[-200:]}"
    try:
        start = result.stdout.index("{")
        data = json.loads(result.stdout[start:])
        return {"download_bytes": int(data["download_bytes"]), "requests": int(data["requests"])}
    except (ValueError, KeyError, TypeError) as e:
        return f"diff printed no usable JSON ({e})"


# --- the runs ------------------------------------------------------------------------------------

class Server:
    """nginx (one worker) serving www/client.7z, behind the relay; its log counts requests."""

    def __init__(self, work):
        self.tls = B.make_ca(work)
        self.www = os.path.join(work, "www")
        B.fresh_dir(self.www)
        self.served = os.path.join(self.www, "client.7z")
        self.sent_log = os.path.join(work, "nginx", "sent.log")
        os.makedirs(os.path.dirname(self.sent_log), exist_ok=True)
        if os.path.exists(self.sent_log):
            os.remove(self.sent_log)
        self.nginx, port = B.start_nginx(work, self.www, self.tls, sent_log=self.sent_log)
        self.relay = DelayRelay(port)
        self.url = f"https://127.0.0.1:{self.relay.port}/client.7z"

    def serve(self, path):
        if os.path.lexists(self.served):
            os.remove(self.served)
        os.symlink(path, self.served)

    def counters(self):
        """(body bytes, requests) nginx logged so far, once its log has settled."""
        last, still = None, 0
        deadline = time.monotonic() + 3
        while True:
            lines = self.lines()
            if lines == last:
                still += 1
                if still >= 3 or time.monotonic() > deadline:
                    break
            else:
                last, still = lines, 0
            time.sleep(0.05)
        return B.body_bytes_logged(self.sent_log), last

    def lines(self):
        if not os.path.exists(self.sent_log):
            return 0
        with open(self.sent_log) as f:
            return sum(1 for line in f if line.strip())

    def stop(self):
        self.relay.stop()
        self.nginx.terminate()
        self.nginx.wait()


class Result:
    def __init__(self, seconds, sent, requests, connections, exact, failed=None, exited=False):
        self.seconds, self.sent, self.requests = seconds, sent, requests
        self.connections, self.exact, self.failed = connections, exact, failed
        self.exited = exited    # the run failed with an exit status: the round stops there


def tree_differences(root, manifest):
    """How the tree at root differs from manifest (the launcher's own files left out); '' if not."""
    got = B.tree_manifest(root)
    for key in list(got):
        if any(key == own or key.startswith(own + os.sep) for own in OWN_FILES):
            del got[key]
    if got == manifest:
        return ""
    missing = sorted(set(manifest) - set(got))
    extra = sorted(set(got) - set(manifest))
    wrong = sorted(p for p in set(got) & set(manifest) if got[p] != manifest[p])
    return (f"{len(missing)} missing {missing[:2]}, {len(extra)} extra {extra[:2]}, "
            f"{len(wrong)} other {wrong[:2]}")


def timed(server, argv, log, root, manifest):
    """Runs argv; its Result, with the bytes and requests nginx logged meanwhile."""
    sent, requests = server.counters()
    connections = server.relay.connections
    B.wait_for_quiet()
    run, code = B.run_measured(argv, log)
    sent2, requests2 = server.counters()
    connections = server.relay.connections - connections
    if code != 0:
        return Result(run.seconds, sent2 - sent, requests2 - requests, connections, False,
                      f"exit {code}: {B.tail(log, 3).strip()}", exited=True)
    differences = tree_differences(root, manifest)
    return Result(run.seconds, sent2 - sent, requests2 - requests, connections, not differences,
                  differences or None)


def one_round(server, work, cli, label, packing, old_manifest, out):
    game = os.path.join(work, "game")
    log = os.path.join(work, "run.log")
    ca = ["--ca-file", f"{server.tls}/ca.pem"]
    B.fresh_dir(game)
    try:
        server.serve(packing.old_path)
        install = timed(server, [cli, "install", server.url, game, *ca], log, game, old_manifest)
        out["install"].append(install)
        if install.exited:
            return
        server.serve(packing.new_path)
        update = timed(server, [cli, "repair", server.url, game, *ca], log, game, packing.new_manifest)
        out["update"].append(update)
        if update.exited:
            return
        B.flip_byte(os.path.join(game, packing.damaged))
        out["repair"].append(timed(server, [cli, "repair", server.url, game, *ca], log, game,
                                   packing.new_manifest))
    finally:
        shutil.rmtree(game, ignore_errors=True)


# --- the tables ----------------------------------------------------------------------------------

def mib(n):
    return f"{n / MIB:.2f}"


def summary(results):
    """(median sent, max sent, median requests, median connections, median s, failures, inexact)."""
    if not results:
        return None
    sent = [r.sent for r in results]
    return (statistics.median(sent), max(sent), statistics.median(r.requests for r in results),
            statistics.median(r.connections for r in results),
            statistics.median(r.seconds for r in results),
            [r.failed for r in results if r.failed], sum(1 for r in results if not r.exact))


def number(x):
    return f"{x:g}" if isinstance(x, float) else str(x)


TEXT_COLUMNS = {"packing", "CLI", "tree", "goal", "diff goal"}


def print_markdown(head, rows):
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" if h in TEXT_COLUMNS else "---:" for h in head) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def print_tables(packings, clis, results, diffs, rounds):
    problems = []

    def base_columns(packing, label, section, archive_size):
        s = summary(results[packing.name][label][section])
        if s is None:
            return None, ["-"] * 7
        sent, top, requests, connections, seconds, failed, inexact = s
        for why in failed:
            problems.append(f"{section}, {packing.name}, {label}: {why}")
        tree = "exact" if not inexact else f"DIFFERS ({inexact}/{len(results[packing.name][label][section])})"
        return s, [mib(sent), mib(archive_size), f"{100 * sent / archive_size:.1f}", number(requests),
                   number(connections), f"{seconds:.2f}", tree]

    common = ["packing", "CLI", "sent MiB", "of archive MiB", "%", "requests", "conns", "median s", "tree"]
    print(f"\n### update (old archive installed, new one served at the same URL, `repair`)\n")
    print(f"medians of {rounds} round(s); goal: update sent <= parts + 512 KiB a file + header "
          "(judged on the most sent in any round); req. after 1st = requests past the first one\n")
    any_diff = any(isinstance(d, dict) for per in diffs.values() for d in per.values())
    head = common + ["parts MiB", "files", "header KiB", "bound MiB", "goal", "req. after 1st"]
    if any_diff:
        head += ["diff MiB", "diff req.", "sent / diff", "diff goal"]
    rows = []
    for packing in packings:
        size = os.path.getsize(packing.new_path)
        bound = packing.parts["update"] + SLACK_PER_FILE * len(packing.fetched) + packing.header
        for label in clis:
            s, cols = base_columns(packing, label, "update", size)
            goal = ("met" if s[1] <= bound else "NOT met") if s else "-"
            after = number(s[2] - 1) if s else "-"
            cols += [mib(packing.parts["update"]), str(len(packing.fetched)), f"{packing.header / 1024:.0f}",
                     mib(bound), goal, after]
            if any_diff:
                d = diffs[packing.name].get(label)
                if isinstance(d, dict) and s:
                    ratio = s[0] / d["download_bytes"] if d["download_bytes"] else float("inf")
                    cols += [mib(d["download_bytes"]), str(d["requests"]), f"{ratio:.3f}",
                             "met" if abs(ratio - 1) <= DIFF_GOAL else "NOT met"]
                else:
                    cols += ["-"] * 4
            rows.append([packing.name, label] + cols)
    print_markdown(head, rows)
    for label in clis:
        notes = []
        for packing in packings:
            d = diffs[packing.name].get(label)
            if d is None:
                notes = None
                break
            if isinstance(d, str):
                notes.append(f"{packing.name}: {d}")
        if notes is None:
            print(f"\ndiff ({label}): not available")
        elif notes:
            print(f"\ndiff ({label}): " + "; ".join(notes))
        else:
            print(f"\ndiff ({label}): run on each packing's two archives (goal: bytes within "
                  f"{DIFF_GOAL * 100:.0f} % of the update's)")

    print(f"\n### repair (the updated install, one data file damaged, `repair`)\n")
    damaged = sorted({f"{p.damaged} ({p.new_manifest[p.damaged][0] / MIB:.1f} MiB)" for p in packings})
    print(f"a byte flipped in the middle of {', '.join(damaged)}; medians of {rounds} round(s); "
          "goal: repair sent <= parts + 512 KiB + header\n")
    head = common + ["parts MiB", "bound MiB", "goal", "req. after 1st"]
    rows = []
    for packing in packings:
        size = os.path.getsize(packing.new_path)
        bound = packing.parts["repair"] + SLACK_PER_FILE + packing.header
        for label in clis:
            s, cols = base_columns(packing, label, "repair", size)
            goal = ("met" if s[1] <= bound else "NOT met") if s else "-"
            cols += [mib(packing.parts["repair"]), mib(bound), goal, number(s[2] - 1) if s else "-"]
            rows.append([packing.name, label] + cols)
    print_markdown(head, rows)

    print(f"\n### install (the old archive into a fresh folder)\n")
    print(f"medians of {rounds} round(s)\n")
    rows = []
    for packing in packings:
        size = os.path.getsize(packing.old_path)
        for label in clis:
            _, cols = base_columns(packing, label, "install", size)
            rows.append([packing.name, label] + cols)
    print_markdown(common, rows)
    if problems:
        print("\nproblems:")
        for p in problems:
            print(f"- {p}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.split("\n")[3:]))
    parser.add_argument("cli", help="the launcher-cli to measure")
    parser.add_argument("--label", default="launcher-cli", help="its name in the tables")
    parser.add_argument("--baseline", help="another launcher-cli to measure beside it (e.g. main's)")
    parser.add_argument("--baseline-label", default="baseline")
    parser.add_argument("--mib", type=int, default=256, help="size of the bench tree (default 256)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", default="/tmp/quorvel-update-bench",
                        help="where trees, archives and installs are kept (cached between runs)")
    parser.add_argument("--packings", default=",".join(PACKINGS),
                        help=f"comma-separated, of {','.join(PACKINGS)} (default: all)")
    parser.add_argument("--quiet", type=float, metavar="P",
                        help="before every run wait until other work keeps at most P processors busy")
    parser.add_argument("--quiet-wait", type=float, default=30, metavar="S",
                        help="but wait at most S seconds (default 30)")
    args = parser.parse_args()
    args.packings = B.parse_list(args.packings, list(PACKINGS), "packing")
    if args.rounds < 1:
        sys.exit("--rounds must be at least 1")
    if args.label == args.baseline_label:
        sys.exit("--label and --baseline-label must differ")
    B.QUIET[:] = [args.quiet, args.quiet_wait]
    cli = os.path.abspath(args.cli)
    clis = {args.label: cli}
    if args.baseline:
        clis[args.baseline_label] = os.path.abspath(args.baseline)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    lock = open(os.path.join(work, "bench.lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        sys.exit(f"another benchmark runs in {work}; wait for it or give another --work")

    print(f"preparing the trees and archives (cached in {work}) ...", flush=True)
    old_manifest, packings = prepare_packings(args, work)
    for packing in packings:
        packing.damaged = repair_target(packing.new_manifest)
        measure_parts(cli, work, packing)
    diffs = {}
    for packing in packings:
        diffs[packing.name] = {label: (run_diff(path, packing.old_path, packing.new_path)
                                       if has_diff(path) else None)
                               for label, path in clis.items()}

    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"\n## update bench: {args.mib} MiB bench tree, {args.rounds} round(s)\n")
    print(f"{os.cpu_count()} logical processors, load average {load}; nginx: one worker, HTTPS on "
          f"127.0.0.1 behind a relay holding each burst of the client's bytes {DELAY * 1000:.0f} ms")
    for label, path in clis.items():
        print(f"- {label} = {path}")
    print("\n| packing | switches | old archive MiB | new archive MiB | the patch |")
    print("|---|---|---:|---:|---|")
    for packing in packings:
        print(f"| {packing.name} | `{' '.join(packing.switches)}` | {mib(os.path.getsize(packing.old_path))} "
              f"| {mib(os.path.getsize(packing.new_path))} | {packing.describe} |")
    sys.stdout.flush()

    server = Server(work)
    results = {p.name: {label: {"install": [], "update": [], "repair": []} for label in clis}
               for p in packings}
    try:
        labels = list(clis)
        for packing in packings:
            for r in range(args.rounds):
                shift = r % len(labels)
                for label in labels[shift:] + labels[:shift]:
                    print(f"  {packing.name}, round {r + 1}, {label} ...", file=sys.stderr, flush=True)
                    one_round(server, work, clis[label], label, packing, old_manifest,
                              results[packing.name][label])
    finally:
        server.stop()
    print_tables(packings, clis, results, diffs, args.rounds)


if __name__ == "__main__":
    main()
