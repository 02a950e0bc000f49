/*
 * Checks how the start and end of a script become log events, notices for the status line and a
 * returned outcome. Each test starts a run, moves a hand-driven millisecond counter forward and
 * ends the run by the number it got at the start. The event identifiers tell the records apart:
 * 0x40000411 is a clean end, 0x80000412 a failed or unknown one, and 0x80000413 a script still
 * running at the stop.
 */
#include "agent/script_runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_agent_platform.h"

namespace vostrel {
namespace {

using platform::ProcessEnd;
using platform::ScriptKind;

class ScriptRunsTest : public ::testing::Test {
  protected:
    std::string name(ScriptKind kind) { return platform::scriptFileName(kind); }

    fakes::FakeEventLog log;
    fakes::FakeConsole console;
    // Declaration order matters: the reporter is built from the log and console above it, and the
    // callbacks given to runs use now and notices, so runs has to stay last.
    EventReporter events{log, console};
    std::uint32_t now = 0xFFFFF000u;  // the counter wraps during the runs below
    std::vector<std::string> notices;
    ScriptRuns runs{events, [this] { return now; }, [] { return std::string("09:30:12"); },
                    [this](const std::string& phrase) { notices.push_back(phrase); }};
};

TEST_F(ScriptRunsTest, AnEndIsRecordedWithItsExitCodeAndRunTime) {
    const struct {
        // The members of an end are, in order: end known, exit code, ended by a signal. Code 143
        // is 128 + 15, hence signal 15 in its text.
        ProcessEnd end;
        std::uint32_t runTime;
        std::uint32_t eventId;
        platform::EventType type;
        std::string how;
    } cases[] = {
        {{true, 0, false},
         1004,
         0x40000411u,
         platform::EventType::Information,
         "exit code 0, run time 1.004 s"},
        {{true, 3, false},
         1000,
         0x80000412u,
         platform::EventType::Warning,
         "exit code 3, run time 1.000 s"},
        {{true, 143, true},
         7,
         0x80000412u,
         platform::EventType::Warning,
         "exit code 143, ended by signal 15, run time 0.007 s"},
        // A Windows process ended by the system (STATUS_CONTROL_C_EXIT).
        {{true, static_cast<int>(0xC000013Au), false},
         65000,
         0x80000412u,
         platform::EventType::Warning,
         "exit code 0xC000013A, run time 65.000 s"},
        {{false, 0, false},
         0,
         0x80000412u,
         platform::EventType::Warning,
         "exit code unknown, run time 0.000 s"},
    };
    // The rows share one fixture, so both lists are emptied each time while the counter moves on.
    // The first three rows advance it by 2011 ms; the 65000 ms of the fourth then carry it past
    // 2^32, and the run time must still come out as 65.000 s.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        log.events.clear();
        notices.clear();
        const std::uint64_t run = runs.started(ScriptKind::Shutdown);
        now += c.runTime;
        const ScriptOutcome outcome = runs.ended(run, c.end);
        EXPECT_EQ(outcome.runTimeMs, c.runTime);
        EXPECT_EQ(outcome.succeeded(), c.eventId == 0x40000411u);
        ASSERT_EQ(log.events.size(), 1u);
        EXPECT_EQ(log.events[0].id, c.eventId);
        EXPECT_EQ(log.events[0].type, c.type);
        EXPECT_EQ(log.events[0].insertion, name(ScriptKind::Shutdown) + ", " + c.how);
        EXPECT_EQ(notices,
                  (std::vector<std::string>{name(ScriptKind::Shutdown) + " running since 09:30:12",
                                            name(ScriptKind::Shutdown) + " ended: " + c.how}));
    }
}

TEST_F(ScriptRunsTest, ADrillScriptIsNamedAndItsEndMayBeLeftOutOfTheLog) {
    const std::uint64_t run = runs.started(ScriptKind::Drill);
    now += 20;
    // The final false suppresses only the event; the outcome text and the notice are still
    // produced.
    const ScriptOutcome outcome = runs.ended(run, ProcessEnd{true, 0, false}, false);
    EXPECT_EQ(outcome.text, name(ScriptKind::Drill) + ", exit code 0, run time 0.020 s");
    EXPECT_TRUE(log.events.empty());
    // The status line still learns of it.
    EXPECT_EQ(notices.back(), name(ScriptKind::Drill) + " ended: exit code 0, run time 0.020 s");
}

TEST_F(ScriptRunsTest, ScriptsStillRunningAtTheStopAreRecordedOnce) {
    // At the stop this run is 500 + 1500 = 2000 ms old and the second one 1500 ms.
    const std::uint64_t first = runs.started(ScriptKind::Shutdown);
    now += 500;
    const std::uint64_t second = runs.started(ScriptKind::Drill);
    now += 1500;
    const std::uint64_t ended = runs.started(ScriptKind::Shutdown);
    runs.ended(ended, ProcessEnd{true, 0, false});
    log.events.clear();
    EXPECT_EQ(runs.runTime(first), 2000u);
    EXPECT_EQ(runs.runTime(ended), 0u);

    runs.recordStillRunning();
    // The repeated call must add nothing: one event per live script remains, in the order of their
    // starts.
    runs.recordStillRunning();
    ASSERT_EQ(log.events.size(), 2u);
    for (const auto& event : log.events) {
        EXPECT_EQ(event.id, 0x80000413u);
        EXPECT_EQ(event.type, platform::EventType::Warning);
    }
    EXPECT_EQ(log.events[0].insertion, name(ScriptKind::Shutdown) + ", running for 2.000 s");
    EXPECT_EQ(log.events[1].insertion, name(ScriptKind::Drill) + ", running for 1.500 s");
    // A script that ends after the stop still has its end recorded.
    runs.ended(second, ProcessEnd{true, 1, false});
    EXPECT_EQ(log.events.back().id, 0x80000412u);
    // One whose end can no longer be known (the stop ended whatever reported it) adds nothing to
    // its record at the stop.
    const std::size_t before = log.events.size();
    // Without a record from the stop, an unknown end is logged as a warning, as in the last row of
    // the first test.
    const ScriptOutcome unknown = runs.ended(first, ProcessEnd{});
    EXPECT_EQ(log.events.size(), before);
    EXPECT_FALSE(unknown.end.known);
}

}  // namespace
}  // namespace vostrel
