// The agent's events: the mapping of event codes to types, IDs and message texts, the writing
// of one event, and the agent's two console outputs.
#pragma once

#include <cstdint>
#include <string>

#include "codec/protocol.h"
#include "platform/console.h"
#include "platform/event_log.h"

namespace vostrel {

// The agent's event codes, as agent/event_table.inc lists them. A connection's outcome is one of
// them: it selects the connection's reply and is recorded as the connection's end event.
enum class EventCode : std::int32_t {
#define VOSTREL_EVENT(code, number, reply, type, id, insertion, text) code = number,
#include "agent/event_table.inc"
#undef VOSTREL_EVENT
};

// How a code is reported: each of the two mappings below knows only its own codes.
enum class Insertion { WithText, WithoutText, Either };

// One row of the event table.
struct EventRow {
    EventCode code;
    // The reply of a connection with this outcome; null for codes that end no connection.
    const char* reply;
    platform::EventType type;
    std::uint32_t eventId;
    Insertion insertion;
    const char* messageText;  // as in the message table, with "%1" and the closing "\r\n"
};

// Every code once, in ascending event ID: the order of the executable's message table, which
// the build makes from the same rows.
inline constexpr EventRow kEventTable[] = {
#define VOSTREL_EVENT(code, number, reply, type, id, insertion, text) \
    {EventCode::code, reply, platform::EventType::type, id##u, Insertion::insertion, text},
#include "agent/event_table.inc"
#undef VOSTREL_EVENT
};

// The event ID of the code's row; 0 for a code that the table does not have.
constexpr std::uint32_t eventIdOf(EventCode code) {
    for (const EventRow& row : kEventTable) {
        if (row.code == code) return row.eventId;
    }
    return 0;
}

// The code's number, as the event code is written in text.
constexpr std::int32_t codeNumber(EventCode code) { return static_cast<std::int32_t>(code); }

struct EventDefinition {
    platform::EventType type;
    std::uint32_t eventId;
    const char* messageText;  // as in the message table, with "%1" and the closing "\r\n"
};

// The event for a code reported with one insertion text; a code that is not reported so, or
// none of the table's, gives the CMD Error event.
EventDefinition eventWithText(EventCode code);
// The event for a code reported without insertion text; likewise CMD Error for any other code.
EventDefinition eventWithoutText(EventCode code);

// The reply text of a connection with this outcome (one of the protocol's replies; the held and
// dropped redundant commands answer kReplyOk). Any other code answers kReplyCommandError: it
// must not read as success.
const char* replyTextFor(EventCode outcome);

// One entry of the agent's message table.
struct MessageEntry {
    std::uint32_t eventId;
    const char* text;
};
// The messages of the message table, one per event code, in ascending event ID.
const MessageEntry* messageTable(int& count);

// The message text with "%1" replaced by the insertion.
std::string expandMessage(const char* messageText, const char* insertion);

// Whether the agent's warning and error lines are also written as events. A Windows service has
// no console, so its lines reach the administrator only as events; systemd's journal takes the
// error stream itself, where an event per line would only repeat it.
enum class LineEvents { Off, On };

// Writes events and error-stream lines; every event registers and releases its own source.
class EventReporter {
public:
    EventReporter(platform::EventLog& log, platform::Console& console,
                  LineEvents lineEvents = LineEvents::Off)
        : log_(log), console_(console), lineEvents_(lineEvents) {}
    // Reports a code with one insertion text.
    void report(EventCode code, const std::string& insertion);
    // Reports a code without insertion text.
    void reportWithoutText(EventCode code);
    // Writes one diagnostic line on the error stream, and with line events an error event with
    // the line as its text.
    void errorLine(const std::string& text);
    // Writes one warning line on the error stream, and with line events a warning event with
    // the line as its text.
    void warningLine(const std::string& text);
    platform::Console& console() { return console_; }

private:
    void write(const EventDefinition& event, const char* insertion);
    platform::EventLog& log_;
    platform::Console& console_;
    LineEvents lineEvents_;
};

// Writes the message and "ERR_ID:<code>" on standard output and ends the process with the code.
void raiseFatalConsoleError(platform::Console& console, const std::string& message,
                            std::int32_t code);

}  // namespace vostrel
