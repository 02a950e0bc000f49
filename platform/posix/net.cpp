// TCP sockets over BSD sockets.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>
#include <utility>

#include "platform/posix/listen_binding.h"

namespace vostrel::platform {
namespace {

timeval toTimeval(int milliseconds) {
    if (milliseconds < 0) {
        milliseconds = 0;
    }
    timeval value{};
    value.tv_sec = milliseconds / 1000;
    value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return value;
}

// The reason for errno's value, with the C library's text for it.
SocketFailure failureOf(int error) {
    char buffer[256] = {};
    // The GNU strerror_r returns its text, which may lie in the buffer or elsewhere.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return SocketFailure{error, text != nullptr ? text : ""};
}

// The reason for the last failure of the socket interface on this thread.
thread_local SocketFailure tApiFailure;

bool addressText(const sockaddr_in& address, std::string& text, std::uint16_t& port) {
    char buffer[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof buffer) == nullptr) {
        return false;
    }
    text = buffer;
    port = ntohs(address.sin_port);
    return true;
}

// getpeername/getsockname on an IPv4 socket, as dotted text and host-order port.
template <typename Call>
bool socketAddress(int fd, Call call, std::string& text, std::uint16_t& port) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd < 0 || call(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        return false;
    }
    return addressText(address, text, port);
}

// One connected (or connectable) stream socket. Accepted sockets use it as well; connect() is
// simply never called on them.
class PosixStreamSocket final : public ClientSocket {
public:
    explicit PosixStreamSocket(int fd) : fd_(fd) {}
    ~PosixStreamSocket() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    PosixStreamSocket(const PosixStreamSocket&) = delete;
    PosixStreamSocket& operator=(const PosixStreamSocket&) = delete;

    int receive(char* buffer, int capacity) override {
        if (fd_ < 0 || capacity < 0) {
            return -1;
        }
        for (;;) {
            ssize_t count = ::recv(fd_, buffer, static_cast<std::size_t>(capacity), 0);
            if (count >= 0) {
                return static_cast<int>(count);
            }
            // An expired SO_RCVTIMEO shows as EAGAIN; like every other error it is -1 here.
            if (errno != EINTR) {
                return -1;
            }
        }
    }

    int send(const char* data, int length) override {
        if (fd_ < 0 || length < 0) {
            return -1;
        }
        for (;;) {
            // MSG_NOSIGNAL: a peer that has gone away must give EPIPE, not a SIGPIPE that ends
            // the agent.
            ssize_t count = ::send(fd_, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
            if (count >= 0) {
                return static_cast<int>(count);
            }
            if (errno != EINTR) {
                return -1;
            }
        }
    }

    bool setReceiveTimeout(int milliseconds) override {
        timeval value = toTimeval(milliseconds);
        return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
    }

    bool shutdownBoth() override { return fd_ >= 0 && ::shutdown(fd_, SHUT_RDWR) == 0; }

    bool close() override {
        int fd = fd_.exchange(-1);
        if (fd < 0) {
            return false;
        }
        // Linux releases the descriptor even when close() reports EINTR; retrying could close
        // a descriptor that another thread has opened meanwhile.
        return ::close(fd) == 0 || errno == EINTR;
    }

    bool peerAddress(std::string& address, std::uint16_t& port) override {
        return socketAddress(fd_, ::getpeername, address, port);
    }

    bool localAddress(std::string& address, std::uint16_t& port) override {
        return socketAddress(fd_, ::getsockname, address, port);
    }

    bool hasPendingData() override {
        if (fd_ < 0) {
            return false;
        }
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }

    void abort() override {
        // Linux wakes a recv() blocked on the socket with 0 once its receiving side is shut
        // down, and still hands out bytes that came before; the sending side stays open, so that
        // a text that came just before the abort can still be answered. The descriptor itself
        // stays, so its number cannot pass to another socket while the owner still uses it.
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RD);
        }
    }

    ConnectOutcome connect(const std::string& address, std::uint16_t port,
                           int timeoutMilliseconds) override {
        if (fd_ < 0) {
            return ConnectOutcome::Failed;
        }
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        // inet_addr's reading ("127.1" is 127.0.0.1); a text it cannot read would be the
        // all-ones address, which no connect reaches, so it is not tried at all.
        if (inet_aton(address.c_str(), &target.sin_addr) == 0) {
            return ConnectOutcome::BadAddress;
        }

        int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
            return ConnectOutcome::Failed;
        }
        ConnectOutcome outcome = ConnectOutcome::Connected;
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            // An interrupted connect goes on in the background, like one in progress.
            outcome = errno == EINPROGRESS || errno == EINTR
                          ? waitUntilConnected(timeoutMilliseconds)
                          : connectOutcomeOf(errno);
        }
        // Back to blocking mode: every later receive relies on SO_RCVTIMEO alone.
        if (::fcntl(fd_, F_SETFL, flags) != 0) {
            return ConnectOutcome::Failed;
        }
        return outcome;
    }

private:
    static ConnectOutcome connectOutcomeOf(int error) {
        switch (error) {
            case ECONNREFUSED:
                return ConnectOutcome::Refused;
            case ETIMEDOUT:
                return ConnectOutcome::TimedOut;
            case ENETUNREACH:
            case EHOSTUNREACH:
            case ENETDOWN:
            case EHOSTDOWN:
                return ConnectOutcome::Unreachable;
            default:
                return ConnectOutcome::Failed;
        }
    }

    ConnectOutcome waitUntilConnected(int timeoutMilliseconds) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        for (;;) {
            int waitMs = -1;
            if (timeoutMilliseconds >= 0) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            }
            pollfd entry{fd_, POLLOUT, 0};
            int ready = ::poll(&entry, 1, waitMs);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                return ConnectOutcome::TimedOut;
            }
            if (ready < 0) {
                return ConnectOutcome::Failed;
            }
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                return ConnectOutcome::Failed;
            }
            return error == 0 ? ConnectOutcome::Connected : connectOutcomeOf(error);
        }
    }

    // Atomic: the agent's watch of waiting connections reads it (waitReadable) while another
    // thread may close the socket.
    std::atomic<int> fd_;

    friend class PosixSocketApi;
};

// The listening socket. Closing a descriptor does not wake a thread blocked in accept() on
// Linux, and a closed descriptor number can be handed out again at once, so that the waiting
// thread might then accept on some unrelated socket. close() therefore only shuts the socket
// down (which makes a waiting and every later accept() fail) and the descriptor itself is
// closed by the destructor, when no thread can use it any more.
class PosixListenSocket final : public ListenSocket {
public:
    PosixListenSocket(int fd, ListenBinder binder) : fd_(fd), binder_(std::move(binder)) {}
    ~PosixListenSocket() override { ::close(fd_); }
    PosixListenSocket(const PosixListenSocket&) = delete;
    PosixListenSocket& operator=(const PosixListenSocket&) = delete;

    bool bind(std::uint16_t port) override {
        if (closed_.load()) {
            return failed(EBADF);
        }
        // SO_REUSEADDR on Linux lets the port be bound while earlier connections of it wait in
        // TIME_WAIT (the agent closes first, so a restart within a minute of a command would
        // otherwise fail), yet still refuses a port that another socket listens on or holds
        // bound without the option. It is not Windows' SO_REUSEADDR, which would steal a busy
        // port.
        int on = 1;
        if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            return failed(errno);
        }
        // The helper that binds for an unprivileged agent leaves its reason in errno.
        if (binder_) return binder_(fd_, port) || failed(errno);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return failed(errno);
        }
        return true;
    }

    bool listen(int backlog) override {
        if (closed_.load()) {
            return failed(EBADF);
        }
        return ::listen(fd_, backlog) == 0 || failed(errno);
    }

    bool setReceiveTimeout(int milliseconds) override {
        if (closed_.load()) {
            return failed(EBADF);
        }
        timeval value = toTimeval(milliseconds);
        return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0 ||
               failed(errno);
    }

    SocketFailure lastFailure() const override { return failure_; }

    std::unique_ptr<StreamSocket> accept() override {
        for (;;) {
            if (closed_.load()) {
                return nullptr;
            }
            int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                return std::make_unique<PosixStreamSocket>(fd);
            }
            // Linux applies SO_RCVTIMEO to accept() too (EAGAIN); the listener waits without a
            // limit on other hosts, so a timeout here only means "wait again".
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                return nullptr;
            }
        }
    }

    bool close() override {
        if (closed_.exchange(true)) {
            return false;
        }
        // ENOTCONN (never listened) leaves nothing to wake; the socket counts as closed anyway.
        ::shutdown(fd_, SHUT_RDWR);
        return true;
    }

private:
    // Keeps the reason of a failed set-up call; returns false for the caller to pass on. Only
    // the thread that sets the listener up calls them.
    bool failed(int error) {
        failure_ = failureOf(error);
        return false;
    }

    const int fd_;
    const ListenBinder binder_;
    std::atomic<bool> closed_{false};
    SocketFailure failure_;
};

class PosixSocketApi final : public SocketApi {
public:
    explicit PosixSocketApi(ListenBinder binder = {}) : binder_(std::move(binder)) {}
    bool startup() override { return true; }
    bool cleanup() override { return true; }

    std::shared_ptr<ListenSocket> createListenSocket() override {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            tApiFailure = failureOf(errno);
            return nullptr;
        }
        return std::make_shared<PosixListenSocket>(fd, binder_);
    }

    std::unique_ptr<ClientSocket> createClientSocket() override {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            tApiFailure = failureOf(errno);
            return nullptr;
        }
        return std::make_unique<PosixStreamSocket>(fd);
    }

    bool waitReadable(const std::vector<std::shared_ptr<StreamSocket>>& streams,
                      int timeoutMilliseconds, std::vector<bool>& readable) override {
        std::vector<pollfd> entries(streams.size());
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const auto* stream = dynamic_cast<const PosixStreamSocket*>(streams[i].get());
            // poll() skips a negative descriptor: one closed meanwhile is simply not readable.
            // One closed and handed to a new socket at this moment may read as readable; the
            // caller then finds the connection gone.
            entries[i].fd = stream != nullptr ? stream->fd_.load() : -1;
            entries[i].events = POLLIN;
        }
        int ready = 0;
        do {
            ready = ::poll(entries.data(), entries.size(), timeoutMilliseconds);
        } while (ready < 0 && errno == EINTR);
        readable.assign(streams.size(), false);
        if (ready < 0) {
            return false;
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            readable[i] = entries[i].fd >= 0 && (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }
        return true;
    }
    SocketFailure lastFailure() const override { return tApiFailure; }

private:
    const ListenBinder binder_;
};

}  // namespace

std::unique_ptr<SocketApi> socketApiBindingThrough(ListenBinder binder) {
    return std::make_unique<PosixSocketApi>(std::move(binder));
}

SocketApi& systemSocketApi(NetworkRole) {
    // Never destroyed: the agent's detached threads may still use it while the process ends.
    static PosixSocketApi* const api = new PosixSocketApi();
    return *api;
}

int maxListenBacklog() {
    return SOMAXCONN;
}

}  // namespace vostrel::platform
