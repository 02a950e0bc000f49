// Winsock implementation of the programs' TCP sockets.
#include "platform/net.h"

// winsock2.h goes first: windows.h without WIN32_LEAN_AND_MEAN would pull in the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <vector>
#include <string>

#include "platform/win32/winsock_errors.h"
#include "platform/win32/winsock_startup.h"

namespace vostrel::platform {
namespace {

// Copies the dotted text of an IPv4 address and its port out of a socket address.
bool describeAddress(const sockaddr_in& address, std::string& text, std::uint16_t& port) {
    // inet_ntoa returns a buffer of the calling thread that the next call overwrites, so the
    // text is copied at once.
    const char* dotted = inet_ntoa(address.sin_addr);
    if (dotted == nullptr) {
        return false;
    }
    text = dotted;
    port = ntohs(address.sin_port);
    return true;
}

// Names for the Winsock errors that setting up a listener can meet, for a system that has no
// text of its own for them: Wine (measured with 8.0) has none for most WSA* numbers, and a
// bare number would send an administrator to look it up.
struct WinsockErrorName {
    int number;
    const char* text;
};
constexpr WinsockErrorName kWinsockErrorNames[] = {
    {WSAEINTR, "WSAEINTR, the call was interrupted"},
    {WSAEACCES, "WSAEACCES, permission denied"},
    {WSAEINVAL, "WSAEINVAL, an invalid argument"},
    {WSAEMFILE, "WSAEMFILE, too many open sockets"},
    {WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT, the address family is not supported"},
    {WSAEADDRINUSE, "WSAEADDRINUSE, the address is already in use"},
    {WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL, the address is not available"},
    {WSAENETDOWN, "WSAENETDOWN, the network is down"},
    {WSAENOBUFS, "WSAENOBUFS, no buffer space is available"},
    {WSAEPROCLIM, "WSAEPROCLIM, too many processes use Windows Sockets"},
    {WSASYSNOTREADY, "WSASYSNOTREADY, the network subsystem is not ready"},
    {WSAVERNOTSUPPORTED, "WSAVERNOTSUPPORTED, the Windows Sockets version is not supported"},
    {WSANOTINITIALISED, "WSANOTINITIALISED, Windows Sockets is not started"},
};

// The reason for a Winsock (or system) error number, with the system's own text for it in the
// system's language: the wide text, turned into UTF-8, so that a Japanese text survives.
SocketFailure failureOf(int error) {
    SocketFailure failure{error, std::string()};
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length != 0 && text != nullptr) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr,
                                             0, nullptr, nullptr);
        if (size > 0) {
            failure.text.resize(static_cast<std::size_t>(size));
            WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &failure.text[0],
                                size, nullptr, nullptr);
        }
    }
    if (text != nullptr) LocalFree(text);
    // The system's texts end with a line end, which the caller's line has of its own.
    while (!failure.text.empty() &&
           (failure.text.back() == '\n' || failure.text.back() == '\r' ||
            failure.text.back() == ' ')) {
        failure.text.pop_back();
    }
    if (failure.text.empty()) {
        for (const WinsockErrorName& name : kWinsockErrorNames) {
            if (name.number == error) failure.text = name.text;
        }
    }
    return failure;
}

// The reason for the last failure of the socket interface on this thread.
thread_local SocketFailure tApiFailure;

// Switches a socket between blocking and non-blocking mode. Returns false on failure.
bool setNonBlocking(SOCKET socket, bool nonBlocking) {
    u_long mode = nonBlocking ? 1 : 0;
    return ioctlsocket(socket, FIONBIO, &mode) == 0;
}

bool setSocketReceiveTimeout(SOCKET socket, int milliseconds) {
    // Winsock takes the timeout as a DWORD of milliseconds, not as the timeval of BSD sockets.
    DWORD value = milliseconds < 0 ? 0 : static_cast<DWORD>(milliseconds);
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
                      sizeof(value)) == 0;
}

// One TCP stream, either accepted by a listener or created for a client connection.
class WinsockStream final : public ClientSocket {
public:
    explicit WinsockStream(SOCKET socket)
        : socket_(socket), abortEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~WinsockStream() override {
        close();
        if (abortEvent_ != nullptr) {
            CloseHandle(abortEvent_);
        }
    }

    WinsockStream(const WinsockStream&) = delete;
    WinsockStream& operator=(const WinsockStream&) = delete;

    int receive(char* buffer, int capacity) override {
        // A blocking recv cannot be woken from another thread but by closing the socket, whose
        // handle value may then pass to a new socket before the waiting thread is done with it.
        // So the wait is for the socket's readiness and abort() at once, and recv only reads
        // what has come. Without the abort event (it could not be made) recv simply blocks.
        // Bytes that came before an abort are still read, so that a text that came just before
        // it can be answered.
        if (abortEvent_ != nullptr && !awaitReadable() && !hasPendingData()) {
            return -1;
        }
        int received = recv(socket_, buffer, capacity, 0);
        return received == SOCKET_ERROR ? -1 : received;
    }

    bool hasPendingData() override {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket_, &readable);
        timeval none{};
        return select(0, &readable, nullptr, nullptr, &none) > 0;
    }

    void abort() override {
        if (abortEvent_ != nullptr) {
            SetEvent(abortEvent_);
        }
    }

    int send(const char* data, int length) override {
        // Windows has no SIGPIPE: a send on a connection that the peer reset only fails.
        int sent = ::send(socket_, data, length, 0);
        return sent == SOCKET_ERROR ? -1 : sent;
    }

    bool setReceiveTimeout(int milliseconds) override {
        return setSocketReceiveTimeout(socket_, milliseconds);
    }

    bool shutdownBoth() override { return shutdown(socket_, SD_BOTH) == 0; }

    bool close() override {
        SOCKET socket = socket_.exchange(INVALID_SOCKET);
        if (socket == INVALID_SOCKET) {
            return false;
        }
        return closesocket(socket) == 0;
    }

    bool peerAddress(std::string& address, std::uint16_t& port) override {
        sockaddr_in peer{};
        int length = sizeof(peer);
        if (getpeername(socket_, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
            return false;
        }
        return describeAddress(peer, address, port);
    }

    bool localAddress(std::string& address, std::uint16_t& port) override {
        sockaddr_in local{};
        int length = sizeof(local);
        if (getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            return false;
        }
        return describeAddress(local, address, port);
    }

    ConnectOutcome connect(const std::string& address, std::uint16_t port,
                           int timeoutMilliseconds) override {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        // inet_addr gives INADDR_NONE, the all-ones address, for a text it cannot read; no
        // connect reaches that address, so an unreadable text is not tried at all.
        target.sin_addr.s_addr = inet_addr(address.c_str());
        if (target.sin_addr.s_addr == INADDR_NONE && address != "255.255.255.255") {
            return ConnectOutcome::BadAddress;
        }
        target.sin_port = htons(port);

        // A negative time sets no limit of this layer's own (as on the other hosts).
        if (timeoutMilliseconds < 0) {
            if (::connect(socket_, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) ==
                0) {
                return ConnectOutcome::Connected;
            }
            return connectOutcomeOf(WSAGetLastError());
        }
        // A blocking connect to an address that drops packets waits for about 20 seconds
        // whatever the caller wants, so the attempt runs non-blocking under select.
        if (!setNonBlocking(socket_, true)) {
            return ConnectOutcome::Failed;
        }
        ConnectOutcome outcome = ConnectOutcome::Connected;
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
            const int error = WSAGetLastError();
            outcome = error == WSAEWOULDBLOCK ? waitForConnect(timeoutMilliseconds)
                                              : connectOutcomeOf(error);
        }
        // The later send and receive calls expect blocking behaviour (and SO_RCVTIMEO only
        // bounds blocking receives).
        if (!setNonBlocking(socket_, false)) {
            return ConnectOutcome::Failed;
        }
        return outcome;
    }

private:
    // Waits until data or the peer's close can be read, within the receive timeout. Returns
    // false on expiry, on abort() and on failure. An event already due when the selection is
    // made (data that came earlier) is recorded at once, so nothing that arrived is missed.
    bool awaitReadable() {
        WSAEVENT ready = WSACreateEvent();
        if (ready == WSA_INVALID_EVENT) {
            return false;
        }
        // The socket's own receive timeout, also one it took over from its listener; 0 is none.
        DWORD timeout = 0;
        int length = sizeof(timeout);
        if (getsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout),
                       &length) != 0 ||
            timeout == 0) {
            timeout = INFINITE;
        }
        bool readable = false;
        if (WSAEventSelect(socket_, ready, FD_READ | FD_CLOSE) == 0) {
            HANDLE handles[2] = {ready, abortEvent_};
            readable = WaitForMultipleObjects(2, handles, FALSE, timeout) == WAIT_OBJECT_0;
            // The selection leaves the socket non-blocking; the later calls expect it blocking.
            WSAEventSelect(socket_, nullptr, 0);
            readable = setNonBlocking(socket_, false) && readable;
        }
        WSACloseEvent(ready);
        return readable;
    }

    // Waits for the pending non-blocking connect. Winsock reports a refused connect in the
    // exception set, not the write set as BSD sockets do.
    ConnectOutcome waitForConnect(int timeoutMilliseconds) {
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(socket_, &writable);
        FD_SET(socket_, &failed);
        timeval limit{};
        limit.tv_sec = timeoutMilliseconds / 1000;
        limit.tv_usec = (timeoutMilliseconds % 1000) * 1000;
        // The first argument of select is ignored by Winsock.
        int ready = select(0, nullptr, &writable, &failed, &limit);
        if (ready == 0) {
            return ConnectOutcome::TimedOut;
        }
        if (ready < 0) {
            return ConnectOutcome::Failed;
        }
        int error = 0;
        int length = sizeof(error);
        if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
            0) {
            return ConnectOutcome::Failed;
        }
        if (FD_ISSET(socket_, &failed) || !FD_ISSET(socket_, &writable) || error != 0) {
            return error != 0 ? connectOutcomeOf(error) : ConnectOutcome::Failed;
        }
        return ConnectOutcome::Connected;
    }

    // Atomic: the agent's watch of waiting connections reads it (waitReadable) while another
    // thread may close the socket.
    std::atomic<SOCKET> socket_;
    // Set by abort(); manual reset, so that it stays set for every later receive.
    HANDLE abortEvent_;

    friend class WinsockApi;
};

class WinsockListener final : public ListenSocket {
public:
    explicit WinsockListener(SOCKET socket) : socket_(socket) {}
    ~WinsockListener() override { close(); }

    WinsockListener(const WinsockListener&) = delete;
    WinsockListener& operator=(const WinsockListener&) = delete;

    bool bind(std::uint16_t port) override {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        // No SO_REUSEADDR: on Windows it would let this socket share a port that another
        // program already listens on, instead of failing.
        return ::bind(socket_.load(), reinterpret_cast<const sockaddr*>(&address),
                      sizeof(address)) == 0 ||
               failed();
    }

    bool listen(int backlog) override {
        return ::listen(socket_.load(), backlog) == 0 || failed();
    }

    bool setReceiveTimeout(int milliseconds) override {
        return setSocketReceiveTimeout(socket_.load(), milliseconds) || failed();
    }

    SocketFailure lastFailure() const override { return failure_; }

    std::unique_ptr<StreamSocket> accept() override {
        SOCKET accepted = ::accept(socket_.load(), nullptr, nullptr);
        if (accepted == INVALID_SOCKET) {
            return nullptr;
        }
        return std::make_unique<WinsockStream>(accepted);
    }

    bool close() override {
        // closesocket on another thread makes a blocking accept on this socket fail; the
        // exchange makes sure that only one caller closes it.
        SOCKET socket = socket_.exchange(INVALID_SOCKET);
        if (socket == INVALID_SOCKET) {
            return false;
        }
        return closesocket(socket) == 0;
    }

private:
    // Keeps the reason of the failed set-up call that just returned; false for the caller to
    // pass on. Only the thread that sets the listener up calls them.
    bool failed() {
        failure_ = failureOf(WSAGetLastError());
        return false;
    }

    std::atomic<SOCKET> socket_;
    SocketFailure failure_;
};

// The Winsock version that the program of the role asks for: 2.0 for the agent, 1.0 for the
// sender, whose one blocking client connection needs nothing later.
WORD winsockVersion(NetworkRole role) {
    switch (role) {
        case NetworkRole::Agent:
            return MAKEWORD(2, 0);
        case NetworkRole::Sender:
            return MAKEWORD(1, 0);
    }
    return MAKEWORD(2, 0);
}

class WinsockApi final : public SocketApi {
public:
    explicit WinsockApi(NetworkRole role) : role_(role) {}

    bool startup() override {
        WSADATA data;
        // WSAStartup returns its error instead of setting the last error.
        const int error = startWinsock(role_, data);
        if (error != 0) {
            tApiFailure = failureOf(error);
            return false;
        }
        return true;
    }

    bool cleanup() override {
        if (WSACleanup() != 0) {
            tApiFailure = failureOf(WSAGetLastError());
            return false;
        }
        return true;
    }

    std::shared_ptr<ListenSocket> createListenSocket() override {
        SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (socket == INVALID_SOCKET) {
            tApiFailure = failureOf(WSAGetLastError());
            return nullptr;
        }
        return std::make_shared<WinsockListener>(socket);
    }

    std::unique_ptr<ClientSocket> createClientSocket() override {
        SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (socket == INVALID_SOCKET) {
            tApiFailure = failureOf(WSAGetLastError());
            return nullptr;
        }
        return std::make_unique<WinsockStream>(socket);
    }

    bool waitReadable(const std::vector<std::shared_ptr<StreamSocket>>& streams,
                      int timeoutMilliseconds, std::vector<bool>& readable) override {
        // WSAPoll skips an entry whose socket is negative (INVALID_SOCKET): one closed
        // meanwhile is simply not readable. It fails outright for an empty set.
        std::vector<WSAPOLLFD> entries(streams.size());
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const auto* stream = dynamic_cast<const WinsockStream*>(streams[i].get());
            entries[i].fd = stream != nullptr ? stream->socket_.load() : INVALID_SOCKET;
            entries[i].events = POLLRDNORM;
            entries[i].revents = 0;
        }
        readable.assign(streams.size(), false);
        if (entries.empty()) {
            Sleep(static_cast<DWORD>(timeoutMilliseconds < 0 ? 0 : timeoutMilliseconds));
            return true;
        }
        if (WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeoutMilliseconds) ==
            SOCKET_ERROR) {
            return false;
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            readable[i] = entries[i].fd != INVALID_SOCKET &&
                          (entries[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
        }
        return true;
    }
    SocketFailure lastFailure() const override { return tApiFailure; }

private:
    const NetworkRole role_;
};

}  // namespace

int startWinsock(NetworkRole role, WSADATA& data) {
    return WSAStartup(winsockVersion(role), &data);
}

SocketApi& systemSocketApi(NetworkRole role) {
    // Never destroyed: the agent's detached threads may still use them while the process ends.
    static WinsockApi* const agent = new WinsockApi(NetworkRole::Agent);
    static WinsockApi* const sender = new WinsockApi(NetworkRole::Sender);
    return role == NetworkRole::Sender ? *sender : *agent;
}

int maxListenBacklog() {
    return SOMAXCONN;
}

ConnectOutcome connectOutcomeOf(int winsockError) {
    switch (winsockError) {
        case WSAECONNREFUSED:
            return ConnectOutcome::Refused;
        case WSAETIMEDOUT:
            return ConnectOutcome::TimedOut;
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case WSAENETDOWN:
        case WSAEHOSTDOWN:
            return ConnectOutcome::Unreachable;
        default:
            return ConnectOutcome::Failed;
    }
}

}  // namespace vostrel::platform
