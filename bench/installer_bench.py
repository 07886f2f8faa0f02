#!/usr/bin/env python3
"""Times launcher-cli's unpack and download against the peers, in one run.

Usage: installer_bench.py LAUNCHER_CLI [--rounds N] [--mib M] [--work DIR]

A client tree of M MiB (make-client-tree) is packed once by `7zz a -mx5`.
Then, for N rounds, alternating so that drift hits every tool alike:
  unpack:   launcher-cli unpack | 7zz x (all threads) | 7zz x -mmt=1 | bsdtar -x
  download: launcher-cli download | curl -o, both from one loopback nginx
Prints the median wall time, the ratio to launcher-cli and the peak RSS of
each. This is not a test: nothing is asserted.
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

MAKE_TREE = os.environ.get("MAKE_CLIENT_TREE", "/work/shared/bench/make-client-tree")


def run_measured(argv, cwd=None):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        if cwd:
            os.chdir(cwd)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.dup2(null, 2)
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed ({status}): {' '.join(argv)}")
    return elapsed, usage.ru_maxrss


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


def start_nginx(work, root, tls):
    d = os.path.join(work, "nginx")
    os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
    port = free_port()
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(f"""daemon off; master_process off; worker_processes 1; pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off; sendfile on; default_type application/octet-stream;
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


def report(title, results, baseline):
    print(f"\n{title} (median of {len(next(iter(results.values())))} runs)")
    base = statistics.median(t for t, _ in results[baseline])
    print(f"  {'tool':34} {'seconds':>8} {'ratio':>7} {'peak RSS':>10}")
    for name, runs in results.items():
        t = statistics.median(r for r, _ in runs)
        rss = max(m for _, m in runs)
        print(f"  {name:34} {t:8.2f} {t / base:7.2f} {rss / 1024:8.1f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cli")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--mib", type=int, default=512)
    parser.add_argument("--work", default="/tmp/quorvel-installer-bench")
    args = parser.parse_args()
    cli = os.path.abspath(args.cli)
    work = args.work
    os.makedirs(work, exist_ok=True)

    tree = os.path.join(work, f"tree-{args.mib}")
    www = os.path.join(work, "www")
    archive = os.path.join(www, "client.7z")
    if not os.path.exists(archive + ".done"):
        shutil.rmtree(tree, ignore_errors=True)
        print(f"making a {args.mib} MiB client tree and packing it with 7zz a -mx5 ...", flush=True)
        subprocess.run([sys.executable, MAKE_TREE, tree, str(args.mib)], check=True)
        os.makedirs(www, exist_ok=True)
        if os.path.exists(archive):
            os.remove(archive)
        subprocess.run(["7zz", "a", "-t7z", "-mx5", "-bd", archive, "."], cwd=tree, check=True,
                       stdout=subprocess.DEVNULL)
        open(archive + ".done", "w").close()
    size = os.path.getsize(archive)
    print(f"archive: {size / 2**20:.1f} MiB packed, tree {args.mib} MiB; {os.cpu_count()} logical processors")

    out = os.path.join(work, "out")
    unpackers = {
        "launcher-cli unpack": lambda: [cli, "unpack", archive, out],
        "7zz x (all threads)": lambda: ["7zz", "x", "-y", "-bd", f"-o{out}", archive],
        "7zz x -mmt=1": lambda: ["7zz", "x", "-y", "-bd", "-mmt=1", f"-o{out}", archive],
        "bsdtar -x": lambda: ["bsdtar", "-x", "-f", archive, "-C", out],
    }
    results = {name: [] for name in unpackers}
    for _ in range(args.rounds):
        for name, argv in unpackers.items():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            subprocess.run(["sync"])
            results[name].append(run_measured(argv()))
    shutil.rmtree(out, ignore_errors=True)
    report("unpack", results, "launcher-cli unpack")

    tls = make_ca(work)
    nginx, port = start_nginx(work, www, tls)
    url = f"https://127.0.0.1:{port}/client.7z"
    target = os.path.join(work, "downloaded.7z")
    downloaders = {
        "launcher-cli download": [cli, "download", url, target, "--ca-file", f"{tls}/ca.pem"],
        "curl -o": ["curl", "-sS", "-f", "--cacert", f"{tls}/ca.pem", "-o", target, url],
    }
    results = {name: [] for name in downloaders}
    try:
        for _ in range(args.rounds):
            for name, argv in downloaders.items():
                if os.path.exists(target):
                    os.remove(target)
                results[name].append(run_measured(argv))
                if os.path.getsize(target) != size:
                    sys.exit(f"{name}: wrong size")
    finally:
        nginx.terminate()
        nginx.wait()
    report(f"download of {size / 2**20:.1f} MiB over loopback HTTPS", results, "launcher-cli download")


if __name__ == "__main__":
    main()
