// The agent's events: the mapping of event codes to types, IDs and message texts, the writing
// of one event, and the agent's two console outputs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/console.h"
#include "platform/event_log.h"

namespace vostrel {

// The agent's event codes. A connection's outcome is one of them: it selects the connection's
// reply and is recorded as the connection's end event.
enum class EventCode : std::int32_t {
    CommandOk = 0,  // shut down now: the script was started
    CommandTimeOut = 1,
    SocketError = 2,  // a secure message that decoded to no command
    CommandError = 3,
    ReceiveStart = 4,
    NodeDown = 5,
    NodeUp = 6,
    Start = 10,
    Stop = 11,
    Ups1Held = 21,  // card 1's command held; card 2 feeds
    Ups2Held = 22,  // card 2's command held; card 1 feeds
    Ups1Restored = 23,  // card 2's command held; card 1 on mains again
    Ups2Restored = 24,  // card 1's command held; card 2 on mains again
    AlreadyCommanded = 25,
    Ups1Status = 26,  // card 1's output source, recorded at a shutdown that asked it
    Ups2Status = 27,  // card 2's output source, likewise
    DrillOk = 60,      // a drill found every step of the shutdown path working
    DrillFailed = 61,  // a drill found a step that would fail
    ScriptEnded = 62,  // a script the agent started ended with exit code 0
    ScriptEndedWithError = 63,  // a script ended with another exit code
    ScriptStillRunning = 64,    // a script was still running when the agent stopped
    ListenError = 101,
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
// is made from the same texts.
inline constexpr EventRow kEventTable[] = {
    {EventCode::CommandOk, "OK", platform::EventType::Information, 0x40000001u, Insertion::Either,
     "Vostrel CMD OK (from %1).\r\n"},
    {EventCode::Start, nullptr, platform::EventType::Information, 0x40000002u,
     Insertion::WithText, "Vostrel Start (port %1).\r\n"},
    {EventCode::ReceiveStart, nullptr, platform::EventType::Information, 0x40000004u,
     Insertion::WithText, "Vostrel Recv Start (from %1).\r\n"},
    {EventCode::NodeUp, nullptr, platform::EventType::Information, 0x40000104u,
     Insertion::WithText, "Vostrel Node is alive (ip %1).\r\n"},
    {EventCode::Ups1Held, "OK", platform::EventType::Information, 0x40000201u,
     Insertion::WithText, "Vostrel UPS1 CMD OK (from %1).\r\n"},
    {EventCode::Ups2Held, "OK", platform::EventType::Information, 0x40000202u,
     Insertion::WithText, "Vostrel UPS2 CMD OK (from %1).\r\n"},
    {EventCode::Ups1Restored, "OK", platform::EventType::Information, 0x40000211u,
     Insertion::WithText, "Vostrel UPS1 RESTOR (from %1).\r\n"},
    {EventCode::Ups2Restored, "OK", platform::EventType::Information, 0x40000212u,
     Insertion::WithText, "Vostrel UPS2 RESTOR (from %1).\r\n"},
    {EventCode::AlreadyCommanded, "OK", platform::EventType::Information, 0x40000213u,
     Insertion::WithText, "Vostrel ALREDY CMD (from %1).\r\n"},
    {EventCode::Ups1Status, nullptr, platform::EventType::Information, 0x40000214u,
     Insertion::WithText, "Vostrel GET UPS1 STATUS(%1).\r\n"},
    {EventCode::Ups2Status, nullptr, platform::EventType::Information, 0x40000215u,
     Insertion::WithText, "Vostrel GET UPS2 STATUS(%1).\r\n"},
    {EventCode::DrillOk, nullptr, platform::EventType::Information, 0x40000301u,
     Insertion::WithText, "Vostrel DRILL OK (from %1).\r\n"},
    {EventCode::ScriptEnded, nullptr, platform::EventType::Information, 0x40000311u,
     Insertion::WithText, "Vostrel SCRIPT END (%1).\r\n"},
    {EventCode::CommandTimeOut, "TIME_OUT", platform::EventType::Warning, 0x80000011u,
     Insertion::Either, "Vostrel CMD Time Out (from %1). \r\n"},
    {EventCode::SocketError, "SOCKET_ERROR", platform::EventType::Warning, 0x80000012u,
     Insertion::Either, "Vostrel Socket Error (from %1).\r\n"},
    {EventCode::CommandError, "CMD_ERROR", platform::EventType::Warning, 0x80000014u,
     Insertion::Either, "Vostrel CMD Error (from %1).\r\n"},
    {EventCode::Stop, nullptr, platform::EventType::Warning, 0x80000018u, Insertion::WithoutText,
     "Vostrel STOP.\r\n"},
    // Recorded as an error although the ID carries warning severity.
    {EventCode::NodeDown, nullptr, platform::EventType::Error, 0x80000102u, Insertion::WithText,
     "Vostrel Node isn't alive (ip %1).\r\n"},
    // The drill's and the scripts' warnings: the ID's low bits differ from those of the
    // information events beside them, so that each message number stands once in the table.
    {EventCode::DrillFailed, nullptr, platform::EventType::Warning, 0x80000302u,
     Insertion::WithText, "Vostrel DRILL NG (from %1).\r\n"},
    {EventCode::ScriptEndedWithError, nullptr, platform::EventType::Warning, 0x80000312u,
     Insertion::WithText, "Vostrel SCRIPT FAILED (%1).\r\n"},
    {EventCode::ScriptStillRunning, nullptr, platform::EventType::Warning, 0x80000313u,
     Insertion::WithText, "Vostrel SCRIPT RUNNING AT STOP (%1).\r\n"},
    {EventCode::ListenError, nullptr, platform::EventType::Error, 0xC0000101u,
     Insertion::WithText, "tcp_listen error for 0.0.0.0, %1.\r\n"},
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

// The reply text of a connection with this outcome ("OK", "TIME_OUT", "SOCKET_ERROR",
// "CMD_ERROR"; the held and dropped redundant commands answer "OK"). Any other code answers
// "CMD_ERROR": it must not read as success.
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

// Writes events and error-stream lines; every event registers and releases its own source.
class EventReporter {
public:
    EventReporter(platform::EventLog& log, platform::Console& console)
        : log_(log), console_(console) {}
    // Reports a code with one insertion text.
    void report(EventCode code, const std::string& insertion);
    // Reports a code without insertion text.
    void reportWithoutText(EventCode code);
    // Writes one diagnostic line on the error stream.
    void errorLine(const std::string& text) { console_.errorLine(text); }
    // Writes one warning line on the error stream.
    void warningLine(const std::string& text) { console_.warningLine(text); }
    platform::Console& console() { return console_; }

private:
    void write(const EventDefinition& event, const char* insertion);
    platform::EventLog& log_;
    platform::Console& console_;
};

// Writes the message and "ERR_ID:<code>" on standard output and ends the process with the code.
void raiseFatalConsoleError(platform::Console& console, const std::string& message,
                            std::int32_t code);

}  // namespace vostrel
