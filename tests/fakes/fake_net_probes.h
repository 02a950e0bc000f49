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

// A peer that sends scripted datagrams in answer to each request: each is shown to the judge in
// turn, as the host's exchange shows each datagram from the peer, until the judge takes one
// (Answered) or none is left (the scripted outcome, NoAnswer unless set otherwise). replies,
// when set, makes the datagrams from the request, so that they can echo its request-id.
class FakeDatagramExchange : public platform::DatagramExchange {
public:
    using Bytes = std::vector<std::uint8_t>;
    struct Call {
        std::string address;
        std::uint16_t port;
        Bytes request;
        int timeoutMs;
        // How many of the datagrams the judge saw, and the index of the one it took (-1: none).
        std::size_t judged = 0;
        int taken = -1;
    };

    platform::DatagramOutcome exchange(const std::string& address, std::uint16_t port,
                                       const Bytes& request, int timeoutMs,
                                       const platform::DatagramJudge& isAnswer) override {
        calls.push_back(Call{address, port, request, timeoutMs});
        Call& call = calls.back();
        if (outcome != platform::DatagramOutcome::Answered) return outcome;
        const std::vector<Bytes> sent = replies ? replies(request) : datagrams;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            ++call.judged;
            if (isAnswer(sent[i].data(), sent[i].size())) {
                call.taken = static_cast<int>(i);
                return platform::DatagramOutcome::Answered;
            }
        }
        return platform::DatagramOutcome::NoAnswer;
    }

    std::vector<Call> calls;
    // Answered: the peer sends its datagrams. Any other outcome is returned as it stands,
    // before any datagram is judged.
    platform::DatagramOutcome outcome = platform::DatagramOutcome::Answered;
    std::vector<Bytes> datagrams;
    std::function<std::vector<Bytes>(const Bytes& request)> replies;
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
