#!/usr/bin/env python3
"""Benchmark of the Linux agent under load, against a socat baseline, on loopback.

Every scenario runs each server in turn (each agent given with --agent, then the baseline), in
every repetition, and the tables show the median over the repetitions:

  throughput  the garbage path and the command path at 1, 8 and 64 clients:
              requests/s, p50 and p99 latency
  idle        N idle connections held open: resident and virtual size per connection, and the
              latency of a real command on a fresh connection meanwhile
  burst       N connections at once, one in ten a real shutdown command from an address of its
              own, the others a text that is no command, 8 from each of their addresses:
              answered, late and lost commands, the time until every command had its "OK",
              script runs against "OK" replies, the kernel's listen-overflow counter, threads
              and descriptors afterwards
  stop        the time from SIGTERM to the end of the process, idle and with connections held
  flood       (only when named in --only) a flood of connections, with bench/flood.c, while a
              real command arrives every 250 ms: idle connections from refused addresses, from
              one address, from 1000 addresses, and texts that are no command from 1000
              addresses; commands answered within 2 s, late and lost, the flood's rate, the
              agent's error-stream lines per minute and the flood's lines and events in each
              whole minute, its peak threads and descriptors, its recovery; under the limit
              sets of the service unit and of systemd's defaults

The baseline is `socat -t0 TCP-LISTEN:PORT,reuseaddr,fork,backlog=1 EXEC:...` with a shell
responder that runs the same doshutdown.sh. This is a benchmark, not a test: it asserts
nothing and reports what it measured.

    bench/run.sh [options]            builds the agent and runs this
    bench.py --agent LABEL=PATH[,VAR=VALUE...][,nofile=N][,nproc=N] ...
                                      compares several agents, environments or limits
    bench.py --agent-rev LABEL=REV ...               builds the agent of a commit and adds it
    bench.py --report FILE                            prints the tables of a run saved with --json
"""

import argparse
import datetime
import json
import os
import platform
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

import load  # noqa: E402
import servers  # noqa: E402
from harness.test_support import free_port  # noqa: E402

PYTHON = "/usr/bin/python3"

CMD_OK_EVENT = "Vostrel CMD OK (from "


# ----------------------------------------------------------------------------- options

class Contender:
    """One server of the comparison: an agent binary with extra environment, or the baseline."""

    def __init__(self, label, kind, binary=None, environment=None, limits=None):
        self.label = label
        self.kind = kind
        self.binary = binary
        self.environment = environment or {}
        self.limits = limits or {}

    def describe(self):
        if self.kind == "baseline":
            return "socat -t0 TCP-LISTEN:PORT,reuseaddr,fork,backlog=1 EXEC:responder.sh"
        extra = " ".join("%s=%s" % item for item in sorted(self.environment.items()))
        limits = "".join("%s %d, " % (servers.LIMIT_NAMES[name], value)
                         for name, value in sorted(self.limits.items()))
        return limits + (extra + " " if extra else "") + self.binary


def parse_agent(text):
    label, separator, rest = text.partition("=")
    if not separator or not label or not rest:
        raise argparse.ArgumentTypeError(
            "expected LABEL=PATH[,VAR=VALUE...][,nofile=N][,nproc=N]: %r" % text)
    parts = rest.split(",")
    environment = {}
    limits = {}
    for part in parts[1:]:
        name, separator, value = part.partition("=")
        if not separator or not name:
            raise argparse.ArgumentTypeError("expected VAR=VALUE: %r" % part)
        if name in servers.LIMIT_NAMES:
            limits[name] = int(value)
        else:
            environment[name] = value
    return Contender(label, "agent", os.path.abspath(parts[0]), environment, limits)


def parse_rev(text):
    label, separator, rev = text.partition("=")
    if not separator or not label or not rev:
        raise argparse.ArgumentTypeError("expected LABEL=REV: %r" % text)
    return label, rev


def int_list(text):
    return [int(item) for item in text.split(",") if item]


def build_agent_at(rev):
    """Builds the agent of commit rev in build/bench-agents/<commit> (kept for later runs) and
    returns the program's path."""
    commit = subprocess.check_output(
        ["git", "-C", ROOT, "rev-parse", "--verify", rev + "^{commit}"], text=True).strip()
    folder = os.path.join(ROOT, "build", "bench-agents", commit[:12])
    binary = os.path.join(folder, "build", "bin", "vostrel")
    if os.path.exists(binary):
        return binary
    source = os.path.join(folder, "source")
    os.makedirs(source, exist_ok=True)
    archive = subprocess.Popen(["git", "-C", ROOT, "archive", commit], stdout=subprocess.PIPE)
    subprocess.check_call(["tar", "-x", "-C", source], stdin=archive.stdout)
    archive.stdout.close()
    if archive.wait() != 0:
        raise RuntimeError("git archive %s failed" % commit)
    build = os.path.join(folder, "build")
    subprocess.check_call(["cmake", "-S", source, "-B", build, "-G", "Ninja",
                           "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                           "-DPython3_EXECUTABLE=" + PYTHON], stdout=subprocess.DEVNULL)
    subprocess.check_call(["cmake", "--build", build, "--target", "vostrel", "-j",
                           str(os.cpu_count() or 1)])
    return binary


def parse_options(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", action="append", type=parse_agent, default=[],
                        metavar="LABEL=PATH[,VAR=VALUE...][,nofile=N][,nproc=N]",
                        help="an agent program to measure, with extra environment variables and "
                             "limits as a service manager may set them: nofile=N, its soft "
                             "descriptor limit (which the agent may raise itself); "
                             "nofilehard=N, its soft and hard descriptor limit; "
                             "nproc=N, its thread limit (it then runs as the "
                             "user nobody, since root ignores that limit); repeat to compare "
                             "(default: agent=build/native/bin/vostrel)")
    parser.add_argument("--agent-rev", action="append", type=parse_rev, default=[],
                        metavar="LABEL=REV", help="build the agent of a commit and measure it")
    parser.add_argument("--no-baseline", action="store_true", help="leave out the socat baseline")
    parser.add_argument("--only", default="throughput,idle,burst,stop",
                        help="scenarios to run, comma-separated: throughput, idle, burst, stop, "
                             "flood (default: all but flood)")
    parser.add_argument("--repeat", type=int, default=3, help="repetitions (default 3)")
    parser.add_argument("--duration", type=float, default=3.0,
                        help="seconds per throughput figure (default 3)")
    parser.add_argument("--clients", type=int_list, default=[1, 8, 64],
                        help="throughput client counts (default 1,8,64)")
    parser.add_argument("--idle", type=int_list, default=[1000, 2000, 10000],
                        help="idle connection counts (default 1000,2000,10000)")
    parser.add_argument("--baseline-idle-max", type=int, default=2000,
                        help="largest idle count for the baseline, which needs about three "
                             "processes per connection (default 2000)")
    parser.add_argument("--hold-seconds", type=float, default=4.0,
                        help="seconds to hold the idle connections once all are open")
    parser.add_argument("--burst", type=int, default=2000, help="connections of the burst")
    parser.add_argument("--burst-every", type=int, default=10,
                        help="every n-th burst connection is a real command (default 10)")
    parser.add_argument("--burst-deadline", type=float, default=20.0,
                        help="seconds each burst connection waits for its reply (default 20)")
    parser.add_argument("--late-after", type=float, default=2.0,
                        help="a command answered after this many seconds is late (default 2)")
    parser.add_argument("--stop-held", type=int, default=500,
                        help="idle connections held during the second stop figure")
    parser.add_argument("--flood-duration", type=float, default=20.0,
                        help="seconds of each flood (default 20)")
    parser.add_argument("--flood-variants", default="A,B,C,D",
                        help="floods to run: A, refused sources (ALLOWED_SENDERS=127.0.0.2, "
                             "flood from 127.0.0.5-50); B, one hostile source (no "
                             "ALLOWED_SENDERS=, flood from 127.0.0.9); C, 1000 idle sources "
                             "(no ALLOWED_SENDERS=, flood from 127.0.4.1-127.0.7.232); D, the "
                             "same 1000 sources each sending a text that is no command "
                             "(default A,B,C,D)")
    parser.add_argument("--flood-limits", default=FLOOD_DEFAULT_LIMITS,
                        help="limit sets of the agent in the flood, replacing its own: "
                             + "; ".join("%s: %s" % (name, ", ".join(
                                 "%s %d" % item for item in sorted(limits.items())))
                                 for name, limits in FLOOD_LIMITS.items())
                             + " (default %s)" % FLOOD_DEFAULT_LIMITS)
    parser.add_argument("--flood-rate", type=float, default=0.0,
                        help="flood connections per second, 0 for as fast as the client can "
                             "(default 0)")
    parser.add_argument("--flood-max-open", type=int, default=50000,
                        help="connections the flood client holds at once at most, capped to "
                             "its descriptor limit (default 50000)")
    parser.add_argument("--flood-interval", type=float, default=0.25,
                        help="seconds between the real commands during a flood (default 0.25)")
    parser.add_argument("--flood-reply-limit", type=float, default=10.0,
                        help="seconds a real command waits for its reply during a flood "
                             "(default 10)")
    parser.add_argument("--flood-client-nice", type=int, default=-5,
                        help="niceness of the flood client and of the real commands' sender, "
                             "which stand for other machines: at the agent's own priority its "
                             "thousands of new threads can starve them for seconds on a small "
                             "host (default -5; needs root, else they keep this process's)")
    parser.add_argument("--quick", action="store_true",
                        help="a short smoke run: one repetition, small counts")
    parser.add_argument("--json", metavar="FILE", help="also write every figure to FILE")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--report", metavar="FILE",
                        help="print the tables of a run saved with --json, and nothing else")
    options = parser.parse_args(argv)
    if options.report:
        return options
    if options.quick:
        options.repeat = 1
        options.duration = 1.0
        options.clients = [1, 8]
        options.idle = [200]
        options.hold_seconds = 1.0
        options.burst = 200
        options.burst_deadline = 10.0
        options.stop_held = 50
        options.flood_duration = 5.0
    options.only = [name.strip() for name in options.only.split(",") if name.strip()]
    unknown = set(options.only) - set(SCENARIOS)
    if unknown:
        parser.error("unknown scenario(s): %s" % ", ".join(sorted(unknown)))
    options.flood_variants = [name.strip().upper() for name in options.flood_variants.split(",")
                              if name.strip()]
    options.flood_limits = [name.strip() for name in options.flood_limits.split(",")
                            if name.strip()]
    if set(options.flood_variants) - set(FLOOD_VARIANTS):
        parser.error("unknown flood variant(s): %s" % ", ".join(
            sorted(set(options.flood_variants) - set(FLOOD_VARIANTS))))
    if set(options.flood_limits) - set(FLOOD_LIMITS):
        parser.error("unknown flood limit set(s): %s" % ", ".join(
            sorted(set(options.flood_limits) - set(FLOOD_LIMITS))))
    contenders = list(options.agent)
    for label, rev in options.agent_rev:
        contenders.append(Contender(label, "agent", build_agent_at(rev)))
    if not contenders:
        contenders.append(Contender("agent", "agent",
                                os.path.join(ROOT, "build", "native", "bin", "vostrel")))
    for contender in contenders:
        if not os.access(contender.binary, os.X_OK):
            parser.error("no agent program at %s (build it with scripts/build.sh native)"
                         % contender.binary)
    if not options.no_baseline:
        contenders.append(Contender("socat", "baseline"))
    labels = [contender.label for contender in contenders]
    if len(set(labels)) != len(labels):
        parser.error("labels must differ: %s" % ", ".join(labels))
    options.contenders = contenders
    return options


# ----------------------------------------------------------------------------- host

def loadavg():
    with open("/proc/loadavg") as source:
        return " ".join(source.read().split()[:3])


def read_text(path):
    try:
        with open(path) as source:
            return source.read().strip()
    except OSError:
        return "?"


def host_facts():
    model = "?"
    for line in read_text("/proc/cpuinfo").splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    return {
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "kernel": platform.release(),
        "nproc": os.cpu_count(),
        "cpu": model,
        "memory_mb": int(read_text("/proc/meminfo").split()[1]) // 1024,
        "somaxconn": read_text("/proc/sys/net/core/somaxconn"),
        "tcp_max_syn_backlog": read_text("/proc/sys/net/ipv4/tcp_max_syn_backlog"),
        "pid_max": read_text("/proc/sys/kernel/pid_max"),
        "nofile": resource.getrlimit(resource.RLIMIT_NOFILE)[0],
        "socat": subprocess.run(["socat", "-V"], capture_output=True, text=True)
        .stdout.splitlines()[1:2],
        "loadavg_start": loadavg(),
    }


def raise_file_limit(wanted):
    """Raises this process's descriptor limit (inherited by the servers it starts) to wanted,
    lifting the hard limit too when allowed; returns the soft limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = max(soft, wanted)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, max(hard, target)))
    except (ValueError, OSError):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(target, hard), hard))
        except (ValueError, OSError):
            pass
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# ----------------------------------------------------------------------------- helpers

class Run:
    """The scratch folder and the servers of one benchmark run."""

    def __init__(self, options):
        self.options = options
        self.base = tempfile.mkdtemp(prefix="vostrel-bench-")
        self.keys = os.path.join(ROOT, "dist", "Vostrel.keys")

    def server(self, contender, conf_lines=()):
        port = free_port()
        if contender.kind == "baseline":
            return servers.BaselineServer(contender.label, self.base, port)
        keys = os.path.join(os.path.dirname(contender.binary), "Vostrel.keys")
        environment = dict(os.environ)
        # Only what the run names reaches the agent; an inherited setting would blur the
        # comparison.
        environment.pop("MALLOC_ARENA_MAX", None)
        environment.pop("NOTIFY_SOCKET", None)
        environment.update(contender.environment)
        return servers.AgentServer(contender.label, self.base, port, contender.binary,
                                   keys if os.path.exists(keys) else self.keys, environment,
                                   contender.limits, conf_lines)


def log(text):
    sys.stderr.write("[%s] %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stderr.flush()


def wait_settled(server, idle, timeout):
    """Waits until the server is back to its idle threads (agent) or processes (baseline) and
    descriptors; returns the seconds it took or None."""
    started = time.monotonic()
    while True:
        now = server.quick_usage()
        if server.kind == "agent":
            settled = now.threads <= idle.threads and now.fds <= idle.fds
        else:
            settled = now.processes <= idle.processes
        if settled:
            return time.monotonic() - started
        if time.monotonic() - started > timeout:
            return None
        time.sleep(0.1)


def wait_script_runs(server, at_least, timeout=10.0):
    """Waits until the script's run count reaches at_least and then stops changing."""
    deadline = time.monotonic() + timeout
    last = server.script_runs()
    while time.monotonic() < deadline:
        time.sleep(0.3)
        now = server.script_runs()
        if now >= at_least and now == last:
            break
        last = now
    return server.script_runs()


def start_probe(port, count, interval):
    process = servers.track(subprocess.Popen(
        [PYTHON, os.path.join(HERE, "load.py"), "probe", "--port", str(port), "--count",
         str(count), "--interval", str(interval)],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True))
    return process


def collect_probe(process, timeout=60.0):
    try:
        output, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        servers.end_group(process)
        return {"latencies_ms": [], "failures": {"probe timed out": 1}}
    servers.untrack(process)
    try:
        return json.loads(output)
    except ValueError:
        return {"latencies_ms": [], "failures": {"probe output unreadable": 1}}


def finish(server):
    try:
        server.finish()
    except Exception as error:  # the run goes on; the process is ended by cleanup() at the end
        log("finishing %s: %s" % (server.label, error))


def median(values):
    values = [value for value in values if value is not None]
    return statistics.median(values) if values else None


# ----------------------------------------------------------------------------- scenarios

def scenario_throughput(run):
    options = run.options
    records = []
    paths = (("garbage", load.GARBAGE, load.GARBAGE_REPLY),
             ("command", load.COMMAND, load.COMMAND_REPLY))
    for repetition in range(options.repeat):
        for contender in options.contenders:
            server = run.server(contender)
            try:
                server.start()
                for path, payload, expected in paths:
                    runs_before = server.script_runs()
                    events_before = server.count_events(CMD_OK_EVENT)
                    for clients in options.clients:
                        log("throughput %s %s clients=%d (repetition %d)"
                            % (contender.label, path, clients, repetition + 1))
                        result = load.throughput(server.port, payload, expected, clients,
                                                 options.duration)
                        result.update(server=contender.label, path=path, repetition=repetition)
                        records.append(result)
                    if path == "command":
                        answered = sum(r["requests"] for r in records
                                       if r["server"] == contender.label
                                       and r["path"] == "command"
                                       and r["repetition"] == repetition)
                        runs = wait_script_runs(server, runs_before + answered) - runs_before
                        events = server.count_events(CMD_OK_EVENT)
                        records[-1]["script_check"] = {
                            "ok_replies": answered, "script_runs": runs,
                            "ok_events": None if events is None else events - events_before}
            finally:
                finish(server)
    return records


RAMP_SHARE = 0.95
RAMP_PLATEAU = 8.0
# socat with its backlog of 1 takes in most connections only when the kernel retransmits their
# SYN-ACK, up to about a minute after they were opened.
RAMP_TIMEOUT = {"agent": 30.0, "baseline": 75.0}


# The baseline's connections are opened at this pace: with its backlog of 1 the kernel drops
# nearly every handshake of connections opened all at once, and takes the rest in only with
# the peers' retransmissions, a few per wave. The agent's are opened all at once.
BASELINE_HOLD_RATE = 100.0


class HeldConnections:
    """The holder process: count idle connections held open against the server."""

    def __init__(self, server, count):
        self.count = count
        rate = BASELINE_HOLD_RATE if server.kind == "baseline" else 0.0
        self.process = servers.track(subprocess.Popen(
            [PYTHON, os.path.join(HERE, "load.py"), "hold", "--port", str(server.port),
             "--count", str(count), "--rate", str(rate)],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True))

    def ramp_up(self, server, idle):
        """Waits until the server itself holds nearly all the connections, or until their
        number has stopped growing; returns (seconds, reached). A connection that the client
        sees established may still wait in the server's accept queue or, with that queue full,
        half open in the kernel, so only the server's own count says what it holds."""
        started = time.monotonic()
        best, best_at = -1, started
        while True:
            held = server.held_connections(idle)
            now = time.monotonic()
            if held >= RAMP_SHARE * self.count:
                return now - started, True
            if held > best:
                best, best_at = held, now
            if now - best_at > RAMP_PLATEAU or now - started > RAMP_TIMEOUT[server.kind]:
                return now - started, False
            time.sleep(0.2)

    def stop(self):
        """Ends the holder and returns its own counts (opened, closed by the server, failed)."""
        if servers.exit_status(self.process) is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            output, _ = self.process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            servers.end_group(self.process)
            output = b""
        servers.untrack(self.process)
        try:
            return json.loads(output)
        except ValueError:
            return {"error": "holder output unreadable"}


def hold_and_measure(server, idle, count, options):
    """Holds count idle connections while it samples the server and probes it with real
    commands, and returns the figures."""
    holder = HeldConnections(server, count)
    try:
        ramp, reached = holder.ramp_up(server, idle)
        time.sleep(0.3)
        probe = start_probe(server.port, count=5, interval=max(options.hold_seconds / 5, 0.1))
        samples = []
        sample_count = 5
        for _ in range(sample_count):
            usage = server.usage()
            samples.append({"usage": usage.as_dict(), "held": server.held_connections(idle)})
            time.sleep(options.hold_seconds / sample_count)
        probed = collect_probe(probe)
    finally:
        counts = holder.stop()
    return {"ramp_seconds": ramp, "ramp_reached": reached, "samples": samples, "probe": probed,
            "holder": counts}


def scenario_idle(run):
    options = run.options
    records = []
    limit = raise_file_limit(max(options.idle + [options.stop_held]) * 2 + 1000)
    log("descriptor limit: %d" % limit)
    for count in options.idle:
        for repetition in range(options.repeat):
            for contender in options.contenders:
                record = {"server": contender.label, "count": count, "repetition": repetition}
                if contender.kind == "baseline" and count > options.baseline_idle_max:
                    record["skipped"] = ("about %d processes; above --baseline-idle-max"
                                         % (3 * count))
                    records.append(record)
                    continue
                if count + 1000 > limit:
                    record["skipped"] = "descriptor limit %d" % limit
                    records.append(record)
                    continue
                log("idle %s count=%d (repetition %d)" % (contender.label, count, repetition + 1))
                server = run.server(contender)
                try:
                    server.start()
                    idle = server.usage()
                    record["idle"] = idle.as_dict()
                    record.update(hold_and_measure(server, idle, count, options))
                    settled = wait_settled(server, idle, timeout=15.0)
                    record["settle_seconds"] = settled
                    record["after"] = server.usage().as_dict()
                except Exception as error:
                    record["error"] = str(error)
                    log("idle %s count=%d: %s" % (contender.label, count, error))
                finally:
                    finish(server)
                records.append(record)
    return records


def burst_with_sampling(server, options):
    """Runs the burst and notes the server's peak threads, descriptors and processes."""
    peak = {"threads": 0, "fds": 0, "processes": 0}

    def sample():
        try:
            now = server.quick_usage()
        except OSError:
            return
        peak["threads"] = max(peak["threads"], now.threads)
        peak["fds"] = max(peak["fds"], now.fds)
        peak["processes"] = max(peak["processes"], now.processes)

    # Counting socat's processes walks /proc, so it is done less often.
    interval = 0.1 if server.kind == "agent" else 0.5
    connections, opened = load.burst(server.port, options.burst, options.burst_every,
                                     options.burst_deadline, tick=sample, tick_interval=interval)
    return connections, opened, peak


def scenario_burst(run):
    options = run.options
    records = []
    raise_file_limit(options.burst * 2 + 1000)
    for repetition in range(options.repeat):
        for contender in options.contenders:
            log("burst %s (repetition %d), load %s" % (contender.label, repetition + 1, loadavg()))
            record = {"server": contender.label, "repetition": repetition, "loadavg": loadavg()}
            server = run.server(contender)
            try:
                server.start()
                idle = server.usage()
                counters_before = servers.read_listen_counters()
                connections, opened, peak = burst_with_sampling(server, options)
                counters_after = servers.read_listen_counters()
                real = [c for c in connections if c["real"]]
                filler = [c for c in connections if not c["real"]]
                ok = [c for c in real if c["reply"] == load.COMMAND_REPLY]
                in_time = [c for c in ok if c["seconds"] <= options.late_after]
                failures = {}
                for c in real:
                    if c["reply"] != load.COMMAND_REPLY:
                        key = c["error"] or "reply %r" % (c["reply"][:16],)
                        failures[key] = failures.get(key, 0) + 1
                record.update({
                    "real": len(real),
                    "answered": len(ok),
                    "answered_in_time": len(in_time),
                    "late": len(ok) - len(in_time),
                    "lost": len(real) - len(ok),
                    "lost_reasons": failures,
                    "all_ok_seconds": max(c["seconds"] for c in ok) if len(ok) == len(real)
                    and ok else None,
                    "command_p50_ms": load.ms(load.percentile([c["seconds"] for c in ok], 0.5)),
                    "filler": len(filler),
                    "filler_unanswered": sum(1 for c in filler
                                             if c["reply"] != load.GARBAGE_REPLY),
                    "listen_overflows": counters_after["ListenOverflows"]
                    - counters_before["ListenOverflows"],
                    "listen_drops": counters_after["ListenDrops"] - counters_before["ListenDrops"],
                    "idle": idle.as_dict(),
                    "peak": peak,
                    "opened_seconds": opened,
                })
                record["settle_seconds"] = wait_settled(server, idle, timeout=15.0)
                after = server.usage()
                record["after"] = after.as_dict()
                record["script_runs"] = wait_script_runs(server, len(ok))
                record["ok_events"] = server.count_events(CMD_OK_EVENT)
            except Exception as error:
                record["error"] = str(error)
                log("burst %s: %s" % (contender.label, error))
            finally:
                finish(server)
            record["loadavg_after"] = loadavg()
            records.append(record)
    return records


def stop_while_holding(server, count):
    """Stops the server while count idle connections are held; returns the connections it
    held at the stop request and the seconds until its process ended (None: not in time)."""
    holder = HeldConnections(server, count)
    try:
        holder.ramp_up(server, server.idle_usage)
        time.sleep(0.3)
        held = server.held_connections(server.idle_usage)
        requested = server.request_stop()
        exited = server.wait_exit()
        return held, None if exited is None else exited - requested
    finally:
        holder.stop()


def scenario_stop(run):
    options = run.options
    records = []
    raise_file_limit(options.stop_held * 2 + 1000)
    for repetition in range(options.repeat):
        for contender in options.contenders:
            for held_target in (0, options.stop_held):
                log("stop %s held=%d (repetition %d)"
                    % (contender.label, held_target, repetition + 1))
                record = {"server": contender.label, "held_target": held_target,
                          "repetition": repetition}
                server = run.server(contender)
                try:
                    server.start()
                    server.idle_usage = server.usage()
                    if held_target:
                        held, seconds = stop_while_holding(server, held_target)
                        record["held"] = held
                    else:
                        requested = server.request_stop()
                        exited = server.wait_exit()
                        seconds = None if exited is None else exited - requested
                    record["seconds"] = seconds
                    record["exit_code"] = servers.exit_status(server.process)
                    # What the main process left running in its group (socat's children).
                    time.sleep(0.2)
                    record["left_behind"] = len(server.left_behind())
                except Exception as error:
                    record["error"] = str(error)
                    log("stop %s: %s" % (contender.label, error))
                finally:
                    finish(server)
                records.append(record)
    return records


# ----------------------------------------------------------------------------- flood

# The floods: connections from addresses that ALLOWED_SENDERS= leaves out; from a single address
# while every address is accepted; and from 1000 addresses while every address is accepted, idle
# or each sending a text that is no command as soon as it is connected. The real commands come
# from 127.0.0.2 in all of them.
FLOOD_VARIANTS = {
    "A": {"title": "refused sources", "conf": ["ALLOWED_SENDERS=127.0.0.2"],
          "sources": "127.0.0.5-127.0.0.50"},
    "B": {"title": "one hostile source", "conf": [], "sources": "127.0.0.9"},
    "C": {"title": "1000 idle sources", "conf": [], "sources": "127.0.4.1-127.0.7.232"},
    "D": {"title": "1000 sources of junk", "conf": [], "sources": "127.0.4.1-127.0.7.232",
          "text": load.GARBAGE.rstrip(b"\0").decode("ascii")},
}
FLOOD_SENDER = "127.0.0.2"

# The limits the agent gets, as a service manager or prlimit sets them: those of
# the unit (dist/linux/vostrel.service.in), systemd's default task limit (15 % of 32768) with the unit's
# descriptors, and 1024 descriptors. The agent raises its soft descriptor limit to the hard one
# at start, so the last set limits both, as "prlimit --nofile=1024" does; soft1024 (systemd's
# default, soft only) is there to show that. The agent runs as nobody in each, since
# RLIMIT_NPROC does not apply to root; a descriptor limit above the host's hard limit is capped
# to it, and the tables show the limits in force.
FLOOD_LIMITS = {
    "unit": {"nofile": 65536, "nproc": 16384},
    "tasks4915": {"nofile": 65536, "nproc": 4915},
    "nofile1024": {"nofilehard": 1024, "nproc": 16384},
    "soft1024": {"nofile": 1024, "nproc": 16384},
}
FLOOD_DEFAULT_LIMITS = "unit,tasks4915,nofile1024"

FLOOD_SAMPLE_INTERVAL = 0.25
FLOOD_SETTLE_TIMEOUT = 30.0


def flood_program():
    """Builds bench/flood.c into build/bench-tools/ with the system's cc when the program is
    missing or older than its source, and returns its path."""
    source = os.path.join(HERE, "flood.c")
    program = os.path.join(ROOT, "build", "bench-tools", "flood")
    if not os.path.exists(program) or os.path.getmtime(program) < os.path.getmtime(source):
        os.makedirs(os.path.dirname(program), exist_ok=True)
        subprocess.check_call(["cc", "-O2", "-Wall", "-Wextra", "-o", program, source])
    return program


def client_priority(niceness):
    """A preexec function that gives a client process the niceness (absolute), where this
    process may; the clients stand for other machines, which do not wait for the agent's
    threads to get a core."""
    def apply():
        try:
            os.setpriority(os.PRIO_PROCESS, 0, niceness)
        except OSError:
            pass
    return apply


def send_command_from(port, source, timeout=10.0):
    """One real command from source on a fresh connection; returns (reply is "OK", seconds)."""
    started = time.monotonic()
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as connection:
            connection.settimeout(timeout)
            connection.bind((source, 0))
            connection.connect(("127.0.0.1", port))
            connection.sendall(load.COMMAND)
            reply = b""
            while len(reply) <= load.REPLY_LIMIT:
                piece = connection.recv(64)
                if not piece:
                    break
                reply += piece
        return reply == load.COMMAND_REPLY, time.monotonic() - started
    except OSError:
        return False, time.monotonic() - started


def classify_commands(commands, late_after):
    """OK within late_after seconds, late (OK, but later), and lost (no reply in time, or not
    "OK"), with the reasons of the lost ones and the worst latency of an "OK"."""
    ok = [c for c in commands if c["ok"]]
    in_time = [c for c in ok if c["seconds"] <= late_after]
    reasons = {}
    for c in commands:
        if not c["ok"]:
            key = c["error"] or ("reply %r" % c["reply"] if c["reply"] else "closed, no reply")
            reasons[key] = reasons.get(key, 0) + 1
    return {"sent": len(commands), "ok": len(in_time), "late": len(ok) - len(in_time),
            "lost": len(commands) - len(ok), "lost_reasons": reasons,
            "worst_ok_seconds": max((c["seconds"] for c in ok), default=None),
            "median_ok_seconds": median([c["seconds"] for c in ok])}


class LineWatch:
    """Follows the agent's output as it grows, without reading it again: its lines, those the
    flood causes (every line that does not name the real commands' sender), and the events among
    those (an event line carries its ID after the priority, such as "<4>0x80000014 ...")."""

    def __init__(self, path, sender):
        self.file = open(path, "rb")
        self.file.seek(0, os.SEEK_END)
        self.sender = sender.encode("ascii")
        self.partial = b""
        self.lines = self.flood_lines = self.flood_events = 0

    def poll(self):
        data = self.partial + self.file.read()
        *complete, self.partial = data.split(b"\n")
        for line in complete:
            self.lines += 1
            if self.sender not in line:
                self.flood_lines += 1
                if line[3:5] == b"0x":
                    self.flood_events += 1

    def close(self):
        self.file.close()


def per_minute(series, seconds):
    """From samples (elapsed seconds, flood lines, flood events), the lines and events of each
    whole minute of the flood."""
    minutes = []
    previous = (0, 0)
    for minute in range(1, int(seconds // 60) + 1):
        at = [sample for sample in series if sample[0] <= minute * 60.0]
        if not at:
            break
        current = at[-1][1:]
        minutes.append({"lines": current[0] - previous[0], "events": current[1] - previous[1]})
        previous = current
    return minutes


def flood_once(run, contender, variant, options):
    """One flood against one agent: starts it, floods it for the run's duration while real
    commands arrive every interval, samples it, and waits for it to come back to idle."""
    flood = FLOOD_VARIANTS[variant]
    server = run.server(contender, conf_lines=flood["conf"])
    record = {}
    try:
        server.start()
        idle = server.usage()
        record["idle"] = idle.as_dict()
        record["limits_in_force"] = server.limits_in_force()
        lines_before = server.output_lines()
        runs_before = server.script_runs()
        watch = LineWatch(os.path.join(server.folder, "output.log"), FLOOD_SENDER)
        series = []
        started = time.monotonic()
        flooder = servers.track(subprocess.Popen(
            [run.flood, "--to", "127.0.0.1:%d" % server.port, "--from", flood["sources"],
             "--duration", str(options.flood_duration), "--rate", str(options.flood_rate),
             "--max-open", str(options.flood_max_open)]
            + (["--text", flood["text"]] if "text" in flood else []),
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=client_priority(options.flood_client_nice)))
        prober = servers.track(subprocess.Popen(
            [PYTHON, os.path.join(HERE, "load.py"), "paced", "--port", str(server.port),
             "--source", FLOOD_SENDER, "--interval", str(options.flood_interval),
             "--duration", str(options.flood_duration), "--timeout",
             str(options.flood_reply_limit)],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=client_priority(options.flood_client_nice)))
        record["client_nice"] = [os.getpriority(os.PRIO_PROCESS, process.pid)
                                 for process in (flooder, prober)]
        peak = {"threads": 0, "fds": 0}
        last = None  # the last sample before the flood's end, when the client still holds all
        deadline = started + options.flood_duration + 30
        while servers.exit_status(flooder) is None and time.monotonic() < deadline:
            try:
                now = server.quick_usage()
            except OSError:  # the agent ended
                break
            peak["threads"] = max(peak["threads"], now.threads)
            peak["fds"] = max(peak["fds"], now.fds)
            if time.monotonic() - started < options.flood_duration:
                last = now
            watch.poll()
            series.append((time.monotonic() - started, watch.flood_lines, watch.flood_events))
            time.sleep(FLOOD_SAMPLE_INTERVAL)
        watch.close()
        window = time.monotonic() - started
        lines_during = server.output_lines() - lines_before
        try:
            output, _ = flooder.communicate(timeout=30)
            record["flood"] = json.loads(output)
        except (subprocess.TimeoutExpired, ValueError):
            servers.end_group(flooder)
            record["flood"] = {"error": "flood client output missing"}
        servers.untrack(flooder)
        probe = collect_probe(prober, timeout=options.flood_reply_limit + 30)
        record["commands"] = classify_commands(probe.get("commands", []), options.late_after)
        record["agent_alive"] = server.alive()
        record["peak"] = peak
        record["at_end"] = last.as_dict() if last is not None else None
        record["window_seconds"] = window
        record["lines_during"] = lines_during
        record["lines_per_minute"] = lines_during / window * 60.0 if window > 0 else None
        # The flood's own lines and events, minute by minute: the first minute names what came,
        # every later one should only sum it up.
        record["flood_minutes"] = per_minute(series, min(window, options.flood_duration))
        if record["agent_alive"]:
            record["settle_seconds"] = wait_settled(server, idle, FLOOD_SETTLE_TIMEOUT)
            record["after"] = server.quick_usage().as_dict()
            ok, seconds = send_command_from(server.port, FLOOD_SENDER)
            record["command_after"] = {"ok": ok, "seconds": seconds}
            record["recovered"] = record["settle_seconds"] is not None and ok
        else:
            record["recovered"] = False
        record["lines_total"] = server.output_lines() - lines_before
        expected = record["commands"]["ok"] + record["commands"]["late"] + (
            1 if record.get("command_after", {}).get("ok") else 0)
        record["script_runs"] = wait_script_runs(server, runs_before + expected) - runs_before
        record["ok_replies"] = expected
    finally:
        finish(server)
    return record


def scenario_flood(run):
    options = run.options
    run.flood = flood_program()
    records = []
    agents = [contender for contender in options.contenders if contender.kind == "agent"]
    if len(agents) < len(options.contenders):
        log("flood: the socat baseline is left out (a process per connection at thousands of "
            "connections per second)")
    for variant in options.flood_variants:
        for limits_name in options.flood_limits:
            for repetition in range(options.repeat):
                for contender in agents:
                    limited = Contender(contender.label, contender.kind, contender.binary,
                                        contender.environment, FLOOD_LIMITS[limits_name])
                    log("flood %s (%s) %s limits %s (repetition %d), load %s"
                        % (variant, FLOOD_VARIANTS[variant]["title"], contender.label,
                           limits_name, repetition + 1, loadavg()))
                    record = {"server": contender.label, "variant": variant,
                              "limits": limits_name, "repetition": repetition,
                              "loadavg": loadavg()}
                    try:
                        record.update(flood_once(run, limited, variant, options))
                    except Exception as error:
                        record["error"] = str(error)
                        log("flood %s %s %s: %s" % (variant, contender.label, limits_name, error))
                    record["loadavg_after"] = loadavg()
                    records.append(record)
    return records


SCENARIOS = {
    "throughput": scenario_throughput,
    "idle": scenario_idle,
    "burst": scenario_burst,
    "stop": scenario_stop,
    "flood": scenario_flood,
}


# ----------------------------------------------------------------------------- tables

def fmt(value, digits=0, unit=""):
    if value is None:
        return "–"
    if isinstance(value, float):
        return ("%%.%df" % digits) % value + unit
    return str(value) + unit


def spread(values, digits=0):
    """Median with the range of the repetitions: "12 (10–15)"."""
    values = [value for value in values if value is not None]
    if not values:
        return "–"
    middle = fmt(float(statistics.median(values)), digits)
    if min(values) == max(values):
        return middle
    return "%s (%s–%s)" % (middle, fmt(float(min(values)), digits),
                           fmt(float(max(values)), digits))


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def labels_in_order(options):
    return [contender.label for contender in options.contenders]


def throughput_table(options, records):
    rows = []
    for path in ("garbage", "command"):
        for clients in options.clients:
            for label in labels_in_order(options):
                chosen = [r for r in records if r["server"] == label and r["path"] == path
                          and r["clients"] == clients]
                if not chosen:
                    continue
                failures = {}
                for r in chosen:
                    for key, value in r["failures"].items():
                        failures[key] = failures.get(key, 0) + value
                rows.append([path, clients, label,
                             spread([r["rate"] for r in chosen]),
                             fmt(median([r["p50_ms"] for r in chosen]), 2),
                             fmt(median([r["p99_ms"] for r in chosen]), 2),
                             ", ".join("%s %d" % item for item in sorted(failures.items()))
                             or "0"])
    text = table(["path", "clients", "server", "requests/s median (range)", "p50 ms", "p99 ms",
                  "failures (all repetitions)"], rows)
    checks = []
    for record in records:
        check = record.get("script_check")
        if check:
            checks.append("%s repetition %d: %d OK replies, %d script runs, %s CMD OK events"
                          % (record["server"], record["repetition"] + 1, check["ok_replies"],
                             check["script_runs"], fmt(check["ok_events"])))
    return text + "\n\nCommand path, script runs against replies:\n" + "\n".join(
        "- " + line for line in checks)


def idle_table(options, records):
    rows = []
    for count in options.idle:
        for label in labels_in_order(options):
            chosen = [r for r in records if r["server"] == label and r["count"] == count]
            if not chosen:
                continue
            if all("skipped" in r for r in chosen):
                rows.append([count, label, "skipped: " + chosen[0]["skipped"]] + [""] * 9)
                continue
            measured = [r for r in chosen if "samples" in r]
            if not measured:
                rows.append([count, label, "failed: " + "; ".join(
                    r.get("error", "?") for r in chosen)] + [""] * 9)
                continue
            held, pss_per, vsz_per, rss_held, vsz_held, vsz_after, threads = \
                [], [], [], [], [], [], []
            vmrss_held = []
            latencies, failures, probes, ramps, short = [], 0, 0, [], 0
            for r in measured:
                idle = r["idle"]
                per_sample_pss, per_sample_vsz = [], []
                for sample in r["samples"]:
                    usage = sample["usage"]
                    if sample["held"] > 0:
                        per_sample_pss.append((usage["pss_kb"] - idle["pss_kb"]) / sample["held"])
                        per_sample_vsz.append((usage["vsz_kb"] - idle["vsz_kb"]) / sample["held"])
                held.append(median([s["held"] for s in r["samples"]]))
                pss_per.append(median(per_sample_pss))
                vsz_per.append(median(per_sample_vsz))
                rss_held.append(median([s["usage"]["pss_kb"] for s in r["samples"]]) / 1024)
                vsz_held.append(median([s["usage"]["vsz_kb"] for s in r["samples"]]) / 1024)
                threads.append(median([s["usage"]["threads"] for s in r["samples"]]))
                vmrss_held.append(median([s["usage"]["rss_kb"] for s in r["samples"]]) / 1024)
                if "after" in r:
                    vsz_after.append(r["after"]["vsz_kb"] / 1024)
                latencies.append(median(r["probe"]["latencies_ms"]))
                failures += sum(r["probe"]["failures"].values())
                probes += sum(r["probe"]["failures"].values()) + len(r["probe"]["latencies_ms"])
                ramps.append(r["ramp_seconds"])
                short += 0 if r["ramp_reached"] else 1
            idle_pss = median([r["idle"]["pss_kb"] for r in measured]) / 1024
            idle_vsz = median([r["idle"]["vsz_kb"] for r in measured]) / 1024
            held_text = fmt(median(held))
            most = max(s["held"] for r in measured for s in r["samples"])
            if most > median(held) * 1.1:
                held_text += " (max %d)" % most
            if short:
                held_text += " (short in %d of %d)" % (short, len(measured))
            rows.append([count, label, held_text, fmt(median(pss_per), 1),
                         fmt(median(vsz_per), 0),
                         "%s → %s" % (fmt(idle_pss, 1), fmt(median(rss_held), 1)),
                         fmt(median(vmrss_held), 1) if kind_of(options, label) == "agent"
                         else "–",
                         "%s → %s → %s" % (fmt(idle_vsz, 0), fmt(median(vsz_held), 0),
                                           fmt(median(vsz_after), 0)),
                         fmt(median(threads)), spread(latencies, 1),
                         "%d of %d" % (failures, probes),
                         fmt(median(ramps), 1)])
    return table(["held target", "server", "held median", "PSS kB/conn", "virtual kB/conn",
                  "PSS MB idle → held", "RSS MB held", "virtual MB idle → held → after",
                  "threads held", "command ms median (range)", "commands failed",
                  "ramp s"], rows)


def kind_of(options, label):
    return next(contender.kind for contender in options.contenders if contender.label == label)


def burst_table(options, records):
    rows = []
    for label in labels_in_order(options):
        baseline = kind_of(options, label) == "baseline"
        for r in [r for r in records if r["server"] == label]:
            if "error" in r:
                rows.append([label, r["repetition"] + 1, "failed: " + r["error"]] + [""] * 12)
                continue
            after, idle = r["after"], r["idle"]
            if baseline:
                after_text = "%d/%d proc" % (after["processes"], idle["processes"])
                peak_text = "%d proc" % r["peak"]["processes"]
            else:
                after_text = "%d/%d thr, %d/%d fd" % (after["threads"], idle["threads"],
                                                      after["fds"], idle["fds"])
                peak_text = "%d thr, %d fd" % (r["peak"]["threads"], r["peak"]["fds"])
            if r["settle_seconds"] is None:
                after_text += " (not settled)"
            rows.append([
                label, r["repetition"] + 1, fmt(r["opened_seconds"], 2),
                "%d/%d" % (r["answered_in_time"], r["real"]), r["late"], r["lost"],
                fmt(r["all_ok_seconds"], 2, " s") if r["all_ok_seconds"] is not None
                else "never (%d lost)" % r["lost"],
                fmt(r["command_p50_ms"], 1),
                "%d/%d" % (r["filler_unanswered"], r["filler"]),
                "%d / %d / %s" % (r["script_runs"], r["answered"], fmt(r["ok_events"])),
                r["listen_overflows"], peak_text, after_text,
                "%s / %s" % (fmt(after["rss_kb"] / 1024, 1) if not baseline else "–",
                             fmt(after["vsz_kb"] / 1024, 0)), r["loadavg"],
            ])
    details = table(["server", "rep", "opened in s", "OK within %gs" % options.late_after,
                     "late", "lost",
                     "all OK after", "command p50 ms", "others unanswered",
                     "script runs / OK replies / OK events", "listen overflows", "peak",
                     "after / idle", "RSS / virtual MB after", "load before"], rows)
    return burst_summary(options, records) + "\n\nEach repetition:\n\n" + details


def burst_summary(options, records):
    """One row per server: medians and ranges over the repetitions, and whether the checks
    held in every one of them."""
    rows = []
    for label in labels_in_order(options):
        chosen = [r for r in records if r["server"] == label and "error" not in r]
        if not chosen:
            continue
        baseline = kind_of(options, label) == "baseline"
        never = sum(1 for r in chosen if r["all_ok_seconds"] is None)
        all_ok = spread([r["all_ok_seconds"] for r in chosen], 2)
        if never:
            all_ok = "never in %d of %d" % (never, len(chosen)) + (
                "; else " + all_ok if never < len(chosen) else "")
        scripts_match = all(r["script_runs"] == r["answered"] and
                            (baseline or r["ok_events"] == r["answered"]) for r in chosen)
        if baseline:
            back = all(r["after"]["processes"] == r["idle"]["processes"] for r in chosen)
        else:
            back = all(r["after"]["threads"] == r["idle"]["threads"] and
                       r["after"]["fds"] == r["idle"]["fds"] for r in chosen)
        rows.append([label, len(chosen),
                     "%s of %d" % (spread([r["answered_in_time"] for r in chosen]),
                                   chosen[0]["real"]),
                     spread([r["late"] for r in chosen]), spread([r["lost"] for r in chosen]),
                     all_ok, spread([r["command_p50_ms"] for r in chosen]),
                     spread([r["listen_overflows"] for r in chosen]),
                     "yes" if scripts_match else "no",
                     "yes" if back else "no"])
    return table(["server", "reps", "commands OK within %gs" % options.late_after, "late",
                  "lost", "all OK after s", "command p50 ms", "listen overflows",
                  "script runs = OK replies (= OK events) in every rep",
                  "back to idle in every rep"], rows)


def stop_table(options, records):
    rows = []
    for label in labels_in_order(options):
        row = [label]
        for held_target in (0, options.stop_held):
            chosen = [r for r in records if r["server"] == label
                      and r["held_target"] == held_target]
            row.append(spread([r.get("seconds") for r in chosen], 2))
            if held_target:
                row.append(fmt(median([r.get("held") for r in chosen])))
        chosen = [r for r in records if r["server"] == label]
        row.append(", ".join(sorted({fmt(r.get("exit_code")) for r in chosen})))
        row.append(fmt(max([r.get("left_behind", 0) for r in chosen] or [0])))
        rows.append(row)
    return table(["server", "stop s idle median (range)",
                  "stop s with %d held median (range)" % options.stop_held, "held at stop",
                  "exit codes", "processes left behind (max)"], rows)


def later_minutes(records):
    """The most flood lines and events in one whole minute after the first, over the records;
    "–" when no flood lasted two minutes."""
    later = [minute for r in records for minute in r.get("flood_minutes", [])[1:]]
    if not later:
        return "–"
    return "%d / %d" % (max(m["lines"] for m in later), max(m["events"] for m in later))


def flood_table(options, records):
    """One table per flood variant, a row per limit set and agent (medians and ranges of the
    repetitions, counts of the real commands summed over them), then every repetition."""
    sections = []
    labels = labels_in_order(options)
    for variant in options.flood_variants:
        rows = []
        for limits_name in options.flood_limits:
            for label in labels:
                chosen = [r for r in records if r["variant"] == variant
                          and r["limits"] == limits_name and r["server"] == label]
                failed = [r for r in chosen if "error" in r]
                chosen = [r for r in chosen if "error" not in r]
                if not chosen:
                    if failed:
                        rows.append([limits_name, label, "failed: " + failed[0]["error"]]
                                    + [""] * 9)
                    continue
                commands = [r["commands"] for r in chosen]
                sent = [c["sent"] for c in commands]
                recovered = sum(1 for r in chosen if r["recovered"])
                rows.append([
                    limits_name, label, len(chosen),
                    spread([r["flood"].get("established_per_second") for r in chosen]),
                    "%s of %s" % (spread([c["ok"] for c in commands]), fmt(median(sent))),
                    spread([c["late"] for c in commands]),
                    spread([c["lost"] for c in commands]),
                    fmt(max([c["worst_ok_seconds"] for c in commands
                             if c["worst_ok_seconds"] is not None] or [None]), 1),
                    spread([r["lines_per_minute"] for r in chosen]),
                    later_minutes(chosen),
                    "%s / %s" % (fmt(median([r["peak"]["threads"] for r in chosen])),
                                 fmt(median([r["peak"]["fds"] for r in chosen]))),
                    "%d of %d" % (recovered, len(chosen)) + (
                        "" if len(chosen) == len([r for r in chosen if r["agent_alive"]])
                        else " (agent ended)"),
                ] + ([] if not failed else ["%d failed" % len(failed)]))
        sections.append("### Flood %s, %s (%s)\n\n%s" % (
            variant, FLOOD_VARIANTS[variant]["title"],
            "; ".join(FLOOD_VARIANTS[variant]["conf"]) or "no ALLOWED_SENDERS=",
            table(["limits", "agent", "reps", "flood connections/s median (range)",
                   "commands OK within %gs" % options.late_after, "late",
                   "no reply or not OK", "worst OK s", "error-stream lines/min",
                   "flood lines / events per minute after the first (most)",
                   "peak threads / fds (median)", "recovered"], rows)))
    details = []
    for r in records:
        if "error" in r:
            details.append([r["variant"], r["limits"], r["server"], r["repetition"] + 1,
                            "failed: " + r["error"]] + [""] * 12)
            continue
        f, c = r["flood"], r["commands"]
        details.append([
            r["variant"], r["limits"], r["server"], r["repetition"] + 1,
            "%s / %s" % (r["limits_in_force"].get("nofile", "?"),
                         r["limits_in_force"].get("nproc", "?")),
            "%s / %s" % (fmt(f.get("attempts_per_second"), 0),
                         fmt(f.get("established_per_second"), 0)) + (
                " (client at its cap of %d)" % f["max_open_cap"]
                if f.get("max_open_cap") and f.get("max_open", 0) >= f["max_open_cap"] else ""),
            "%s / %s / %s" % (fmt(f.get("closed_with_reply")), fmt(f.get("closed_without_reply")),
                              fmt((f.get("reset") or 0) + (f.get("reset_after_reply") or 0))),
            fmt(f.get("hold_p50_seconds"), 2),
            ", ".join("%s %d" % item for item in sorted(f.get("errors", {}).items())) or "0",
            "%d/%d/%d" % (c["ok"], c["late"], c["lost"]) + (
                " (%s)" % ", ".join("%s %d" % item for item in sorted(c["lost_reasons"].items()))
                if c["lost_reasons"] else ""),
            fmt(c["worst_ok_seconds"], 2),
            "%d (%s/min)" % (r["lines_during"], fmt(r["lines_per_minute"], 0)),
            " ".join("%d/%d" % (m["lines"], m["events"]) for m in r.get("flood_minutes", []))
            or "–",
            "%d / %d" % (r["peak"]["threads"], r["peak"]["fds"]),
            "%s / %s" % (fmt((r["at_end"] or {}).get("threads")),
                         fmt((r["at_end"] or {}).get("fds"))),
            (fmt(r.get("settle_seconds"), 1, " s") if r.get("settle_seconds") is not None
             else "not idle") + (", command after %s" % (
                 "OK" if r.get("command_after", {}).get("ok") else "failed")
                 if r["agent_alive"] else ", agent ended"),
            "%d / %d" % (r["script_runs"], r["ok_replies"]),
            r["loadavg"],
        ])
    return "\n\n".join(sections) + "\n\nEach repetition:\n\n" + table(
        ["variant", "limits", "agent", "rep", "nofile / nproc in force (soft/hard)",
         "flood attempts/s / established/s", "flood closed by agent: with reply / without / reset",
         "flood connect to close p50 s", "flood connect errors", "commands OK/late/lost",
         "worst OK s", "error-stream lines during (per min)",
         "flood lines/events in each whole minute", "peak threads / fds",
         "at end threads / fds", "back to idle after", "script runs / OK replies",
         "load before"], details)


TABLES = {
    "throughput": throughput_table,
    "idle": idle_table,
    "burst": burst_table,
    "stop": stop_table,
    "flood": flood_table,
}


# ----------------------------------------------------------------------------- main

def describe_run(options, facts):
    lines = ["# Benchmark run %s" % facts["date"], "",
             "- host: %s cores (%s), %d MB, kernel %s" % (
                 facts["nproc"], facts["cpu"], facts["memory_mb"], facts["kernel"]),
             "- load average (1, 5, 15 min) at the start: %s" % facts["loadavg_start"],
             "- somaxconn %s, tcp_max_syn_backlog %s, pid_max %s" % (
                 facts["somaxconn"], facts["tcp_max_syn_backlog"], facts["pid_max"]),
             "- repetitions: %d; figures are medians with the range of the repetitions"
             % options.repeat,
             "- clients on the same cores: the load generator (epoll), the holder of idle "
             "connections and the command probe, one process each"]
    lines += ["- %s: %s" % (contender.label, contender.describe())
              for contender in options.contenders]
    return lines


def _exit_on_signal(signum, _frame):
    raise SystemExit(128 + signum)


def report(path):
    """Prints the tables of a run saved with --json."""
    with open(path) as source:
        saved = json.load(source)
    options = argparse.Namespace(**saved["options"])
    options.contenders = [Contender(contender["label"], contender["kind"])
                          for contender in saved["contenders"]]
    print("\n".join(saved["description"]) + "\n")
    for name, scenario in saved["scenarios"].items():
        print("## %s (load %s before, %s after, %.0f s)\n\n%s\n" % (
            name, scenario["loadavg_before"], scenario["loadavg_after"], scenario["seconds"],
            TABLES[name](options, scenario["records"])))
    print("Load average at the end: %s" % saved["host"].get("loadavg_end"))
    return 0


def main(argv):
    options = parse_options(argv)
    if options.report:
        return report(options.report)
    # A stop of the benchmark itself still runs the clean-up below.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _exit_on_signal)
    run = Run(options)
    facts = host_facts()
    description = describe_run(options, facts)
    results = {"host": facts, "description": description,
               "contenders": [{"label": contender.label, "kind": contender.kind,
                               "describe": contender.describe()}
                              for contender in options.contenders],
               "options": {key: value for key, value in vars(options).items()
                           if key not in ("contenders", "agent", "agent_rev", "report")},
               "scenarios": {}}
    print("\n".join(description) + "\n", flush=True)
    try:
        for name in options.only:
            before = loadavg()
            started = time.monotonic()
            records = SCENARIOS[name](run)
            results["scenarios"][name] = {"records": records, "loadavg_before": before,
                                          "loadavg_after": loadavg(),
                                          "seconds": time.monotonic() - started}
            section = "## %s (load %s before, %s after, %.0f s)\n\n%s\n" % (
                name, before, loadavg(), time.monotonic() - started,
                TABLES[name](options, records))
            print(section, flush=True)
    finally:
        servers.cleanup()
        if not options.keep:
            subprocess.run(["rm", "-rf", run.base])
        else:
            log("scratch folder kept: %s" % run.base)
    facts["loadavg_end"] = loadavg()
    print("Load average at the end: %s" % facts["loadavg_end"])
    if options.json:
        results["host"] = facts
        with open(options.json, "w") as target:
            json.dump(results, target, indent=1, default=str)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    finally:
        servers.cleanup()
