#include "agent/connection_acceptor.h"

#include "agent/connection_admission.h"
#include "agent/connection_tally.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "fakes/fake_agent_platform.h"

namespace vostrel {
namespace {

using fakes::FakeStream;

using fakes::SharedStream;
using fakes::eventually;

// An acceptor on a fake listener. The first thread it starts (the accept thread) runs on a
// thread of the test's own; no later one can be started.
class ConnectionAcceptorTest : public ::testing::Test {
protected:
    void SetUp() override {
        context->events = &events;
        context->sockets = &sockets;
        acceptor = std::make_unique<ConnectionAcceptor>(
            context, senders, platform::ResourceLimits{}, [] { return std::uint32_t{1000}; },
            [this](std::function<void()> fn, std::size_t) {
                if (threadStarts++ > 0) return false;
                acceptThread = std::thread(std::move(fn));
                return true;
            },
            [this](int ms) {
                {
                    std::lock_guard<std::mutex> lock(sleepMutex);
                    sleeps.push_back(ms);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        listener = sockets.createListenSocket();
        fakeListener = sockets.created.at(0).get();
    }
    void TearDown() override { stop(); }
    // Ends the accept thread as the worker's stop does, and waits for it.
    void stop() {
        running = 0;
        listener->close();
        if (acceptThread.joinable()) acceptThread.join();
    }
    bool slept(int ms) {
        std::lock_guard<std::mutex> lock(sleepMutex);
        return std::find(sleeps.begin(), sleeps.end(), ms) != sleeps.end();
    }
    std::vector<std::string> warnings() {
        std::lock_guard<std::mutex> lock(console.mutex);
        return console.warnings;
    }

    fakes::FakeSocketApi sockets;
    fakes::FakeEventLog log;
    fakes::FakeConsole console;
    EventReporter events{log, console};
    AllowedSenders senders;  // not configured: every address may send
    std::shared_ptr<ConnectionContext> context = std::make_shared<ConnectionContext>();
    std::unique_ptr<ConnectionAcceptor> acceptor;
    std::shared_ptr<platform::ListenSocket> listener;
    fakes::FakeListenSocket* fakeListener = nullptr;
    std::atomic<std::int32_t> running{1};
    std::atomic<int> threadStarts{0};
    std::thread acceptThread;
    std::mutex sleepMutex;
    std::vector<int> sleeps;
};

TEST_F(ConnectionAcceptorTest, AConnectionWhoseThreadCannotStartIsClosedUnansweredAndFreesItsPlace) {
    ASSERT_TRUE(acceptor->start(listener, running));
    acceptor->release();
    auto stream = std::make_shared<FakeStream>("127.0.0.2", 42000);
    fakeListener->push(std::make_unique<SharedStream>(stream));
    ASSERT_TRUE(eventually([&] { return stream.use_count() == 1; }));
    stop();

    EXPECT_EQ(stream->closes, 1);
    EXPECT_EQ(stream->receives, 0);
    EXPECT_TRUE(stream->sent.empty());
    EXPECT_EQ(context->admission->inProgress(), 0) << "the place was not handed on";
    EXPECT_EQ(context->admission->waiting(), 0);
    EXPECT_EQ(warnings(), std::vector<std::string>{tallyFirstLine(TallyKind::NoThread, "127.0.0.2")});
    EXPECT_TRUE(log.events.empty());
}

TEST_F(ConnectionAcceptorTest, AFailedAcceptIsCountedAndPausedUntilTheStopEndsTheLoop) {
    ASSERT_TRUE(acceptor->start(listener, running));
    acceptor->release();
    ASSERT_TRUE(eventually([&] { return fakeListener->accepts.load() > 0; }));
    // A closed listener fails every accept, as one without descriptors left would.
    listener->close();
    ASSERT_TRUE(eventually([&] { return slept(50); })) << "a failing accept spun without a pause";
    running = 0;
    acceptThread.join();

    // Counted: one line for the first failure, the rest for the interval's summary.
    EXPECT_EQ(warnings(), std::vector<std::string>{tallyFirstLine(TallyKind::AcceptFailed, "")});
    // The register is closed with the loop: no watch of waiting connections waits any more.
    std::vector<std::uint64_t> ids;
    std::vector<std::shared_ptr<platform::StreamSocket>> waitingSockets;
    EXPECT_FALSE(context->admission->awaitSilentWaiting(ids, waitingSockets));
}

TEST_F(ConnectionAcceptorTest, AnAcceptThreadAbandonedBeforeItsReleaseAcceptsNothing) {
    ASSERT_TRUE(acceptor->start(listener, running));
    acceptor->abandon();
    acceptor->release();  // too late: the first decision stands
    acceptThread.join();
    EXPECT_EQ(fakeListener->accepts.load(), 0);
}

}  // namespace
}  // namespace vostrel
