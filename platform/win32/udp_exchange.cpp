// The UDP exchange over Winsock 2.2 with an event object: the socket is tied to the event for
// read readiness before the request goes out, so that an answer arriving at once is not missed.
#include "platform/udp_exchange.h"

#include "platform/win32/event_socket.h"

namespace vostrel::platform {
namespace {

bool isFrom(const sockaddr_in& source, int sourceLength, const sockaddr_in& peer) {
    return sourceLength >= static_cast<int>(sizeof(sockaddr_in)) && source.sin_family == AF_INET &&
           source.sin_addr.s_addr == peer.sin_addr.s_addr && source.sin_port == peer.sin_port;
}

// Waits for the peer's answer until the budget is spent. Every other datagram is read and
// dropped; a steady flood of them cannot stretch the wait, because the budget is checked before
// every wait (a signalled event would satisfy even a wait of 0 ms).
DatagramOutcome awaitAnswer(SOCKET socket, WSAEVENT event, const sockaddr_in& peer, DWORD budget,
                            const DatagramJudge& isAnswer) {
    const DWORD start = GetTickCount();
    for (bool first = true;; first = false) {
        // Unsigned subtraction keeps the elapsed time right across a wrap of the tick count.
        const DWORD elapsed = GetTickCount() - start;
        if (!first && elapsed >= budget) {
            return DatagramOutcome::NoAnswer;
        }
        const DWORD left = elapsed >= budget ? 0 : budget - elapsed;
        if (WSAWaitForMultipleEvents(1, &event, FALSE, left, FALSE) != WSA_WAIT_EVENT_0) {
            return DatagramOutcome::NoAnswer;
        }
        // Reading the pending events also resets the event object.
        WSANETWORKEVENTS pending{};
        if (WSAEnumNetworkEvents(socket, event, &pending) != 0) {
            return DatagramOutcome::EventsUnreadable;
        }
        if ((pending.lNetworkEvents & FD_READ) == 0) {
            return DatagramOutcome::NoReadEvent;
        }
        char buffer[kDatagramBufferSize];
        sockaddr_in source{};
        int sourceLength = sizeof(source);
        const int received = recvfrom(socket, buffer, sizeof(buffer), 0,
                                      reinterpret_cast<sockaddr*>(&source), &sourceLength);
        bool oversized = false;
        if (received == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) {
                continue;  // The datagram that signalled the event is gone; wait on.
            }
            // A longer datagram fills the buffer and is then dropped with WSAEMSGSIZE; its
            // source is still reported. Any other error (WSAECONNRESET when an earlier send
            // drew an ICMP port-unreachable) has no source to judge and ends the wait.
            if (error != WSAEMSGSIZE) {
                return DatagramOutcome::ReceiveFailed;
            }
            oversized = true;
        }
        // Not from the peer; or from it, but cut short, and what is left is no answer.
        if (!isFrom(source, sourceLength, peer) || oversized) {
            continue;
        }
        if (isAnswer(reinterpret_cast<const std::uint8_t*>(buffer),
                     static_cast<std::size_t>(received))) {
            return DatagramOutcome::Answered;
        }
    }
}

class WinsockDatagramExchange final : public DatagramExchange {
  public:
    DatagramOutcome exchange(const std::string& address, std::uint16_t port,
                             const std::vector<std::uint8_t>& request, int timeoutMs,
                             const DatagramJudge& isAnswer) override {
        // Not bound: the system picks the local port when the request is sent.
        const EventSocket exchange(SOCK_DGRAM, FD_READ);
        switch (exchange.setup()) {
            case EventSocket::Setup::Ready:
                break;
            case EventSocket::Setup::StartupFailed:
                return DatagramOutcome::StartupFailed;
            case EventSocket::Setup::SocketFailed:
                return DatagramOutcome::SocketFailed;
            case EventSocket::Setup::ReadinessFailed:
                return DatagramOutcome::ReadinessFailed;
        }
        const sockaddr_in peer = ipv4Address(address, port);
        // A request that does not go out shows up as a missing answer.
        sendto(exchange.socket(), reinterpret_cast<const char*>(request.data()),
               static_cast<int>(request.size()), 0, reinterpret_cast<const sockaddr*>(&peer),
               sizeof(peer));
        const DWORD budget = timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs);
        return awaitAnswer(exchange.socket(), exchange.event(), peer, budget, isAnswer);
    }
};

}  // namespace

DatagramExchange& systemDatagramExchange() {
    // Never destroyed: the agent's detached threads may still use it while the process ends.
    static WinsockDatagramExchange* const exchange = new WinsockDatagramExchange();
    return *exchange;
}

}  // namespace vostrel::platform
