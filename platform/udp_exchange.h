// One UDP request and its answer, as the agent asks a UPS card for a single value. Every
// exchange has its own socket and releases everything it acquired before it returns, on every
// path; the implementations translate the host's error numbers here, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vostrel::platform {

// The most bytes read of one datagram; a longer one is never an answer.
constexpr std::size_t kDatagramBufferSize = 1024;

enum class DatagramOutcome {
    Answered,          // a datagram from the peer's address and port arrived that the judge took
    StartupFailed,     // the socket library or the wait object could not be set up
    SocketFailed,      // the UDP socket could not be created
    ReadinessFailed,   // the socket could not be prepared for the bounded wait
    NoAnswer,          // nothing the judge took within the time, or the wait itself failed
    EventsUnreadable,  // the socket's pending network events could not be read
    NoReadEvent,       // woken without a datagram to read
    ReceiveFailed,     // the read failed after the wake-up for a reason other than a datagram
                       // that did not fit (Windows: the peer's host reported the port
                       // unreachable)
};

// Judges one datagram that came from the peer's address and port: true when it is the answer
// awaited. The exchange knows nothing of what an answer looks like; the caller does.
using DatagramJudge = std::function<bool(const std::uint8_t* data, std::size_t size)>;

class DatagramExchange {
public:
    virtual ~DatagramExchange() = default;
    // Sends request from an unbound IPv4 socket to the dotted address and port (an address
    // text that is not IPv4 becomes 255.255.255.255, as inet_addr has it) and waits at most
    // timeoutMs in all, a negative time counting as 0, for a datagram from that address and
    // port that isAnswer takes. Every other datagram is read and dropped without extending the
    // wait: one from anywhere else, one longer than kDatagramBufferSize, and one from the peer
    // that isAnswer refuses. So nothing but the answer can end the wait early, and a datagram
    // that came first cannot keep the answer out.
    virtual DatagramOutcome exchange(const std::string& address, std::uint16_t port,
                                     const std::vector<std::uint8_t>& request, int timeoutMs,
                                     const DatagramJudge& isAnswer) = 0;
};

// The host's UDP exchange.
DatagramExchange& systemDatagramExchange();

}  // namespace vostrel::platform
