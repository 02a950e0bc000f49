#include "agent/connection_admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/connection_handler.h"
#include "agent/connection_tally.h"
#include "fakes/fake_agent_platform.h"

namespace vostrel {
namespace {

using fakes::FakeStream;

// A clock the test moves; it wraps like the host's tick count.
struct TestClock {
    std::uint32_t now = 0xFFFFF000u;
    std::function<std::uint32_t()> function() {
        return [this] { return now; };
    }
};

TEST(ConnectionCapTest, AQuarterOfTheLowerLimitWithinBounds) {
    struct Case {
        std::uint64_t descriptors;
        std::uint64_t threads;
        int places;
        int waiting;
    };
    const Case cases[] = {
        {0, 0, kMaxConnectionsInProgress, kMaxWaitingConnections},  // no limits known (Windows)
        {65536, 16384, kMaxConnectionsInProgress, kMaxWaitingConnections},  // the unit's
        {1024, 0, 256, 256},
        {20000, 4915, 256, kMaxWaitingConnections},
        {256, 0, 64, 64},
        {0, 400, 100, kMaxWaitingConnections},
        {1024, 200, 50, 256},
        {16, 16, kMinConnectionsInProgress, kMinConnectionsInProgress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.descriptors) + "/" + std::to_string(c.threads));
        const platform::ResourceLimits limits{c.descriptors, c.threads};
        EXPECT_EQ(connectionCapFor(limits), c.places);
        EXPECT_EQ(waitingCapFor(limits), c.waiting);
    }
}

class AdmissionTest : public ::testing::Test {
protected:
    struct Arrival {
        Admission decision;
        std::shared_ptr<FakeStream> stream;
        std::uint64_t id = 0;  // when it has a place at once
    };
    // A connection from source arrives; with text, its text was there and read at accept.
    Arrival arrive(ConnectionAdmission& admission, const std::string& source,
                   const char* text = nullptr) {
        auto stream = std::make_shared<FakeStream>(source);
        AdmittedConnection connection;
        connection.socket = stream;
        connection.source = source;
        if (text != nullptr) {
            connection.textRead = true;
            connection.text = text;
            connection.received = static_cast<int>(connection.text.size());
        }
        Rearrangement changes;
        Arrival arrival{admission.admit(std::move(connection), changes), stream};
        take(changes);
        for (const AdmittedConnection& started : this->started) {
            if (started.socket == stream) arrival.id = started.id;
        }
        return arrival;
    }
    // Notes what a change of the register asked for.
    void take(const Rearrangement& changes) {
        for (const AdmittedConnection& connection : changes.start) started.push_back(connection);
        for (const auto& [connection, why] : changes.dropped) dropped.emplace_back(connection, why);
    }
    void release(ConnectionAdmission& admission, std::uint64_t id) {
        Rearrangement changes;
        admission.release(id, changes);
        take(changes);
    }
    bool settle(ConnectionAdmission& admission, std::uint64_t id, bool textCame) {
        Rearrangement changes;
        const bool kept = admission.settle(id, textCame, changes);
        take(changes);
        return kept;
    }
    bool keepWaiting(ConnectionAdmission& admission, std::uint64_t id) {
        Rearrangement changes;
        const bool keep = admission.keepWaiting(id, changes);
        take(changes);
        return keep;
    }
    // The id given to the connection on stream once it had a place; 0 while it has none.
    std::uint64_t placeOf(const std::shared_ptr<FakeStream>& stream) const {
        for (const AdmittedConnection& connection : started) {
            if (connection.socket == stream) return connection.id;
        }
        return 0;
    }
    bool wasDropped(const std::shared_ptr<FakeStream>& stream, Dropped why) const {
        for (const auto& [connection, reason] : dropped) {
            if (connection.socket == stream && reason == why) return true;
        }
        return false;
    }
    ConnectionAdmission make(int places, int waiting = kMaxWaitingConnections,
                             int perSource = kConnectionsPerSource) {
        return ConnectionAdmission(everyone, places, clock.function(), waiting, perSource);
    }

    AllowedSenders everyone;
    TestClock clock;
    std::vector<AdmittedConnection> started;
    std::vector<std::pair<AdmittedConnection, Dropped>> dropped;
};

TEST_F(AdmissionTest, TheListIsCheckedBeforeAnyCap) {
    AllowedSenders list;
    parseSenderList("127.0.0.2 10.0.0.0/8", false, list);
    ConnectionAdmission admission(list, 8, clock.function(), 8, 2);
    EXPECT_EQ(admission.screen("127.0.0.3"), Admission::NotAllowed);
    EXPECT_EQ(arrive(admission, "127.0.0.3").decision, Admission::NotAllowed);
    EXPECT_EQ(arrive(admission, "0.0.0.0").decision, Admission::NotAllowed);  // peer unknown
    EXPECT_EQ(arrive(admission, "127.0.0.2").decision, Admission::Admitted);
    EXPECT_EQ(arrive(admission, "10.1.2.3").decision, Admission::Admitted);
    EXPECT_EQ(admission.inProgress(), 2);
}

TEST_F(AdmissionTest, EachSourceHoldsItsCapWaitingOrNotAndGetsItBackOnRelease) {
    ConnectionAdmission admission = make(3, 8, 3);  // 2 places without a text
    const Arrival first = arrive(admission, "127.0.0.9");
    EXPECT_EQ(first.decision, Admission::Admitted);
    EXPECT_EQ(arrive(admission, "127.0.0.9").decision, Admission::Admitted);
    EXPECT_EQ(arrive(admission, "127.0.0.9").decision, Admission::Waiting);
    EXPECT_EQ(admission.screen("127.0.0.9"), Admission::SourceBusy);
    EXPECT_EQ(arrive(admission, "127.0.0.9").decision, Admission::SourceBusy);
    EXPECT_EQ(admission.screen("127.0.0.2"), Admission::Admitted);

    EXPECT_TRUE(settle(admission, first.id, true));
    release(admission, first.id);
    // The waiting one has its place now, and the address is one below its cap again.
    EXPECT_EQ(admission.inProgress(), 2);
    EXPECT_EQ(admission.waiting(), 0);
    EXPECT_EQ(started.size(), 3u);
    EXPECT_EQ(arrive(admission, "127.0.0.9").decision, Admission::Waiting);
    EXPECT_EQ(first.stream->aborts, 0);
}

TEST_F(AdmissionTest, AtTheCapConnectionsWaitAndTextsTakeTheNextPlaceFirst) {
    // Every place is taken by connections being served; the burst's junk and a card's command
    // wait instead of being closed, and the command goes first when a place frees.
    ConnectionAdmission admission = make(8);
    std::vector<Arrival> served;
    for (int i = 0; i < 8; ++i) {
        served.push_back(arrive(admission, "127.0.2." + std::to_string(i + 1), "GET /"));
        ASSERT_EQ(served.back().decision, Admission::Admitted);
        ASSERT_TRUE(settle(admission, served.back().id, true));
    }
    const Arrival silent = arrive(admission, "127.0.2.50");
    const Arrival card = arrive(admission, "127.0.1.1", "NPS00010001");
    EXPECT_EQ(silent.decision, Admission::Waiting);
    EXPECT_EQ(card.decision, Admission::Waiting);
    EXPECT_EQ(admission.waiting(), 2);
    // Nobody holding a place has been silent: nothing is ended.
    for (const Arrival& arrival : served) EXPECT_EQ(arrival.stream->aborts, 0);
    EXPECT_TRUE(dropped.empty());

    release(admission, served[0].id);
    EXPECT_NE(placeOf(card.stream), 0u);
    EXPECT_EQ(placeOf(silent.stream), 0u);
    release(admission, served[1].id);
    EXPECT_NE(placeOf(silent.stream), 0u);
    EXPECT_EQ(admission.waiting(), 0);
    // The command came with its text, which its thread serves without a receive.
    for (const AdmittedConnection& connection : started) {
        if (connection.socket == card.stream) {
            EXPECT_TRUE(connection.textRead);
            EXPECT_EQ(connection.text, "NPS00010001");
        }
    }
}

TEST_F(AdmissionTest, ConnectionsThatHaveSentNothingLeaveAPlaceForTexts) {
    // A thousand addresses, one silent connection each: they fill the places but the reserve.
    ConnectionAdmission admission = make(16);
    int admitted = 0;
    for (int i = 0; i < 1000; ++i) {
        const Arrival arrival = arrive(admission, "127.0.3." + std::to_string(i));
        if (arrival.decision == Admission::Admitted) ++admitted;
    }
    EXPECT_EQ(admitted, 14);  // 16 less an eighth
    EXPECT_EQ(admission.waiting(), 1000 - 14);
    // A card's command whose text was there at accept has a place at once.
    const Arrival card = arrive(admission, "127.0.0.2", "NPS00010001");
    EXPECT_EQ(card.decision, Admission::Admitted);
    EXPECT_EQ(admission.inProgress(), 15);
}

TEST_F(AdmissionTest, ASilentConnectionGivesWayOnlyPastTheGraceAndOnlyToAText) {
    // Eight places without a text and one being served fill the nine.
    ConnectionAdmission admission = make(9);
    const std::uint32_t begun = clock.now;
    std::vector<Arrival> idle;
    for (int i = 0; i < 8; ++i) {
        clock.now = begun + 10 * i;
        idle.push_back(arrive(admission, "127.0.3." + std::to_string(i + 1)));
        ASSERT_EQ(idle.back().decision, Admission::Admitted);
    }
    ASSERT_EQ(arrive(admission, "127.0.3.50", "GET /").decision, Admission::Admitted);

    // Past the grace, an idle connection keeps its place while only connections that have sent
    // nothing wait: they would take it only to wait in it.
    clock.now = begun + kSilenceGraceMs;
    EXPECT_EQ(arrive(admission, "127.0.3.60").decision, Admission::Waiting);
    EXPECT_TRUE(keepWaiting(admission, idle[0].id));
    for (const Arrival& arrival : idle) EXPECT_EQ(arrival.stream->aborts, 0);

    // A card's command arrives: the connection silent past the grace is ended for it (its
    // thread wakes), and the card has that place once released.
    const Arrival card = arrive(admission, "127.0.0.2", "NPS00010001");
    EXPECT_EQ(card.decision, Admission::Waiting);
    EXPECT_EQ(idle[0].stream->aborts, 1);
    for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_EQ(idle[i].stream->aborts, 0);
    EXPECT_FALSE(settle(admission, idle[0].id, false));
    release(admission, idle[0].id);
    EXPECT_NE(placeOf(card.stream), 0u);

    // One still within its grace keeps its place while a text waits, and gives it up at the
    // grace's end, which its own receive marks.
    const Arrival second = arrive(admission, "127.0.0.3", "NPS00010001");
    EXPECT_EQ(second.decision, Admission::Waiting);
    EXPECT_EQ(idle[1].stream->aborts, 0);
    clock.now = begun + 10 + kSilenceGraceMs;
    EXPECT_FALSE(keepWaiting(admission, idle[1].id));
    release(admission, idle[1].id);
    EXPECT_NE(placeOf(second.stream), 0u);
    // With no text waiting, the next one keeps its place past the grace.
    clock.now = begun + 20 + kSilenceGraceMs;
    EXPECT_TRUE(keepWaiting(admission, idle[2].id));
    EXPECT_TRUE(dropped.empty());
}

TEST_F(AdmissionTest, ATextThatComesAsItsConnectionIsEndedKeepsThePlace) {
    // Seven connections without a text and one being served fill the eight places.
    ConnectionAdmission admission = make(8);
    std::vector<Arrival> idle;
    for (int i = 0; i < 7; ++i) idle.push_back(arrive(admission, "127.0.3." + std::to_string(i)));
    ASSERT_EQ(arrive(admission, "127.0.3.50", "GET /").decision, Admission::Admitted);
    clock.now += kSilenceGraceMs;
    const Arrival newcomer = arrive(admission, "127.0.0.5", "NPS00010001");
    ASSERT_EQ(idle[0].stream->aborts, 1);
    // The text had come before the end reached it: it is served, and the next connection
    // silent past the grace makes the room instead.
    EXPECT_TRUE(settle(admission, idle[0].id, true));
    EXPECT_EQ(idle[1].stream->aborts, 1);
    EXPECT_EQ(placeOf(newcomer.stream), 0u);
    EXPECT_EQ(admission.inProgress(), 8);
    EXPECT_FALSE(settle(admission, idle[1].id, false));
    release(admission, idle[1].id);
    EXPECT_NE(placeOf(newcomer.stream), 0u);
    for (std::size_t i = 2; i < idle.size(); ++i) EXPECT_EQ(idle[i].stream->aborts, 0);
}

TEST_F(AdmissionTest, AWaitingConnectionWhoseTextComesGoesAheadWhereverItWaits) {
    ConnectionAdmission admission = make(8);  // 7 places without a text
    for (int i = 0; i < 7; ++i) arrive(admission, "127.0.3." + std::to_string(i));
    // A watch is wanted once a connection waits, and one at a time.
    EXPECT_FALSE(admission.takeWatch());
    std::vector<Arrival> waiting;
    for (int i = 0; i < 5; ++i) waiting.push_back(arrive(admission, "127.0.4." + std::to_string(i)));
    EXPECT_TRUE(admission.takeWatch());
    EXPECT_FALSE(admission.takeWatch());
    admission.watchEnded();  // it could not be started
    EXPECT_TRUE(admission.takeWatch());

    // The watch of the waiting connections gets them in order.
    std::vector<std::uint64_t> ids;
    std::vector<std::shared_ptr<platform::StreamSocket>> sockets;
    ASSERT_TRUE(admission.awaitSilentWaiting(ids, sockets));
    ASSERT_EQ(ids.size(), 5u);
    ASSERT_EQ(sockets.size(), 5u);
    EXPECT_EQ(sockets[3], waiting[3].stream);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

    // The fourth one's text comes: the watch claims it (and one dropped meanwhile is not
    // claimed). Its command takes the place kept for texts at once, ahead of the three before
    // it, which wait on.
    std::vector<AdmittedConnection> claimed = admission.claim({ids[3], ids[4] + 100});
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].socket, waiting[3].stream);
    EXPECT_EQ(admission.waiting(), 4);
    EXPECT_EQ(admission.screen("127.0.4.3"), Admission::Admitted);  // still counted, below 8
    claimed[0].textRead = true;
    claimed[0].text = "NPS00010001";
    Rearrangement changes;
    admission.requeue(claimed[0], changes);
    take(changes);
    EXPECT_NE(placeOf(waiting[3].stream), 0u);
    EXPECT_EQ(placeOf(waiting[0].stream), 0u);
    ASSERT_TRUE(admission.awaitSilentWaiting(ids, sockets));
    EXPECT_EQ(ids.size(), 4u);

    // A claimed text that was no command is answered by the watch; its address gets back its
    // count.
    ConnectionAdmission single = make(8, 8, 1);
    for (int i = 0; i < 7; ++i) arrive(single, "127.0.3." + std::to_string(i));
    arrive(single, "127.0.3.50", "GET /");
    const Arrival junk = arrive(single, "127.0.4.0");
    ASSERT_EQ(junk.decision, Admission::Waiting);
    EXPECT_EQ(single.screen("127.0.4.0"), Admission::SourceBusy);
    ASSERT_TRUE(single.awaitSilentWaiting(ids, sockets));
    claimed = single.claim(ids);
    ASSERT_EQ(claimed.size(), 1u);
    single.answered(claimed[0]);
    EXPECT_EQ(single.screen("127.0.4.0"), Admission::Admitted);
    EXPECT_EQ(single.waiting(), 0);

    // Once the register is closed, the watch ends.
    admission.close();
    EXPECT_FALSE(admission.awaitSilentWaiting(ids, sockets));
    EXPECT_TRUE(ids.empty());
}

TEST_F(AdmissionTest, WaitingConnectionsSilentForTheirReceiveTimeOrBeyondTheQueueAreDropped) {
    // Eight places (seven without a text and one being served), four to wait in, one
    // connection per address.
    ConnectionAdmission admission = make(8, 4, 1);
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(arrive(admission, "127.0.3." + std::to_string(i)).decision, Admission::Admitted);
    }
    const Arrival served = arrive(admission, "127.0.3.50", "GET /");
    ASSERT_EQ(served.decision, Admission::Admitted);
    std::vector<Arrival> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(arrive(admission, "127.0.4." + std::to_string(i)));
        ASSERT_EQ(waiting.back().decision, Admission::Waiting);
        clock.now += 1;
    }
    // The queue is full: the oldest that has sent nothing goes; one whose text has come stays.
    waiting[0].stream->incoming.push_back("NPS00010001");
    const Arrival fifth = arrive(admission, "127.0.4.9");
    EXPECT_EQ(fifth.decision, Admission::Waiting);
    EXPECT_FALSE(wasDropped(waiting[0].stream, Dropped::Overflow));
    EXPECT_TRUE(wasDropped(waiting[1].stream, Dropped::Overflow));
    EXPECT_EQ(admission.waiting(), 4);
    // The address gets back what its dropped connection held.
    EXPECT_EQ(admission.screen("127.0.4.1"), Admission::Admitted);
    EXPECT_EQ(admission.screen("127.0.4.2"), Admission::SourceBusy);

    // Still silent when their receive time is up, they go at the next change; the text stays.
    clock.now += kSilenceGraceMs;
    Rearrangement changes;
    admission.tick(changes);  // a round of the watch
    EXPECT_TRUE(changes.empty());
    clock.now += kCommandReceiveTimeoutMs - kSilenceGraceMs;
    const Arrival late = arrive(admission, "127.0.4.10");
    EXPECT_TRUE(wasDropped(waiting[2].stream, Dropped::Silent));
    EXPECT_TRUE(wasDropped(waiting[3].stream, Dropped::Silent));
    EXPECT_TRUE(wasDropped(fifth.stream, Dropped::Silent));
    EXPECT_FALSE(wasDropped(late.stream, Dropped::Silent));
    // When a place frees, the text goes first.
    release(admission, served.id);
    EXPECT_NE(placeOf(waiting[0].stream), 0u);
    EXPECT_EQ(placeOf(late.stream), 0u);
}

TEST(ConnectionTallyTest, FirstOfEachKindIsWrittenAtOnceAndTheRestSummedUpPerInterval) {
    TestClock clock;
    ConnectionTally tally(clock.function());
    std::vector<std::string> first = tally.note(TallyKind::NotAllowed, "127.0.0.5");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], refusedSenderLine("127.0.0.5"));
    for (int i = 0; i < 999; ++i) EXPECT_TRUE(tally.note(TallyKind::NotAllowed, "127.0.0.5").empty());
    ASSERT_EQ(tally.note(TallyKind::SourceBusy, "127.0.0.5").size(), 1u);
    EXPECT_TRUE(tally.note(TallyKind::SourceBusy, "127.0.0.5").empty());
    ASSERT_EQ(tally.note(TallyKind::NotAllowed, "127.0.0.6").size(), 1u);
    const std::vector<std::string> acceptFailure = tally.note(TallyKind::AcceptFailed, "");
    ASSERT_EQ(acceptFailure.size(), 1u);
    for (int i = 0; i < 4; ++i) tally.note(TallyKind::AcceptFailed, "");

    clock.now += kTallyIntervalMs - 1;  // across the counter's wrap
    EXPECT_TRUE(tally.due().empty());
    clock.now += 1;
    // One line for the interval, the listener's failures with it.
    const std::vector<std::string> summary = tally.due();
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0],
              "In the last 60 s, more connections from 127.0.0.5: 999 refused (not among "
              "ALLOWED_SENDERS=), 1 closed unread (8 connections in progress from the address); "
              "the listener could not accept a connection 4 more times");
    EXPECT_TRUE(tally.due(true).empty());

    // The listener's failures alone name no address.
    clock.now += 2 * kTallyIntervalMs;
    ASSERT_EQ(tally.note(TallyKind::AcceptFailed, "").size(), 1u);
    tally.note(TallyKind::AcceptFailed, "");
    const std::vector<std::string> listenerOnly = tally.due(true);
    ASSERT_EQ(listenerOnly.size(), 1u);
    EXPECT_EQ(listenerOnly[0],
              "In the last 0 s, the listener could not accept a connection 1 more times");
}

TEST(ConnectionTallyTest, ManySourcesCostABoundedNumberOfLines) {
    TestClock clock;
    ConnectionTally tally(clock.function());
    std::size_t written = 0;
    for (int round = 0; round < 4; ++round) {
        for (int host = 0; host < 200; ++host) {
            const std::string source = "10.0." + std::to_string(host / 250) + "." +
                                       std::to_string(host % 250 + 1);
            written += tally.note(TallyKind::Full, source).size();
            written += tally.note(TallyKind::Evicted, source).size();
            if (!tally.recordWithoutCommand(source)) continue;
            ++written;
        }
    }
    // Two first lines for each named source, and the log's share of connections without a
    // command, which the named sources use up.
    EXPECT_EQ(written, 2u * kTallySourcesNamed + kRecordedWithoutCommandInAll);
    const std::vector<std::string> summary = tally.due(true);
    ASSERT_EQ(summary.size(), 1u);
    const std::string counts =
        "In the last 0 s, more connections from 200 addresses: 784 closed unread (silent while "
        "waiting for a place), 784 closed unread to make room (silent for 500 ms), 750 without "
        "a command (left out of the log); most from ";
    EXPECT_EQ(summary[0].substr(0, counts.size()), counts) << summary[0];
    // The addresses with the most: each named one that used up the log's share has 7.
    const std::string most = summary[0].substr(counts.size());
    EXPECT_EQ(std::count(most.begin(), most.end(), '('),
              static_cast<long>(kTallySourcesInSummary)) << most;
    EXPECT_EQ(most.find("(6)"), std::string::npos) << most;
}

// Records written through a tally over a flood, minute by minute: each warning line (on
// Windows, its warning event), and the two events of each connection recorded in full.
struct MinuteCounter {
    std::vector<int> records = std::vector<int>(1, 0);
    void add(const std::vector<std::string>& lines) { records.back() += static_cast<int>(lines.size()); }
};

// Runs a flood for the given minutes: every 10 ms of the tally's clock, connections from a
// thousand addresses refused, ended to make room and without a command, and the summary looked
// for every 500 ms, as the agent does.
void flood(ConnectionTally& tally, TestClock& clock, int minutes, MinuteCounter& counter,
           bool quiet = false) {
    int address = 0;
    for (int minute = 0; minute < minutes; ++minute) {
        for (int tick = 0; tick < 6000; ++tick) {
            clock.now += 10;
            if (!quiet) {
                for (int i = 0; i < 3; ++i) {
                    const std::string source = "127.0.3." + std::to_string(address++ % 1000);
                    counter.add(tally.note(TallyKind::NotAllowed, source));
                    counter.add(tally.note(TallyKind::Evicted, source));
                    if (tally.recordWithoutCommand(source)) counter.records.back() += 2;
                }
                if (tick % 600 == 0) counter.add(tally.note(TallyKind::AcceptFailed, ""));
            }
            if (tick % 50 == 49) counter.add(tally.due());
        }
        counter.records.push_back(0);
    }
}

TEST(ConnectionTallyTest, AFloodThatGoesOnIsOnlySummedUpAfterItsFirstMinute) {
    TestClock clock;
    ConnectionTally tally(clock.function());
    MinuteCounter counter;
    flood(tally, clock, 10, counter);
    // The first minute names what came; every later one adds its summary alone, one line. The
    // first minute's summary ends it.
    EXPECT_GT(counter.records[0], 10);
    for (int minute = 1; minute < 10; ++minute) {
        SCOPED_TRACE(minute);
        EXPECT_LE(counter.records[minute], 10);
        EXPECT_GE(counter.records[minute], 1);
    }

    // Its last summary comes after its end; once an interval has passed without it, a new
    // flood is named again in its first minute.
    MinuteCounter after;
    flood(tally, clock, 3, after, true);
    EXPECT_EQ(after.records[0], 1);
    EXPECT_EQ(after.records[1] + after.records[2], 0);
    flood(tally, clock, 2, after);
    EXPECT_EQ(after.records[3], counter.records[0]);
    EXPECT_LE(after.records[4], 10);
}

TEST(ConnectionTallyTest, ATrickleOfConnectionsWithoutACommandKeepsItsEvents) {
    TestClock clock;
    ConnectionTally tally(clock.function());
    // One mistaken connection every 15 seconds for ten minutes, 8 events a minute: each is
    // recorded in full.
    int recorded = 0;
    for (int i = 0; i < 40; ++i) {
        clock.now += 15000;
        if (tally.recordWithoutCommand("192.0.2.7")) ++recorded;
        EXPECT_TRUE(tally.due().empty());
    }
    EXPECT_EQ(recorded, 40);
}

}  // namespace
}  // namespace vostrel
