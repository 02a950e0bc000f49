#include "agent/event_reporting.h"

#include <gtest/gtest.h>

#include "fakes/fake_agent_platform.h"

namespace vostrel {
namespace {

using platform::EventType;

struct MappingCase {
    std::int32_t code;
    EventType type;
    std::uint32_t id;
    const char* text;
};

template <std::size_t N>
void expectMappings(const MappingCase (&cases)[N], EventDefinition (*map)(std::int32_t)) {
    for (const auto& c : cases) {
        const EventDefinition event = map(c.code);
        EXPECT_EQ(event.type, c.type) << "code " << c.code;
        EXPECT_EQ(event.eventId, c.id) << "code " << c.code;
        EXPECT_STREQ(event.messageText, c.text) << "code " << c.code;
    }
}

TEST(EventReportingTest, CodesWithTextMapToTypeIdAndMessage) {
    const MappingCase cases[] = {
        {0, EventType::Information, 0x40000001u, "Vostrel CMD OK (from %1).\r\n"},
        {1, EventType::Warning, 0x80000011u, "Vostrel CMD Time Out (from %1). \r\n"},
        {2, EventType::Warning, 0x80000012u, "Vostrel Socket Error (from %1).\r\n"},
        {3, EventType::Warning, 0x80000014u, "Vostrel CMD Error (from %1).\r\n"},
        {4, EventType::Information, 0x40000004u, "Vostrel Recv Start (from %1).\r\n"},
        {5, EventType::Error, 0x80000102u, "Vostrel Node isn't alive (ip %1).\r\n"},
        {6, EventType::Information, 0x40000104u, "Vostrel Node is alive (ip %1).\r\n"},
        {10, EventType::Information, 0x40000002u, "Vostrel Start (port %1).\r\n"},
        {11, EventType::Warning, 0x80000014u, "Vostrel CMD Error (from %1).\r\n"},
        {21, EventType::Information, 0x40000201u, "Vostrel UPS1 CMD OK (from %1).\r\n"},
        {22, EventType::Information, 0x40000202u, "Vostrel UPS2 CMD OK (from %1).\r\n"},
        {23, EventType::Information, 0x40000211u, "Vostrel UPS1 RESTOR (from %1).\r\n"},
        {24, EventType::Information, 0x40000212u, "Vostrel UPS2 RESTOR (from %1).\r\n"},
        {25, EventType::Information, 0x40000213u, "Vostrel ALREDY CMD (from %1).\r\n"},
        {26, EventType::Information, 0x40000214u, "Vostrel GET UPS1 STATUS(%1).\r\n"},
        {27, EventType::Information, 0x40000215u, "Vostrel GET UPS2 STATUS(%1).\r\n"},
        {101, EventType::Error, 0xC0000101u, "tcp_listen error for 0.0.0.0, %1.\r\n"},
        {-1, EventType::Warning, 0x80000014u, "Vostrel CMD Error (from %1).\r\n"},
        {28, EventType::Warning, 0x80000014u, "Vostrel CMD Error (from %1).\r\n"},
    };
    expectMappings(cases, eventWithText);
}

TEST(EventReportingTest, CodesWithoutTextMapToTheSecondTable) {
    const MappingCase cases[] = {
        {0, EventType::Information, 0x40000001u, "Vostrel CMD OK (from %1).\r\n"},
        {1, EventType::Warning, 0x80000011u, "Vostrel CMD Time Out (from %1). \r\n"},
        {2, EventType::Warning, 0x80000012u, "Vostrel Socket Error (from %1).\r\n"},
        {11, EventType::Warning, 0x80000018u, "Vostrel STOP.\r\n"},
        {10, EventType::Warning, 0x80000014u, "Vostrel CMD Error (from %1).\r\n"},
        {-7, EventType::Warning, 0x80000014u, "Vostrel CMD Error (from %1).\r\n"},
    };
    expectMappings(cases, eventWithoutText);
}

TEST(EventReportingTest, MessageTableHasSeventeenSortedEntriesWithMatchingSeverity) {
    int count = 0;
    const MessageEntry* table = messageTable(count);
    ASSERT_EQ(count, 17);
    for (int i = 0; i < count; ++i) {
        const std::string text = table[i].text;
        EXPECT_GE(text.size(), 2u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << std::hex << table[i].eventId;
        // Customer, reserved and facility bits are zero.
        EXPECT_EQ(table[i].eventId & 0x3FFF0000u, 0u) << std::hex << table[i].eventId;
        if (i > 0) {
            EXPECT_LT(table[i - 1].eventId, table[i].eventId);
        }
    }
    // Every ID that the mappings use has a text in the table.
    for (std::int32_t code = -2; code <= 102; ++code) {
        bool found = false;
        for (int i = 0; i < count; ++i) found = found || table[i].eventId == eventWithText(code).eventId;
        EXPECT_TRUE(found) << "code " << code;
    }
}

TEST(EventReportingTest, ExpandMessageInsertsTheText) {
    EXPECT_EQ(expandMessage("Vostrel CMD OK (from %1).\r\n", "127.0.0.2"),
              "Vostrel CMD OK (from 127.0.0.2).\r\n");
    EXPECT_EQ(expandMessage("Vostrel STOP.\r\n", nullptr), "Vostrel STOP.\r\n");
    // An insertion that itself holds "%1" is not expanded again.
    EXPECT_EQ(expandMessage("a %1 b", "%1"), "a %1 b");
}

TEST(EventReportingTest, ReporterWritesEventsAndLinesForFailures) {
    fakes::FakeEventLog log;
    fakes::FakeConsole console;
    EventReporter reporter(log, console);

    reporter.report(4, "127.0.0.3");
    reporter.reportWithoutText(11);
    ASSERT_EQ(log.events.size(), 2u);
    EXPECT_EQ(log.events[0].id, 0x40000004u);
    EXPECT_TRUE(log.events[0].hasInsertion);
    EXPECT_EQ(log.events[0].insertion, "127.0.0.3");
    EXPECT_EQ(log.events[0].text, "Vostrel Recv Start (from 127.0.0.3).\r\n");
    EXPECT_EQ(log.events[1].id, 0x80000018u);
    EXPECT_FALSE(log.events[1].hasInsertion);
    EXPECT_TRUE(console.errors.empty());

    log.result = platform::EventWriteResult::SourceUnavailable;
    reporter.report(0, "127.0.0.2");
    log.result = platform::EventWriteResult::WriteFailed;
    reporter.report(0, "127.0.0.2");
    EXPECT_EQ(console.errors, (std::vector<std::string>{"ログハンドル取得失敗", "EVENT LOG ERR"}));
}

TEST(EventReportingTest, FatalConsoleErrorWritesTwoLinesAndExitsWithTheCode) {
    fakes::FakeConsole console;
    raiseFatalConsoleError(console, "StartServiceCtrlDispatcherでエラー発生", 5);
    EXPECT_EQ(console.outputs,
              (std::vector<std::string>{"StartServiceCtrlDispatcherでエラー発生", "ERR_ID:5"}));
    EXPECT_TRUE(console.errors.empty());
    EXPECT_EQ(console.exitCode, 5);

    fakes::FakeConsole negative;
    raiseFatalConsoleError(negative, "x", -2);
    EXPECT_EQ(negative.outputs.back(), "ERR_ID:-2");
}

}  // namespace
}  // namespace vostrel
