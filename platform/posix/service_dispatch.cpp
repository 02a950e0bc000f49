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

#include "platform/posix/write_all.h"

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

// How long the dispatcher waits for a signal before it looks whether the service has ended,
// and while the service starts, whether it has begun to accept controls.
constexpr long kSignalPollMs = 200;
constexpr long kStartUpPollMs = 10;

// The signals that stand for the service controls.
sigset_t controlSignals() {
    sigset_t controls;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGINT);
    sigaddset(&controls, SIGUSR1);
    sigaddset(&controls, SIGUSR2);
    return controls;
}

// Blocks the control signals in the calling thread; threads started later inherit the mask, so
// the signals are only ever taken by the dispatcher's sigtimedwait().
int blockControlSignals() {
    const sigset_t controls = controlSignals();
    return ::pthread_sigmask(SIG_BLOCK, &controls, nullptr);
}

// Runs from the executable's pre-initialisation array, before the static constructors of the
// program and its libraries and long before main: a SIGUSR1 sent right after the start would
// otherwise end the process by its default action.
void blockControlSignalsEarly(int, char**, char**) {
    blockControlSignals();
}

__attribute__((used, section(".preinit_array"))) void (*const kBlockControlSignalsEarly)(
    int, char**, char**) = blockControlSignalsEarly;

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
        controlsAccepted_.store(record.controlsAccepted);
        const char* text = notificationFor(record.currentState);
        if (text != nullptr && !socketPath_.empty()) {
            // The notification is best effort: a lost datagram must not stop the agent, which
            // is what a failed status report would do.
            notify(text);
        }
        return true;
    }

    std::uint32_t lastError() override { return static_cast<std::uint32_t>(lastErrno_.load()); }

    // The controls that the last status report accepts; none before the first report.
    std::uint32_t controlsAccepted() const { return controlsAccepted_.load(); }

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
    std::atomic<std::uint32_t> controlsAccepted_{0};
    std::atomic<int> lastErrno_{0};
};

}  // namespace

void holdControlRequests() {
    blockControlSignals();
}

std::uint32_t runServiceDispatcher(const char*, ServiceApplication& application) {
    // Blocked already when the agent started; blocking again costs nothing and keeps the
    // dispatcher correct for any caller. SIGPIPE is ignored for good: a peer that vanishes must
    // not end the agent.
    const sigset_t controls = controlSignals();
    int error = blockControlSignals();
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

    // While the service starts it accepts no control, as under the service manager. A stop
    // signal is left pending in the kernel until the service runs, and then ends it: a stop
    // must never be lost, and taken earlier the start-up would run on over it. A pause or a
    // continue is refused, as the service manager refuses it, with a line on the error stream
    // because a signal's sender cannot be told; kept instead, it could be applied out of order,
    // since the kernel keeps one pending instance of each signal and no order between them.
    sigset_t refusedWhileStarting;
    sigemptyset(&refusedWhileStarting);
    sigaddset(&refusedWhileStarting, SIGUSR1);
    sigaddset(&refusedWhileStarting, SIGUSR2);

    const timespec poll{0, kSignalPollMs * 1000000L};
    const timespec startUpPoll{0, kStartUpPollMs * 1000000L};
    while (!finished.load()) {
        siginfo_t info;
        if (channel.controlsAccepted() == 0) {
            const int refused = ::sigtimedwait(&refusedWhileStarting, &info, &startUpPoll);
            if (refused == SIGUSR1 || refused == SIGUSR2) {
                const char* control = refused == SIGUSR1 ? "SIGUSR1 (pause)" : "SIGUSR2 (continue)";
                writeAll(STDERR_FILENO, std::string("<4>") + control +
                                            " ignored: the service accepts no control while it starts\n");
            }
            continue;
        }
        const int signal = ::sigtimedwait(&controls, &info, &poll);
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
