"""The agent's events and the service manager's states and codes, as the tests expect them.

Under Wine the events are read from the session log as (type, event ID, insertion text); on
Linux the agent writes each as one line on its error stream, in the forms below.
"""

import re

SERVICE_NAME = "VostrelSrv"

# Event types of ReportEvent.
EVENT_ERROR = 1
EVENT_WARNING = 2
EVENT_INFORMATION = 4

# Event IDs of the agent's message table.
ID_CMD_OK = 0x40000001
ID_START = 0x40000002
ID_RECV_START = 0x40000004
ID_NODE_UP = 0x40000104
ID_UPS1_HELD = 0x40000201
ID_UPS2_HELD = 0x40000202
ID_UPS1_RESTORED = 0x40000211
ID_UPS2_RESTORED = 0x40000212
ID_ALREADY_COMMANDED = 0x40000213
ID_UPS1_STATUS = 0x40000214
ID_UPS2_STATUS = 0x40000215
ID_DRILL_OK = 0x40000401
ID_SCRIPT_END = 0x40000411
ID_CMD_TIMEOUT = 0x80000011
ID_SOCKET_ERROR = 0x80000012
ID_CMD_ERROR = 0x80000014
ID_STOP = 0x80000018
ID_NODE_DOWN = 0x80000102
ID_WARNING_LINE = 0x80000301
ID_DRILL_NG = 0x80000402
ID_SCRIPT_FAILED = 0x80000412
ID_SCRIPT_RUNNING_AT_STOP = 0x80000413
ID_LISTEN_ERROR = 0xC0000101
ID_ERROR_LINE = 0xC0000302

# The texts of the message table, as the event viewer must show them (one ends with a blank).
MESSAGES = {
    ID_CMD_OK: "Vostrel CMD OK (from %1).",
    ID_START: "Vostrel Start (port %1).",
    ID_RECV_START: "Vostrel Recv Start (from %1).",
    ID_NODE_UP: "Vostrel Node is alive (ip %1).",
    ID_UPS1_HELD: "Vostrel UPS1 CMD OK (from %1).",
    ID_UPS2_HELD: "Vostrel UPS2 CMD OK (from %1).",
    ID_UPS1_RESTORED: "Vostrel UPS1 RESTOR (from %1).",
    ID_UPS2_RESTORED: "Vostrel UPS2 RESTOR (from %1).",
    ID_ALREADY_COMMANDED: "Vostrel ALREDY CMD (from %1).",
    ID_UPS1_STATUS: "Vostrel GET UPS1 STATUS(%1).",
    ID_UPS2_STATUS: "Vostrel GET UPS2 STATUS(%1).",
    ID_DRILL_OK: "Vostrel DRILL OK (from %1).",
    ID_SCRIPT_END: "Vostrel SCRIPT END (%1).",
    ID_CMD_TIMEOUT: "Vostrel CMD Time Out (from %1). ",
    ID_SOCKET_ERROR: "Vostrel Socket Error (from %1).",
    ID_CMD_ERROR: "Vostrel CMD Error (from %1).",
    ID_STOP: "Vostrel STOP.",
    ID_NODE_DOWN: "Vostrel Node isn't alive (ip %1).",
    ID_DRILL_NG: "Vostrel DRILL NG (from %1).",
    ID_SCRIPT_FAILED: "Vostrel SCRIPT FAILED (%1).",
    ID_SCRIPT_RUNNING_AT_STOP: "Vostrel SCRIPT RUNNING AT STOP (%1).",
    ID_LISTEN_ERROR: "tcp_listen error for 0.0.0.0, %1.",
    # The agent's warning and error lines, where they are events too (Windows).
    ID_WARNING_LINE: "%1",
    ID_ERROR_LINE: "%1",
}

# The events as lines of the Linux agent's error stream: the journal priority, the event ID and
# the expanded text.
EVENT_CMD_OK = "<6>0x40000001 Vostrel CMD OK (from %s)."
EVENT_START = "<6>0x40000002 Vostrel Start (port %d)."
EVENT_RECV_START = "<6>0x40000004 Vostrel Recv Start (from %s)."
EVENT_SOCKET_ERROR = "<4>0x80000012 Vostrel Socket Error (from %s)."
EVENT_CMD_ERROR = "<4>0x80000014 Vostrel CMD Error (from %s)."
EVENT_STOP = "<4>0x80000018 Vostrel STOP."
EVENT_LISTEN_ERROR = "<3>0xC0000101 tcp_listen error for 0.0.0.0, %d."
EVENT_LINE = re.compile(r"^<\d>0x([0-9A-F]{8}) (.*)$")
# The insertion stands in the last parentheses: "(from %1)", "(ip %1)" or "STATUS(%1)".
INSERTION = re.compile(r"\((?:from |ip )?([^()]*)\)\.?\s*$")

# The numbers of the output-source query's results and of the reachability probe's outcomes, as
# the net_check helper prints them. A query's number is also what events 26 and 27 carry and
# what "-check" and the drill show in parentheses after the words.
QUERY_ANSWER_WITHOUT_VALUE = 0
QUERY_NO_ANSWER = -5
QUERY_RECEIVE_FAILED = -8
PROBE_ANSWERED = 0
PROBE_CONNECT_FAILED = -4
PROBE_NO_ANSWER = -5

# States of Windows' service manager.
SERVICE_STOPPED = 1
SERVICE_STOP_PENDING = 3
SERVICE_RUNNING = 4
SERVICE_PAUSE_PENDING = 6
SERVICE_PAUSED = 7

# System error codes.
ERROR_SERVICE_DOES_NOT_EXIST = 1060
ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063
ERROR_SERVICE_SPECIFIC_ERROR = 1066
# The agent's service-specific exit code when its listener could not bind its port.
LISTEN_BIND_FAILED = 0x10000003
