#!/usr/bin/env python3
"""Resident size of orvel a given time after start at 50 000 services.

The objects are those of the peers' start-up workload (bench/peers): 10 000
hosts taking passive results, each with 5 services running check_dummy every
300 s. Each binary named runs in turn, round after round, with a file event
log in a temporary folder; VmRSS, RssAnon and the thread count are read from
/proc at each given time after start, with /proc/loadavg beside each figure.
A binary may be given as NAME=VALUE,...@PATH to run it with those variables
set (MALLOC_ARENA_MAX=2@build/release/bin/orvel).

    bench/memory_at_scale.py [--rounds 3] [--at 60,120] BINARY [BINARY ...]

The script does not pin itself: orvel runs on the CPUs the script was given,
and the printed affinity says which. Run it through /work/benchlock, which
pins it to the bench cores and keeps builds off the machine meanwhile:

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


def threads(pid):
    return status_kib(pid, "Threads")


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def split_binary(arg):
    """NAME=VALUE,...@PATH -> (PATH, {NAME: VALUE}); a plain PATH has none."""
    if "@" not in arg:
        return arg, {}
    env, path = arg.split("@", 1)
    return path, dict(kv.split("=", 1) for kv in env.split(","))


def run(arg, cue, at):
    """Figures (rss, anon, hwm, threads, load) at each instant of at, in order."""
    binary, extra = split_binary(arg)
    d = tempfile.mkdtemp(prefix="orvel-rss-")
    try:
        argv = [binary, "-config", cue, "-listen", "127.0.0.1:%d" % free_port(),
                "-eventlog", "file://" + d + "/events", "-log-level", "warn"]
        with open(os.path.join(d, "orvel.log"), "w") as log:
            p = subprocess.Popen(argv, stdout=log, stderr=log, start_new_session=True,
                                 env=dict(os.environ, **extra))
        started = time.monotonic()
        figures = []
        try:
            for seconds in at:
                while time.monotonic() - started < seconds:
                    if p.poll() is not None:
                        raise SystemExit("%s ended early (%d)" % (binary, p.returncode))
                    time.sleep(0.5)
                figures.append((status_kib(p.pid, "VmRSS") / 1024,
                                status_kib(p.pid, "RssAnon") / 1024,
                                status_kib(p.pid, "VmHWM") / 1024, threads(p.pid), loadavg()))
        finally:
            os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        return figures
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--at", default="60",
                    help="seconds after start to read the figures at, comma separated")
    ap.add_argument("--hosts", type=int, default=10000)
    ap.add_argument("--per-host", type=int, default=5)
    ap.add_argument("binaries", nargs="+")
    args = ap.parse_args()
    d = tempfile.mkdtemp(prefix="orvel-rss-cfg-")
    try:
        cue = os.path.join(d, "orvel.cue")
        config(cue, args.hosts, args.per_host)
        at = sorted(float(x) for x in args.at.split(","))
        print("affinity %s, %d services" % (sorted(os.sched_getaffinity(0)),
                                             args.hosts * args.per_host), flush=True)
        figures = {(b, t): [] for b in args.binaries for t in at}
        for r in range(args.rounds):
            # Each round starts with the next binary, so none always runs first.
            order = args.binaries[r % len(args.binaries):] + args.binaries[:r % len(args.binaries)]
            for b in order:
                for t, (rss, anon, hwm, nthreads, load) in zip(at, run(b, cue, at)):
                    figures[(b, t)].append(rss)
                    print("round %d  %-48s  %4g s  %6.1f MiB resident  %6.1f MiB anonymous  "
                          "%6.1f MiB peak  %4d threads  load %s" %
                          (r + 1, b, t, rss, anon, hwm, nthreads, load), flush=True)
        for t in at:
            base = statistics.median(figures[(args.binaries[0], t)])
            print("resident %g s after start, median of %d rounds:" % (t, args.rounds))
            for b in args.binaries:
                m = statistics.median(figures[(b, t)])
                print("  %-48s  %6.1f MiB  ratio to the first %.3f" % (b, m, m / base))
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
