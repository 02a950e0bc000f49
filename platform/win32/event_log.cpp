// The Windows event log under the source "Vostrel". The event viewer takes the texts from the
// message table in the agent's executable, so only the ID and the insertion are written.
#include "platform/event_log.h"

#include <windows.h>

#include <string>

#include "program_names.h"

namespace vostrel::platform {
namespace {

constexpr const char* kEventSourceName = VOSTREL_EVENT_SOURCE;

// The insertion is UTF-8 in the program. The event log keeps its strings in UTF-16, and
// ReportEventA would read the bytes in the system's ANSI code page, garbling the Japanese lines
// everywhere and anything else beyond ASCII on a Japanese system; so the text is converted
// here and written with ReportEventW. An ASCII insertion (an address, a port) is the same
// either way.
// Bytes that are not UTF-8 become U+FFFD rather than failing the event.
std::wstring wideText(const char* utf8) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (length <= 1) return std::wstring();
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &text[0], length);
    text.resize(text.size() - 1);  // the terminating zero that the count included
    return text;
}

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
        const std::wstring text = insertion != nullptr ? wideText(insertion) : std::wstring();
        const wchar_t* strings[1] = {text.c_str()};
        BOOL written = ReportEventW(source, static_cast<WORD>(type), 0, eventId, nullptr,
                                    insertion != nullptr ? 1 : 0, 0, strings, nullptr);
        DeregisterEventSource(source);
        return written ? EventWriteResult::Written : EventWriteResult::WriteFailed;
    }
};

}  // namespace

EventLog& systemEventLog() {
    // Never destroyed: the agent's detached threads may still use it while the process ends.
    static WindowsEventLog* const log = new WindowsEventLog();
    return *log;
}

bool logTakesErrorStream() { return false; }

}  // namespace vostrel::platform
