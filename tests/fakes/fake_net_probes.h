// Fakes of the UDP exchange and the TCP reachability probe: scripted outcomes, recorded calls.
#pragma once

#include <cstdint>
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

}  // namespace vostrel::fakes
