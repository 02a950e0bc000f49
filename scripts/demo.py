#!/usr/bin/env python3
"""Runs the agent against simulated UPS cards on loopback and shows what happens."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from harness import simcard  # noqa: E402
from harness.test_support import free_port, free_udp_port, wait_until  # noqa: E402

SCRIPT = """#!/bin/sh
# Demonstration shutdown script: records that it ran instead of shutting anything down.
echo "$(date '+%H:%M:%S') shutdown script ran in $(pwd)" >> shutdown-demo.log
"""


def show(title):
    print()
    print("== " + title)


REDUNDANT_SETTINGS = """# Demonstration settings: two UPS units
PORT=%(port)d
REDUNDANT=ENABLE
REDUNDANT_UPS1=127.0.0.2
UPS1_COMMUNITY=public
REDUNDANT_UPS2=127.0.0.3
UPS2_COMMUNITY=public
SNMP_PORT=%(snmp_port)d
SNMP_GET_RETRY=1
SNMP_GET_TIMEOUT=1
FORCRE_SHUTDOWN_TIME=60
REDUNDANT_UPS_OFF=ENABLE
REDUNDANT_UPS_OFF_DELAY=3
UPS_AUTO_RESTART=ENABLE
"""


def start_agent(folder, events_path):
    # The senders that the agent starts print their "OK" on the agent's standard output.
    with open(events_path, "wb") as events:
        agent = subprocess.Popen([os.path.join(folder, "vostrel")], cwd=folder, stderr=events,
                                 stdout=subprocess.DEVNULL)
    started = wait_until(lambda: b"Vostrel Start" in open(events_path, "rb").read(), 10)
    return agent if started else None


def stop_agent(agent):
    agent.send_signal(signal.SIGTERM)
    try:
        agent.wait(timeout=10)
    except subprocess.TimeoutExpired:
        agent.kill()


def redundant_demo(bin_dir):
    """Two UPS units: a command from one card is held while the other UPS still feeds; the
    second card's command shuts down, after both cards have been told to switch off."""
    folder = tempfile.mkdtemp(prefix="vostrel redundant demo ")
    port = free_port()
    snmp_port = free_udp_port("127.0.0.2", "127.0.0.3")
    for name in ("vostrel", "vostrelcmd", "Vostrel.keys", "Vostrelcmd.keys"):
        shutil.copy2(os.path.join(bin_dir, name), folder)
    with open(os.path.join(folder, "Vostrel.conf"), "w") as conf:
        conf.write(REDUNDANT_SETTINGS % {"port": port, "snmp_port": snmp_port})
    with open(os.path.join(folder, "doshutdown.sh"), "w") as script:
        script.write(SCRIPT)

    show("redundant mode: agent folder %s, cards 127.0.0.2 and 127.0.0.3 (SNMP on UDP %d, "
         "card commands on TCP 7006)" % (folder, snmp_port))
    keys = os.path.join(folder, "Vostrel.keys")
    cards = {}
    for host in ("127.0.0.2", "127.0.0.3"):
        cards[host] = (simcard.SnmpResponder(host, snmp_port, "public", output_source=3).start(),
                       simcard.CardReceiver(host, 7006, keys).start())
    events_path = os.path.join(folder, "events.log")
    agent = start_agent(folder, events_path)
    try:
        if agent is None:
            print("the agent did not start")
            return 1
        show("card 2's UPS runs on battery (output source 5); card 1 sends the shutdown command")
        cards["127.0.0.3"][0].output_source = 5
        reply = simcard.send_shutdown("127.0.0.1", port, source="127.0.0.2")
        print("reply: %r; shutdown script ran: %s"
              % (reply, os.path.exists(os.path.join(folder, "shutdown-demo.log"))))

        show("card 2 sends the shutdown command too, within FORCRE_SHUTDOWN_TIME")
        reply = simcard.send_shutdown("127.0.0.1", port, source="127.0.0.3", timeout=30)
        print("reply: %r" % reply)
        wait_until(lambda: os.path.exists(os.path.join(folder, "shutdown-demo.log")), 5)
        for host in ("127.0.0.2", "127.0.0.3"):
            for command in cards[host][1].received:
                print("card %s received %s: command digit %s, delay %s minutes, restore in %s "
                      "minutes" % (host, command["plain"], command["command_digit"],
                                   command["delay_text"], command["restore_minutes"]))
    finally:
        if agent is not None:
            stop_agent(agent)
        for snmp, receiver in cards.values():
            snmp.stop()
            receiver.stop()

    show("what the shutdown script did")
    log = os.path.join(folder, "shutdown-demo.log")
    print(open(log).read().rstrip() if os.path.exists(log) else "(nothing)")
    show("events the agent recorded in redundant mode")
    print(open(events_path, encoding="utf-8", errors="replace").read().rstrip())
    shutil.rmtree(folder, ignore_errors=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="vostrel demo ")
    port = free_port()
    for name in ("vostrel", "vostrelcmd", "Vostrel.keys", "Vostrelcmd.keys"):
        shutil.copy2(os.path.join(args.bin_dir, name), folder)
    with open(os.path.join(folder, "Vostrel.conf"), "w") as conf:
        conf.write("# Demonstration settings\nPORT=%d\n" % port)
    with open(os.path.join(folder, "doshutdown.sh"), "w") as script:
        script.write(SCRIPT)

    show("agent folder: %s (port %d)" % (folder, port))
    events_path = os.path.join(folder, "events.log")
    with open(events_path, "wb") as events:
        agent = subprocess.Popen([os.path.join(folder, "vostrel")], cwd=folder, stderr=events)
    try:
        if not wait_until(lambda: b"Vostrel Start" in open(events_path, "rb").read(), 10):
            print("the agent did not start")
            return 1

        show("UPS card 127.0.0.2 sends the plain shutdown command NPS00010001")
        reply = simcard.send_shutdown("127.0.0.1", port, secure=False, source="127.0.0.2")
        print("reply: %r" % reply)

        show("UPS card 127.0.0.3 sends the 51-character secure shutdown command")
        reply = simcard.send_shutdown("127.0.0.1", port, secure=True,
                                      keys_path=os.path.join(folder, "Vostrelcmd.keys"),
                                      source="127.0.0.3")
        print("reply: %r" % reply)

        show("a card command sent to the agent instead of a card")
        card = subprocess.run([os.path.join(folder, "vostrelcmd"), "-i", "127.0.0.1", "-p", str(port),
                               "-c"], capture_output=True, text=True, timeout=30)
        print("vostrelcmd -i 127.0.0.1 -p %d -c  ->  %s (exit %d)"
              % (port, card.stdout.strip(), card.returncode))
        print("error stream: %s" % card.stderr.strip())

        show("the sender sends the secure service command: vostrelcmd 127.0.0.1 %d -SC" % port)
        sent = subprocess.run([os.path.join(folder, "vostrelcmd"), "127.0.0.1", str(port), "-SC"],
                              capture_output=True, text=True, timeout=30)
        print("output: %s (exit %d)" % (sent.stdout.strip(), sent.returncode))

        show("a drill: vostrelcmd -i 127.0.0.1 -p %d -drill walks the shutdown path and shuts "
             "nothing down" % port)
        drill = subprocess.run([os.path.join(folder, "vostrelcmd"), "-i", "127.0.0.1", "-p",
                                str(port), "-drill"], capture_output=True, text=True, timeout=180)
        print(drill.stdout.rstrip())
        print("(exit %d)" % drill.returncode)

        show("the sender tells a simulated card at 127.0.0.2 to shut its UPS down in 5 minutes "
             "and restart it at 23:30")
        card_port = free_port()
        receiver = simcard.CardReceiver("127.0.0.2", card_port,
                                        os.path.join(folder, "Vostrel.keys"))
        receiver.start()
        try:
            sent = subprocess.run([os.path.join(folder, "vostrelcmd"), "-i", "127.0.0.2", "-p",
                                   str(card_port), "-d", "5", "-s", "23:30"],
                                  capture_output=True, text=True, timeout=30)
            print("output: %s (exit %d)" % (sent.stdout.strip(), sent.returncode))
            wait_until(lambda: receiver.received, 5)
            for command in receiver.received:
                print("card received %s -> %s: command digit %s, delay %s, restore in %s minutes"
                      % (command["text"][:20] + "...", command["plain"], command["command_digit"],
                         command["delay_text"], command["restore_minutes"]))
        finally:
            receiver.stop()

        wait_until(lambda: os.path.exists(os.path.join(folder, "shutdown-demo.log")), 5)
    finally:
        agent.send_signal(signal.SIGTERM)
        try:
            agent.wait(timeout=10)
        except subprocess.TimeoutExpired:
            agent.kill()

    show("what the shutdown script did")
    log = os.path.join(folder, "shutdown-demo.log")
    print(open(log).read().rstrip() if os.path.exists(log) else "(nothing)")
    show("events the agent recorded (journald priority, event ID, text)")
    print(open(events_path, encoding="utf-8", errors="replace").read().rstrip())
    shutil.rmtree(folder, ignore_errors=True)
    return redundant_demo(args.bin_dir)


if __name__ == "__main__":
    sys.exit(main())
