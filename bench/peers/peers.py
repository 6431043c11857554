#!/usr/bin/env python3
"""The peer benchmark: the same objects run by orvel, Nagios 4 and Icinga 2.

Each workload writes one set of objects in the three configuration languages,
starts each system in the foreground as a child with private folders,
pinned with taskset to the cores given, and measures it from /proc and from
what it writes. Rounds interleave the systems. The table gives each
figure and the ratios orvel/Nagios and orvel/Icinga 2; beside the plugin
rows, a bare spawn loop of the same concurrency and rate (bench/spawn_loop.cc).

    python3 bench/peers/peers.py --cores 4-5 [--quick] [--only dummy10,dummy5]

See bench/peers/README.md.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PLUGINS = "/usr/lib/nagios/plugins"
CHECK_DUMMY = PLUGINS + "/check_dummy"
CHECK_TCP = PLUGINS + "/check_tcp"
# The same output everywhere; the perfdata part makes every peer write a
# perfdata line, which is how their checks are counted.
DUMMY_ARGS = ["0", "ok|x=1"]
NAGIOS = os.path.join(TOP, "build/nagios4/usr/sbin/nagios4")
ICINGA = "/usr/lib/x86_64-linux-gnu/icinga2/sbin/icinga2"
NGINX = "/usr/sbin/nginx"
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


# Workloads ---------------------------------------------------------------

class Workload:
    def __init__(self, name, title, hosts, per_host, interval, kind, systems, plugin_row,
                 host_checks=False):
        self.name = name
        self.host_checks = host_checks  # hosts run the services' check too
        self.title = title
        self.hosts = hosts
        self.per_host = per_host
        self.interval = interval  # seconds
        self.kind = kind  # dummy, tcp, native_tcp, passive, startup
        self.systems = systems
        self.plugin_row = plugin_row  # gets a spawn loop row

    @property
    def services(self):
        return self.hosts * self.per_host

    @property
    def checked(self):
        return self.services + (self.hosts if self.host_checks else 0)

    @property
    def offered(self):
        return self.checked / self.interval if self.interval else 0


def workloads(quick):
    scale = 10 if quick else 1
    all_three = ["orvel", "nagios", "icinga"]
    return [
        Workload("dummy10", "check_dummy 400 x 5 every 10 s", 400, 5, 10, "dummy", all_three, True,
                 host_checks=True),
        Workload("dummy5", "check_dummy 400 x 5 every 5 s", 400, 5, 5, "dummy", all_three, True,
                 host_checks=True),
        Workload("tcp", "check_tcp 2000 x 5 every 30 s", 2000 // scale, 5, 30, "tcp", all_three,
                 True),
        Workload("native_tcp", "native tcp, same objects", 2000 // scale, 5, 30, "native_tcp",
                 ["orvel"], False),
        Workload("passive", "passive results, 10000 services", 2000 // scale, 5, 0, "passive",
                 all_three, False),
        Workload("startup", "start-up at 50000 services", 10000 // scale, 5, 300, "startup",
                 all_three, False),
    ]


# Configuration generators ------------------------------------------------

def names(w):
    for h in range(w.hosts):
        host = "h%05d" % h
        yield host, ["s%d" % s for s in range(w.per_host)]


def check_command(w, port):
    if w.kind in ("tcp", "native_tcp"):
        return [CHECK_TCP, "-H", "127.0.0.1", "-p", str(port)]
    return [CHECK_DUMMY] + DUMMY_ARGS


def orvel_config(w, d, port):
    lines = ["package orvel", ""]
    if w.kind == "passive":
        check = '{type: "passive"}'
    elif w.kind == "native_tcp":
        check = '{type: "tcp", address: "127.0.0.1:%d", check_interval: "%ds", retry_interval: "%ds"}' % (
            port, w.interval, w.interval)
    else:
        cmd = check_command(w, port)
        check = '{type: "legacy", path: %s, args: %s, check_interval: "%ds", retry_interval: "%ds"}' % (
            json.dumps(cmd[0]), json.dumps(cmd[1:]), w.interval, w.interval)
    host_check = check if w.host_checks else '{type: "passive"}'
    for host, services in names(w):
        lines.append('hosts: %s: {' % json.dumps(host))
        lines.append('\taddress: "127.0.0.1"')
        lines.append('\tcheck: %s' % host_check)
        for s in services:
            lines.append('\tservices: %s: check: %s' % (json.dumps(s), check))
        lines.append('}')
    path = os.path.join(d, "orvel.cue")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def nagios_config(w, d, port):
    user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
    group = subprocess.run(["id", "-gn"], capture_output=True, text=True).stdout.strip()
    for sub in ("tmp", "checkresults", "perf"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    cmd = check_command(w, port)
    interval = w.interval or 300
    active = 0 if w.kind == "passive" else 1
    obj = [
        "define timeperiod {\n timeperiod_name 24x7\n alias 24x7\n"
        " sunday 00:00-24:00\n monday 00:00-24:00\n tuesday 00:00-24:00\n wednesday 00:00-24:00\n"
        " thursday 00:00-24:00\n friday 00:00-24:00\n saturday 00:00-24:00\n}",
        "define command {\n command_name bench_check\n command_line %s\n}" % " ".join(
            "'%s'" % a if ("|" in a or " " in a) else a for a in cmd),
        "define command {\n command_name bench_none\n command_line /bin/true\n}",
        "define contact {\n contact_name nobody\n host_notifications_enabled 0\n"
        " service_notifications_enabled 0\n host_notification_period 24x7\n"
        " service_notification_period 24x7\n host_notification_options n\n"
        " service_notification_options n\n host_notification_commands bench_none\n"
        " service_notification_commands bench_none\n}",
    ]
    for host, services in names(w):
        obj.append("define host {\n host_name %s\n address 127.0.0.1\n check_command bench_check\n"
                   " active_checks_enabled %d\n passive_checks_enabled 1\n max_check_attempts 3\n"
                   " check_interval %d\n retry_interval %d\n"
                   " check_period 24x7\n notification_period 24x7\n notifications_enabled 0\n"
                   " contacts nobody\n}" % (host, 1 if w.host_checks else 0, interval, interval))
        for s in services:
            obj.append("define service {\n host_name %s\n service_description %s\n"
                       " check_command bench_check\n active_checks_enabled %d\n"
                       " passive_checks_enabled 1\n check_interval %d\n retry_interval %d\n"
                       " max_check_attempts 3\n check_period 24x7\n notification_period 24x7\n"
                       " notifications_enabled 0\n contacts nobody\n}" % (
                           host, s, active, interval, interval))
    with open(os.path.join(d, "objects.cfg"), "w") as f:
        f.write("\n".join(obj) + "\n")
    main = {
        "log_file": d + "/nagios.log",
        "cfg_file": d + "/objects.cfg",
        "object_cache_file": d + "/objects.cache",
        "precached_object_file": d + "/objects.precache",
        "status_file": d + "/status.dat",
        "status_update_interval": "10",
        "nagios_user": user,
        "nagios_group": group,
        "check_external_commands": "1",
        "command_file": d + "/nagios.cmd",
        "lock_file": d + "/nagios.lock",
        "temp_file": d + "/nagios.tmp",
        "temp_path": d + "/tmp",
        "check_result_path": d + "/checkresults",
        "state_retention_file": d + "/retention.dat",
        "retain_state_information": "0",
        "use_retained_program_state": "0",
        "use_retained_scheduling_info": "0",
        "interval_length": "1",
        "query_socket": d + "/nagios.qh",
        "enable_notifications": "0",
        "enable_event_handlers": "0",
        "enable_flap_detection": "0",
        "max_concurrent_checks": "0",
        "check_service_freshness": "0",
        "check_host_freshness": "0",
        "cached_host_check_horizon": "0",
        "use_syslog": "0",
        "log_passive_checks": "0",
        "accept_passive_service_checks": "1",
        "process_performance_data": "0" if w.kind == "passive" else "1",
        "service_perfdata_file": d + "/perf/service-perfdata",
        "service_perfdata_file_template": "$TIMET$\t$SERVICELATENCY$",
        "service_perfdata_file_mode": "a",
        "service_perfdata_file_processing_interval": "0",
        "host_perfdata_file": d + "/perf/host-perfdata",
        "host_perfdata_file_template": "$TIMET$\t$HOSTLATENCY$",
        "host_perfdata_file_mode": "a",
        "host_perfdata_file_processing_interval": "0",
        "illegal_macro_output_chars": "`~$&<>\"",
    }
    path = os.path.join(d, "nagios.cfg")
    with open(path, "w") as f:
        for k, v in main.items():
            f.write("%s=%s\n" % (k, v))
    return path


def icinga_config(w, d, port):
    for sub in ("etc", "var/lib", "var/log", "run", "cache", "spool", "perf"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    cmd = check_command(w, port)
    interval = w.interval or 300
    perfdata = w.kind != "passive"
    out = [
        'object IcingaApplication "app" {\n enable_notifications = false\n'
        ' enable_event_handlers = false\n enable_flapping = false\n enable_perfdata = %s\n}' % (
            "true" if perfdata else "false"),
        'object CheckerComponent "checker" { }',
        'object FileLogger "main-log" {\n severity = "information"\n path = "%s/var/log/icinga2.log"\n}' % d,
        'object CheckCommand "bench_check" {\n command = %s\n}' % json.dumps(cmd),
        'template Host "bench-host" {\n check_command = "bench_check"\n enable_active_checks = %s\n'
        ' check_interval = %ds\n retry_interval = %ds\n max_check_attempts = 3\n}' % (
            "true" if w.host_checks else "false", interval, interval),
        'template Service "bench-service" {\n check_command = "bench_check"\n'
        ' enable_active_checks = %s\n check_interval = %ds\n retry_interval = %ds\n'
        ' max_check_attempts = 3\n}' % ("false" if w.kind == "passive" else "true", interval,
                                        interval),
    ]
    if perfdata:
        out.append('object PerfdataWriter "perfdata" {\n service_perfdata_path = "%s/perf/service"\n'
                   ' service_temp_path = "%s/perf/service.tmp"\n'
                   ' host_perfdata_path = "%s/perf/host"\n host_temp_path = "%s/perf/host.tmp"\n'
                   ' service_format_template = "$icinga.timet$\\t$service.latency$"\n'
                   ' host_format_template = "$icinga.timet$\\t$host.latency$"\n'
                   ' rotation_interval = 10s\n}' % (d, d, d, d))
    if w.kind == "passive":
        out.append('object ExternalCommandListener "command" {\n command_path = "%s/run/icinga2.cmd"\n}' % d)
    for host, services in names(w):
        out.append('object Host "%s" {\n import "bench-host"\n address = "127.0.0.1"\n}' % host)
        for s in services:
            out.append('object Service "%s" {\n import "bench-service"\n host_name = "%s"\n}' % (s, host))
    path = os.path.join(d, "etc/icinga2.conf")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    return path


# Processes and /proc -----------------------------------------------------

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def read_stat(pid):
    """(ppid, comm, utime+stime, cutime+cstime, rss bytes) in seconds, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    close = text.rfind(")")
    comm = text[text.find("(") + 1:close]
    fields = text[close + 2:].split()
    # fields[0] is state (field 3 of the man page).
    ppid = int(fields[1])
    own = (int(fields[11]) + int(fields[12])) / TICKS
    reaped = (int(fields[13]) + int(fields[14])) / TICKS
    rss = int(fields[21]) * PAGE
    return ppid, comm, own, reaped, rss


def all_stats():
    stats = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = read_stat(int(name))
            if st:
                stats[int(name)] = st
    return stats


def tree(root):
    """The live processes under root (root included) but plugins."""
    stats = all_stats()
    members = {root}
    grew = True
    while grew:
        grew = False
        for pid, st in stats.items():
            if pid not in members and st[0] in members:
                members.add(pid)
                grew = True
    return {pid: stats[pid] for pid in members if pid in stats and not stats[pid][1].startswith("check_")}


class CPU:
    """CPU of an engine's process tree: its own, and its own plus what it reaped."""

    def __init__(self, root):
        self.root = root
        self.seen = {}  # pid -> (own, reaped) at the first sample

    def sample(self):
        own = reaped = rss = 0.0
        for pid, st in tree(self.root).items():
            own += st[2]
            reaped += st[3]
            rss += st[4]
        return own, reaped, rss


class System:
    """One peer started in the foreground, pinned, in its own process group."""

    def __init__(self, name, argv, cwd, cores, env=None, log=None):
        self.name = name
        self.log = open(log or os.path.join(cwd, "stdout.log"), "w")
        full = (["taskset", "-c", cores] if cores else []) + argv
        self.started = time.time()
        self.proc = subprocess.Popen(full, cwd=cwd, stdout=self.log, stderr=subprocess.STDOUT,
                                     env=env, start_new_session=True)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            try:
                os.killpg(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.pid, signal.SIGKILL)
                self.proc.wait()
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.log.close()


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# Per-system counters of executed checks ------------------------------------

def orvel_metrics(port, timeout=5):
    t = time.time()
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=timeout) as r:
            text = r.read().decode()
    except Exception:
        return None
    out = {"checks": 0.0, "drift_sum": 0.0, "drift_count": 0.0, "answer": time.time() - t}
    for line in text.splitlines():
        if line.startswith("orvel_check_duration_seconds_count"):
            out["checks"] += float(line.rsplit(" ", 1)[1])
        elif line.startswith("orvel_scheduler_drift_seconds_sum"):
            out["drift_sum"] = float(line.rsplit(" ", 1)[1])
        elif line.startswith("orvel_scheduler_drift_seconds_count"):
            out["drift_count"] = float(line.rsplit(" ", 1)[1])
        elif line.startswith("orvel_check_slots_limit "):
            out["limit"] = float(line.rsplit(" ", 1)[1])
    return out


def perf_lines(folder):
    """(timet, latency) of every line in the perfdata files under folder."""
    rows = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), errors="replace") as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                try:
                    rows.append((int(float(parts[0])), float(parts[1])))
                except (ValueError, IndexError):
                    pass
    return rows


# Running one system on one workload ----------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.warm = args.warm if args.warm is not None else (8 if args.quick else 20)
        self.measure = args.measure if args.measure is not None else (10 if args.quick else 40)
        self.root = tempfile.mkdtemp(prefix="orvel-peers-", dir=args.workdir)
        self.orvel = args.orvel
        self.nginx_port = None
        self.nginx = None

    def folder(self, system, w, rnd):
        d = os.path.join(self.root, "%s-%s-%d" % (system, w.name, rnd))
        os.makedirs(d, exist_ok=True)
        return d

    def start_nginx(self):
        d = os.path.join(self.root, "nginx")
        os.makedirs(os.path.join(d, "logs"), exist_ok=True)
        self.nginx_port = free_port()
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nworker_processes 1;\npid %s/nginx.pid;\nerror_log %s/logs/error.log;\n"
                    "events { worker_connections 4096; }\n"
                    "http { access_log off; client_body_temp_path %s; proxy_temp_path %s;\n"
                    " fastcgi_temp_path %s; uwsgi_temp_path %s; scgi_temp_path %s;\n"
                    " server { listen 127.0.0.1:%d; location / { return 200 'ok'; } } }\n" % (
                        d, d, d, d, d, d, d, self.nginx_port))
        self.nginx = System("nginx", [NGINX, "-p", d, "-c", conf], d, self.args.aux_cores)
        wait_for(lambda: port_open(self.nginx_port), 10, "nginx")

    def start(self, system, w, d):
        port = self.nginx_port or 0
        if system == "orvel":
            cfg = orvel_config(w, d, port)
            listen = free_port()
            argv = [self.orvel, "-config", cfg, "-listen", "127.0.0.1:%d" % listen,
                    "-eventlog", "file://" + d + "/events", "-log-level", "warn"]
            if w.kind == "passive":
                argv += ["-command-file", d + "/orvel.cmd"]
            if self.args.orvel_args:
                argv += self.args.orvel_args.split()
            s = System("orvel", argv, d, self.args.cores)
            s.listen = listen
            s.cmd = d + "/orvel.cmd"
        elif system == "nagios":
            cfg = nagios_config(w, d, port)
            s = System("nagios", [NAGIOS, cfg], d, self.args.cores)
            s.cmd = d + "/nagios.cmd"
        else:
            cfg = icinga_config(w, d, port)
            defs = {"RunAsUser": user(), "RunAsGroup": group(), "ConfigDir": d + "/etc",
                    "InitRunDir": d + "/run", "CacheDir": d + "/cache", "LogDir": d + "/var/log", "SpoolDir": d + "/spool",
                    "StatePath": d + "/var/lib/icinga2.state", "ObjectsPath": d + "/cache/objects",
                    "VarsPath": d + "/cache/vars", "PidPath": d + "/run/icinga2.pid",
                    "DataDir": d + "/var/lib"}
            argv = [ICINGA, "daemon", "-c", cfg, "-x", "warning"]
            for k, v in defs.items():
                argv += ["-D", "%s=%s" % (k, v)]
            s = System("icinga", argv, d, self.args.cores)
            s.cmd = d + "/run/icinga2.cmd"
        s.dir = d
        return s

    def counters(self, s):
        if s.name != "orvel":
            return None
        # Plugins that keep every pinned core busy slow the answer down; a
        # missing answer must fail the run, not read as zero checks.
        m = orvel_metrics(s.listen, timeout=30)
        if m is None:
            raise RuntimeError("orvel's /metrics did not answer within 30 s")
        return m

    def run_checks(self, system, w, rnd):
        """Executed checks per second, engine CPU per check, latency."""
        d = self.folder(system, w, rnd)
        s = self.start(system, w, d)
        try:
            time.sleep(self.warm)
            if not s.alive():
                raise RuntimeError("%s exited during warm-up; see %s" % (system, d))
            cpu = CPU(s.pid)
            t0 = sleep_to_second()
            c0 = cpu.sample()
            m0 = self.counters(s)
            t1 = sleep_until(t0 + self.measure)
            c1 = cpu.sample()
            m1 = self.counters(s)
            load = loadavg()
        finally:
            s.stop()
        row = {"system": system, "load": load, "seconds": t1 - t0}
        row["cpu_own"] = c1[0] - c0[0]
        row["cpu_all"] = (c1[0] + c1[1]) - (c0[0] + c0[1])
        if system == "orvel":
            n = m1["checks"] - m0["checks"]
            dc = m1["drift_count"] - m0["drift_count"]
            row["latency"] = (m1["drift_sum"] - m0["drift_sum"]) / dc if dc else float("nan")
            row["limit"] = m1.get("limit")
            row["metrics_s"] = max(m0["answer"], m1["answer"])
        else:
            perf = os.path.join(d, "perf")
            rows = [r for r in perf_lines(perf) if t0 <= r[0] < t1]
            n = len(rows)
            row["latency"] = sum(r[1] for r in rows) / n if n else float("nan")
        row["checks"] = n
        row["rate"] = n / (t1 - t0)
        row["ms_own"] = row["cpu_own"] * 1e3 / n if n else float("nan")
        row["ms_all"] = row["cpu_all"] * 1e3 / n if n else float("nan")
        return row

    def run_spawn(self, w, concurrency):
        cmd = check_command(w, self.nginx_port or 0)
        argv = (["taskset", "-c", self.args.cores] if self.args.cores else []) + [
            os.path.join(TOP, "build/peers/spawn_loop"), "-c", str(int(concurrency)), "-r",
            str(w.offered), "-d", str(self.measure), "--"] + cmd
        out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
        r = json.loads(out)
        return {"system": "spawn", "rate": r["per_second"], "ms_own": r["self_cpu_ms_per_spawn"],
                "ms_all": r["self_cpu_ms_per_spawn"] + r["children_cpu_ms_per_spawn"],
                "latency": float("nan"), "load": loadavg()}

    def run_passive(self, system, w, rnd):
        """Results per second through the command pipe and engine CPU per result."""
        d = self.folder(system, w, rnd)
        s = self.start(system, w, d)
        try:
            wait_for(lambda: os.path.exists(s.cmd) or not s.alive(), 120, system + " command pipe")
            time.sleep(self.warm)
            if not s.alive():
                raise RuntimeError("%s exited; see %s" % (system, d))
            cpu = CPU(s.pid)
            c0 = cpu.sample()
            t0 = time.time()
            written = write_passive(s.cmd, w, self.measure)
            # The engine may still work through what it has read: the
            # results count as done once its CPU stays flat for a second.
            last = cpu.sample()[0]
            t1 = time.time()
            deadline = t1 + 60
            while time.time() < deadline:
                time.sleep(1)
                now = cpu.sample()[0]
                if now - last < 0.02:
                    break
                last = now
                t1 = time.time()
            c1 = cpu.sample()
            load = loadavg()
        finally:
            s.stop()
        own = c1[0] - c0[0]
        return {"system": system, "load": load, "checks": written, "rate": written / (t1 - t0),
                "ms_own": own * 1e3 / written if written else float("nan"),
                "ms_all": own * 1e3 / written if written else float("nan"),
                "latency": float("nan")}

    def run_startup(self, system, w, rnd):
        """Seconds to the first executed check and to all objects scheduled; RSS after a while."""
        d = self.folder(system, w, rnd)
        s = self.start(system, w, d)
        settle = 20 if self.quick else 120
        first = ready = None
        try:
            deadline = s.started + settle
            while time.time() < deadline and s.alive():
                now = time.time() - s.started
                if ready is None and self.is_ready(s):
                    ready = now
                if first is None and self.first_check(s):
                    first = now
                time.sleep(0.2)
            rss = CPU(s.pid).sample()[2]
            load = loadavg()
        finally:
            s.stop()
        return {"system": system, "load": load, "first": first, "ready": ready,
                "rss_mib": rss / 2**20}

    def is_ready(self, s):
        if s.name == "orvel":
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % s.listen, timeout=2) as r:
                    return r.status == 200
            except Exception:
                return False
        if s.name == "nagios":
            return file_has(os.path.join(s.dir, "nagios.log"), "Successfully launched command file worker")
        return file_has(os.path.join(s.dir, "var/log/icinga2.log"), "Activated all objects")

    def first_check(self, s):
        if s.name == "orvel":
            m = orvel_metrics(s.listen)
            return bool(m and m["checks"] > 0)
        # The peers buffer their perfdata files, so the first plugin shows
        # first: running, or reaped (its CPU joins its parent's cutime).
        members = tree(s.pid)
        if any(st[3] > 0 for st in members.values()):
            return True
        return any(st[1].startswith("check_") and st[0] in members for st in all_stats().values())


def user():
    return subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()


def group():
    return subprocess.run(["id", "-gn"], capture_output=True, text=True).stdout.strip()


def file_has(path, needle):
    try:
        with open(path, errors="replace") as f:
            text = f.read()
    except OSError:
        return False
    if isinstance(needle, str):
        return needle in text
    return needle.search(text) is not None


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_for(cond, bound, what):
    deadline = time.time() + bound
    while time.time() < deadline:
        if cond():
            return
        time.sleep(0.1)
    raise RuntimeError("timed out waiting for " + what)


def sleep_to_second():
    now = time.time()
    t = float(int(now) + 1)
    time.sleep(t - now)
    return t


def sleep_until(t):
    now = time.time()
    if t > now:
        time.sleep(t - now)
    return t


def write_passive(path, w, seconds):
    """Writes PROCESS_SERVICE_CHECK_RESULT lines as fast as the reader takes them."""
    objs = [(h, s) for h, ss in names(w) for s in ss]
    fd = os.open(path, os.O_WRONLY)
    written = 0
    end = time.time() + seconds
    i = 0
    try:
        while time.time() < end:
            now = int(time.time())
            chunk = []
            for _ in range(500):
                h, s = objs[i % len(objs)]
                # Steady OK results: the common case, no state changes.
                chunk.append("[%d] PROCESS_SERVICE_CHECK_RESULT;%s;%s;0;passive %d\n" % (
                    now, h, s, i))
                i += 1
            data = "".join(chunk).encode()
            view = memoryview(data)
            while view:
                n = os.write(fd, view)
                view = view[n:]
            written += len(chunk)
    finally:
        os.close(fd)
    return written


# The table ----------------------------------------------------------------

def median(xs):
    xs = sorted(x for x in xs if x is not None and x == x)
    if not xs:
        return float("nan")
    m = len(xs) // 2
    return xs[m] if len(xs) % 2 else (xs[m - 1] + xs[m]) / 2


def fmt(x, spec):
    if x is None or x != x:
        return "-"
    return spec % x


def ratio(a, b):
    if a is None or b is None or a != a or b != b or b == 0:
        return "-"
    return "%.2f" % (a / b)


def table(results, wls):
    out = []
    out.append("| workload | figure | orvel | Nagios 4 | Icinga 2 | spawn loop | orvel/Nagios | orvel/Icinga 2 |")
    out.append("|---|---|---|---|---|---|---|---|")
    for w in wls:
        rows = results.get(w.name)
        if not rows:
            continue
        by = {}
        for r in rows:
            by.setdefault(r["system"], []).append(r)

        def med(system, key):
            return median([r.get(key) for r in by.get(system, [])])

        if w.kind == "startup":
            figures = [("first check (s)", "first", "%.1f"), ("all scheduled (s)", "ready", "%.1f"),
                       ("resident (MiB)", "rss_mib", "%.0f")]
        elif w.kind == "passive":
            figures = [("results/s", "rate", "%.0f"), ("engine CPU ms/result", "ms_own", "%.4f")]
        else:
            figures = [("executed/s (offered %.0f)" % w.offered, "rate", "%.0f"),
                       ("engine CPU ms/check, plugins excluded", "ms_own", "%.3f"),
                       ("CPU ms/check, plugins included", "ms_all", "%.2f"),
                       ("average latency (ms)", "latency_ms", "%.1f")]
            for r in rows:
                if r.get("latency") is not None:
                    r["latency_ms"] = r["latency"] * 1e3
        for label, key, spec in figures:
            o, n, i = med("orvel", key), med("nagios", key), med("icinga", key)
            sp = med("spawn", key) if w.plugin_row and key in ("rate", "ms_own", "ms_all") else None
            out.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                w.title, label, fmt(o, spec), fmt(n, spec), fmt(i, spec), fmt(sp, spec),
                ratio(o, n), ratio(o, i)))
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cores", default="4-5", help="taskset list for the engines (default 4-5)")
    ap.add_argument("--aux-cores", default="", help="taskset list for nginx (default: unpinned)")
    ap.add_argument("--rounds", type=int, default=None, help="interleaved rounds (default 3, 1 with --quick)")
    ap.add_argument("--quick", action="store_true", help="short runs and a tenth of the objects, to check the bench itself")
    ap.add_argument("--only", default="", help="comma-separated workloads: dummy10,dummy5,tcp,native_tcp,passive,startup")
    ap.add_argument("--systems", default="orvel,nagios,icinga")
    ap.add_argument("--warm", type=float, default=None, help="seconds before measuring")
    ap.add_argument("--measure", type=float, default=None, help="seconds measured")
    ap.add_argument("--orvel", default=os.path.join(TOP, "build/release/bin/orvel"))
    ap.add_argument("--orvel-args", default="", help="extra orvel flags, e.g. '-global-concurrency 50'")
    ap.add_argument("--workdir", default=os.path.join(TOP, "build/peers"))
    ap.add_argument("--keep", action="store_true", help="keep the run folders")
    ap.add_argument("--json", default="", help="also write every raw row to this file")
    args = ap.parse_args()
    rounds = args.rounds or (1 if args.quick else 3)
    os.makedirs(args.workdir, exist_ok=True)
    for need, what in ((args.orvel, "orvel (make build-release or --orvel)"),
                       (NAGIOS, "nagios4 (scripts/install-deps unpacks it)"),
                       (ICINGA, "icinga2 (bench/peers/install-peers)"),
                       (NGINX, "nginx (bench/peers/install-peers)"),
                       (os.path.join(TOP, "build/peers/spawn_loop"), "spawn_loop (make bench-peers builds it)")):
        if not os.access(need, os.X_OK):
            sys.exit("peers: missing %s at %s" % (what, need))

    wls = workloads(args.quick)
    if args.only:
        keep = args.only.split(",")
        wls = [w for w in wls if w.name in keep]
    systems = args.systems.split(",")
    b = Bench(args)
    results = {}
    print("peers: cores %s, load %s, work in %s" % (args.cores or "all", loadavg(), b.root), flush=True)
    try:
        if any(w.kind == "tcp" or w.kind == "native_tcp" for w in wls):
            b.start_nginx()
        for rnd in range(rounds):
            for w in wls:
                order = [s for s in w.systems if s in systems]
                # Interleaved, and each round starts with another system.
                order = order[rnd % len(order):] + order[:rnd % len(order)] if order else order
                for system in order:
                    t = time.time()
                    try:
                        if w.kind == "passive":
                            r = b.run_passive(system, w, rnd)
                        elif w.kind == "startup":
                            r = b.run_startup(system, w, rnd)
                        else:
                            r = b.run_checks(system, w, rnd)
                    except Exception as e:  # one failed run must not lose the others
                        print("peers: %s %s round %d failed: %s" % (system, w.name, rnd, e), flush=True)
                        continue
                    r["round"] = rnd
                    results.setdefault(w.name, []).append(r)
                    print("peers: round %d %-10s %-6s %s (%.0f s)" % (
                        rnd, w.name, system, json.dumps({k: (round(v, 4) if isinstance(v, float) else v)
                                                         for k, v in r.items() if k not in ("system", "round")}),
                        time.time() - t), flush=True)
                if w.plugin_row:
                    limits = [r.get("limit") for r in results.get(w.name, []) if r.get("limit")]
                    concurrency = limits[-1] if limits else 50
                    try:
                        r = b.run_spawn(w, concurrency)
                        r["round"] = rnd
                        results.setdefault(w.name, []).append(r)
                        print("peers: round %d %-10s spawn  %s" % (rnd, w.name, json.dumps(r)), flush=True)
                    except Exception as e:
                        print("peers: spawn loop %s failed: %s" % (w.name, e), flush=True)
    finally:
        if b.nginx:
            b.nginx.stop()
        if not args.keep:
            shutil.rmtree(b.root, ignore_errors=True)
    print()
    print("cores %s, %d round(s), load at the end %s" % (args.cores or "all", rounds, loadavg()))
    print("median of the rounds; ratios are orvel over the peer (below 1 is better for CPU and latency, above 1 for rates)")
    print(table(results, wls))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


def stop_on_signal(signum, frame):
    # Unwinds through every finally, so no peer, plugin or nginx outlives the run.
    raise SystemExit("peers: stopped by signal %d" % signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGHUP, stop_on_signal)
    main()
