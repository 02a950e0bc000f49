#include "agent/event_reporting.h"

#include <iterator>

namespace vostrel {

namespace {

using platform::EventType;

// The message table of the agent's executable, in ascending event ID. The same texts are
// compiled into the executable's message-table resource.
constexpr MessageEntry kMessages[] = {
    {0x40000001u, "Vostrel CMD OK (from %1).\r\n"},
    {0x40000002u, "Vostrel Start (port %1).\r\n"},
    {0x40000004u, "Vostrel Recv Start (from %1).\r\n"},
    {0x40000104u, "Vostrel Node is alive (ip %1).\r\n"},
    {0x40000201u, "Vostrel UPS1 CMD OK (from %1).\r\n"},
    {0x40000202u, "Vostrel UPS2 CMD OK (from %1).\r\n"},
    {0x40000211u, "Vostrel UPS1 RESTOR (from %1).\r\n"},
    {0x40000212u, "Vostrel UPS2 RESTOR (from %1).\r\n"},
    {0x40000213u, "Vostrel ALREDY CMD (from %1).\r\n"},
    {0x40000214u, "Vostrel GET UPS1 STATUS(%1).\r\n"},
    {0x40000215u, "Vostrel GET UPS2 STATUS(%1).\r\n"},
    {0x80000011u, "Vostrel CMD Time Out (from %1). \r\n"},
    {0x80000012u, "Vostrel Socket Error (from %1).\r\n"},
    {0x80000014u, "Vostrel CMD Error (from %1).\r\n"},
    {0x80000018u, "Vostrel STOP.\r\n"},
    {0x80000102u, "Vostrel Node isn't alive (ip %1).\r\n"},
    {0xC0000101u, "tcp_listen error for 0.0.0.0, %1.\r\n"},
};

const char* textOf(std::uint32_t eventId) {
    for (const MessageEntry& entry : kMessages) {
        if (entry.eventId == eventId) return entry.text;
    }
    return "";
}

EventDefinition define(EventType type, std::uint32_t eventId) {
    return EventDefinition{type, eventId, textOf(eventId)};
}

}  // namespace

EventDefinition eventWithText(std::int32_t code) {
    switch (code) {
        case 0: return define(EventType::Information, 0x40000001u);
        case 1: return define(EventType::Warning, 0x80000011u);
        case 2: return define(EventType::Warning, 0x80000012u);
        case 4: return define(EventType::Information, 0x40000004u);
        // Recorded as an error although the ID carries warning severity.
        case 5: return define(EventType::Error, 0x80000102u);
        case 6: return define(EventType::Information, 0x40000104u);
        case 10: return define(EventType::Information, 0x40000002u);
        case 21: return define(EventType::Information, 0x40000201u);
        case 22: return define(EventType::Information, 0x40000202u);
        case 23: return define(EventType::Information, 0x40000211u);
        case 24: return define(EventType::Information, 0x40000212u);
        case 25: return define(EventType::Information, 0x40000213u);
        case 26: return define(EventType::Information, 0x40000214u);
        case 27: return define(EventType::Information, 0x40000215u);
        case 101: return define(EventType::Error, 0xC0000101u);
        default: return define(EventType::Warning, 0x80000014u);
    }
}

EventDefinition eventWithoutText(std::int32_t code) {
    switch (code) {
        case 0: return define(EventType::Information, 0x40000001u);
        case 1: return define(EventType::Warning, 0x80000011u);
        case 2: return define(EventType::Warning, 0x80000012u);
        case 11: return define(EventType::Warning, 0x80000018u);
        default: return define(EventType::Warning, 0x80000014u);
    }
}

const MessageEntry* messageTable(int& count) {
    count = static_cast<int>(std::size(kMessages));
    return kMessages;
}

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

void EventReporter::report(std::int32_t code, const std::string& insertion) {
    write(eventWithText(code), insertion.c_str());
}

void EventReporter::reportWithoutText(std::int32_t code) { write(eventWithoutText(code), nullptr); }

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

void raiseFatalConsoleError(platform::Console& console, const std::string& message,
                            std::int32_t code) {
    console.outputLine(message);
    console.outputLine("ERR_ID:" + std::to_string(code));
    console.exitImmediately(code);
}

}  // namespace vostrel
