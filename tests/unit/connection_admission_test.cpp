#include "agent/connection_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/connection_tally.h"
#include "fakes/fake_agent_platform.h"

namespace vostrel {
namespace {

using fakes::FakeStream;

TEST(ConnectionCapTest, AQuarterOfTheLowerLimitWithinBounds) {
    struct Case {
        std::uint64_t descriptors;
        std::uint64_t threads;
        int cap;
    };
    const Case cases[] = {
        {0, 0, kMaxConnectionsInProgress},        // no limits known (Windows)
        {65536, 16384, kMaxConnectionsInProgress},  // the unit's
        {1024, 0, 256},
        {20000, 4915, 256},
        {256, 0, 64},
        {0, 400, 100},
        {1024, 200, 50},
        {16, 16, kMinConnectionsInProgress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.descriptors) + "/" + std::to_string(c.threads));
        EXPECT_EQ(connectionCapFor(platform::ResourceLimits{c.descriptors, c.threads}), c.cap);
    }
}

class AdmissionTest : public ::testing::Test {
protected:
    struct Held {
        std::shared_ptr<FakeStream> stream;
        std::uint64_t id = 0;
    };
    Admission admitFrom(ConnectionAdmission& admission, const std::string& source,
                        Held* held = nullptr, std::string* evicted = nullptr) {
        auto stream = std::make_shared<FakeStream>(source);
        std::uint64_t id = 0;
        std::string evictedSource;
        const Admission decision = admission.admit(source, stream, id, evictedSource);
        if (held != nullptr) *held = Held{stream, id};
        if (evicted != nullptr) *evicted = evictedSource;
        return decision;
    }
    AllowedSenders everyone;
};

TEST_F(AdmissionTest, TheListIsCheckedBeforeAnyCap) {
    AllowedSenders list;
    parseSenderList("127.0.0.2 10.0.0.0/8", false, list);
    ConnectionAdmission admission(list, 8, 2);
    EXPECT_EQ(admitFrom(admission, "127.0.0.3"), Admission::NotAllowed);
    EXPECT_EQ(admitFrom(admission, "0.0.0.0"), Admission::NotAllowed);  // peer unknown
    EXPECT_EQ(admitFrom(admission, "127.0.0.2"), Admission::Admitted);
    EXPECT_EQ(admitFrom(admission, "10.1.2.3"), Admission::Admitted);
    EXPECT_EQ(admission.inProgress(), 2);
}

TEST_F(AdmissionTest, EachSourceHoldsItsCapAndGetsItBackOnRelease) {
    ConnectionAdmission admission(everyone, 100, 3);
    Held first;
    EXPECT_EQ(admitFrom(admission, "127.0.0.9", &first), Admission::Admitted);
    EXPECT_EQ(admitFrom(admission, "127.0.0.9"), Admission::Admitted);
    EXPECT_EQ(admitFrom(admission, "127.0.0.9"), Admission::Admitted);
    EXPECT_EQ(admitFrom(admission, "127.0.0.9"), Admission::SourceBusy);
    EXPECT_EQ(admitFrom(admission, "127.0.0.2"), Admission::Admitted);
    EXPECT_TRUE(admission.settle(first.id));
    admission.release(first.id);
    EXPECT_EQ(admitFrom(admission, "127.0.0.9"), Admission::Admitted);
    EXPECT_EQ(admission.inProgress(), 4);
    EXPECT_EQ(first.stream->aborts, 0);
}

TEST_F(AdmissionTest, AtTheTotalCapTheOldestIdleConnectionOfASourcePastItsShareGivesWay) {
    ConnectionAdmission admission(everyone, 4, 8);
    // 127.0.0.9 takes three places, 127.0.0.10 one: the cap is reached.
    Held a, b, c, d;
    ASSERT_EQ(admitFrom(admission, "127.0.0.9", &a), Admission::Admitted);
    ASSERT_EQ(admitFrom(admission, "127.0.0.10", &d), Admission::Admitted);
    ASSERT_EQ(admitFrom(admission, "127.0.0.9", &b), Admission::Admitted);
    ASSERT_EQ(admitFrom(admission, "127.0.0.9", &c), Admission::Admitted);
    // The oldest one has sent its text, the next has bytes waiting: neither is idle.
    ASSERT_TRUE(admission.settle(a.id));
    b.stream->incoming.push_back("NPS");

    // The card is new: three sources share 4 places, one each; 127.0.0.9 holds three.
    Held card;
    std::string evicted;
    ASSERT_EQ(admitFrom(admission, "127.0.0.2", &card, &evicted), Admission::Admitted);
    EXPECT_EQ(evicted, "127.0.0.9");
    EXPECT_EQ(a.stream->aborts + b.stream->aborts + d.stream->aborts, 0);
    EXPECT_EQ(c.stream->aborts, 1);
    EXPECT_FALSE(admission.settle(c.id));
    EXPECT_EQ(admission.inProgress(), 4);

    // Now 127.0.0.9 holds two settled or busy connections and no idle one may give way; the
    // others are within their share. A further newcomer waits outside.
    EXPECT_EQ(admitFrom(admission, "127.0.0.3", nullptr, &evicted), Admission::Full);
    EXPECT_TRUE(evicted.empty());
    // A source already at its share gets no place by taking one from others.
    EXPECT_EQ(admitFrom(admission, "127.0.0.10"), Admission::Full);
    EXPECT_EQ(d.stream->aborts, 0);
    EXPECT_EQ(card.stream->aborts, 0);
}

TEST_F(AdmissionTest, EveryoneWithinTheirShareMeansNoEviction) {
    ConnectionAdmission admission(everyone, 3, 8);
    std::vector<Held> held(3);
    const char* sources[] = {"127.0.0.5", "127.0.0.6", "127.0.0.7"};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(admitFrom(admission, sources[i], &held[i]), Admission::Admitted);
    EXPECT_EQ(admitFrom(admission, "127.0.0.2"), Admission::Full);
    for (const Held& h : held) EXPECT_EQ(h.stream->aborts, 0);
}

// A clock the test moves; it wraps like the host's tick count.
struct TestClock {
    std::uint32_t now = 0xFFFFF000u;
    std::function<std::uint32_t()> function() {
        return [this] { return now; };
    }
};

TEST(ConnectionTallyTest, FirstOfEachKindIsWrittenAtOnceAndTheRestSummedUpPerInterval) {
    TestClock clock;
    ConnectionTally tally(clock.function());
    std::vector<TallyLine> first = tally.note(TallyKind::NotAllowed, "127.0.0.5");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].text, refusedSenderLine("127.0.0.5"));
    EXPECT_EQ(first[0].eventInsertion, "127.0.0.5");
    for (int i = 0; i < 999; ++i) EXPECT_TRUE(tally.note(TallyKind::NotAllowed, "127.0.0.5").empty());
    ASSERT_EQ(tally.note(TallyKind::SourceBusy, "127.0.0.5").size(), 1u);
    EXPECT_TRUE(tally.note(TallyKind::SourceBusy, "127.0.0.5").empty());
    ASSERT_EQ(tally.note(TallyKind::NotAllowed, "127.0.0.6").size(), 1u);
    const std::vector<TallyLine> acceptFailure = tally.note(TallyKind::AcceptFailed, "");
    ASSERT_EQ(acceptFailure.size(), 1u);
    EXPECT_TRUE(acceptFailure[0].eventInsertion.empty());
    for (int i = 0; i < 4; ++i) tally.note(TallyKind::AcceptFailed, "");

    clock.now += kTallyIntervalMs - 1;  // across the counter's wrap
    EXPECT_TRUE(tally.due().empty());
    clock.now += 1;
    const std::vector<TallyLine> summary = tally.due();
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[0].text,
              "In the last 60 s, more connections from 127.0.0.5: 999 refused (not among "
              "ALLOWED_SENDERS=), 1 closed unread (8 connections in progress from the address)");
    EXPECT_EQ(summary[0].eventInsertion,
              "127.0.0.5; also 999 refused (not among ALLOWED_SENDERS=), 1 closed unread (8 "
              "connections in progress from the address)");
    EXPECT_EQ(summary[1].text, "In the last 60 s, the listener could not accept a connection 4 more times");
    EXPECT_TRUE(summary[1].eventInsertion.empty());

    // A new interval starts with the next connection and writes its first line again.
    EXPECT_TRUE(tally.due(true).empty());
    EXPECT_EQ(tally.note(TallyKind::NotAllowed, "127.0.0.5").size(), 1u);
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
    const std::vector<TallyLine> summary = tally.due(true);
    ASSERT_EQ(summary.size(), static_cast<std::size_t>(kTallySourcesNamed) + 1);
    EXPECT_EQ(summary.back().text,
              "In the last 0 s, connections from 184 other addresses: 736 closed unread (every "
              "place taken), 736 closed unread to make room, 736 without a command (left out of "
              "the log)");
}

}  // namespace
}  // namespace vostrel
