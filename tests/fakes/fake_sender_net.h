// A scripted socket layer and a hand-stepped tick count for the sender's exchange: the test
// says what the peer does on each receive and reads back what the sender did.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"
#include "sender/command_request.h"

namespace vostrel::fakes {

// A tick count that moves only when the code under test sleeps or a receive times out.
struct FakeSenderTicks {
    std::uint32_t now = 1000;
    std::vector<std::uint32_t> sleeps;

    ExchangeTiming timing() {
        return ExchangeTiming{[this] { return now; },
                              [this](std::uint32_t milliseconds) {
                                  sleeps.push_back(milliseconds);
                                  now += milliseconds;
                              }};
    }
};

// What the peer does on one receive.
struct FakeReceiveStep {
    enum Kind { Data, Closed, Error, Timeout } kind;
    std::string data;
    std::uint32_t delayMilliseconds = 0;  // time that passes before the step happens

    static FakeReceiveStep piece(std::string text, std::uint32_t delay = 0) {
        return {Data, std::move(text), delay};
    }
    static FakeReceiveStep closed() { return {Closed, {}, 0}; }
    static FakeReceiveStep error() { return {Error, {}, 0}; }
    // The receive waits its whole timeout and fails.
    static FakeReceiveStep timeout() { return {Timeout, {}, 0}; }
};

// Everything the test sets up for one connection and everything the sender did with it.
struct FakeSenderConnection {
    // Set up by the test.
    bool connectSucceeds = true;
    // How a connect that does not succeed fails.
    platform::ConnectOutcome connectFailure = platform::ConnectOutcome::Refused;
    std::uint32_t connectTakesMilliseconds = 0;
    bool localAddressKnown = true;
    std::uint16_t localPort = 49153;
    int sendLimit = -1;  // at most this many bytes go out; -1 for all, -2 for a failed send
    std::vector<FakeReceiveStep> steps;

    // Recorded.
    std::string connectAddress;
    std::uint16_t connectPort = 0;
    int connectTimeout = -1;
    std::string sent;
    int sendCalls = 0;
    std::vector<int> receiveTimeouts;
    int receiveCalls = 0;
    bool closed = false;
};

class FakeSenderClientSocket : public platform::ClientSocket {
  public:
    FakeSenderClientSocket(FakeSenderConnection& connection, FakeSenderTicks& ticks)
        : c_(connection), ticks_(ticks) {}

    platform::ConnectOutcome connect(const std::string& address, std::uint16_t port,
                                     int timeout) override {
        c_.connectAddress = address;
        c_.connectPort = port;
        c_.connectTimeout = timeout;
        ticks_.now += c_.connectTakesMilliseconds;
        return c_.connectSucceeds ? platform::ConnectOutcome::Connected : c_.connectFailure;
    }
    int receive(char* buffer, int capacity) override {
        ++c_.receiveCalls;
        if (next_ >= c_.steps.size()) {
            return 0;
        }
        const FakeReceiveStep& step = c_.steps[next_++];
        ticks_.now += step.delayMilliseconds;
        switch (step.kind) {
            case FakeReceiveStep::Data: {
                int count = static_cast<int>(step.data.size());
                if (count > capacity) {
                    count = capacity;
                }
                step.data.copy(buffer, static_cast<std::size_t>(count));
                return count;
            }
            case FakeReceiveStep::Closed:
                return 0;
            case FakeReceiveStep::Error:
                return -1;
            case FakeReceiveStep::Timeout:
                ticks_.now += static_cast<std::uint32_t>(c_.receiveTimeouts.back());
                return -1;
        }
        return -1;
    }
    int send(const char* data, int length) override {
        ++c_.sendCalls;
        if (c_.sendLimit == -2) {
            return -1;
        }
        int count = (c_.sendLimit >= 0 && c_.sendLimit < length) ? c_.sendLimit : length;
        c_.sent.append(data, static_cast<std::size_t>(count));
        return count;
    }
    bool setReceiveTimeout(int milliseconds) override {
        c_.receiveTimeouts.push_back(milliseconds);
        return true;
    }
    bool shutdownBoth() override { return true; }
    bool hasPendingData() override { return next_ < c_.steps.size(); }
    void abort() override {}
    bool close() override {
        c_.closed = true;
        return true;
    }
    bool peerAddress(std::string& address, std::uint16_t& port) override {
        address = c_.connectAddress;
        port = c_.connectPort;
        return true;
    }
    bool localAddress(std::string& address, std::uint16_t& port) override {
        if (!c_.localAddressKnown) {
            return false;
        }
        address = "127.0.0.1";
        port = c_.localPort;
        return true;
    }

  private:
    FakeSenderConnection& c_;
    FakeSenderTicks& ticks_;
    std::size_t next_ = 0;
};

class FakeSenderSocketApi : public platform::SocketApi {
  public:
    FakeSenderSocketApi(FakeSenderConnection& connection, FakeSenderTicks& ticks)
        : connection_(connection), ticks_(ticks) {}

    bool startupSucceeds = true;
    bool socketCreated = true;
    int startups = 0;
    int cleanups = 0;
    bool startup() override {
        if (!startupSucceeds) {
            return false;
        }
        ++startups;
        return true;
    }
    bool cleanup() override {
        ++cleanups;
        return true;
    }
    std::shared_ptr<platform::ListenSocket> createListenSocket() override { return nullptr; }
    platform::SocketFailure lastFailure() const override { return {}; }
    std::unique_ptr<platform::ClientSocket> createClientSocket() override {
        if (!socketCreated) {
            return nullptr;
        }
        return std::make_unique<FakeSenderClientSocket>(connection_, ticks_);
    }
    // The sender never waits on several streams.
    bool waitReadable(const std::vector<std::shared_ptr<platform::StreamSocket>>&, int,
                      std::vector<bool>&) override {
        return false;
    }

  private:
    FakeSenderConnection& connection_;
    FakeSenderTicks& ticks_;
};

}  // namespace vostrel::fakes
