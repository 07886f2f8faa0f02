#!/usr/bin/env python3
"""Times launcher-cli's unpack and download against the peers, in one run.

Usage: installer_bench.py LAUNCHER_CLI [options]   (--help lists them)

Archives (made once and cached under --work, keyed by size and options):
  bench   the bench tree (make-client-tree, --mib MiB) packed by `7zz a -mx5`
  client  a --client-mib MiB client: a make-client-tree tree plus --client-bin-mib MiB of
          real x86-64 Windows executables and libraries (Wine's PE files), so that 7-Zip
          gives the executables a BCJ folder of their own
  mmt1    the bench tree packed by `7zz a -mx5 -mmt=1`: one LZMA2 segment per folder

Sections (--sections, in this order):
  unpack    per archive: launcher-cli unpack | [--baseline launcher-cli] | both with --threads 1
            | 7zz x (all threads) | 7zz x -mmt=1 | bsdtar -x; then the archive's limit: its
            slowest part (an LZMA2 segment, or a folder decoded whole) decoded alone, read from
            the one-thread runs' debug log (each part's time, best of the rounds)
  threads   per archive: launcher-cli unpack --threads N for N in --threads, with 7zz x and
            the baseline beside them (skipped with a note when the CLI rejects --threads)
  download  launcher-cli download | curl -o of the bench archive, both from one loopback nginx
  segments  per archive: its folders and LZMA2 segments, and what each costs liblzma on one
            core (where the time of a parallel decode goes)
  verify    per archive: launcher-cli verify of an unpack --record of it | cat of every
            installed file to /dev/null (warm cache: the time it takes to read the files)
  install   the client archive from a loopback nginx through the bench's relay, one exact
            line of each of --install-rates shared by all connections: launcher-cli install
            (the unpack behind the download) | curl -o, then 7zz x | curl -o alone |
            launcher-cli download alone, and launcher-cli unpack of it alone; with the goals:
            at the slow rate the install at most 1.5 s past the download (curl -o), at the
            fast one at most 1.25x the longer of curl -o and the unpack alone, 512 MiB of
            memory, the tree exact
  repair    per archive, from a loopback nginx that logs the body bytes it sends: launcher-cli
            repair after one data file was deleted and another damaged | launcher-cli install of
            it into a fresh folder; the bytes sent against the packed parts that hold the two
            files + the header + 1 MiB; then an update to the archive of the tree with 3 data
            files changed in place: its bytes against the parts of the new archive that hold
            them + its header + 1 MiB; both trees checked against their sources
  room      the client archive from a loopback nginx into a tmpfs of --room x its unpacked size
            (mounted here: needs root), by launcher-cli install and the baseline: the outcome,
            the time, the cache file's largest allocated size (st_blocks, sampled every 20 ms),
            the tree checked; one round each

Every timed section runs --rounds rounds, each round every tool once, in an order that
rotates from round to round so that drift hits every tool alike. It prints the best and the
median wall time, the ratio of each to 7zz x with all its threads (the download: to curl),
and the peak RSS. launcher-cli's output is compared with the source tree (names, sizes,
CRC32) in the first round. Beside each time: the processor time, the peak RSS, and how
many processors other work kept busy meanwhile (a run on a busy machine says little; --quiet
waits for calm before each run). This is not a test: nothing is asserted.
"""
import argparse
import collections
import fcntl
import json
import lzma
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import termios
import threading
import time
import zlib

MAKE_TREE = os.environ.get("MAKE_CLIENT_TREE", "/work/shared/bench/make-client-tree")
PE_SOURCES = ["/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"]
ARCHIVE_KINDS = ("bench", "client", "mmt1")
SECTIONS = ("unpack", "threads", "download", "segments", "verify", "install", "repair", "room")
SEVEN_ZIP_SIGNATURE_HEADER = 32
# What launcher-cli unpack aims at, per archive (best times): the most of 7zz x's time (all
# threads) it may take, the most of its own limit, and the most memory: MEMORY_GOAL_MIB, and
# a third of 7zz x's where that is more than MEMORY_SHARE_FLOOR_MIB.
TIME_GOALS = {"bench": 0.72, "client": 0.50, "mmt1": 0.80}
LIMIT_GOALS = {"bench": 1.10}
MEMORY_GOAL_MIB = 512
# launcher-cli verify may take at most this much of the time `cat` takes to read the files.
VERIFY_GOAL = 1.5
# launcher-cli install, per rate (MiB/s) of the install section: at the slow rate at most
# INSTALL_SLOW_SLACK seconds past the download alone, at the fast rate at most
# INSTALL_FAST_RATIO x the longer of the download alone and the unpack alone.
INSTALL_SLOW_RATE = 25
INSTALL_SLOW_SLACK = 1.5
INSTALL_FAST_RATIO = 1.25
# A repair may take at most this much of a full install's time, and send at most the packed
# parts it needs + the header + REPAIR_SLACK.
REPAIR_TIME_GOAL = 0.2
REPAIR_SLACK = 1 << 20
MEMORY_SHARE_FLOOR_MIB = 128
# launcher-cli's debug line for each part it decoded (parallel_decode.cpp's log_task_time).
TASK_LINE = re.compile(r"launcher::install: task (\d+): folder (\d+), (\d+) bytes, .* ([0-9.]+) s$")
READ_BLOCK = 1 << 20


# --- running and timing -------------------------------------------------------------------

# GNU time reports the peak RSS of a child it forked from its own small process; a child
# forked from this one would start its high-water mark at Python's size.
GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


# One timed run: wall seconds, peak RSS in KiB, processor seconds (user + system), and how
# many processors other work kept busy meanwhile, on average.
Run = collections.namedtuple("Run", "seconds rss cpu others")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def busy_seconds():
    """Processor seconds spent on anything but idling since boot, over all processors."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]  # idle, iowait
    return (sum(fields[:8]) - idle) / CLOCK_TICKS


def run_measured(argv, log):
    """Runs argv with its output in log; returns (Run, exit code)."""
    rss_file = log + ".rss"
    if GNU_TIME:
        argv = [GNU_TIME, "-f", "%M %U %S", "-o", rss_file, *argv]
    with open(log, "wb") as out:
        busy = busy_seconds()
        start = time.monotonic()
        pid = os.fork()
        if pid == 0:
            try:
                null = os.open(os.devnull, os.O_RDONLY)
                os.dup2(null, 0)
                os.dup2(out.fileno(), 1)
                os.dup2(out.fileno(), 2)
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)
        _, status, usage = os.wait4(pid, 0)
        elapsed = time.monotonic() - start
        busy = busy_seconds() - busy
    rss, cpu = usage.ru_maxrss, usage.ru_utime + usage.ru_stime
    if GNU_TIME:
        with open(rss_file) as f:
            fields = f.read().split()[-3:]
        rss, cpu = int(fields[0]), float(fields[1]) + float(fields[2])
    others = max(0.0, busy - cpu) / elapsed
    return Run(elapsed, rss, cpu, others), os.waitstatus_to_exitcode(status)


def tail(path, lines=15):
    with open(path, "rb") as f:
        return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")


def run_or_die(argv, log):
    run, code = run_measured(argv, log)
    if code != 0:
        sys.exit(f"failed (exit {code}): {' '.join(argv)}\n{tail(log)}")
    return run


# Before every timed run: (processors that other work may keep busy, longest wait in seconds).
QUIET = [None, 0.0]


def wait_for_quiet():
    """Waits, up to the longest wait, until other work keeps few enough processors busy."""
    limit, longest = QUIET
    if limit is None:
        return
    deadline = time.monotonic() + longest
    while True:
        busy = busy_seconds()
        time.sleep(0.5)
        if (busy_seconds() - busy) / 0.5 <= limit or time.monotonic() >= deadline:
            return


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def rounds_of(tools, rounds, prepare, after=None):
    """Runs every tool once per round, the order rotating; returns {name: [Run]}.

    tools: {name: argv}. prepare() runs untimed before every run, after(name, round)
    untimed after it.
    """
    names = list(tools)
    results = {name: [] for name in names}
    for r in range(rounds):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            log = prepare()
            wait_for_quiet()
            results[name].append(run_or_die(tools[name], log))
            if after:
                after(name, r)
    return results


def best_time(runs):
    return min(r.seconds for r in runs)


def median_time(runs):
    return statistics.median(r.seconds for r in runs)


def peak_mib(runs):
    return max(r.rss for r in runs) / 1024


def print_table(title, results, reference, rounds, notes=()):
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"\n{title}")
    print(f"  best and median of {rounds} rounds; ratio = time / time of {reference}; cpu = user + system; others = processors\n  "
          f"busy with other work during the runs (median); "
          f"load average after: {load}")
    for note in notes:
        print(f"  {note}")
    ref = results.get(reference)
    ref_best = best_time(ref) if ref else None
    ref_median = median_time(ref) if ref else None
    print(f"  {'tool':38} {'best s':>7} {'median s':>9} {'ratio best':>11} {'ratio med':>10} {'cpu s':>7} {'others':>7} {'peak RSS':>12}")
    for name, runs in results.items():
        best = best_time(runs)
        median = median_time(runs)
        cpu = statistics.median(r.cpu for r in runs)
        others = statistics.median(r.others for r in runs)
        rss = peak_mib(runs)
        rb = f"{best / ref_best:.2f}x" if ref else "-"
        rm = f"{median / ref_median:.2f}x" if ref else "-"
        print(f"  {name:38} {best:7.2f} {median:9.2f} {rb:>11} {rm:>10} {cpu:7.1f} {others:7.1f} {rss:8.1f} MiB")
    sys.stdout.flush()


# --- the trees and archives, cached ---------------------------------------------------------

def tree_manifest(root):
    """{relative path: [size, crc32]} of every file, plus every folder as [-1, 0]."""
    manifest = {}
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        if rel_folder != ".":
            manifest[rel_folder] = [-1, 0]
        for name in files:
            path = os.path.join(folder, name)
            crc = 0
            with open(path, "rb") as f:
                while block := f.read(READ_BLOCK):
                    crc = zlib.crc32(block, crc)
            manifest[os.path.relpath(path, root)] = [os.path.getsize(path), crc]
    return manifest


def cached_tree(work, name, build):
    """The tree work/trees/NAME made by build(path) once, and its manifest."""
    root = os.path.join(work, "trees", name)
    done = root + ".manifest.json"
    if not os.path.exists(done):
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        build(root)
        manifest = tree_manifest(root)
        with open(done + ".part", "w") as f:
            json.dump(manifest, f)
        os.replace(done + ".part", done)
    with open(done) as f:
        return root, json.load(f)


def make_client_tree(root, mib):
    print(f"  make-client-tree {mib} MiB ...", flush=True)
    subprocess.run([sys.executable, MAKE_TREE, root, str(mib)], check=True)


def add_pe_files(root, mib):
    """Copies real PE executables into ROOT/system until about MIB MiB; returns the count."""
    budget = mib << 20
    target = os.path.join(root, "system")
    os.makedirs(target, exist_ok=True)
    taken = 0
    count = 0
    for source in PE_SOURCES:
        for name in sorted(os.listdir(source)):
            path = os.path.join(source, name)
            if not os.path.isfile(path) or os.path.exists(os.path.join(target, name)):
                continue
            with open(path, "rb") as f:
                if f.read(2) != b"MZ":
                    continue
            size = os.path.getsize(path)
            if taken + size > budget:
                continue
            shutil.copyfile(path, os.path.join(target, name))
            taken += size
            count += 1
    if taken < budget * 9 // 10:
        sys.exit(f"only {taken >> 20} MiB of PE files found in {PE_SOURCES}; lower --client-bin-mib")
    print(f"  added {count} PE files, {taken / 2**20:.1f} MiB, to system/", flush=True)


def cached_archive(work, name, root, switches):
    path = os.path.join(work, "archives", name + ".7z")
    if not os.path.exists(path + ".done"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.remove(path)
        print(f"  7zz a {' '.join(switches)} -> {name}.7z ...", flush=True)
        subprocess.run(["7zz", "a", "-t7z", *switches, "-bd", path, "."], cwd=root, check=True,
                       stdout=subprocess.DEVNULL)
        open(path + ".done", "w").close()
    return path


class Archive:
    def __init__(self, kind, title, path, root, manifest):
        self.kind, self.title, self.path, self.root, self.manifest = kind, title, path, root, manifest


def prepare_archives(args, work):
    wanted = args.archives
    out = []
    if "bench" in wanted or "mmt1" in wanted or "download" in args.sections:
        root, manifest = cached_tree(work, f"bench-{args.mib}", lambda r: make_client_tree(r, args.mib))
        if "bench" in wanted or "download" in args.sections:
            path = cached_archive(work, f"bench-{args.mib}-mx5", root, ["-mx5"])
            bench = Archive("bench", f"bench tree, {args.mib} MiB, 7zz a -mx5", path, root, manifest)
            if "bench" in wanted:
                out.append(bench)
            args.download_archive = path
        if "mmt1" in wanted:
            path = cached_archive(work, f"bench-{args.mib}-mx5-mmt1", root, ["-mx5", "-mmt=1"])
            out.append(Archive("mmt1", f"bench tree, {args.mib} MiB, 7zz a -mx5 -mmt=1", path, root,
                               manifest))
    if "client" in wanted or "install" in args.sections or "room" in args.sections:
        bin_mib = args.client_bin_mib
        name = f"client-{args.client_mib}-pe{bin_mib}"

        def build(root):
            make_client_tree(root, args.client_mib - bin_mib)
            add_pe_files(root, bin_mib)

        root, manifest = cached_tree(work, name, build)
        path = cached_archive(work, name + "-mx5", root, ["-mx5"])
        client = Archive("client", f"client, {args.client_mib} MiB with {bin_mib} MiB of PE files, "
                         "7zz a -mx5", path, root, manifest)
        if "client" in wanted:
            out.append(client)
        args.install_archive = client
    order = {kind: i for i, kind in enumerate(wanted)}
    return sorted(out, key=lambda a: order[a.kind])


def check_output(out, manifest, what):
    got = tree_manifest(out)
    if got == manifest:
        return
    missing = sorted(set(manifest) - set(got))
    extra = sorted(set(got) - set(manifest))
    wrong = sorted(p for p in set(got) & set(manifest) if got[p] != manifest[p])
    sys.exit(f"{what}: the unpacked tree differs from the source: {len(missing)} missing "
             f"{missing[:3]}, {len(extra)} extra {extra[:3]}, {len(wrong)} with other size or CRC "
             f"{wrong[:3]}")


# --- the folders and segments of an archive -------------------------------------------------

def folders_of(archive):
    """[(method, unpacked bytes, packed bytes, files)] of every folder, from `7zz l -slt`."""
    listing = subprocess.run(["7zz", "l", "-slt", archive], check=True, capture_output=True,
                             text=True).stdout
    entries = listing.split("\n----------\n", 1)[1].split("\n\n")
    folders = {}
    for entry in entries:
        fields = dict(line.split(" = ", 1) for line in entry.splitlines() if " = " in line)
        if "Block" not in fields or not fields["Block"].strip():
            continue
        block = int(fields["Block"])
        method, size, packed, files = folders.get(block, (fields["Method"], 0, 0, 0))
        if fields.get("Packed Size", "").strip():
            packed = int(fields["Packed Size"])
        folders[block] = (method, size + int(fields["Size"]), packed, files + 1)
    return [folders[b] for b in sorted(folders)]


def lzma2_dict_size(method):
    for coder in method.split():
        if coder.startswith("LZMA2:"):
            value = coder[6:]
            if value.endswith("k"):
                return int(value[:-1]) << 10
            if value.endswith("m"):
                return int(value[:-1]) << 20
            return 1 << int(value)
    return None


def lzma2_segments(data):
    """[(offset, packed bytes, unpacked bytes, LZMA-coded bytes)] of each dictionary-reset segment.

    The LZMA-coded bytes leave out the stored chunks, which cost next to nothing to decode.
    """
    segments = []
    pos = 0
    while pos < len(data):
        control = data[pos]
        if control == 0:
            break
        if control in (1, 2):
            unpacked = ((data[pos + 1] << 8) | data[pos + 2]) + 1
            size = 3 + unpacked
            reset = control == 1
            coded = 0
        elif control >= 0x80:
            unpacked = (((control & 0x1F) << 16) | (data[pos + 1] << 8) | data[pos + 2]) + 1
            packed = ((data[pos + 3] << 8) | data[pos + 4]) + 1
            reset = (control >> 5) & 3 == 3
            size = 5 + (1 if (control >> 5) & 3 >= 2 else 0) + packed
            coded = packed
        else:
            raise ValueError(f"bad LZMA2 control byte {control:#x} at {pos}")
        if reset or not segments:
            segments.append([pos, 0, 0, 0])
        segments[-1][1] += size
        segments[-1][2] += unpacked
        segments[-1][3] += coded
        pos += size
    return [tuple(s) for s in segments]


def decode_seconds(data, filters, best_of=2):
    """Best wall time liblzma takes to decode data (raw) on this thread; None if it refuses."""
    best = None
    for _ in range(best_of):
        decoder = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters)
        start = time.monotonic()
        try:
            view = memoryview(data)
            for i in range(0, len(data), 8 << 20):
                decoder.decompress(view[i:i + (8 << 20)], max_length=-1)
        except lzma.LZMAError:
            return None
        seconds = time.monotonic() - start
        best = seconds if best is None else min(best, seconds)
    return best


def report_segments(archive, threads):
    """Prints the folders and segments of an archive and their one-core cost in liblzma."""
    mib = 2 ** 20
    folders = folders_of(archive.path)
    print(f"\nsegments: {archive.title} ({os.path.getsize(archive.path) / mib:.1f} MiB packed, "
          f"{len(folders)} folder(s))")
    print("  cost = liblzma (Python's lzma, raw) decoding on one core, best of 2; a BCJ folder is")
    print("  timed as one task (LZMA2 + x86 filter) and its segments alone (LZMA2 only)")
    print(f"  {'folder/segment':18} {'method':16} {'files':>6} {'unpacked MiB':>13} {'packed MiB':>11} "
          f"{'LZMA MiB':>9} {'cost s':>7} {'out MB/s':>8}")
    tasks = []
    offset = SEVEN_ZIP_SIGNATURE_HEADER
    with open(archive.path, "rb") as f:
        for i, (method, size, packed, files) in enumerate(folders):
            f.seek(offset)
            data = f.read(packed)
            offset += packed
            coders = method.split()
            dict_size = lzma2_dict_size(method)
            scannable = dict_size and coders[-1].startswith("LZMA2") and coders[:-1] in ([], ["BCJ"])
            if not scannable:
                print(f"  folder {i:<11} {method:16} {files:6} {size / mib:13.1f} {packed / mib:11.1f}"
                      f" {'-':>9} {'-':>7} {'-':>8}  (not scanned)")
                continue
            lzma2 = {"id": lzma.FILTER_LZMA2, "dict_size": dict_size}
            chain = ([{"id": lzma.FILTER_X86}] if "BCJ" in coders else []) + [lzma2]
            segments = lzma2_segments(data)
            filtered = len(chain) > 1
            cost = decode_seconds(data, chain)
            rate = f"{size / cost / 1e6:8.0f}" if cost else "       -"
            coded = sum(seg[3] for seg in segments)
            print(f"  folder {i:<11} {method:16} {files:6} {size / mib:13.1f} {packed / mib:11.1f} "
                  f"{coded / mib:9.1f} {cost if cost else float('nan'):7.2f} {rate}  {len(segments)} segment(s)")
            for j, (start, seg_packed, seg_size, seg_coded) in enumerate(segments):
                seg_cost = decode_seconds(data[start:start + seg_packed], [lzma2])
                rate = f"{seg_size / seg_cost / 1e6:8.0f}" if seg_cost else "       -"
                print(f"    segment {j:<8} {'':16} {'':6} {seg_size / mib:13.1f} {seg_packed / mib:11.1f} "
                      f"{seg_coded / mib:9.1f} {seg_cost if seg_cost else float('nan'):7.2f} {rate}")
                if not filtered and seg_cost:
                    tasks.append(seg_cost)
            if filtered and cost:
                tasks.append(cost)
    if tasks:
        total = sum(tasks)
        slowest = max(tasks)
        print(f"  tasks (a segment, or a whole filter folder): {len(tasks)}; slowest {slowest:.2f} s; "
              f"sum {total:.2f} s; on {threads} threads at best max(slowest, sum/{threads}) = "
              f"{max(slowest, total / threads):.2f} s of decoding")
    sys.stdout.flush()


# --- the download, over loopback HTTPS ---------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_ca(work):
    d = os.path.join(work, "tls")
    if os.path.exists(os.path.join(d, "server.pem")):
        return d
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    subprocess.run(["openssl", "req", "-x509", *ec, "-days", "2", "-subj", "/CN=bench-ca",
                    "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], check=True, capture_output=True)
    subprocess.run(["openssl", "req", *ec, "-subj", "/CN=127.0.0.1", "-keyout", f"{d}/server.key",
                    "-out", f"{d}/server.csr"], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-days", "2", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem",
                    "-CAkey", f"{d}/ca.key", "-CAcreateserial", "-extfile", f"{d}/server.ext",
                    "-out", f"{d}/server.pem"], check=True, capture_output=True)
    return d


def start_nginx(work, root, tls, sent_log=None):
    d = os.path.join(work, "nginx")
    os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
    port = free_port()
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(f"""daemon off; master_process off; worker_processes 1; pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 64; }}
http {{
    log_format sent '$status $body_bytes_sent';
    {f"access_log {sent_log} sent;" if sent_log else "access_log off;"} sendfile on; default_type application/octet-stream;
    client_body_temp_path {d}/tmp/body; proxy_temp_path {d}/tmp/proxy; fastcgi_temp_path {d}/tmp/fcgi;
    uwsgi_temp_path {d}/tmp/uwsgi; scgi_temp_path {d}/tmp/scgi;
    server {{
        listen 127.0.0.1:{port} ssl http2;
        ssl_certificate {tls}/server.pem; ssl_certificate_key {tls}/server.key;
        root {root};
    }}
}}
""")
    nginx = subprocess.Popen(["nginx", "-p", d, "-e", f"{d}/error.log", "-c", f"{d}/nginx.conf"])
    for _ in range(250):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return nginx, port
        except OSError:
            time.sleep(0.02)
    nginx.kill()
    sys.exit("nginx did not start")


def bench_download(args, work, cli):
    archive = args.download_archive
    size = os.path.getsize(archive)
    tls = make_ca(work)
    nginx, port = start_nginx(work, os.path.dirname(archive), tls)
    url = f"https://127.0.0.1:{port}/{os.path.basename(archive)}"
    target = os.path.join(work, "downloaded.7z")
    log = os.path.join(work, "run.log")
    tools = {
        f"{args.label} download": [cli, "download", url, target, "--ca-file", f"{tls}/ca.pem"],
        "curl -o": ["curl", "-sS", "-f", "--cacert", f"{tls}/ca.pem", "-o", target, url],
    }

    def prepare():
        if os.path.exists(target):
            os.remove(target)
        return log

    def after(name, _):
        if os.path.getsize(target) != size:
            sys.exit(f"{name}: wrong size")

    try:
        results = rounds_of(tools, args.rounds, prepare, after)
    finally:
        nginx.terminate()
        nginx.wait()
    os.remove(target)
    print_table(f"download of {size / 2**20:.1f} MiB over loopback HTTPS", results, "curl -o", args.rounds)


# --- a line of a set rate, between the client and nginx ---------------------------------------

RELAY_BLOCK = 256 * 1024       # bytes read from nginx at a time, and the token bucket's depth
# How far the line may fall behind its rate while bytes are waiting (the relay or the client
# was held up) and still make it up, as a receive window would: at most this much late.
RELAY_BACKLOG = 8 * 2**20


class TokenBucket:
    """Bytes at RATE per second for everyone who takes from it.

    Taking may leave the bucket in debt; the taker sleeps the debt off before it sends, so
    that a late wake-up is made up by the next take rather than lost. After an idle spell
    (the taker found no more bytes waiting) the bucket holds at most DEPTH, so no request
    starts with a burst; while bytes were waiting all along, the time the taker itself lost
    (descheduled, or a client slow to read) is credited up to BACKLOG, so a busy machine
    does not slow the line below its rate.
    """

    def __init__(self, rate, depth, backlog):
        self.rate = rate
        self.depth = depth
        self.backlog = backlog
        self.tokens = depth
        self.stamp = time.monotonic()
        self.lock = threading.Lock()

    def take(self, count, waiting):
        """Takes count bytes; waiting: the taker has had bytes waiting since its last take."""
        with self.lock:
            now = time.monotonic()
            limit = self.backlog if waiting else self.depth
            self.tokens = min(limit, self.tokens + (now - self.stamp) * self.rate) - count
            self.stamp = now
            debt = -self.tokens
        if debt > 0:
            time.sleep(debt / self.rate)


class RateRelay:
    """A TCP relay on 127.0.0.1 to a loopback server, throttled like one shared line.

    Every accepted connection is forwarded to 127.0.0.1:TARGET byte for byte (TLS passes
    through untouched). What the server sends goes through one token bucket for all the
    connections at `mib` MiB/s, with a depth of one block: unlike nginx's limit_rate, which
    throttles each request on its own and lets the first second's worth through at once,
    several connections or ranged requests share the rate, and none starts with a burst.
    The client's direction is not throttled. When one side ends its direction, the relay
    ends it on the other (half-close); when a side fails, both are torn down.
    """

    def __init__(self, target_port, mib):
        self.target = ("127.0.0.1", target_port)
        self.bucket = TokenBucket(mib * 2**20, RELAY_BLOCK, RELAY_BACKLOG)
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.port = self.listener.getsockname()[1]
        self.open = set()
        self.lock = threading.Lock()
        self.acceptor = threading.Thread(target=self.accept_loop, daemon=True)
        self.acceptor.start()

    def accept_loop(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return          # stop() shut the listener down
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
        pair = {"ended": 0}
        up = threading.Thread(target=self.pump, args=(client, server, None, pair), daemon=True)
        up.start()
        self.pump(server, client, self.bucket, pair)

    def pump(self, source, sink, bucket, pair):
        """Copies source to sink until the source ends its direction or a side fails."""
        block = bytearray(RELAY_BLOCK)
        view = memoryview(block)
        failed = False
        left = bytearray(4)     # what the last read left in the socket (FIONREAD)
        try:
            while True:
                count = source.recv_into(block)
                if not count:
                    break
                if bucket:
                    # Bytes the last read left behind were there until this one: the line
                    # was busy all along, whatever held this thread up meanwhile.
                    waiting = int.from_bytes(left, sys.byteorder) > 0
                    fcntl.ioctl(source, termios.FIONREAD, left)
                    bucket.take(count, waiting)
                sink.sendall(view[:count])
        except OSError:
            failed = True
        # A failed side (a client gone mid-body) takes the whole connection with it, so that
        # the other direction's reader wakes up; a clean end passes on as a half-close.
        for s, how in ([(source, socket.SHUT_RDWR), (sink, socket.SHUT_RDWR)] if failed
                       else [(sink, socket.SHUT_WR)]):
            try:
                s.shutdown(how)
            except OSError:
                pass
        with self.lock:
            pair["ended"] += 1
            last = pair["ended"] == 2
            if last:
                self.open.difference_update((source, sink))
        if last:
            source.close()
            sink.close()

    def stop(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.acceptor.join()
        with self.lock:
            left = list(self.open)
        for s in left:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


# --- the install, download and unpack together ------------------------------------------------

def bench_install(args, work, cli):
    """launcher-cli install through a line of each rate against curl -o then 7zz x."""
    archive = args.install_archive
    size = os.path.getsize(archive.path)
    tls = make_ca(work)
    ca = f"{tls}/ca.pem"
    installed = os.path.join(work, "installed")
    out = os.path.join(work, "out")
    downloaded = os.path.join(work, "downloaded.7z")
    log = os.path.join(work, "run.log")
    name = os.path.basename(archive.path)
    ours = f"{args.label} install"
    unpack_alone = f"{args.label} unpack (alone)"
    seven = "curl -o, then 7zz x"

    def prepare():
        fresh_dir(installed)
        fresh_dir(out)
        if os.path.exists(downloaded):
            os.remove(downloaded)
        return log

    def after(tool, r):
        if tool == ours and r == 0:
            manifest = dict(archive.manifest)
            manifest[".launcher-record"] = tree_manifest_entry(os.path.join(installed, ".launcher-record"))
            check_output(installed, manifest, f"{ours} of {archive.kind}")
        if tool in ("curl -o", f"{args.label} download") and os.path.getsize(downloaded) != size:
            sys.exit(f"{tool}: wrong size")

    # The unpack alone does not depend on the line: measured once, beside both rates.
    unpack_results = rounds_of({unpack_alone: unpack_argv(cli, archive.path, out)}, args.rounds, prepare)
    nginx, nginx_port = start_nginx(work, os.path.dirname(archive.path), tls)
    try:
        for rate in args.install_rates:
            relay = RateRelay(nginx_port, rate) if rate else None
            url = f"https://127.0.0.1:{relay.port if relay else nginx_port}/{name}"
            tools = {
                ours: [cli, "install", url, installed, "--ca-file", ca],
                seven: ["sh", "-c", 'curl -sS -f --cacert "$1" -o "$2" "$3" && 7zz x -y -bd "-o$4" "$2" >/dev/null',
                        "sh", ca, downloaded, url, out],
                "curl -o": ["curl", "-sS", "-f", "--cacert", ca, "-o", downloaded, url],
                f"{args.label} download": [cli, "download", url, downloaded, "--ca-file", ca],
            }
            try:
                results = rounds_of(tools, args.rounds, prepare, after)
            finally:
                if relay:
                    relay.stop()
            results.update(unpack_results)
            effective = size / 2**20 / median_time(results["curl -o"])
            line = (f"through the bench's relay: one line of exactly {rate} MiB/s shared by every connection "
                    f"and request (a token bucket {RELAY_BLOCK // 1024} KiB deep: no burst when one starts)"
                    if rate else "straight, unthrottled")
            print_table(f"install at {rate} MiB/s: {archive.title}" if rate else f"install unthrottled: {archive.title}",
                        results, "curl -o", args.rounds,
                        [f"{size / 2**20:.1f} MiB packed, from a loopback HTTPS nginx {line}; "
                         f"curl -o's median: {effective:.1f} MiB/s",
                         describe(archive)])
            print_install_goals(results, rate, ours, unpack_alone)
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(installed, ignore_errors=True)
        shutil.rmtree(out, ignore_errors=True)
        if os.path.exists(downloaded):
            os.remove(downloaded)


def print_install_goals(results, rate, ours, unpack_alone):
    verdict = lambda ok: "met" if ok else "NOT met"
    mine, curl = best_time(results[ours]), best_time(results["curl -o"])
    mine_median, curl_median = median_time(results[ours]), median_time(results["curl -o"])
    if rate <= INSTALL_SLOW_RATE:
        print(f"  goal install <= curl -o + {INSTALL_SLOW_SLACK:.1f} s: {verdict(mine <= curl + INSTALL_SLOW_SLACK)} "
              f"(best: {mine:.2f} s against {curl:.2f} s, {mine - curl:+.2f} s; medians: {mine_median - curl_median:+.2f} s)")
    else:
        unpack = best_time(results[unpack_alone])
        longer = max(curl, unpack)
        longer_median = max(curl_median, median_time(results[unpack_alone]))
        print(f"  goal install <= {INSTALL_FAST_RATIO:.2f}x the longer of curl -o and the unpack alone: "
              f"{verdict(mine <= INSTALL_FAST_RATIO * longer)} (best: {mine:.2f} s against {longer:.2f} s, "
              f"{mine / longer:.2f}x; medians: {mine_median / longer_median:.2f}x)")
    rss = peak_mib(results[ours])
    print(f"  goal memory <= {MEMORY_GOAL_MIB} MiB: {verdict(rss <= MEMORY_GOAL_MIB)} ({rss:.0f} MiB); tree exact: "
          "checked in the first round")
    sys.stdout.flush()


# --- the install into a volume short of the archive and the client together -----------------

def bench_room(args, work, cli):
    """launcher-cli install (and the baseline's) into a tmpfs of --room x the unpacked client."""
    archive = args.install_archive
    unpacked = sum(size for size, _ in archive.manifest.values() if size > 0)
    volume_size = int(unpacked * args.room)
    tls = make_ca(work)
    nginx, port = start_nginx(work, os.path.dirname(archive.path), tls)
    url = f"https://127.0.0.1:{port}/{os.path.basename(archive.path)}"
    tools = {args.label: cli}
    if args.baseline:
        tools[args.baseline_label] = args.baseline
    print(f"\nroom: {archive.title}; {unpacked / 2**20:.1f} MiB unpacked, "
          f"{os.path.getsize(archive.path) / 2**20:.1f} MiB packed, into a tmpfs of {volume_size} bytes "
          f"({args.room:.2f}x the client)")
    try:
        for name, tool in tools.items():
            volume = os.path.join(work, "room-volume")
            os.makedirs(volume, exist_ok=True)
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={volume_size}", "tmpfs", volume],
                                     capture_output=True, text=True)
            if mounted.returncode != 0:
                print(f"  skipped: cannot mount a tmpfs here ({mounted.stderr.strip()})")
                return
            try:
                target = os.path.join(volume, "game")
                cache = os.path.join(target, ".launcher-cache", "client.7z")
                peak, stop = [0], [False]

                def sample():
                    while not stop[0]:
                        try:
                            peak[0] = max(peak[0], os.stat(cache).st_blocks * 512)
                        except OSError:
                            pass
                        time.sleep(0.02)

                sampler = threading.Thread(target=sample)
                sampler.start()
                log = os.path.join(work, "room.log")
                run, code = run_measured([tool, "install", url, target, "--ca-file", f"{tls}/ca.pem"], log)
                stop[0] = True
                sampler.join()
                outcome = "Done" if code == 0 else tail(log, 1)
                print(f"  {name:38} exit {code}, {run.seconds:.2f} s, cache at most {peak[0] / 2**20:.1f} MiB "
                      f"allocated: {outcome}")
                if code == 0:
                    manifest = dict(archive.manifest)
                    manifest[".launcher-record"] = tree_manifest_entry(os.path.join(target, ".launcher-record"))
                    check_output(target, manifest, f"{name} into the small volume")
                    print(f"  {'':38} the tree is exact")
            finally:
                subprocess.run(["umount", volume], check=True)
    finally:
        nginx.terminate()
        nginx.wait()


# --- the unpack sections ----------------------------------------------------------------------

def unpack_argv(cli, archive, out, threads=None):
    return [cli, "unpack", *(["--threads", str(threads)] if threads else []), archive, out]


def with_task_log(argv):
    """argv run with launcher-cli's debug lines of the unpack (each part's time)."""
    return ["env", "SPDLOG_LEVEL=launcher::install=debug", *argv]


def task_times(log):
    """{task: (folder, bytes, seconds)} of the debug lines in a run's log."""
    times = {}
    with open(log, errors="replace") as f:
        for line in f:
            match = TASK_LINE.search(line.rstrip())
            if match:
                task, folder, size, seconds = match.groups()
                times[int(task)] = (int(folder), int(size), float(seconds))
    return times


def seven_zip_argv(archive, out, *switches):
    return ["7zz", "x", "-y", "-bd", *switches, f"-o{out}", archive]


def unpack_rounds(args, work, archive, tools, checked, logs=None):
    """Alternating rounds of unpack tools into one output folder; checks `checked` tools.

    logs: {name: callback(log path)} called after each run of that tool.
    """
    out = os.path.join(work, "out")
    log = os.path.join(work, "run.log")

    def prepare():
        fresh_dir(out)
        subprocess.run(["sync"])
        return log

    def after(name, r):
        if r == 0 and name in checked:
            check_output(out, archive.manifest, f"{name} on {archive.kind}")
        if logs and name in logs:
            logs[name](log)

    try:
        return rounds_of(tools, args.rounds, prepare, after)
    finally:
        shutil.rmtree(out, ignore_errors=True)


def describe(archive):
    folders = folders_of(archive.path)
    methods = ", ".join(f"{m} {s / 2**20:.0f} MiB" for m, s, _, _ in folders)
    return (f"{os.path.getsize(archive.path) / 2**20:.1f} MiB packed, {len(folders)} folder(s): "
            f"{methods}")


def bench_unpack(args, work, cli, archive):
    out = os.path.join(work, "out")
    ours, one = f"{args.label} unpack", f"{args.label} --threads 1"
    tools = {ours: unpack_argv(cli, archive.path, out)}
    if args.baseline:
        tools[f"{args.baseline_label} unpack"] = unpack_argv(args.baseline, archive.path, out)
    tools[one] = with_task_log(unpack_argv(cli, archive.path, out, 1))
    if args.baseline:
        tools[f"{args.baseline_label} --threads 1"] = unpack_argv(args.baseline, archive.path, out, 1)
    tools["7zz x (all threads)"] = seven_zip_argv(archive.path, out)
    tools["7zz x -mmt=1"] = seven_zip_argv(archive.path, out, "-mmt=1")
    tools["bsdtar -x"] = ["bsdtar", "-x", "-f", archive.path, "-C", out]
    checked = {name for name in tools if args.label in name or args.baseline_label in name}
    runs = []  # per one-thread run: {task: (folder, bytes, seconds)}
    results = unpack_rounds(args, work, archive, tools, checked, {one: lambda log: runs.append(task_times(log))})
    print_table(f"unpack: {archive.title}", results, "7zz x (all threads)", args.rounds,
                [describe(archive)])
    limit = print_limit(results, ours, runs)
    print_goals(results, args, archive.kind, limit)


def print_limit(results, name, runs):
    """Prints the archive's limit (its slowest part decoded alone); returns it (None: unknown).

    Per one-thread run the slowest part's time; the limit is the best of them, as the unpack's
    own time is the best of its runs (the median beside it).
    """
    slowest = [max(parts.items(), key=lambda item: item[1][2]) for parts in runs if parts]
    if not slowest:
        print("  limit: unknown (the one-thread runs logged no part times)")
        return None
    task, (folder, size, limit) = min(slowest, key=lambda item: item[1][2])
    median = statistics.median(seconds for _, (_, _, seconds) in slowest)
    print(f"  limit: {limit:.2f} s (median {median:.2f} s), the slowest of {len(runs[0])} part(s) decoded alone "
          f"in the one-thread runs (task {task}: folder {folder}, {size / 2**20:.1f} MiB out); {name}: "
          f"{best_time(results[name]) / limit:.2f}x its limit by best times, "
          f"{median_time(results[name]) / median:.2f}x by medians")
    return limit


def print_goals(results, args, kind, limit):
    name = f"{args.label} unpack"
    ours = best_time(results[name])
    theirs = best_time(results["7zz x (all threads)"])
    ratio = ours / theirs
    goal = TIME_GOALS[kind]
    ours_rss = peak_mib(results[name])
    theirs_rss = peak_mib(results["7zz x (all threads)"])
    memory_goal = MEMORY_GOAL_MIB
    if ours_rss > MEMORY_SHARE_FLOOR_MIB:
        memory_goal = min(memory_goal, max(MEMORY_SHARE_FLOOR_MIB, theirs_rss / 3))
    verdict = lambda ok: "met" if ok else "NOT met"
    line = (f"  goal time <= {goal:.2f}x 7zz x: {verdict(ratio <= goal)} ({ratio:.3f}x by best times, "
            f"{median_time(results[name]) / median_time(results['7zz x (all threads)']):.3f}x by medians)")
    if kind in LIMIT_GOALS and limit:
        to_limit = ours / limit
        line += f"; goal <= {LIMIT_GOALS[kind]:.2f}x the limit: {verdict(to_limit <= LIMIT_GOALS[kind])} ({to_limit:.3f}x)"
    print(line)
    print(f"  goal memory <= {memory_goal:.0f} MiB (at most {MEMORY_GOAL_MIB} MiB, and a third of 7zz x's above "
          f"{MEMORY_SHARE_FLOOR_MIB} MiB): {verdict(ours_rss <= memory_goal)} ({ours_rss:.0f} MiB; 7zz x "
          f"{theirs_rss:.0f} MiB)")
    one = f"{args.label} --threads 1"
    base_one = f"{args.baseline_label} --threads 1"
    if args.baseline and base_one in results:
        mine, theirs_one = best_time(results[one]), best_time(results[base_one])
        print(f"  goal one thread no slower than {args.baseline_label}'s (within 2 %): {verdict(mine <= theirs_one * 1.02)} "
              f"({mine:.2f} s against {theirs_one:.2f} s, {mine / theirs_one:.3f}x by best times, "
              f"{median_time(results[one]) / median_time(results[base_one]):.3f}x by medians)")
    sys.stdout.flush()


def accepts_threads(cli, archive, work):
    out = os.path.join(work, "out")
    fresh_dir(out)
    log = os.path.join(work, "probe.log")
    _, code = run_measured(unpack_argv(cli, archive.path, out, 1), log)
    shutil.rmtree(out, ignore_errors=True)
    return code == 0, tail(log, 3)


def bench_threads(args, work, cli, archive):
    ok, why = accepts_threads(cli, archive, work)
    if not ok:
        print(f"\nthreads: {archive.title}\n  skipped: {args.label} unpack --threads 1 failed: "
              f"{why.strip()}")
        return
    out = os.path.join(work, "out")
    tools = {}
    for n in args.threads:
        count = os.cpu_count() if n == "all" else int(n)
        label = f"{args.label} --threads {count}" + (" (all)" if n == "all" else "")
        tools[label] = unpack_argv(cli, archive.path, out, count)
    if args.baseline:
        tools[f"{args.baseline_label} unpack"] = unpack_argv(args.baseline, archive.path, out)
    tools["7zz x (all threads)"] = seven_zip_argv(archive.path, out)
    tools["7zz x -mmt=1"] = seven_zip_argv(archive.path, out, "-mmt=1")
    checked = {name for name in tools if name.startswith(args.label)}
    results = unpack_rounds(args, work, archive, tools, checked)
    print_table(f"threads: {archive.title}", results, "7zz x (all threads)", args.rounds)
    one = f"{args.label} --threads 1"
    if one in results:
        base = median_time(results[one])
        line = ", ".join(f"{name.split('--threads ')[1]}: {base / median_time(runs):.2f}x"
                         for name, runs in results.items() if name.startswith(f"{args.label} --threads"))
        print(f"  speed-up over one thread (medians): {line}")
        if args.baseline:
            ref = median_time(results[f"{args.baseline_label} unpack"])
            print(f"  one thread against {args.baseline_label} on all threads: {base / ref:.2f}x its time")
    sys.stdout.flush()


def bench_verify(args, work, cli, archive):
    out = os.path.join(work, "verified")
    fresh_dir(out)
    log = os.path.join(work, "run.log")
    run_or_die([cli, "unpack", "--record", archive.path, out], log)
    record = os.path.join(out, ".launcher-record")
    if not os.path.isfile(record):
        sys.exit(f"unpack --record left no {record}")
    manifest = dict(archive.manifest)
    manifest[".launcher-record"] = tree_manifest_entry(record)
    check_output(out, manifest, f"{args.label} unpack --record on {archive.kind}")
    cat = "cat of every file"
    tools = {f"{args.label} verify": [cli, "verify", out],
             cat: ["sh", "-c", 'find "$1" -type f -exec cat {} + >/dev/null', "sh", out]}
    run_or_die(tools[cat], log)  # the files in the page cache before the first timed run
    try:
        results = rounds_of(tools, args.rounds, lambda: log)
    finally:
        shutil.rmtree(out, ignore_errors=True)
    print_table(f"verify: {archive.title}", results, cat, args.rounds,
                [f"{sum(s for s, _ in archive.manifest.values() if s >= 0) / 2**20:.0f} MiB in "
                 f"{sum(1 for s, _ in archive.manifest.values() if s >= 0)} files, warm cache"])
    ratio = median_time(results[f"{args.label} verify"]) / median_time(results[cat])
    print(f"  goal time <= {VERIFY_GOAL:.2f}x cat: {'met' if ratio <= VERIFY_GOAL else 'NOT met'} "
          f"({ratio:.3f}x by medians)")
    sys.stdout.flush()


def body_bytes_logged(log):
    """The body bytes of every response in an nginx log of format 'sent'."""
    if not os.path.exists(log):
        return 0
    with open(log) as f:
        return sum(int(line.split()[1]) for line in f if line.strip())


def data_files(manifest, count):
    """`count` large data files (not executables) spread over the tree, in a fixed choice."""
    names = sorted(p for p, (size, _) in manifest.items()
                   if size >= 1 << 20 and not p.lower().endswith((".exe", ".dll")))
    if len(names) < count:
        sys.exit("the tree has too few data files of 1 MiB or more")
    return [names[(i + 1) * len(names) // (count + 1)] for i in range(count)]


def flip_byte(path, at=None):
    size = os.path.getsize(path)
    at = size // 2 if at is None else at
    with open(path, "r+b") as f:
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ 0x55]))


def verify_json(cli, out):
    result = subprocess.run([cli, "verify", "--json", out], capture_output=True, text=True)
    if result.returncode not in (0, 1):
        sys.exit(f"verify failed: {result.stdout}{result.stderr}")
    return json.loads(result.stdout)


def bench_repair(args, work, cli, archive):
    tls = make_ca(work)
    www = os.path.join(work, "repair-www")
    fresh_dir(www)
    served = os.path.join(www, "client.7z")
    os.symlink(archive.path, served)
    sent_log = os.path.join(work, "nginx", "sent.log")
    os.makedirs(os.path.dirname(sent_log), exist_ok=True)
    if os.path.exists(sent_log):
        os.remove(sent_log)
    nginx, port = start_nginx(work, www, tls, sent_log=sent_log)
    url = f"https://127.0.0.1:{port}/client.7z"
    ca = ["--ca-file", f"{tls}/ca.pem"]
    log = os.path.join(work, "run.log")
    game = os.path.join(work, "repaired")
    fresh = os.path.join(work, "reinstalled")
    deleted, damaged = data_files(archive.manifest, 2)
    try:
        fresh_dir(game)
        run_or_die([cli, "install", url, game, *ca], log)
        record_size = os.path.getsize(os.path.join(game, ".launcher-record"))

        def check_repaired():
            got = tree_manifest(game)
            got.pop(".launcher-record", None)
            if got != archive.manifest:
                sys.exit(f"{args.label} repair on {archive.kind}: the tree differs from the source")
        sent = []

        def prepare_repair():
            os.remove(os.path.join(game, deleted))
            flip_byte(os.path.join(game, damaged))
            return log

        def prepare_install():
            shutil.rmtree(fresh, ignore_errors=True)
            return log

        tools = {f"{args.label} repair": [cli, "repair", url, game, *ca],
                 f"{args.label} install": [cli, "install", url, fresh, *ca]}
        # The parts that hold the two files, as verify names them.
        prepare_repair()
        parts = verify_json(cli, game)["packed_bytes"]
        run_or_die(tools[f"{args.label} repair"], log)
        check_repaired()

        def run_one(name):
            before = body_bytes_logged(sent_log)
            (prepare_repair if "repair" in name else prepare_install)()
            wait_for_quiet()
            r = run_or_die(tools[name], log)
            if "repair" in name:
                sent.append(body_bytes_logged(sent_log) - before)
                check_repaired()
            return r

        results = {name: [] for name in tools}
        names = list(tools)
        for r in range(args.rounds):
            shift = r % len(names)
            for name in names[shift:] + names[:shift]:
                results[name].append(run_one(name))
        shutil.rmtree(fresh, ignore_errors=True)
        print_table(f"repair: {archive.title}", results, f"{args.label} install", args.rounds,
                    [f"{deleted} deleted, a byte of {damaged} changed; the parts that hold them: "
                     f"{parts / 2**20:.1f} MiB packed of {os.path.getsize(archive.path) / 2**20:.1f} MiB; "
                     f"record (header and segments) {record_size / 1024:.0f} KiB"])
        bound = parts + record_size + REPAIR_SLACK
        ratio = median_time(results[f"{args.label} repair"]) / median_time(results[f"{args.label} install"])
        print(f"  bytes sent by repair: {statistics.median(sent) / 2**20:.2f} MiB (max {max(sent) / 2**20:.2f}); "
              f"goal <= parts + header + 1 MiB = {bound / 2**20:.2f} MiB: {'met' if max(sent) <= bound else 'NOT met'}")
        print(f"  goal time <= {REPAIR_TIME_GOAL:.2f}x a full install: "
              f"{'met' if ratio <= REPAIR_TIME_GOAL else 'NOT met'} ({ratio:.3f}x by medians)")
        sys.stdout.flush()

        # The update: 3 data files changed in place in a copy of the tree, packed alike.
        changed = data_files(archive.manifest, 3)

        def build(root):
            shutil.rmtree(root)
            shutil.copytree(archive.root, root)
            for name in changed:
                flip_byte(os.path.join(root, name))

        root2, manifest2 = cached_tree(work, os.path.basename(archive.root) + "-changed3", build)
        path2 = cached_archive(work, os.path.basename(archive.path)[:-3] + "-changed3", root2,
                               ["-mx5"] if archive.path.endswith("-mx5.7z") else ["-mx5", "-mmt=1"])
        # The parts of the new archive that hold the changed files, as verify names them.
        probe = os.path.join(work, "update-parts")
        fresh_dir(probe)
        run_or_die([cli, "unpack", "--record", path2, probe], log)
        for name in changed:
            os.remove(os.path.join(probe, name))
        parts2 = verify_json(cli, probe)["packed_bytes"]
        record2 = os.path.getsize(os.path.join(probe, ".launcher-record"))
        shutil.rmtree(probe, ignore_errors=True)
        updates = []
        times = []
        for r in range(args.rounds):
            fresh_dir(game)
            os.remove(served)
            os.symlink(archive.path, served)
            run_or_die([cli, "install", url, game, *ca], log)
            os.remove(served)
            os.symlink(path2, served)
            before = body_bytes_logged(sent_log)
            wait_for_quiet()
            times.append(run_or_die([cli, "repair", url, game, *ca], log))
            updates.append(body_bytes_logged(sent_log) - before)
            got = tree_manifest(game)
            got.pop(".launcher-record", None)
            if got != manifest2:
                sys.exit("update: the tree differs from the new archive's")
        bound2 = parts2 + record2 + REPAIR_SLACK
        print(f"\nupdate: {archive.title}, 3 data files changed in place ({', '.join(changed)})")
        print(f"  the new archive {os.path.getsize(path2) / 2**20:.1f} MiB; the parts that hold the changed "
              f"files: {parts2 / 2**20:.1f} MiB; record {record2 / 1024:.0f} KiB")
        print(f"  update by launcher-cli repair: best {best_time(times):.2f} s, median {median_time(times):.2f} s, "
              f"sent {statistics.median(updates) / 2**20:.2f} MiB (max {max(updates) / 2**20:.2f})")
        print(f"  goal bytes <= parts + header + 1 MiB = {bound2 / 2**20:.2f} MiB: "
              f"{'met' if max(updates) <= bound2 else 'NOT met'}")
        sys.stdout.flush()
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(game, ignore_errors=True)
        shutil.rmtree(fresh, ignore_errors=True)


def tree_manifest_entry(path):
    crc = 0
    with open(path, "rb") as f:
        while block := f.read(READ_BLOCK):
            crc = zlib.crc32(block, crc)
    return [os.path.getsize(path), crc]


def rss_floor(work):
    """Peak RSS a trivial program shows when started the way the tools are."""
    return run_measured(["true"], os.path.join(work, "run.log"))[0].rss / 1024


def parse_list(text, allowed, what):
    items = [item for item in text.split(",") if item]
    bad = [item for item in items if item not in allowed]
    if bad:
        sys.exit(f"unknown {what}: {', '.join(bad)} (choose from {', '.join(allowed)})")
    return items


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.split("\n")[3:]))
    parser.add_argument("cli", help="the launcher-cli to measure")
    parser.add_argument("--label", default="launcher-cli", help="its name in the tables")
    parser.add_argument("--baseline", help="another launcher-cli to measure beside it (e.g. main's)")
    parser.add_argument("--baseline-label", default="baseline launcher-cli")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--archives", default="bench,client,mmt1",
                        help=f"comma-separated, of {','.join(ARCHIVE_KINDS)} (default: all)")
    parser.add_argument("--sections", default=",".join(SECTIONS),
                        help=f"comma-separated, of {','.join(SECTIONS)} (default: all)")
    parser.add_argument("--threads", default="1,2,4,8,all", help="thread counts of the threads section")
    parser.add_argument("--install-rates", default="25,150",
                        help="the install section's line rates, MiB/s (the bench's relay; 0: nginx direct)")
    parser.add_argument("--mib", type=int, default=512, help="size of the bench tree")
    parser.add_argument("--client-mib", type=int, default=1024, help="size of the client tree")
    parser.add_argument("--client-bin-mib", type=int, default=192,
                        help="how much of the client tree is PE executables and libraries")
    parser.add_argument("--quiet", type=float, metavar="P",
                        help="before every run wait until other work keeps at most P processors busy")
    parser.add_argument("--quiet-wait", type=float, default=30, metavar="S",
                        help="but wait at most S seconds (default 30)")
    parser.add_argument("--room", type=float, default=1.1,
                        help="the room section's volume, as a multiple of the client's unpacked size")
    parser.add_argument("--work", default="/tmp/quorvel-installer-bench",
                        help="where trees, archives and outputs are kept (cached between runs)")
    args = parser.parse_args()
    args.archives = parse_list(args.archives, ARCHIVE_KINDS, "archive")
    args.sections = parse_list(args.sections, SECTIONS, "section")
    args.threads = [t for t in args.threads.split(",") if t]
    args.install_rates = [int(r) for r in args.install_rates.split(",") if r]
    for t in args.threads:
        if t != "all" and not (t.isdigit() and int(t) > 0):
            sys.exit(f"bad thread count {t}")
    if not 0 < args.client_bin_mib < args.client_mib:
        sys.exit("--client-bin-mib must lie between 0 and --client-mib")
    QUIET[:] = [args.quiet, args.quiet_wait]
    cli = os.path.abspath(args.cli)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    # Two runs in one folder would unpack over each other and share the processors.
    lock = open(os.path.join(work, "bench.lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        sys.exit(f"another benchmark runs in {work}; wait for it or give another --work")

    print("preparing the archives (cached in " + work + ") ...", flush=True)
    archives = prepare_archives(args, work)
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"{os.cpu_count()} logical processors, load average {load}; {args.label} = {cli}"
          + (f"; {args.baseline_label} = {args.baseline}" if args.baseline else ""))
    print(f"peak RSS of a trivial program started the same way: {rss_floor(work):.1f} MiB")
    sys.stdout.flush()
    for archive in archives:
        if "unpack" in args.sections:
            bench_unpack(args, work, cli, archive)
        if "threads" in args.sections:
            bench_threads(args, work, cli, archive)
        if "verify" in args.sections:
            bench_verify(args, work, cli, archive)
        if "repair" in args.sections:
            bench_repair(args, work, cli, archive)
    if "download" in args.sections:
        bench_download(args, work, cli)
    if "install" in args.sections:
        bench_install(args, work, cli)
    if "room" in args.sections:
        bench_room(args, work, cli)
    if "segments" in args.sections:
        # Decoding in this process would raise its memory high-water mark, which the
        # tools it starts afterwards would inherit: so it comes last.
        for archive in archives:
            report_segments(archive, os.cpu_count())


if __name__ == "__main__":
    main()
