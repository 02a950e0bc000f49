#!/usr/bin/env python3
"""Makes the message compiler source of the agent's message table from its event table.

    make_message_table.py --table agent/event_table.inc --output vostrel_messages.mc

The event table is the one list of the agent's events (agent/event_table.inc), which the C++
header includes as rows of VOSTREL_EVENT(...). Each row's event ID and text become one message:
the ID's top two bits give its severity, its low 16 bits the message number. The build then
compiles the source with windmc -U, which stores every text as Unicode; its line ends are CR LF,
as windmc keeps them in the texts. A row that breaks the table's rules (a text that does not end
with "\\r\\n", a line break inside it, an escape other than "\\r\\n", bits besides the severity and
the number, IDs out of order) stops the build.
"""

import argparse
import os
import re
import sys

ROW = re.compile(
    r'^VOSTREL_EVENT\(\s*(?P<code>\w+)\s*,\s*(?P<number>-?\d+)\s*,\s*(?P<reply>nullptr|kReply\w+)\s*,'
    r'\s*(?P<type>Information|Warning|Error)\s*,\s*(?P<id>0x[0-9A-Fa-f]{8})\s*,'
    r'\s*(?P<insertion>WithText|WithoutText|Either)\s*,\s*"(?P<text>(?:[^"\\]|\\.)*)"\s*\)\s*$')
SEVERITIES = {1: "Informational", 2: "Warning", 3: "Error"}
LINE_END = "\r\n"


class TableError(Exception):
    pass


def read_rows(path):
    """The table's rows as dicts (code, id, text with its real line end), in file order."""
    rows = []
    with open(path, encoding="ascii") as table:
        for number, line in enumerate(table, 1):
            line = line.strip()
            if not line or line.startswith("//"):
                continue
            match = ROW.match(line)
            if not match:
                raise TableError("%s:%d: not a row of the event table: %s" % (path, number, line))
            text = match.group("text")
            if re.search(r"\\(?![rn])", text):
                raise TableError("%s:%d: only \\r\\n may be escaped in a text" % (path, number))
            text = text.replace("\\r", "\r").replace("\\n", "\n")
            rows.append({"code": match.group("code"), "id": int(match.group("id"), 16),
                         "text": text, "line": number})
    if not rows:
        raise TableError("%s: no rows" % path)
    return rows


def symbol(code):
    """VOSTREL_MSG_ and the code in upper case with underscores: CommandOk, VOSTREL_MSG_COMMAND_OK."""
    return "VOSTREL_MSG_" + re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", code).upper()


def message_source(rows, path="event table"):
    """The message compiler source for the rows, with CR LF line ends."""
    lines = [
        ";// Made by cmake/make_message_table.py from agent/event_table.inc; do not edit.",
        "",
        "MessageIdTypedef=DWORD",
        "SeverityNames=(Success=0x0:STATUS_SEVERITY_SUCCESS",
        "               Informational=0x1:STATUS_SEVERITY_INFORMATIONAL",
        "               Warning=0x2:STATUS_SEVERITY_WARNING",
        "               Error=0x3:STATUS_SEVERITY_ERROR)",
        "FacilityNames=(System=0x0:FACILITY_SYSTEM)",
        "LanguageNames=(English=0x409:MSG00409)",
    ]
    previous = None
    for row in rows:
        where = "%s:%d" % (path, row["line"])
        event_id, text = row["id"], row["text"]
        if previous is not None and event_id <= previous:
            raise TableError("%s: event IDs must ascend" % where)
        previous = event_id
        severity = SEVERITIES.get(event_id >> 30)
        if severity is None or event_id & 0x3FFF0000:
            raise TableError("%s: 0x%08X is no message ID of severity, facility 0 and number"
                             % (where, event_id))
        if not text.endswith(LINE_END) or "\r" in text[:-2] or "\n" in text[:-2]:
            raise TableError("%s: a text is one line that ends with \\r\\n" % where)
        body = text[:-2]
        # A line of only "." would end the message early.
        if body == ".":
            raise TableError("%s: a text may not be a lone full stop" % where)
        lines += [
            "",
            "MessageId=0x%04X" % (event_id & 0xFFFF),
            "Severity=%s" % severity,
            "Facility=System",
            "SymbolicName=%s" % symbol(row["code"]),
            "Language=English",
            # windmc stores the line end before the closing "." as CR LF: the text's own.
            body,
            ".",
        ]
    return LINE_END.join(lines) + LINE_END


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", required=True)
    parser.add_argument("--output", required=True)
    options = parser.parse_args()
    try:
        source = message_source(read_rows(options.table), options.table)
    except TableError as error:
        print("make_message_table.py: %s" % error, file=sys.stderr)
        return 1
    # Written whole and then moved into place, so that a failed run leaves no half file.
    scratch = options.output + ".tmp"
    with open(scratch, "w", encoding="ascii", newline="") as output:
        output.write(source)
    os.replace(scratch, options.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
