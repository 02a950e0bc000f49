"""The Wine side of the tests: the tree's loader in the test prefix, the service-manager helper
svcctl.exe, the registry, and the agent's events as Wine traces them in the session log."""

import os
import re
import struct
import subprocess
import sys

from .constants import ERROR_SERVICE_DOES_NOT_EXIST, SERVICE_NAME, SERVICE_STOPPED
from .test_support import wait_until
from .wine_unit_run import LOADER_NEVER_STARTED, WINE_DEBUG_CHANNELS


class Wine:
    """The tree's Wine loader, pointed at the test prefix and its persistent server."""

    def __init__(self, options):
        self.options = options
        self.loader = options.wine_loader
        self.prefix = options.wineprefix
        os.environ["WINEPREFIX"] = options.wineprefix
        # Wine starts the session's further processes with WINELOADER and the server with
        # WINESERVER; PATH order decides nothing.
        os.environ["WINELOADER"] = options.wine_loader
        os.environ["WINESERVER"] = options.wineserver
        os.environ.setdefault("WINEDEBUG", WINE_DEBUG_CHANNELS)

    def command(self, *arguments):
        """The command line that runs a Windows program with the tree's Wine loader."""
        return [self.loader] + [str(argument) for argument in arguments]

    def run(self, arguments, timeout=60, cwd=None, env=None):
        """Runs one Windows program under Wine and returns the completed process (bytes). A run
        in which Wine's loader failed before the program's first instruction (the program never
        ran) is started once more, and said so on standard error; nothing else is retried."""
        for attempt in (1, 2):
            completed = subprocess.run(self.command(*arguments), stdin=subprocess.DEVNULL,
                                       capture_output=True, timeout=timeout, cwd=cwd, env=env)
            if (attempt == 2 or completed.returncode == 0 or
                    LOADER_NEVER_STARTED.encode() not in completed.stderr):
                return completed
            print("the Wine loader failed before %s ran (%s): started once more"
                  % (os.path.basename(str(arguments[0])), LOADER_NEVER_STARTED), file=sys.stderr)
        return completed

    def drive_c(self, *names):
        """A path under the prefix's drive C."""
        return os.path.join(self.prefix, "drive_c", *names)

    def restart_session(self):
        """Ends the Wine session and boots a new one, as a reboot of Windows does: every
        process ends, and the new session starts the automatic services again, their output
        going on in the same session log."""
        script = os.path.join(self.options.source_dir, "tests", "wine", "wine_prefix.sh")
        subprocess.run(["sh", script, "restart", self.prefix], check=True, timeout=300,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    def session_log(self):
        """The log of the session that the Wine fixture booted."""
        return SessionLog(os.path.join(os.path.dirname(self.prefix), "wine-session.log"))

    def svcctl(self, *arguments, timeout=60):
        """Runs the service-manager helper and returns its one result line as a dict, numbers
        as numbers."""
        program = os.path.join(self.options.tests_dir, "svcctl.exe")
        completed = self.run([program] + [str(a) for a in arguments], timeout=timeout)
        lines = completed.stdout.decode("ascii", "replace").strip().splitlines()
        if not lines:
            raise AssertionError("svcctl %s printed nothing (exit %d, stderr %r)"
                                 % (arguments, completed.returncode, completed.stderr[-500:]))
        fields = dict(item.split("=", 1) for item in lines[-1].split() if "=" in item)
        return {key: int(value) if value.isdigit() else value for key, value in fields.items()}

    def remove_service(self, name=SERVICE_NAME):
        """Stops and deletes a test service if it exists, within bounded waits."""
        if self.svcctl("query", name).get("error") == ERROR_SERVICE_DOES_NOT_EXIST:
            return
        self.svcctl("control", name, 1)
        self.svcctl("wait", name, SERVICE_STOPPED, 10000)
        self.svcctl("delete", name)

    def reg_query(self, key):
        """The values of a registry key in the prefix as {name: (type, data)}, or None when the
        key is missing. Wine flushes its registry files lazily: ask Wine, not the files."""
        completed = self.run(["reg", "query", key])
        if completed.returncode != 0:
            return None
        values = {}
        for line in completed.stdout.decode("utf-8", "replace").splitlines():
            match = re.match(r"^\s+(\S+)\s+(REG_\w+)\s+(.*?)\s*$", line)
            if match:
                values[match.group(1)] = (match.group(2), match.group(3))
        return values


# Wine's service manager takes the recovery actions without keeping them, and traces the call.
RECOVERY_TRACE = re.compile(rb"svcctl_ChangeServiceConfig2W SERVICE_CONFIG_FAILURE_ACTIONS not "
                            rb"implemented: period (\d+)")


def service_recovery(wine, log, since, name=SERVICE_NAME):
    """The recovery of the service as the service manager shows it after the log offset: a dict
    with the reset period in seconds, the actions as (type, delay) pairs and the flag for stops
    with an exit code. From the service's registry values where the manager keeps them;
    otherwise (Wine 8) from its trace of the call, which gives the reset period alone, the other
    two then None. None when neither shows anything."""
    service = wine.reg_query("HKLM\\System\\CurrentControlSet\\Services\\" + name) or {}
    if "FailureActions" in service:
        # SERVICE_FAILURE_ACTIONS as stored: reset period, then the count of actions at the
        # end of the record's head, then each action's type and delay.
        data = bytes.fromhex(service["FailureActions"][1])
        reset, count = struct.unpack_from("<I", data, 0)[0], struct.unpack_from("<I", data, 12)[0]
        actions = [struct.unpack_from("<II", data, len(data) - 8 * (count - i))
                   for i in range(count)]
        flag = service.get("FailureActionsOnNonCrashFailures")
        return {"reset": reset, "actions": actions,
                "non_crash": None if flag is None else int(flag[1], 16)}
    with open(log.path, "rb") as trace:
        trace.seek(since)
        found = RECOVERY_TRACE.findall(trace.read())
    if not found:
        return None
    return {"reset": int(found[-1]), "actions": None, "non_crash": None}


class SessionLog:
    """The agent's events as Wine traces them in the session log.

    Wine's event log stores nothing; a ReportEventW call shows as
        0150:fixme:advapi:ReportEventW (CAFE4242,0x0004,0x0000,0x40000002,00000000,0x0001,...)
    (type, category, event ID, string count; ReportEventA passes its call on and shows this line
    too) and its insertion string, on the trace, warn or err channel by event type, as
        0150:trace:eventlog:ReportEventW L"17006"
    Wine writes characters beyond ASCII as a backslash and four hexadecimal digits, and cuts a
    long string, ending it with "..." after the closing quote; such a text is kept as far as it
    goes, with "truncated" set. Lines of different threads interleave, so the two are joined by
    the thread number.
    """

    REPORT = re.compile(r"^([0-9a-f]+):fixme:advapi:ReportEventW \([0-9A-Fa-f]+,0x([0-9a-f]+),"
                        r"0x([0-9a-f]+),0x([0-9a-f]+),[0-9A-Fa-f]+,0x([0-9a-f]+),")
    STRING = re.compile(r'^([0-9a-f]+):(?:trace|warn|err):eventlog:ReportEventW L"(.*)"(\.\.\.)?$')
    ESCAPE = re.compile(r"\\(?:([0-9a-f]{4})|(.))")
    ESCAPED = {"n": "\n", "r": "\r", "t": "\t"}

    def __init__(self, path):
        self.path = path

    def exists(self):
        return os.path.exists(self.path)

    def size(self):
        return os.path.getsize(self.path)

    def events(self, since=0):
        """The events logged after the byte offset, in order, as dicts."""
        with open(self.path, "rb") as log:
            log.seek(since)
            data = log.read()
        # Only whole lines: a service may be writing the last one right now.
        data = data[:data.rfind(b"\n") + 1]
        events = []
        waiting = {}
        for line in data.decode("utf-8", "replace").splitlines():
            match = self.REPORT.match(line)
            if match:
                thread, event_type, category, event_id, strings = match.groups()
                event = {"type": int(event_type, 16), "category": int(category, 16),
                         "id": int(event_id, 16), "strings": int(strings, 16), "text": None,
                         "truncated": False}
                events.append(event)
                if event["strings"] > 0:
                    waiting[thread] = event
                continue
            match = self.STRING.match(line)
            if match and match.group(1) in waiting:
                event = waiting.pop(match.group(1))
                event["text"] = self.unescape(match.group(2))
                event["truncated"] = match.group(3) is not None
        return events

    @classmethod
    def unescape(cls, text):
        """The string as the program wrote it, from Wine's escaped form of it."""
        def character(match):
            if match.group(1):
                return chr(int(match.group(1), 16))
            return cls.ESCAPED.get(match.group(2), match.group(2))
        return cls.ESCAPE.sub(character, text)

    def id_texts(self, since=0):
        """The events after the byte offset as (event ID, insertion text or None)."""
        return [(event["id"], event["text"]) for event in self.events(since)]

    def wait_for(self, since, event_id, text=None, timeout=10.0):
        """Waits for an event with the ID (and insertion text) after the offset; returns the
        events seen so far, or fails with them."""
        def found():
            seen = self.events(since)
            if any(e["id"] == event_id and (text is None or e["text"] == text) for e in seen):
                return seen
            return None
        seen = wait_until(found, timeout)
        if not seen:
            raise AssertionError("no event 0x%08X %r within %.0f s; seen since then: %s"
                                 % (event_id, text, timeout, self.events(since)))
        return seen


def find_event(events, event_id, text):
    """The index and the event of the first with the ID and insertion text, or fails."""
    for index, event in enumerate(events):
        if event["id"] == event_id and event["text"] == text:
            return index, event
    raise AssertionError("no event 0x%08X %r in %s" % (event_id, text, events))
