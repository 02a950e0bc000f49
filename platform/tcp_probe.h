// A bounded TCP connection attempt that finds out whether a machine answers on a port. The
// attempt has its own socket, sends nothing and releases everything it acquired before it
// returns, on every path; the implementations translate the host's error numbers here, once.
#pragma once

#include <cstdint>
#include <string>

namespace vostrel::platform {

enum class ProbeOutcome {
    Answered,          // the connection attempt completed within the wait, accepted or refused
    StartupFailed,     // the socket library or the wait object could not be set up
    SocketFailed,      // the TCP socket could not be created
    ReadinessFailed,   // the socket could not be prepared for the bounded wait
    ConnectFailed,     // the attempt failed at once, before anything was sent
    NoAnswer,          // no completion within the wait, or the wait itself failed
    EventsUnreadable,  // the socket's pending network events could not be read
};

class ReachabilityProbe {
public:
    virtual ~ReachabilityProbe() = default;
    // Tries to connect to the dotted IPv4 address and port (an address text that is not IPv4
    // becomes 255.255.255.255, as inet_addr has it) and waits at most waitMs, a negative time
    // counting as 0, for the attempt to complete. A connection that is accepted is closed at
    // once without sending anything.
    virtual ProbeOutcome probe(const std::string& address, std::uint16_t port, int waitMs) = 0;
};

// The host's reachability probe.
ReachabilityProbe& systemReachabilityProbe();

}  // namespace vostrel::platform
