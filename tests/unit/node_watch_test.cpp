/*
 * Tests the node watch from its pure parts up to its thread: the transition table, the pause
 * arithmetic, the address check and the probe's outcomes, then run() on a fake clock and start()
 * on real threads. In a run each probe's outcome selects a transition, which may report an event,
 * and the pause then sets when the next probe starts. A run goes on until requestStop(), called
 * here from inside the probe or from the test's thread. Threaded tests call waitUntilEnded()
 * before their local watch is destroyed, because TearDown joins the threads only afterwards.
 */
#include "agent/node_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "fakes/fake_agent_platform.h"
#include "fakes/fake_net_probes.h"

namespace vostrel {
namespace {

using S = NodeWatchState;

// Five states with two probe results each. The first probe decides at once; after that, going down
// takes two misses in a row, while coming back takes two answers that need not be adjacent, since
// a miss in NotAliveAnswered changes nothing.
TEST(NodeWatchTable, EveryRow) {
    const struct {
        S state;
        bool reachable;
        S next;
        std::optional<EventCode> event;  // none: no event
    } rows[] = {
        {S::Initial, true, S::Alive, EventCode::NodeUp},
        {S::Initial, false, S::NotAlive, EventCode::NodeDown},
        {S::Alive, true, S::Alive, {}},
        {S::Alive, false, S::AliveOneMiss, {}},
        {S::AliveOneMiss, true, S::Alive, {}},
        {S::AliveOneMiss, false, S::NotAlive, EventCode::NodeDown},
        {S::NotAlive, true, S::NotAliveAnswered, {}},
        {S::NotAlive, false, S::NotAlive, {}},
        {S::NotAliveAnswered, true, S::Alive, EventCode::NodeUp},
        {S::NotAliveAnswered, false, S::NotAliveAnswered, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(row.state) << " reachable "
                                        << row.reachable);
        const NodeWatchTransition transition = nodeWatchTransition(row.state, row.reachable);
        EXPECT_EQ(transition.next, row.next);
        EXPECT_EQ(transition.event, row.event);
    }
}

TEST(NodeWatchPeriod, PauseAfterEachProbe) {
    // The period less its first second, but never a next probe within a second of this one.
    const struct {
        std::int32_t interval;
        // How long the probe itself took. It matters only when the period leaves less than a
        // second of pause: with interval 10, probes of 0 and of 1000 ms both give 9000.
        std::uint64_t probeMs;
        // The larger of two amounts: the period less one second, and what is missing to a full
        // second since the probe began. Interval 10 gives 9 * 1000 = 9000; interval 1 with a probe
        // of 400 ms gives 1000 - 400 = 600; a probe of 5000 ms leaves 0, not a negative number.
        std::uint32_t pauseMs;
    } cases[] = {
        {10, 0, 9000},
        {10, 1000, 9000},
        {2, 0, 1000},
        {2, 1000, 1000},
        {1, 0, 1000},
        {1, 400, 600},
        {1, 1000, 0},
        {1, 5000, 0},
        {0, 0, 1000},
        {-7, 0, 1000},
        {-7, 1500, 0},
        {2147483, 0, 2147482000u},
        // A period beyond 49 days is capped, never wrapped to a short one.
        {2147483647, 0, 0xFFFFFFFFu},
        {4294969, 0, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        // 4294969 is the smallest interval that is capped: 4294968 * 1000 is just above
        // 0xFFFFFFFF, where one second less would still fit into 32 bits.
        EXPECT_EQ(nodeWatchPauseMs(c.interval, c.probeMs), c.pauseMs)
            << "interval " << c.interval << ", probe " << c.probeMs << " ms";
    }
    // Zero and negative periods count as 1 second, which is why the intervals 0 and -7 above pause
    // like interval 1.
    EXPECT_EQ(nodeWatchPeriodSeconds(0), 1);
    EXPECT_EQ(nodeWatchPeriodSeconds(-5), 1);
    EXPECT_EQ(nodeWatchPeriodSeconds(1), 1);
    EXPECT_EQ(nodeWatchPeriodSeconds(10), 10);
}

TEST(NodeWatchStart, OnlyAnAddressNotBeginningWithZeroNamesANode) {
    EXPECT_FALSE(nodeWatchConfigured("0.0.0.0"));
    // Only the leading zero separates this address from the accepted one below.
    EXPECT_FALSE(nodeWatchConfigured("010.0.0.1"));
    EXPECT_TRUE(nodeWatchConfigured("10.0.0.1"));
    EXPECT_TRUE(nodeWatchConfigured("192.168.1.20"));
}

TEST(ProbeReachability, OutcomesAndPortText) {
    using platform::ProbeOutcome;
    const struct {
        ProbeOutcome outcome;
        std::int32_t result;
    } outcomes[] = {
        {ProbeOutcome::Answered, 0},          {ProbeOutcome::StartupFailed, -1},
        {ProbeOutcome::SocketFailed, -2},     {ProbeOutcome::ReadinessFailed, -3},
        {ProbeOutcome::ConnectFailed, -4},    {ProbeOutcome::NoAnswer, -5},
        {ProbeOutcome::EventsUnreadable, -6},
    };
    // The outcome must pass through unchanged, and its number is 0 for an answer and negative for
    // a failure.
    for (const auto& c : outcomes) {
        fakes::FakeReachabilityProbe probe;
        probe.outcome = c.outcome;
        const ProbeOutcome outcome = probeReachability(probe, "10.0.0.1", "5769", 1000);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(probeOutcomeNumber(outcome), c.result);
        ASSERT_EQ(probe.calls.size(), 1u);
        EXPECT_EQ(probe.calls[0].address, "10.0.0.1");
        EXPECT_EQ(probe.calls[0].port, 5769);
        EXPECT_EQ(probe.calls[0].waitMs, 1000);
    }
    // The port is the text's number reduced to 16 bits: 70000 - 65536 = 4464, and -1 becomes
    // 65535. Text without digits gives 0, and the probe is still made.
    const struct {
        const char* text;
        std::uint16_t port;
    } ports[] = {{"80", 80}, {"x", 0}, {"-1", 65535}, {"70000", 4464}};
    for (const auto& c : ports) {
        fakes::FakeReachabilityProbe probe;
        probeReachability(probe, "10.0.0.1", c.text, 1000);
        EXPECT_EQ(probe.calls.at(0).port, c.port) << c.text;
    }
}

// Gives each test settings with their start values and an event reporter that writes into fakes.
// The threads that a watch starts are kept here, so that none outlives its test.
class NodeWatchTest : public ::testing::Test {
protected:
    void SetUp() override { setStartValues(settings, AgentOptions{}); }
    void TearDown() override {
        // join() blocks until the watch's function returns, so a test that started a thread has to
        // request the stop itself.
        for (std::thread& thread : threads) thread.join();
    }

    // Stands in for thread creation: it keeps the new thread for TearDown, or returns false
    // without running fn when threadsStart is off. The size argument is ignored.
    NodeWatch::StartThread startThread() {
        return [this](std::function<void()> fn, std::size_t) {
            if (!threadsStart) return false;
            threads.emplace_back(std::move(fn));
            return true;
        };
    }

    std::vector<std::string> eventTexts() {
        std::vector<std::string> texts;
        // The watch may be adding an event on its own thread while the test reads.
        std::lock_guard<std::mutex> lock(log.mutex);
        for (const auto& e : log.events) texts.push_back(e.text);
        return texts;
    }

    AgentSettings settings;
    fakes::FakeEventLog log;
    fakes::FakeConsole console;
    // Built from log and console, so it has to stay declared after them: members are initialised
    // in the order of declaration.
    EventReporter events{log, console};
    std::vector<std::thread> threads;
    bool threadsStart = true;
};

const std::string kUp = "Vostrel Node is alive (ip 10.0.0.1).\r\n";
const std::string kDown = "Vostrel Node isn't alive (ip 10.0.0.1).\r\n";

TEST_F(NodeWatchTest, ProbeSequencesGiveTheirEvents) {
    const struct {
        const char* name;
        // True stands for Answered, false for ConnectFailed. For {false, true, false, false, true}
        // the states are NotAlive (down event), NotAliveAnswered, the same twice more, then Alive
        // (up event).
        std::vector<bool> probes;
        std::vector<std::string> events;
    } cases[] = {
        {"answers from the start", {true, true, true}, {kUp}},
        {"silent from the start", {false, false, false}, {kDown}},
        {"refused counts as an answer, one miss is forgiven", {true, false, true, false, true},
         {kUp}},
        {"two misses in a row", {true, false, false, false}, {kUp, kDown}},
        {"back at the second success, a miss between", {false, true, false, false, true},
         {kDown, kUp}},
        {"back and gone again", {false, true, true, false, false, true, true},
         {kDown, kUp, kDown, kUp}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the fixture's log, so the events of the case before must go.
        log.events.clear();
        fakes::FakeWatchClock clock;
        std::size_t made = 0;
        // The probe has to stop the watch that it is itself a constructor argument of. The pointer
        // is filled in after construction and before run(), which makes the first call of the
        // probe.
        NodeWatch* watchPointer = nullptr;
        NodeWatch watch(
            [&](const char* address, const char* port, int waitMs) {
                EXPECT_STREQ(address, "10.0.0.1");
                EXPECT_STREQ(port, "5769");
                EXPECT_EQ(waitMs, 1000);
                if (made == c.probes.size()) {
                    // One probe more ends the run; its result must not be reported.
                    watchPointer->requestStop();
                    // Which result the extra probe gives depends on the script's length: after
                    // three probes it is NoAnswer, after four Answered. It does not advance made,
                    // so the count checked below is that of the scripted probes.
                    return made % 2 == 0 ? platform::ProbeOutcome::Answered
                                         : platform::ProbeOutcome::NoAnswer;
                }
                return c.probes[made++] ? platform::ProbeOutcome::Answered
                                        : platform::ProbeOutcome::ConnectFailed;
            },
            events, NodeWatch::Clock{clock.now(), clock.sleep()});
        watchPointer = &watch;
        // Runs on the test's own thread and returns once the probe has requested the stop.
        watch.run("10.0.0.1", "5769", 1);
        EXPECT_EQ(made, c.probes.size());
        EXPECT_EQ(eventTexts(), c.events);
    }
}

TEST_F(NodeWatchTest, ProbesStartAtLeastASecondApart) {
    // The starts of the probes on the watch's clock, for each period and kind of node. A node
    // that answers at once (refuses, as where nothing listens on the port) was probed back to
    // back with a period of 1 second or none; now at most once a second. A silent node is still
    // probed about every period, the probe's wait counting as its first second.
    using platform::ProbeOutcome;
    const struct {
        const char* name;
        std::int32_t interval;
        ProbeOutcome outcome;
        std::uint32_t answerMs;
        // Time from one start to the next: the probe's duration plus the pause. At -t:10 a node
        // answering in 300 ms gives 300 + 9000 = 9300, and a silent one, which uses up the whole
        // wait, 1000 + 9000 = 10000. At -t:1 the pause only fills the second: 300 + 700.
        std::uint64_t gapMs;
    } cases[] = {
        {"refusing node, no -t: (0)", 0, ProbeOutcome::Answered, 0, 1000},
        {"refusing node, -t:1", 1, ProbeOutcome::Answered, 0, 1000},
        {"refusing node, -t:-5", -5, ProbeOutcome::Answered, 0, 1000},
        {"node answering in 300 ms, -t:1", 1, ProbeOutcome::Answered, 300, 1000},
        {"failing at once, -t:1", 1, ProbeOutcome::ConnectFailed, 0, 1000},
        {"silent node, -t:0", 0, ProbeOutcome::NoAnswer, 0, 1000},
        {"silent node, -t:1", 1, ProbeOutcome::NoAnswer, 0, 1000},
        {"refusing node, -t:2", 2, ProbeOutcome::Answered, 0, 1000},
        {"node answering in 300 ms, -t:10", 10, ProbeOutcome::Answered, 300, 9300},
        {"silent node, -t:10", 10, ProbeOutcome::NoAnswer, 0, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeWatchClock clock;
        fakes::TimedFakeProbe probe(clock);
        probe.outcome = c.outcome;
        probe.answerMs = c.answerMs;
        NodeWatch* watchPointer = nullptr;
        NodeWatch watch(
            [&](const char* address, const char* port, int waitMs) {
                // The eighth probe ends the run.
                if (probe.starts.size() == 7) watchPointer->requestStop();
                return probeReachability(probe, address, port, waitMs);
            },
            events, NodeWatch::Clock{clock.now(), clock.sleep()});
        watchPointer = &watch;
        watch.run("10.0.0.1", "5769", c.interval);
        ASSERT_EQ(probe.starts.size(), 8u);
        for (std::size_t i = 1; i < probe.starts.size(); ++i) {
            EXPECT_EQ(probe.starts[i] - probe.starts[i - 1], c.gapMs) << "probe " << i;
        }
        for (const auto& call : probe.calls) EXPECT_EQ(call.waitMs, 1000);
    }
}

TEST_F(NodeWatchTest, NoThreadWithoutANodeOrWhenNoneCanBeCreated) {
    int probes = 0;
    NodeWatch watch(
        [&](const char*, const char*, int) {
            ++probes;
            return platform::ProbeOutcome::Answered;
        },
        events);
    std::strcpy(settings.nodeAddress, "010.0.0.1");
    // No node is configured here, which is a normal setting: no thread, and no warning either.
    EXPECT_FALSE(watch.start(settings, startThread()));
    EXPECT_TRUE(console.warnings.empty());
    std::strcpy(settings.nodeAddress, "10.0.0.1");
    // From here on a node is configured but the thread cannot be had, so the same false result
    // comes with a warning.
    threadsStart = false;
    EXPECT_FALSE(watch.start(settings, startThread()));
    EXPECT_TRUE(threads.empty());
    // A watch that was asked for and cannot run is not given up in silence.
    EXPECT_EQ(console.warnings, std::vector<std::string>{
                                    "the node watch could not be started (no thread): "
                                    "10.0.0.1 is not watched"});
    // A watch that never ran counts as ended, so a caller can wait for it without knowing whether
    // start() succeeded.
    EXPECT_TRUE(watch.waitUntilEnded(0));
    EXPECT_EQ(probes, 0);
}

TEST_F(NodeWatchTest, StopEndsALongPauseAtOnceAndNothingIsReportedAfterIt) {
    // Atomic because the watch's thread counts while the test's thread reads.
    std::atomic<int> probes{0};
    NodeWatch watch(
        [&](const char*, const char*, int) {
            ++probes;
            return platform::ProbeOutcome::Answered;
        },
        events);
    std::strcpy(settings.nodeAddress, "10.0.0.1");
    settings.nodeInterval = 10;
    ASSERT_TRUE(watch.start(settings, startThread()));
    // The first probe is made at once; then the watch pauses for 9 seconds.
    for (int i = 0; i < 2000 && probes.load() == 0; ++i) {
        // Polls for about two seconds at most, so a watch that never probes fails the assertion
        // below instead of hanging the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(probes.load(), 1);
    // Still in its pause: the wait has to run out and return false, or the checks after the stop
    // would prove nothing.
    EXPECT_FALSE(watch.waitUntilEnded(50));
    const auto requested = std::chrono::steady_clock::now();
    watch.requestStop();
    EXPECT_TRUE(watch.waitUntilEnded(2000));
    // Well below the 9 seconds of pause, so the stop must have woken the watch. The limit is
    // generous, to allow for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - requested, std::chrono::seconds(1));
    EXPECT_EQ(probes.load(), 1);
    EXPECT_EQ(eventTexts(), std::vector<std::string>{kUp});
    // A stopped watch does not start again.
    EXPECT_FALSE(watch.start(settings, startThread()));
}

TEST_F(NodeWatchTest, StopDuringAProbeEndsTheWatchWhenTheProbeReturns) {
    // The two flags hold the probe open: inProbe tells the test that the probe has begun, and
    // release lets it return.
    std::atomic<bool> inProbe{false};
    std::atomic<bool> release{false};
    NodeWatch watch(
        [&](const char*, const char*, int) {
            inProbe = true;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // As a first result this would report the node as down, so an empty event list shows
            // that the stop suppressed it.
            return platform::ProbeOutcome::NoAnswer;
        },
        events);
    std::strcpy(settings.nodeAddress, "10.0.0.1");
    ASSERT_TRUE(watch.start(settings, startThread()));
    for (int i = 0; i < 2000 && !inProbe.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(inProbe.load());
    // The stop has to come before the release. The other way round, the probe could return and be
    // reported before the watch was told to stop.
    watch.requestStop();
    release = true;
    EXPECT_TRUE(watch.waitUntilEnded(2000));
    EXPECT_TRUE(eventTexts().empty()) << "the probe in flight was reported after the stop";
}

}  // namespace
}  // namespace vostrel
