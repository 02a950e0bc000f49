// The host's TCP streams on loopback, where the agent's logic relies on more than sending and
// receiving: ending a connection's receive from another thread.
#include "platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace vostrel {
namespace {

using platform::ConnectOutcome;
using platform::NetworkRole;
using platform::StreamSocket;

// Waits up to two seconds for bytes to arrive on the socket.
bool waitForPending(StreamSocket& socket) {
    // 200 rounds of 10 ms make the two seconds. Polling is needed because a send that has returned
    // does not mean the bytes have reached the other end.
    for (int i = 0; i < 200; ++i) {
        if (socket.hasPendingData()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A connection over loopback: the client's end and the end the listener accepted.
class StreamSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        api = &platform::systemSocketApi(NetworkRole::Agent);
        ASSERT_TRUE(api->startup());
        // Set only once startup has succeeded. TearDown runs even when SetUp stops at a failed
        // assertion, and it must not clean up what was never started.
        started = true;
        std::mt19937 random(std::random_device{}());
        // Tries up to 50 random ports from 20000 to 39999. A port already in use fails to bind,
        // and the next round takes another one.
        for (int attempt = 0; attempt < 50 && !listener; ++attempt) {
            const auto port = static_cast<std::uint16_t>(20000 + random() % 20000);
            auto candidate = api->createListenSocket();
            if (candidate && candidate->bind(port) && candidate->listen(8)) {
                listener = candidate;
                listenPort = port;
            }
        }
        ASSERT_TRUE(listener) << "no free port";
        client = api->createClientSocket();
        // Connecting before accept() works on a single thread because the system completes the
        // connection and holds it in the listener's queue.
        ASSERT_TRUE(client && client->connect("127.0.0.1", listenPort, 2000) == ConnectOutcome::Connected);
        accepted = listener->accept();
        ASSERT_TRUE(accepted);
    }
    void TearDown() override {
        // Each pointer may be null, either because SetUp stopped early or because a test has moved
        // the stream away. The sockets are closed before the API is cleaned up.
        if (accepted) accepted->close();
        if (client) client->close();
        if (listener) listener->close();
        if (started) api->cleanup();
    }

    platform::SocketApi* api = nullptr;
    bool started = false;
    std::shared_ptr<platform::ListenSocket> listener;
    std::uint16_t listenPort = 0;
    std::unique_ptr<platform::ClientSocket> client;
    std::unique_ptr<StreamSocket> accepted;
};

TEST_F(StreamSocketTest, ATextThatCameBeforeAnAbortIsStillReadAndAnswered) {
    const char command[] = "NPS00010001";
    // The size includes the terminating zero, 12 bytes for 11 characters, so the received buffer
    // can be compared as a string.
    ASSERT_EQ(client->send(command, sizeof(command)), static_cast<int>(sizeof(command)));
    // The bytes must have arrived before the abort; otherwise the receive below could end without
    // them.
    ASSERT_TRUE(waitForPending(*accepted));
    accepted->abort();

    char text[64] = {};
    ASSERT_EQ(accepted->receive(text, sizeof(text)), static_cast<int>(sizeof(command)));
    EXPECT_STREQ(text, command);
    // Still works after the abort, which ends receiving but not sending. The 3 bytes are "OK" and
    // its terminator.
    EXPECT_EQ(accepted->send("OK", 3), 3);
    EXPECT_TRUE(accepted->shutdownBoth());
    ASSERT_TRUE(client->setReceiveTimeout(2000));
    char reply[8] = {};
    EXPECT_EQ(client->receive(reply, sizeof(reply)), 3);
    EXPECT_STREQ(reply, "OK");
}

TEST_F(StreamSocketTest, AnAbortWakesAWaitingReceiveAndEndsEveryLaterOne) {
    // Twice the 5 seconds allowed below, so a receive that ended by its timeout instead of the
    // abort would fail the test.
    ASSERT_TRUE(accepted->setReceiveTimeout(10000));
    // Starts above zero, so the check below passes only if the receive stored its own result.
    int woken = 1;
    std::chrono::steady_clock::duration waited{};
    std::thread waiter([&] {
        const auto begun = std::chrono::steady_clock::now();
        char byte = 0;
        woken = accepted->receive(&byte, 1);
        waited = std::chrono::steady_clock::now() - begun;
    });
    // Gives the other thread time to enter its receive before the abort.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    accepted->abort();
    // Both results are written by the other thread and may be read only after it has been joined.
    waiter.join();
    EXPECT_LE(woken, 0);
    EXPECT_LT(waited, std::chrono::seconds(5));

    const auto begun = std::chrono::steady_clock::now();
    char buffer[8];
    // The 10 second timeout still applies, so a quick end here shows that the abort lasts beyond
    // the receive it woke.
    EXPECT_LE(accepted->receive(buffer, sizeof(buffer)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
}

TEST_F(StreamSocketTest, AWaitOnSeveralStreamsTellsWhichHaveBytesAndEndsAtItsTime) {
    // A second connection beside the first; only it gets bytes.
    auto otherClient = api->createClientSocket();
    ASSERT_TRUE(otherClient && otherClient->connect("127.0.0.1", listenPort, 2000) == ConnectOutcome::Connected);
    std::shared_ptr<StreamSocket> other = listener->accept();
    ASSERT_TRUE(other);
    // waitReadable takes shared pointers. The move leaves the fixture's pointer null, so TearDown
    // skips this stream and the test closes it itself.
    std::shared_ptr<StreamSocket> first = std::move(accepted);
    const std::vector<std::shared_ptr<StreamSocket>> streams = {first, other};

    std::vector<bool> readable;
    auto begun = std::chrono::steady_clock::now();
    // Running out of time counts as success, with a false entry for each stream. The entries are
    // in the order of the streams passed in.
    ASSERT_TRUE(api->waitReadable(streams, 200, readable));
    // Checked against 150 ms instead of the full 200 to leave room for coarse timers.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(150));
    EXPECT_EQ(readable, (std::vector<bool>{false, false}));

    ASSERT_EQ(otherClient->send("NPS", 3), 3);
    begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(api->waitReadable(streams, 5000, readable));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(4));
    EXPECT_EQ(readable, (std::vector<bool>{false, true}));

    // A stream closed meanwhile is not readable; the peer's close is.
    other->close();
    // The peer's close makes the first stream readable, because a receive on it would now return
    // at once with the end of the stream.
    client->close();
    ASSERT_TRUE(api->waitReadable(streams, 5000, readable));
    // The second stream still had its three bytes unread, but once closed on this side it is not
    // reported as readable.
    EXPECT_EQ(readable, (std::vector<bool>{true, false}));
    first->close();
    otherClient->close();
}

}  // namespace
}  // namespace vostrel
