/*
 * Turns event codes into log events, reply texts and message table entries, all taken from the
 * rows of kEventTable. The table's order and ID format are checked while compiling, so a bad row
 * stops the build. At run time a code is looked up, its text expanded and the result written to
 * the event log, with the console taking over when that write fails. Codes that do not fit the
 * request fall back to the CommandError row.
 */
#include "agent/event_reporting.h"

#include <array>
#include <iterator>

namespace vostrel {

namespace {

constexpr std::size_t kEventCount = std::size(kEventTable);

// The comparison is strict, so two rows sharing an event ID fail as well as rows out of order.
constexpr bool idsAscend() {
    for (std::size_t i = 1; i < kEventCount; ++i) {
        if (kEventTable[i - 1].eventId >= kEventTable[i].eventId) return false;
    }
    return true;
}
static_assert(idsAscend(), "the message table is sorted by event ID");

// Only the severity bits and the message number: customer, reserved and facility bits are 0.
constexpr bool idsAreMessageIds() {
    // The mask covers bits 16 to 29 and the shift leaves the top two. 0xC0000005 passes (0 and 3);
    // 0x00000005 fails because its severity is 0.
    for (const EventRow& row : kEventTable) {
        if ((row.eventId & 0x3FFF0000u) != 0 || (row.eventId >> 30) == 0) return false;
    }
    return true;
}
static_assert(idsAreMessageIds(), "event IDs carry a severity, facility 0 and a number");

// Entries keep the table's order, so the ascending IDs checked above hold for the messages too.
constexpr std::array<MessageEntry, kEventCount> makeMessages() {
    std::array<MessageEntry, kEventCount> messages{};
    for (std::size_t i = 0; i < kEventCount; ++i) {
        messages[i] = MessageEntry{kEventTable[i].eventId, kEventTable[i].messageText};
    }
    return messages;
}

constexpr std::array<MessageEntry, kEventCount> kMessages = makeMessages();

// The code's row, or null when the table has none.
constexpr const EventRow* rowOf(EventCode code) {
    for (const EventRow& row : kEventTable) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

// Dereferencing null is not allowed in a constant expression, so removing the CommandError row
// breaks the build rather than the fallback at run time.
constexpr const EventRow& kCommandErrorRow = *rowOf(EventCode::CommandError);

EventDefinition definitionOf(const EventRow& row) {
    return EventDefinition{row.type, row.eventId, row.messageText};
}

// The caller names the kind it cannot report. A row marked Either equals neither excluded value
// and so passes through both mappings.
EventDefinition lookUp(EventCode code, Insertion excluded) {
    const EventRow* row = rowOf(code);
    if (row == nullptr || row->insertion == excluded) return definitionOf(kCommandErrorRow);
    return definitionOf(*row);
}

}  // namespace

EventDefinition eventWithText(EventCode code) { return lookUp(code, Insertion::WithoutText); }

EventDefinition eventWithoutText(EventCode code) { return lookUp(code, Insertion::WithText); }

const char* replyTextFor(EventCode outcome) {
    const EventRow* row = rowOf(outcome);
    // Two cases share the fallback: a code without a row, and a row whose reply is null because it
    // ends no connection.
    return row != nullptr && row->reply != nullptr ? row->reply : kCommandErrorRow.reply;
}

// The array has static storage, so the returned pointer stays valid while the process runs.
const MessageEntry* messageTable(int& count) {
    count = static_cast<int>(kMessages.size());
    return kMessages.data();
}

// Scans once and never rescans inserted text, so a "%1" inside the insertion stays as it is.
// "Error %1\r\n" with "disk" gives "Error disk\r\n"; a null insertion just removes the marker.
// Reading p[1] stays in bounds because p[0] is not the terminator.
std::string expandMessage(const char* messageText, const char* insertion) {
    std::string expanded;
    for (const char* p = messageText; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == '1') {
            expanded += insertion != nullptr ? insertion : "";
            ++p;
        } else {
            expanded += *p;
        }
    }
    return expanded;
}

void EventReporter::report(EventCode code, const std::string& insertion) {
    write(eventWithText(code), insertion.c_str());
}

void EventReporter::reportWithoutText(EventCode code) { write(eventWithoutText(code), nullptr); }

// The console line comes first, so it appears whatever becomes of the event.
void EventReporter::errorLine(const std::string& text) {
    console_.errorLine(text);
    if (lineEvents_ == LineEvents::On) report(EventCode::ErrorLine, text);
}

void EventReporter::warningLine(const std::string& text) {
    console_.warningLine(text);
    if (lineEvents_ == LineEvents::On) report(EventCode::WarningLine, text);
}

// Hands the log both the raw insertion and the expanded text. Failures go straight to console_:
// this class's own errorLine could report another event, fail again and recurse.
void EventReporter::write(const EventDefinition& event, const char* insertion) {
    switch (log_.write(event.type, event.eventId, insertion,
                       expandMessage(event.messageText, insertion))) {
        case platform::EventWriteResult::Written:
            break;
        case platform::EventWriteResult::SourceUnavailable:
            console_.errorLine("ログハンドル取得失敗");
            break;
        case platform::EventWriteResult::WriteFailed:
            console_.errorLine("EVENT LOG ERR");
            break;
    }
}

// Both lines must be written before exitImmediately, which ends the process.
void raiseFatalConsoleError(platform::Console& console, const std::string& message,
                            std::int32_t code) {
    console.outputLine(message);
    console.outputLine("ERR_ID:" + std::to_string(code));
    console.exitImmediately(code);
}

}  // namespace vostrel
