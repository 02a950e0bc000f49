// The Windows event log under the source "Vostrel". The event viewer takes the texts from the
// message table in the agent's executable, so only the ID and the insertion are written.
#include "platform/event_log.h"

#include <windows.h>

namespace vostrel::platform {
namespace {

constexpr const char* kEventSourceName = "Vostrel";

class WindowsEventLog final : public EventLog {
public:
    EventWriteResult write(EventType type, std::uint32_t eventId, const char* insertion,
                           const std::string& /*expandedText*/) override {
        // Each event registers the source anew, so a log service that restarts between two
        // events costs no more than the one event written while it was down.
        HANDLE source = RegisterEventSourceA(nullptr, kEventSourceName);
        if (source == nullptr) {
            return EventWriteResult::SourceUnavailable;
        }
        const char* strings[1] = {insertion};
        BOOL written = ReportEventA(source, static_cast<WORD>(type), 0, eventId, nullptr,
                                    insertion != nullptr ? 1 : 0, 0, strings, nullptr);
        DeregisterEventSource(source);
        return written ? EventWriteResult::Written : EventWriteResult::WriteFailed;
    }
};

}  // namespace

EventLog& systemEventLog() {
    static WindowsEventLog log;
    return log;
}

}  // namespace vostrel::platform
