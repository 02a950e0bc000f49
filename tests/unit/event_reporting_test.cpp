/*
 * Checks how an event code becomes an event log entry, a console line or a reply text.
 * eventWithText and eventWithoutText turn a code into a type, an ID and a message, and
 * expandMessage puts the insertion in place of %1. The first tests compare these functions with
 * literal tables, so a changed ID or message has to be changed here too. The later ones drive
 * EventReporter against a fake event log and a fake console, setting log.result before a call to
 * choose how the write ends.
 */
#include "agent/event_reporting.h"

#include <gtest/gtest.h>

#include <iterator>

#include "fakes/fake_agent_platform.h"

namespace vostrel {
namespace {

using platform::EventType;

using E = EventCode;

// A code that the table does not have: an event code must never be read as success.
constexpr EventCode unknownCode(std::int32_t number) { return static_cast<EventCode>(number); }

struct MappingCase {
    EventCode code;
    EventType type;
    std::uint32_t id;
    const char* text;
};

// N is deduced from the array, so an added case runs without a count to keep in step. Taking the
// mapping as a function pointer lets both tables share the loop.
template <std::size_t N>
void expectMappings(const MappingCase (&cases)[N], EventDefinition (*map)(EventCode)) {
    for (const auto& c : cases) {
        const EventDefinition event = map(c.code);
        // Type and ID are compared apart because the ID does not settle the type: NodeDown is an
        // Error whose ID begins 0x8, as the warnings' IDs do.
        EXPECT_EQ(event.type, c.type) << "code " << codeNumber(c.code);
        EXPECT_EQ(event.eventId, c.id) << "code " << codeNumber(c.code);
        EXPECT_STREQ(event.messageText, c.text) << "code " << codeNumber(c.code);
    }
}

// Pins the numbers as literals, since the mapping cases below name the known codes by enumerator
// and could still pass if one were renumbered.
TEST(EventReportingTest, CodesHaveTheirNumbers) {
    const struct {
        EventCode code;
        std::int32_t number;
    } cases[] = {
        {E::CommandOk, 0},       {E::CommandTimeOut, 1},    {E::UnknownSecureCommand, 2},
        {E::CommandError, 3},    {E::ReceiveStart, 4},      {E::NodeDown, 5},
        {E::NodeUp, 6},          {E::Start, 10},            {E::Stop, 11},
        {E::Ups1Held, 21},       {E::Ups2Held, 22},         {E::Ups1Restored, 23},
        {E::Ups2Restored, 24},   {E::AlreadyCommanded, 25}, {E::Ups1Status, 26},
        {E::Ups2Status, 27},     {E::WarningLine, 30},      {E::ErrorLine, 31},
        {E::DrillOk, 60},        {E::DrillFailed, 61},      {E::ScriptEnded, 62},
        {E::ScriptEndedWithError, 63}, {E::ScriptStillRunning, 64}, {E::ListenError, 101},
    };
    for (const auto& c : cases) EXPECT_EQ(codeNumber(c.code), c.number);
    EXPECT_EQ(std::size(cases), std::size(kEventTable)) << "a code without its number here";
}

// Stop has no event of its own here and takes the command error's, 0x80000014, as do -1 and 28, a
// number in the gap between Ups2Status (27) and WarningLine (30). The fallback is a warning, so an
// unmapped code shows up as trouble in the log.
TEST(EventReportingTest, CodesWithTextMapToTypeIdAndMessage) {
    const MappingCase cases[] = {
        {E::CommandOk, EventType::Information, 0x40000001u, "Vostrel CMD OK (from %1).\r\n"},
        {E::CommandTimeOut, EventType::Warning, 0x80000011u,
         "Vostrel CMD Time Out (from %1). \r\n"},
        {E::UnknownSecureCommand, EventType::Warning, 0x80000012u, "Vostrel Socket Error (from %1).\r\n"},
        {E::CommandError, EventType::Warning, 0x80000014u, "Vostrel CMD Error (from %1).\r\n"},
        {E::ReceiveStart, EventType::Information, 0x40000004u,
         "Vostrel Recv Start (from %1).\r\n"},
        {E::NodeDown, EventType::Error, 0x80000102u, "Vostrel Node isn't alive (ip %1).\r\n"},
        {E::NodeUp, EventType::Information, 0x40000104u, "Vostrel Node is alive (ip %1).\r\n"},
        {E::Start, EventType::Information, 0x40000002u, "Vostrel Start (port %1).\r\n"},
        {E::Stop, EventType::Warning, 0x80000014u, "Vostrel CMD Error (from %1).\r\n"},
        {E::Ups1Held, EventType::Information, 0x40000201u, "Vostrel UPS1 CMD OK (from %1).\r\n"},
        {E::Ups2Held, EventType::Information, 0x40000202u, "Vostrel UPS2 CMD OK (from %1).\r\n"},
        {E::Ups1Restored, EventType::Information, 0x40000211u,
         "Vostrel UPS1 RESTOR (from %1).\r\n"},
        {E::Ups2Restored, EventType::Information, 0x40000212u,
         "Vostrel UPS2 RESTOR (from %1).\r\n"},
        {E::AlreadyCommanded, EventType::Information, 0x40000213u,
         "Vostrel ALREDY CMD (from %1).\r\n"},
        {E::Ups1Status, EventType::Information, 0x40000214u, "Vostrel GET UPS1 STATUS(%1).\r\n"},
        {E::Ups2Status, EventType::Information, 0x40000215u, "Vostrel GET UPS2 STATUS(%1).\r\n"},
        {E::ListenError, EventType::Error, 0xC0000101u, "tcp_listen error for 0.0.0.0, %1.\r\n"},
        // The agent's own warning and error lines, each a whole text of its own.
        {E::WarningLine, EventType::Warning, 0x80000301u, "%1\r\n"},
        {E::ErrorLine, EventType::Error, 0xC0000302u, "%1\r\n"},
        // The drill's verdict and a script's end: information when all went well, else a
        // warning.
        {E::DrillOk, EventType::Information, 0x40000401u, "Vostrel DRILL OK (from %1).\r\n"},
        {E::DrillFailed, EventType::Warning, 0x80000402u, "Vostrel DRILL NG (from %1).\r\n"},
        {E::ScriptEnded, EventType::Information, 0x40000411u, "Vostrel SCRIPT END (%1).\r\n"},
        {E::ScriptEndedWithError, EventType::Warning, 0x80000412u,
         "Vostrel SCRIPT FAILED (%1).\r\n"},
        {E::ScriptStillRunning, EventType::Warning, 0x80000413u,
         "Vostrel SCRIPT RUNNING AT STOP (%1).\r\n"},
        {unknownCode(-1), EventType::Warning, 0x80000014u, "Vostrel CMD Error (from %1).\r\n"},
        {unknownCode(28), EventType::Warning, 0x80000014u, "Vostrel CMD Error (from %1).\r\n"},
    };
    expectMappings(cases, eventWithText);
}

// Without an insertion the roles turn round: Stop gets its own event, 0x80000018, while Start and
// WarningLine fall back to 0x80000014.
TEST(EventReportingTest, CodesWithoutTextMapToTheSecondTable) {
    const MappingCase cases[] = {
        {E::CommandOk, EventType::Information, 0x40000001u, "Vostrel CMD OK (from %1).\r\n"},
        {E::CommandTimeOut, EventType::Warning, 0x80000011u,
         "Vostrel CMD Time Out (from %1). \r\n"},
        {E::UnknownSecureCommand, EventType::Warning, 0x80000012u, "Vostrel Socket Error (from %1).\r\n"},
        {E::Stop, EventType::Warning, 0x80000018u, "Vostrel STOP.\r\n"},
        {E::Start, EventType::Warning, 0x80000014u, "Vostrel CMD Error (from %1).\r\n"},
        {E::WarningLine, EventType::Warning, 0x80000014u, "Vostrel CMD Error (from %1).\r\n"},
        {unknownCode(-7), EventType::Warning, 0x80000014u, "Vostrel CMD Error (from %1).\r\n"},
    };
    expectMappings(cases, eventWithoutText);
}

TEST(EventReportingTest, EachCodesIdIsTheOneItIsRecordedWith) {
    for (const EventRow& row : kEventTable) {
        // The row's insertion has to pick the mapping, because one code can have two IDs: Stop
        // gives 0x80000014 with text and 0x80000018 without. eventIdOf takes only the code, so it
        // must agree with the mapping that the row names.
        const EventDefinition event = row.insertion == Insertion::WithoutText
                                          ? eventWithoutText(row.code)
                                          : eventWithText(row.code);
        EXPECT_EQ(eventIdOf(row.code), event.eventId) << "code " << codeNumber(row.code);
    }
    // For a code outside the table eventIdOf answers 0, unlike the two mappings, which fall back
    // to 0x80000014.
    EXPECT_EQ(eventIdOf(unknownCode(28)), 0u);
}

TEST(EventReportingTest, MessageTableHasItsSortedEntriesWithMatchingSeverity) {
    int count = 0;
    const MessageEntry* table = messageTable(count);
    // The seventeen events of the connections, the node and the service, the two that carry
    // the agent's warning and error lines, the drill's two and the scripts' three.
    ASSERT_EQ(count, 24);
    for (int i = 0; i < count; ++i) {
        const std::string text = table[i].text;
        EXPECT_GE(text.size(), 2u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << std::hex << table[i].eventId;
        // Customer, reserved and facility bits are zero.
        EXPECT_EQ(table[i].eventId & 0x3FFF0000u, 0u) << std::hex << table[i].eventId;
        if (i > 0) {
            // Strictly less also rules out two entries with one ID. As severity sits in the top
            // bits, IDs that begin 0x4 come first, then 0x8, then 0xC.
            EXPECT_LT(table[i - 1].eventId, table[i].eventId);
        }
    }
    // Every ID that the mappings use has a text in the table.
    for (std::int32_t code = -2; code <= 102; ++code) {
        // The loop runs past both ends of the known codes, 0 to 101, and through the gaps, so the
        // fallback is looked up too: 28 searches for 0x80000014. Only eventWithText is asked, so
        // Stop's 0x80000018 is not searched for here.
        bool found = false;
        for (int i = 0; i < count; ++i) {
            found = found || table[i].eventId == eventWithText(unknownCode(code)).eventId;
        }
        EXPECT_TRUE(found) << "code " << code;
    }
}

// The reply is coarser than the event: Ups1Held and AlreadyCommanded have IDs of their own but
// both answer OK. ReceiveStart answers CMD_ERROR although its event is only information.
TEST(EventReportingTest, OutcomesSelectTheirReply) {
    const struct {
        EventCode outcome;
        const char* reply;
    } cases[] = {
        {E::CommandOk, "OK"},
        {E::CommandTimeOut, "TIME_OUT"},
        {E::UnknownSecureCommand, "SOCKET_ERROR"},
        {E::CommandError, "CMD_ERROR"},
        // Held and dropped redundant commands.
        {E::Ups1Held, "OK"},
        {E::Ups2Held, "OK"},
        {E::Ups1Restored, "OK"},
        {E::Ups2Restored, "OK"},
        {E::AlreadyCommanded, "OK"},
        // No connection ends with these; should one, it must not read as success.
        {unknownCode(-1), "CMD_ERROR"},
        {E::Ups1Status, "CMD_ERROR"},
        {E::ReceiveStart, "CMD_ERROR"},
        {E::ListenError, "CMD_ERROR"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(replyTextFor(c.outcome), c.reply) << "code " << codeNumber(c.outcome);
    }
}

// A null insertion is accepted for a message without %1, which comes back unchanged. The last case
// guards against replacing in a loop from the start of the string: the inserted %1 would be found
// again each time and the loop would not end.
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

    // The two calls go through different mappings, which the IDs below prove: had Stop been looked
    // up with text, it would be recorded as 0x80000014.
    reporter.report(E::ReceiveStart, "127.0.0.3");
    reporter.reportWithoutText(E::Stop);
    ASSERT_EQ(log.events.size(), 2u);
    EXPECT_EQ(log.events[0].id, 0x40000004u);
    EXPECT_TRUE(log.events[0].hasInsertion);
    EXPECT_EQ(log.events[0].insertion, "127.0.0.3");
    EXPECT_EQ(log.events[0].text, "Vostrel Recv Start (from 127.0.0.3).\r\n");
    EXPECT_EQ(log.events[1].id, 0x80000018u);
    EXPECT_FALSE(log.events[1].hasInsertion);
    // The console must still be silent here, so that the two error lines at the end can come only
    // from the failing writes.
    EXPECT_TRUE(console.errors.empty());

    // From here the fake answers writes with the result set, and report turns each kind of failure
    // into its own console line: first the one for SourceUnavailable, then the one for
    // WriteFailed.
    log.result = platform::EventWriteResult::SourceUnavailable;
    reporter.report(E::CommandOk, "127.0.0.2");
    log.result = platform::EventWriteResult::WriteFailed;
    reporter.report(E::CommandOk, "127.0.0.2");
    EXPECT_EQ(console.errors, (std::vector<std::string>{"ログハンドル取得失敗", "EVENT LOG ERR"}));
}

TEST(EventReportingTest, LinesBecomeEventsOnlyWithLineEvents) {
    struct Case {
        LineEvents lineEvents;
        std::vector<std::uint32_t> ids;
    };
    const Case cases[] = {
        {LineEvents::Off, {}},
        {LineEvents::On, {0x80000301u, 0xC0000302u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lineEvents == LineEvents::On ? "on" : "off");
        fakes::FakeEventLog log;
        fakes::FakeConsole console;
        EventReporter reporter(log, console, c.lineEvents);
        const std::string warning =
            "Vostrel.conf: ALLOWED_SENDERS= is not set: shutdown commands are accepted from any "
            "address";
        const std::string error = "エラー: bindの実行が失敗しました。";
        reporter.warningLine(warning);
        reporter.errorLine(error);
        // The lines are written as before either way.
        EXPECT_EQ(console.warnings, std::vector<std::string>{warning});
        EXPECT_EQ(console.errors, std::vector<std::string>{error});
        EXPECT_EQ(log.ids(), c.ids);
        // With Off the log is empty, so the assertion on two events below would fail.
        if (c.lineEvents == LineEvents::Off) continue;
        // Each line is the insertion of its event, whole, and the event's text is the line.
        ASSERT_EQ(log.events.size(), 2u);
        EXPECT_EQ(log.events[0].type, EventType::Warning);
        EXPECT_EQ(log.events[0].insertion, warning);
        // The WarningLine message is only %1 and a line end, so the expanded text is the line plus
        // CR LF.
        EXPECT_EQ(log.events[0].text, warning + "\r\n");
        EXPECT_EQ(log.events[1].type, EventType::Error);
        EXPECT_EQ(log.events[1].insertion, error);
    }
}

TEST(EventReportingTest, AnEventLogThatFailsGivesLinesButNoLoop) {
    // The failure of a line's event is written as a line of its own, which is not an event
    // again: the log that failed would fail once more, without end.
    fakes::FakeEventLog log;
    fakes::FakeConsole console;
    EventReporter reporter(log, console, LineEvents::On);
    log.result = platform::EventWriteResult::SourceUnavailable;
    reporter.errorLine("Vostrel.conf: cannot read it; the default settings stay");
    EXPECT_EQ(console.errors, (std::vector<std::string>{
                                  "Vostrel.conf: cannot read it; the default settings stay",
                                  "ログハンドル取得失敗"}));
    // The fake records a write even when it answers with a failure, so this counts attempts. A
    // second one would mean that the failure notice had been sent to the log as well.
    EXPECT_EQ(log.events.size(), 1u);
}

// Both lines go to the console's outputs and not to its errors. The fake keeps the exit code and
// returns, so the checks after the call still run.
TEST(EventReportingTest, FatalConsoleErrorWritesTwoLinesAndExitsWithTheCode) {
    fakes::FakeConsole console;
    raiseFatalConsoleError(console, "StartServiceCtrlDispatcherでエラー発生", 5);
    EXPECT_EQ(console.outputs,
              (std::vector<std::string>{"StartServiceCtrlDispatcherでエラー発生", "ERR_ID:5"}));
    EXPECT_TRUE(console.errors.empty());
    EXPECT_EQ(console.exitCode, 5);

    // A fresh console keeps the first call's lines out. The code is printed as a signed decimal,
    // so -2 does not turn into 4294967294.
    fakes::FakeConsole negative;
    raiseFatalConsoleError(negative, "x", -2);
    EXPECT_EQ(negative.outputs.back(), "ERR_ID:-2");
}

}  // namespace
}  // namespace vostrel
