// Fakes of the UDP exchange and the TCP reachability probe: scripted outcomes, recorded calls;
// and a clock for the node watch that moves only when a fake takes time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/tcp_probe.h"
#include "platform/udp_exchange.h"

namespace vostrel::fakes {

class FakeDatagramExchange : public platform::DatagramExchange {
public:
    struct Call {
        std::string address;
        std::uint16_t port;
        std::vector<std::uint8_t> request;
        int timeoutMs;
    };

    platform::DatagramOutcome exchange(const std::string& address, std::uint16_t port,
                                       const std::vector<std::uint8_t>& request, int timeoutMs,
                                       std::vector<std::uint8_t>& answer) override {
        calls.push_back(Call{address, port, request, timeoutMs});
        answer = this->answer;
        return outcome;
    }

    std::vector<Call> calls;
    platform::DatagramOutcome outcome = platform::DatagramOutcome::Answered;
    std::vector<std::uint8_t> answer;
};

class FakeReachabilityProbe : public platform::ReachabilityProbe {
public:
    struct Call {
        std::string address;
        std::uint16_t port;
        int waitMs;
    };

    platform::ProbeOutcome probe(const std::string& address, std::uint16_t port,
                                 int waitMs) override {
        calls.push_back(Call{address, port, waitMs});
        return outcome;
    }

    std::vector<Call> calls;
    platform::ProbeOutcome outcome = platform::ProbeOutcome::Answered;
};

// The node watch's time in milliseconds, moved only by the watch's pauses and by a
// TimedFakeProbe. now() and sleep() are the two parts of NodeWatch::Clock.
struct FakeWatchClock {
    std::uint64_t nowMs = 0;
    std::vector<std::uint32_t> pauses;

    std::function<std::uint64_t()> now() {
        return [this] { return nowMs; };
    }
    std::function<void(std::uint32_t)> sleep() {
        return [this](std::uint32_t milliseconds) {
            pauses.push_back(milliseconds);
            nowMs += milliseconds;
        };
    }
};

// A probe that takes time on a FakeWatchClock: a node that answers, by accepting or refusing,
// or a local failure takes answerMs; a silent node the whole wait. Records when each probe
// started.
class TimedFakeProbe : public FakeReachabilityProbe {
public:
    explicit TimedFakeProbe(FakeWatchClock& clock) : clock_(clock) {}

    platform::ProbeOutcome probe(const std::string& address, std::uint16_t port,
                                 int waitMs) override {
        starts.push_back(clock_.nowMs);
        const platform::ProbeOutcome result = FakeReachabilityProbe::probe(address, port, waitMs);
        clock_.nowMs += result == platform::ProbeOutcome::NoAnswer
                            ? static_cast<std::uint64_t>(waitMs)
                            : answerMs;
        return result;
    }

    std::vector<std::uint64_t> starts;
    std::uint32_t answerMs = 0;

private:
    FakeWatchClock& clock_;
};

}  // namespace vostrel::fakes
