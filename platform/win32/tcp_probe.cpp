// The reachability probe over Winsock 2.2: a non-blocking connect whose completion is awaited
// on an event object.
#include "platform/tcp_probe.h"

// winsock2.h goes first: windows.h without WIN32_LEAN_AND_MEAN would pull in the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

namespace vostrel::platform {
namespace {

ProbeOutcome awaitCompletion(SOCKET socket, WSAEVENT event, const sockaddr_in& node,
                             DWORD wait) {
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
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            return ProbeOutcome::StartupFailed;
        }
        WSAEVENT event = WSACreateEvent();
        if (event == WSA_INVALID_EVENT) {
            WSACleanup();
            return ProbeOutcome::StartupFailed;
        }
        sockaddr_in node{};
        node.sin_family = AF_INET;
        node.sin_addr.s_addr = inet_addr(address.c_str());
        node.sin_port = htons(port);

        SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (socket == INVALID_SOCKET) {
            WSACloseEvent(event);
            WSACleanup();
            return ProbeOutcome::SocketFailed;
        }
        // Tying the event also makes the socket non-blocking, so connect returns at once.
        if (WSAEventSelect(socket, event, FD_CONNECT) != 0) {
            closesocket(socket);
            WSACloseEvent(event);
            WSACleanup();
            return ProbeOutcome::ReadinessFailed;
        }
        const DWORD wait = waitMs < 0 ? 0 : static_cast<DWORD>(waitMs);
        const ProbeOutcome outcome = awaitCompletion(socket, event, node, wait);

        WSAEventSelect(socket, nullptr, 0);
        WSACloseEvent(event);
        u_long blocking = 0;
        ioctlsocket(socket, FIONBIO, &blocking);
        closesocket(socket);
        WSACleanup();
        return outcome;
    }
};

}  // namespace

ReachabilityProbe& systemReachabilityProbe() {
    static WinsockReachabilityProbe probe;
    return probe;
}

}  // namespace vostrel::platform
