// The operator's log: the Windows event log under the agent's event source, or on other hosts
// the error stream in the form that systemd's journal files by priority.
#pragma once

#include <cstdint>
#include <string>

namespace vostrel::platform {

enum class EventType : std::uint16_t {
    Error = 1,
    Warning = 2,
    Information = 4,
};

enum class EventWriteResult {
    Written,
    SourceUnavailable,  // the event source could not be registered
    WriteFailed,        // the source was registered but the event was not written
};

class EventLog {
public:
    virtual ~EventLog() = default;
    // Writes one event. insertion is the one insertion string, or null for none; expandedText
    // is the message text with the insertion in place (for hosts that store text, not IDs).
    virtual EventWriteResult write(EventType type, std::uint32_t eventId, const char* insertion,
                                   const std::string& expandedText) = 0;
};

// The host's event log for the source "Vostrel".
EventLog& systemEventLog();

// Whether the host's log takes the agent's error stream as it is: systemd's journal files each
// line with its priority, while the error stream of a Windows service reaches nobody.
bool logTakesErrorStream();

}  // namespace vostrel::platform
