// The signal-driven stand-in for the service manager: SIGTERM and SIGINT stop, SIGUSR1 holds
// the worker (pause) and SIGUSR2 lets it go (continue). Status changes go to systemd through
// the notification socket when the agent runs as a Type=notify unit.
#include "platform/service_dispatch.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace vostrel::platform {
namespace {

// Service states and controls as the service protocol numbers them.
constexpr std::uint32_t kStopped = 1;
constexpr std::uint32_t kStartPending = 2;
constexpr std::uint32_t kStopPending = 3;
constexpr std::uint32_t kRunning = 4;
constexpr std::uint32_t kContinuePending = 5;
constexpr std::uint32_t kPausePending = 6;
constexpr std::uint32_t kPaused = 7;

constexpr std::uint32_t kControlStop = 1;
constexpr std::uint32_t kControlPause = 2;
constexpr std::uint32_t kControlContinue = 3;

// How long the dispatcher waits for a signal before it looks whether the service has ended.
constexpr long kSignalPollMs = 200;

// The sd_notify text for a state: READY and STOPPING drive systemd's unit state, STATUS is
// what "systemctl status" shows.
const char* notificationFor(std::uint32_t state) {
    switch (state) {
        case kStartPending:
            return "STATUS=Starting";
        case kRunning:
            return "READY=1\nSTATUS=Running";
        case kPausePending:
            return "STATUS=Pausing";
        case kPaused:
            return "STATUS=Paused";
        case kContinuePending:
            return "STATUS=Continuing";
        case kStopPending:
            return "STOPPING=1\nSTATUS=Stopping";
        case kStopped:
            return "STATUS=Stopped";
        default:
            return nullptr;
    }
}

class SignalStatusChannel final : public ServiceStatusChannel {
public:
    // socketPath is the value of NOTIFY_SOCKET, empty when not run by systemd.
    explicit SignalStatusChannel(std::string socketPath) : socketPath_(std::move(socketPath)) {}

    bool registerControlHandler() override { return true; }

    bool setStatus(const ServiceStatusRecord& record) override {
        state_.store(record.currentState);
        const char* text = notificationFor(record.currentState);
        if (text != nullptr && !socketPath_.empty()) {
            // The notification is best effort: a lost datagram must not stop the agent, which
            // is what a failed status report would do.
            notify(text);
        }
        return true;
    }

    std::uint32_t lastError() override { return static_cast<std::uint32_t>(lastErrno_.load()); }

private:
    // Sends one datagram to the notification socket, without libsystemd. A leading '@' names
    // a socket in the abstract namespace.
    void notify(const char* text) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socketPath_.size() >= sizeof address.sun_path ||
            (socketPath_[0] != '/' && socketPath_[0] != '@')) {
            lastErrno_.store(EINVAL);
            return;
        }
        std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
        if (address.sun_path[0] == '@') {
            address.sun_path[0] = '\0';
        }
        socklen_t length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath_.size());

        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastErrno_.store(errno);
            return;
        }
        ssize_t sent;
        do {
            sent = ::sendto(fd, text, std::strlen(text), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&address), length);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) {
            lastErrno_.store(errno);
        }
        ::close(fd);
    }

    const std::string socketPath_;
    std::atomic<std::uint32_t> state_{0};
    std::atomic<int> lastErrno_{0};
};

}  // namespace

std::uint32_t runServiceDispatcher(const char*, ServiceApplication& application) {
    // The control signals are blocked before any thread starts, so every thread inherits the
    // mask and they are only ever taken here by sigtimedwait(). SIGPIPE is ignored for good:
    // a peer that vanishes must not end the agent.
    sigset_t controls;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGINT);
    sigaddset(&controls, SIGUSR1);
    sigaddset(&controls, SIGUSR2);
    int error = ::pthread_sigmask(SIG_BLOCK, &controls, nullptr);
    if (error != 0) {
        return static_cast<std::uint32_t>(error);
    }
    ::signal(SIGPIPE, SIG_IGN);

    // Read once, then removed, so that the shutdown script and the sender do not inherit it
    // (systemd would take their messages for the agent's own). No other thread runs yet, so
    // changing the environment is safe here.
    std::string notifySocket;
    if (const char* value = std::getenv("NOTIFY_SOCKET")) {
        notifySocket = value;
        ::unsetenv("NOTIFY_SOCKET");
    }
    SignalStatusChannel channel(notifySocket);

    std::atomic<bool> finished{false};
    std::thread serviceThread;
    try {
        serviceThread = std::thread([&] {
            application.serviceMain(channel);
            finished.store(true);
        });
    } catch (const std::system_error& failure) {
        return static_cast<std::uint32_t>(failure.code().value());
    }

    const timespec poll{0, kSignalPollMs * 1000000L};
    while (!finished.load()) {
        siginfo_t info;
        int signal = ::sigtimedwait(&controls, &info, &poll);
        if (signal == SIGTERM || signal == SIGINT) {
            application.handleControl(kControlStop);
        } else if (signal == SIGUSR1) {
            application.handleControl(kControlPause);
        } else if (signal == SIGUSR2) {
            application.handleControl(kControlContinue);
        }
        // -1 with EAGAIN (nothing arrived) or EINTR: look at the service again.
    }
    serviceThread.join();
    return 0;
}

}  // namespace vostrel::platform
