#!/usr/bin/env python3
"""Resident size of orvel a given time after start at 50 000 services.

The objects are those of the peers' start-up workload (bench/peers): 10 000
hosts taking passive results, each with 5 services running check_dummy every
300 s. Each binary named runs in turn, round after round, with a file event
log in a temporary folder; VmRSS and RssAnon are read from /proc one given
time after start, with /proc/loadavg beside each figure.

    bench/memory_at_scale.py [--rounds 3] [--seconds 60] BINARY [BINARY ...]

Run it through /work/benchlock so that no build shares the machine:

    /work/benchlock bench/memory_at_scale.py bench-before/orvel build/release/bin/orvel
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time

DUMMY = "/usr/lib/nagios/plugins/check_dummy"


def config(path, hosts, per_host):
    check = ('{type: "legacy", path: "%s", args: ["0", "ok|x=1"], check_interval: "300s", '
             'retry_interval: "300s"}' % DUMMY)
    lines = ["package orvel", ""]
    for h in range(hosts):
        lines.append('hosts: "h%05d": {' % h)
        lines.append('\taddress: "127.0.0.1"')
        lines.append('\tcheck: {type: "passive"}')
        for s in range(per_host):
            lines.append('\tservices: "s%d": check: %s' % (s, check))
        lines.append("}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run(binary, cue, seconds):
    d = tempfile.mkdtemp(prefix="orvel-rss-")
    try:
        argv = [binary, "-config", cue, "-listen", "127.0.0.1:%d" % free_port(),
                "-eventlog", "file://" + d + "/events", "-log-level", "warn"]
        with open(os.path.join(d, "orvel.log"), "w") as log:
            p = subprocess.Popen(argv, stdout=log, stderr=log, start_new_session=True)
        started = time.monotonic()
        try:
            while time.monotonic() - started < seconds:
                if p.poll() is not None:
                    raise SystemExit("%s ended early (%d)" % (binary, p.returncode))
                time.sleep(0.5)
            rss = status_kib(p.pid, "VmRSS") / 1024
            anon = status_kib(p.pid, "RssAnon") / 1024
            hwm = status_kib(p.pid, "VmHWM") / 1024
            load = loadavg()
        finally:
            os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        return rss, anon, hwm, load
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--hosts", type=int, default=10000)
    ap.add_argument("--per-host", type=int, default=5)
    ap.add_argument("binaries", nargs="+")
    args = ap.parse_args()
    d = tempfile.mkdtemp(prefix="orvel-rss-cfg-")
    try:
        cue = os.path.join(d, "orvel.cue")
        config(cue, args.hosts, args.per_host)
        figures = {b: [] for b in args.binaries}
        for r in range(args.rounds):
            # Each round starts with the next binary, so none always runs first.
            order = args.binaries[r % len(args.binaries):] + args.binaries[:r % len(args.binaries)]
            for b in order:
                rss, anon, hwm, load = run(b, cue, args.seconds)
                figures[b].append(rss)
                print("round %d  %-40s  %6.1f MiB resident  %6.1f MiB anonymous  "
                      "%6.1f MiB peak  load %s" % (r + 1, b, rss, anon, hwm, load), flush=True)
        base = statistics.median(figures[args.binaries[0]])
        print("%d services, resident %g s after start, median of %d rounds:" %
              (args.hosts * args.per_host, args.seconds, args.rounds))
        for b in args.binaries:
            m = statistics.median(figures[b])
            print("  %-40s  %6.1f MiB  ratio to %s %.3f" % (b, m, args.binaries[0], m / base))
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
