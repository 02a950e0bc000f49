// The reachability probe over Winsock 2.2: a non-blocking connect whose completion is awaited
// on an event object.
#include "platform/tcp_probe.h"

#include "platform/win32/event_socket.h"

namespace vostrel::platform {
namespace {

ProbeOutcome awaitCompletion(SOCKET socket, WSAEVENT event, const sockaddr_in& node, DWORD wait) {
    if (connect(socket, reinterpret_cast<const sockaddr*>(&node), sizeof(node)) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
        return ProbeOutcome::ConnectFailed;
    }
    // A connect that succeeds at once still signals FD_CONNECT, so the wait covers it too.
    if (WSAWaitForMultipleEvents(1, &event, FALSE, wait, FALSE) != WSA_WAIT_EVENT_0) {
        return ProbeOutcome::NoAnswer;
    }
    WSANETWORKEVENTS pending{};
    if (WSAEnumNetworkEvents(socket, event, &pending) != 0) {
        return ProbeOutcome::EventsUnreadable;
    }
    // Whatever error the completion carries, the node's host answered: an accepted and a
    // refused connection both count.
    return ProbeOutcome::Answered;
}

class WinsockReachabilityProbe final : public ReachabilityProbe {
  public:
    ProbeOutcome probe(const std::string& address, std::uint16_t port, int waitMs) override {
        // Tying the event also makes the socket non-blocking, so connect returns at once.
        const EventSocket probe(SOCK_STREAM, FD_CONNECT);
        switch (probe.setup()) {
            case EventSocket::Setup::Ready:
                break;
            case EventSocket::Setup::StartupFailed:
                return ProbeOutcome::StartupFailed;
            case EventSocket::Setup::SocketFailed:
                return ProbeOutcome::SocketFailed;
            case EventSocket::Setup::ReadinessFailed:
                return ProbeOutcome::ReadinessFailed;
        }
        const DWORD wait = waitMs < 0 ? 0 : static_cast<DWORD>(waitMs);
        return awaitCompletion(probe.socket(), probe.event(), ipv4Address(address, port), wait);
    }
};

}  // namespace

ReachabilityProbe& systemReachabilityProbe() {
    // Never destroyed: the agent's detached threads may still use it while the process ends.
    static WinsockReachabilityProbe* const probe = new WinsockReachabilityProbe();
    return *probe;
}

}  // namespace vostrel::platform
