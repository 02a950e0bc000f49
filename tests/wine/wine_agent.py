"""The agent installed as the service "VostrelSrv" in the Wine test prefix, for the Wine tests
that need it configured their own way. Events are read from the Wine session log (see
agent_service_test.SessionLog); the shutdown script counts its runs in a file."""

import os
import shutil
import time

import agent_service_test
from agent_service_test import SERVICE_NAME, SERVICE_RUNNING, SERVICE_STOPPED, SessionLog, svcctl
from harness.test_support import free_port

ID_START = 0x40000002


class WineAgent:
    def __init__(self, args, folder_name):
        # The helpers of agent_service_test read the test options from their own module.
        agent_service_test.ARGS = args
        self.args = args
        self.folder = os.path.join(args.wineprefix, "drive_c", folder_name)
        self.windows_folder = "C:\\" + folder_name
        self.log = SessionLog(os.path.join(os.path.dirname(args.wineprefix), "wine-session.log"))
        self.mark = None
        self.port = None

    def install(self, configuration_lines, arguments=(), with_sender=False):
        """Installs and starts the agent with the configuration lines and command-line arguments;
        waits for its Start event and returns its port."""
        agent_service_test.remove_service()
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        names = ["Vostrel.exe", "Vostrel.keys"]
        if with_sender:
            names += ["Vostrelcmd.exe", "Vostrelcmd.keys"]
        for name in names:
            shutil.copy(os.path.join(self.args.bin_dir, name), self.folder)
        self.port = free_port()
        lines = ["PORT=%d" % self.port] + list(configuration_lines)
        with open(os.path.join(self.folder, "Vostrel.conf"), "wb") as conf:
            conf.write("".join(line + "\r\n" for line in lines).encode("ascii"))
        with open(os.path.join(self.folder, "doshutdown.bat"), "wb") as script:
            script.write(b"@echo off\r\necho run>> runs.txt\r\n")

        self.mark = self.log.size()
        binary_path = " ".join(['"%s\\Vostrel.exe"' % self.windows_folder] + list(arguments))
        for step in (("create", SERVICE_NAME, binary_path), ("start", SERVICE_NAME),
                     ("wait", SERVICE_NAME, SERVICE_RUNNING, 15000)):
            answer = svcctl(*step)
            if answer["ok"] != 1:
                raise AssertionError("service %s failed: %s" % (step[0], answer))
        self.log.wait_for(self.mark, ID_START, str(self.port), timeout=15)
        return self.port

    def events(self):
        return [(event["id"], event["text"]) for event in self.log.events(self.mark)]

    def script_runs(self):
        try:
            with open(os.path.join(self.folder, "runs.txt"), "rb") as runs:
                return len(runs.read().split())
        except FileNotFoundError:
            return 0

    def stop(self):
        """Stops the service; returns the seconds from the request to the stopped state."""
        requested = time.monotonic()
        svcctl("control", SERVICE_NAME, 1)
        stopped = svcctl("wait", SERVICE_NAME, SERVICE_STOPPED, 15000)
        if stopped["ok"] != 1:
            raise AssertionError("service did not stop: %s" % stopped)
        return time.monotonic() - requested

    def remove(self):
        agent_service_test.remove_service()
        shutil.rmtree(self.folder, ignore_errors=True)
