// One UDP request and its answer, as the agent asks a UPS card for a single value. Every
// exchange has its own socket and releases everything it acquired before it returns, on every
// path; the implementations translate the host's error numbers here, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vostrel::platform {

// The most bytes read of one datagram.
constexpr std::size_t kDatagramBufferSize = 1024;

enum class DatagramOutcome {
    Answered,          // a datagram from the peer's address and port arrived; it is the answer
    StartupFailed,     // the socket library or the wait object could not be set up
    SocketFailed,      // the UDP socket could not be created
    ReadinessFailed,   // the socket could not be prepared for the bounded wait
    NoAnswer,          // nothing from the peer within the time, or the wait itself failed
    EventsUnreadable,  // the socket's pending network events could not be read
    NoReadEvent,       // woken without a datagram to read
    ReceiveFailed,     // the read failed after the wake-up: the peer's datagram was longer
                       // than kDatagramBufferSize, or its host reported the port unreachable
};

class DatagramExchange {
public:
    virtual ~DatagramExchange() = default;
    // Sends request from an unbound IPv4 socket to the dotted address and port (an address
    // text that is not IPv4 becomes 255.255.255.255, as inet_addr has it) and waits at most
    // timeoutMs in all, a negative time counting as 0, for one datagram whose source is that
    // address and port. Datagrams from anywhere else are read and dropped without extending
    // the wait. On Answered, answer holds the datagram, at most kDatagramBufferSize bytes.
    virtual DatagramOutcome exchange(const std::string& address, std::uint16_t port,
                                     const std::vector<std::uint8_t>& request, int timeoutMs,
                                     std::vector<std::uint8_t>& answer) = 0;
};

// The host's UDP exchange.
DatagramExchange& systemDatagramExchange();

}  // namespace vostrel::platform
