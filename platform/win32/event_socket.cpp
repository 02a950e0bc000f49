/*
 * Set-up stops at the first failing step without throwing, and the members then tell the
 * destructor which steps to undo.
 */
#include "platform/win32/event_socket.h"

namespace vostrel::platform {

EventSocket::EventSocket(int type, long networkEvents) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    started_ = true;
    event_ = WSACreateEvent();
    // Leaves setup_ at its initial StartupFailed, but started_ is already true, so WSACleanup
    // still runs.
    if (event_ == WSA_INVALID_EVENT) return;
    socket_ = ::socket(AF_INET, type, 0);
    if (socket_ == INVALID_SOCKET) {
        setup_ = Setup::SocketFailed;
        return;
    }
    if (WSAEventSelect(socket_, event_, networkEvents) != 0) {
        setup_ = Setup::ReadinessFailed;
        return;
    }
    setup_ = Setup::Ready;
}

EventSocket::~EventSocket() {
    // Must precede the FIONBIO call below, which Winsock refuses while an event selection is
    // active.
    if (setup_ == Setup::Ready) WSAEventSelect(socket_, nullptr, 0);
    if (event_ != WSA_INVALID_EVENT) WSACloseEvent(event_);
    if (socket_ != INVALID_SOCKET) {
        if (setup_ == Setup::Ready) {
            u_long blocking = 0;
            ioctlsocket(socket_, FIONBIO, &blocking);
        }
        closesocket(socket_);
    }
    if (started_) WSACleanup();
}

sockaddr_in ipv4Address(const std::string& address, std::uint16_t port) {
    sockaddr_in node{};
    node.sin_family = AF_INET;
    node.sin_addr.s_addr = inet_addr(address.c_str());
    // Only the port needs swapping: inet_addr already returns network byte order.
    node.sin_port = htons(port);
    return node;
}

}  // namespace vostrel::platform
