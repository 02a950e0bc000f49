"""The servers that the benchmark measures: the agent, installed in a scratch folder as an
administrator would install it, and the baseline, a socat listener that starts a small shell
responder per connection and runs the same shutdown script.

Every process started here is recorded, and cleanup() ends each of them by its own process
group id (each is started as the leader of a new session), on every path out of the benchmark.
"""

import os
import resource
import shutil
import signal
import subprocess
import time

# The shutdown script of both servers: one line per run, appended with a single write, so that
# runs from many connections at once can be counted afterwards.
SHUTDOWN_SCRIPT = "echo run >> runs.log\n"

# The baseline's per-connection responder. socat starts it with the connection on its standard
# input and output. Like the agent it reads once, at most 64 bytes; a text that begins with the
# plain shutdown command starts the script and is answered "OK", anything else "CMD_ERROR". The
# script runs in the background with its output elsewhere, so that, as with the agent, the reply
# goes out once the script has started and socat closes the connection when the responder ends.
BASELINE_RESPONDER = """\
request=$(dd bs=64 count=1 2>/dev/null)
case "$request" in
    NPS00010001*)
        /bin/sh ./doshutdown.sh </dev/null >/dev/null 2>&1 &
        printf 'OK\\000' ;;
    *)
        printf 'CMD_ERROR\\000' ;;
esac
"""

# Limits that an agent of the comparison may be given, as a service manager would set them.
LIMIT_NAMES = {"nofile": "descriptor limit", "nofilehard": "soft and hard descriptor limit",
               "nproc": "thread limit (as nobody)"}
NOBODY = 65534

START_TIMEOUT = 20.0
STOP_TIMEOUT = 15.0

_started = []  # every Popen started through track(), for cleanup()


def track(process):
    """Records a process started as a session leader, so that cleanup() can end it."""
    _started.append(process)
    return process


def untrack(process):
    """Forgets a process that has ended and been reaped."""
    if process in _started:
        _started.remove(process)


def exit_status(process):
    """The exit status of a process that has ended, None while it runs. It does not reap the
    process: as long as it is a zombie its pid, which is also its process group id, cannot be
    handed to another process, so that the group can still be ended safely."""
    if process.returncode is not None:
        return process.returncode
    try:
        info = os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return -1
    if info is None:
        return None
    return info.si_status if info.si_code == os.CLD_EXITED else -info.si_status


def end_group(process):
    """Ends the process and everything left in its process group, then reaps it. The group id
    is the pid of a process this benchmark started as a session leader; once that process has
    been reaped, its number may belong to someone else, so then nothing is sent."""
    if process.returncode is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        # The members die a moment later; the leader, a zombie until it is reaped below, keeps
        # the group id reserved meanwhile.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(
                pid != process.pid for pid in _group_members(process.pid)):
            time.sleep(0.02)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    untrack(process)


def cleanup():
    """Ends every process that this module started and that has not been reaped yet."""
    for process in list(_started):
        end_group(process)


def _group_members(pgid):
    """Pids of the processes whose process group is pgid."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as stat:
                text = stat.read().decode("ascii", "replace")
        except OSError:
            continue
        # The command name may contain blanks and parentheses; the fields follow its last ')'.
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[2]) == pgid:
            members.append(int(entry))
    return members


def _read_status(pid):
    values = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmSize", "Threads"):
                values[key] = int(rest.split()[0])
    return values


def _read_pss_kb(pid):
    with open("/proc/%d/smaps_rollup" % pid) as rollup:
        for line in rollup:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def _fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def _listening(port):
    """Whether some socket listens on the TCP port (IPv4), read from /proc/net/tcp so that no
    connection has to be made to find out."""
    wanted = ":%04X" % port
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1].endswith(wanted) and fields[3] == "0A":
                return True
    return False


class Usage:
    """Resources of one server at one moment: processes, threads, descriptors, resident
    (proportional set size, summed over the server's processes) and virtual size in kB."""

    def __init__(self, processes=0, threads=0, fds=0, pss_kb=0, rss_kb=0, vsz_kb=0):
        self.processes = processes
        self.threads = threads
        self.fds = fds
        self.pss_kb = pss_kb
        self.rss_kb = rss_kb
        self.vsz_kb = vsz_kb

    def as_dict(self):
        return dict(self.__dict__)


class Server:
    """Base of both servers: a folder, a port, one process started as a session leader."""

    kind = None

    def __init__(self, label, base, port):
        self.label = label
        self.port = port
        self.folder = os.path.join(base, "%s-%d" % (label, port))
        os.makedirs(self.folder)
        with open(os.path.join(self.folder, "doshutdown.sh"), "w") as script:
            script.write(SHUTDOWN_SCRIPT)
        self.process = None
        self._output = None

    def script_runs(self):
        try:
            with open(os.path.join(self.folder, "runs.log")) as runs:
                return sum(1 for _ in runs)
        except FileNotFoundError:
            return 0

    def _spawn(self, argv, environment, cwd, preexec=None):
        self._output = open(os.path.join(self.folder, "output.log"), "wb")
        self.process = track(subprocess.Popen(
            argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=self._output,
            stderr=subprocess.STDOUT, env=environment, start_new_session=True,
            preexec_fn=preexec))

    def output(self):
        with open(os.path.join(self.folder, "output.log"), "rb") as log:
            return log.read().decode("utf-8", "replace")

    def alive(self):
        return self.process is not None and exit_status(self.process) is None

    def request_stop(self):
        """Sends the stop request and returns its time (monotonic)."""
        requested = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        return requested

    def wait_exit(self, timeout=STOP_TIMEOUT):
        """Waits for the main process; returns its exit time (monotonic, to about 5 ms) or
        None."""
        deadline = time.monotonic() + timeout
        while exit_status(self.process) is None:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.005)
        return time.monotonic()

    def left_behind(self):
        """Processes of the server's group other than the main one (socat's children)."""
        return [pid for pid in _group_members(self.process.pid) if pid != self.process.pid]

    def finish(self):
        """Ends the server and whatever is left of it; safe to call more than once."""
        if self.process is not None:
            end_group(self.process)
        if self._output is not None:
            self._output.close()
            self._output = None


class AgentServer(Server):
    """The agent, installed as an administrator installs it: the program, its key file (owner
    only), Vostrel.conf naming the port and doshutdown.sh, all in one folder."""

    kind = "agent"

    def __init__(self, label, base, port, binary, keys, environment, limits=None,
                 conf_lines=()):
        super().__init__(label, base, port)
        self.binary = os.path.join(self.folder, "vostrel")
        shutil.copy2(binary, self.binary)
        shutil.copyfile(keys, os.path.join(self.folder, "Vostrel.keys"))
        os.chmod(os.path.join(self.folder, "Vostrel.keys"), 0o600)
        with open(os.path.join(self.folder, "Vostrel.conf"), "w") as conf:
            conf.write("PORT=%d\n" % port)
            for line in conf_lines:
                conf.write(line + "\n")
        self.environment = environment
        self.limits = limits or {}
        if "nproc" in self.limits:
            # RLIMIT_NPROC does not apply to root, so the agent runs as nobody then, in a folder
            # that nobody owns.
            os.chmod(base, 0o711)
            for folder, _, files in os.walk(self.folder):
                os.chown(folder, NOBODY, NOBODY)
                for name in files:
                    os.chown(os.path.join(folder, name), NOBODY, NOBODY)

    def _apply_limits(self):
        """Runs in the child before the agent starts: the limits a service manager may set."""
        if "nofile" in self.limits:
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(self.limits["nofile"], hard), hard))
        if "nofilehard" in self.limits:
            # The agent lifts its soft limit to the hard one at start; only a hard limit (as
            # "prlimit --nofile=N" sets both) stays in force.
            wanted = min(self.limits["nofilehard"], resource.getrlimit(resource.RLIMIT_NOFILE)[1])
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
        if "nproc" in self.limits:
            resource.setrlimit(resource.RLIMIT_NPROC, (self.limits["nproc"],) * 2)
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)

    def start(self):
        # Started from another folder: the agent finds its files beside itself.
        self._spawn([self.binary], self.environment, cwd="/",
                    preexec=self._apply_limits if self.limits else None)
        start_line = "Vostrel Start (port %d)." % self.port
        deadline = time.monotonic() + START_TIMEOUT
        while start_line not in self.output():
            if not self.alive() or time.monotonic() > deadline:
                raise RuntimeError("agent %s did not start:\n%s" % (self.label, self.output()))
            time.sleep(0.05)
        # The accept thread is let go at the worker's first poll, half a second after Start;
        # the idle figures are taken once it runs.
        time.sleep(1.0)

    def usage(self):
        pid = self.process.pid
        status = _read_status(pid)
        return Usage(processes=1, threads=status.get("Threads", 0), fds=_fd_count(pid),
                     pss_kb=_read_pss_kb(pid), rss_kb=status.get("VmRSS", 0),
                     vsz_kb=status.get("VmSize", 0))

    def quick_usage(self):
        """Threads and descriptors only: cheap enough to poll often."""
        pid = self.process.pid
        return Usage(processes=1, threads=_read_status(pid).get("Threads", 0), fds=_fd_count(pid))

    def held_connections(self, idle):
        """Connections the agent holds now: its descriptors beyond those it has when idle."""
        return max(0, _fd_count(self.process.pid) - idle.fds)

    def count_events(self, text):
        return self.output().count(text)

    def output_lines(self):
        """Lines the agent has written so far (its error stream, where every event and
        diagnostic is one line, and its few lines of standard output), counted without holding
        the whole file, which a flood makes tens of megabytes long."""
        count = 0
        with open(os.path.join(self.folder, "output.log"), "rb") as log:
            for chunk in iter(lambda: log.read(1 << 20), b""):
                count += chunk.count(b"\n")
        return count

    def limits_in_force(self):
        """The descriptor and process limits of the running agent from /proc, soft/hard: what
        it actually has, after the host's hard limit and the agent's own raise."""
        found = {}
        with open("/proc/%d/limits" % self.process.pid) as limits:
            for line in limits:
                for key, name in (("Max open files", "nofile"), ("Max processes", "nproc")):
                    if line.startswith(key):
                        found[name] = "/".join(line[len(key):].split()[:2])
        return found


class BaselineServer(Server):
    """socat with a backlog of 1, forking per connection and starting the responder."""

    kind = "baseline"

    def __init__(self, label, base, port):
        super().__init__(label, base, port)
        with open(os.path.join(self.folder, "responder.sh"), "w") as responder:
            responder.write(BASELINE_RESPONDER)

    def start(self):
        argv = ["socat", "-t0", "TCP-LISTEN:%d,reuseaddr,fork,backlog=1" % self.port,
                "EXEC:/bin/sh %s" % os.path.join(self.folder, "responder.sh")]
        environment = dict(os.environ)
        # The responder finds the script in its working directory, which socat passes on.
        self._spawn(argv, environment, cwd=self.folder)
        deadline = time.monotonic() + START_TIMEOUT
        while not _listening(self.port):
            if not self.alive() or time.monotonic() > deadline:
                raise RuntimeError("socat did not start:\n%s" % self.output())
            time.sleep(0.05)
        time.sleep(1.0)

    def _members(self):
        return _group_members(self.process.pid)

    def usage(self):
        total = Usage()
        for pid in self._members():
            try:
                status = _read_status(pid)
                pss = _read_pss_kb(pid)
                fds = _fd_count(pid)
            except (OSError, ValueError):
                continue  # ended while being read
            total.processes += 1
            total.threads += status.get("Threads", 0)
            total.fds += fds
            total.pss_kb += pss
            total.rss_kb += status.get("VmRSS", 0)
            total.vsz_kb += status.get("VmSize", 0)
        return total

    def quick_usage(self):
        members = self._members()
        return Usage(processes=len(members), threads=len(members))

    def held_connections(self, idle):
        """Connections socat holds now: one forked socat child per connection."""
        count = 0
        for pid in self._members():
            try:
                with open("/proc/%d/comm" % pid) as comm:
                    if comm.read().strip() == "socat":
                        count += 1
            except OSError:
                continue
        return max(0, count - 1)

    def count_events(self, text):
        return None  # socat records no events


def pids_in_use():
    return sum(1 for entry in os.listdir("/proc") if entry.isdigit())


def read_listen_counters():
    """The kernel's TcpExt ListenOverflows and ListenDrops (host-wide counters)."""
    with open("/proc/net/netstat") as netstat:
        lines = netstat.read().splitlines()
    for header, values in zip(lines[::2], lines[1::2]):
        if header.startswith("TcpExt:"):
            table = dict(zip(header.split()[1:], values.split()[1:]))
            return {"ListenOverflows": int(table.get("ListenOverflows", 0)),
                    "ListenDrops": int(table.get("ListenDrops", 0))}
    return {"ListenOverflows": 0, "ListenDrops": 0}
