// A socket tied to an event object, for the agent's bounded network checks over Winsock 2.2
// (the reachability probe and the UDP exchange). Making one starts Winsock, creates the event
// and the socket and ties the socket to the event for the given network events, which also
// makes it non-blocking. Whatever was acquired is released when the object goes, in reverse
// order and on every path: the event untied and closed, the socket back in blocking mode and
// closed, Winsock cleaned up.
#pragma once

// winsock2.h goes first: windows.h without WIN32_LEAN_AND_MEAN would pull in the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <cstdint>
#include <string>

namespace vostrel::platform {

class EventSocket {
  public:
    enum class Setup { Ready, StartupFailed, SocketFailed, ReadinessFailed };

    // type: SOCK_STREAM or SOCK_DGRAM; networkEvents: FD_CONNECT, FD_READ and so on.
    EventSocket(int type, long networkEvents);
    ~EventSocket();
    EventSocket(const EventSocket&) = delete;
    EventSocket& operator=(const EventSocket&) = delete;

    // How far the set-up came; socket() and event() are usable only when Ready.
    Setup setup() const { return setup_; }
    SOCKET socket() const { return socket_; }
    WSAEVENT event() const { return event_; }

  private:
    Setup setup_ = Setup::StartupFailed;
    bool started_ = false;
    WSAEVENT event_ = WSA_INVALID_EVENT;
    SOCKET socket_ = INVALID_SOCKET;
};

// The IPv4 address and port; an address text that is not dotted IPv4 becomes 255.255.255.255,
// as inet_addr has it.
sockaddr_in ipv4Address(const std::string& address, std::uint16_t port);

}  // namespace vostrel::platform
