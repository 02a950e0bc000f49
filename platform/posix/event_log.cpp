// The agent's events as journal lines on the error stream: "<P>0xXXXXXXXX text", where <P> is
// the priority prefix that systemd's journal reads from a service's output (6 information,
// 4 warning, 3 error).
#include "platform/event_log.h"

#include <unistd.h>

#include <cstdio>

#include "platform/posix/write_all.h"

namespace vostrel::platform {
namespace {

const char* priorityPrefix(EventType type) {
    switch (type) {
        case EventType::Error:
            return "<3>";
        case EventType::Warning:
            return "<4>";
        case EventType::Information:
            break;
    }
    return "<6>";
}

class JournalEventLog final : public EventLog {
public:
    EventWriteResult write(EventType type, std::uint32_t eventId, const char*,
                           const std::string& expandedText) override {
        std::string text = expandedText;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        // One event is one journal entry: a line break inside (from an insertion, say) would
        // split it into two entries, the second without its priority.
        for (char& c : text) {
            if (c == '\r' || c == '\n') {
                c = ' ';
            }
        }
        char id[16];
        std::snprintf(id, sizeof id, "0x%08X ", static_cast<unsigned>(eventId));
        // One write(2) per line, so that lines from several threads never interleave.
        std::string line = priorityPrefix(type);
        line += id;
        line += text;
        line += '\n';
        return writeAll(STDERR_FILENO, line) ? EventWriteResult::Written
                                             : EventWriteResult::WriteFailed;
    }
};

}  // namespace

EventLog& systemEventLog() {
    // Never destroyed: the agent's detached threads may still use it while the process ends.
    static JournalEventLog* const log = new JournalEventLog();
    return *log;
}

bool logTakesErrorStream() { return true; }

}  // namespace vostrel::platform
