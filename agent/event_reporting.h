// The agent's events: the mapping of event codes to types, IDs and message texts, the writing
// of one event, and the agent's two console outputs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/console.h"
#include "platform/event_log.h"

namespace vostrel {

// Event codes that are not connection results.
constexpr std::int32_t kEventRecvStart = 4;
constexpr std::int32_t kEventNodeDown = 5;
constexpr std::int32_t kEventNodeUp = 6;
constexpr std::int32_t kEventStart = 10;
constexpr std::int32_t kEventStop = 11;
constexpr std::int32_t kEventUps1Status = 26;
constexpr std::int32_t kEventUps2Status = 27;
constexpr std::int32_t kEventListenError = 101;

struct EventDefinition {
    platform::EventType type;
    std::uint32_t eventId;
    const char* messageText;  // as in the message table, with "%1" and the closing "\r\n"
};

// The event for a code reported with one insertion text.
EventDefinition eventWithText(std::int32_t code);
// The event for a code reported without insertion text.
EventDefinition eventWithoutText(std::int32_t code);

// One entry of the agent's message table.
struct MessageEntry {
    std::uint32_t eventId;
    const char* text;
};
// The 17 messages of the message table, in ascending event ID.
const MessageEntry* messageTable(int& count);

// The message text with "%1" replaced by the insertion.
std::string expandMessage(const char* messageText, const char* insertion);

// Writes events and error-stream lines; every event registers and releases its own source.
class EventReporter {
public:
    EventReporter(platform::EventLog& log, platform::Console& console)
        : log_(log), console_(console) {}
    // Reports a code with one insertion text.
    void report(std::int32_t code, const std::string& insertion);
    // Reports a code without insertion text.
    void reportWithoutText(std::int32_t code);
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
