// The signal-driven stand-in for the service manager: SIGTERM and SIGINT stop, SIGUSR1 pauses
// the worker, SIGUSR2 continues it and SIGHUP asks for the settings to be read again; what each
// does is the service's to decide. The stop, the readiness
// and the status line go to systemd through the notification socket when the agent runs as a
// Type=notify unit, and the exit status tells how the service ended.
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
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/posix/control_signals.h"
#include "platform/posix/service_notifications.h"
#include "platform/posix/write_all.h"

namespace vostrel::platform {
namespace {

// How long the dispatcher waits for a signal before it looks whether the service has ended,
// and while the service starts, whether it has begun to accept controls.
constexpr long kSignalPollMs = 200;
constexpr long kStartUpPollMs = 10;

// A stopped state reported with a service-specific exit code ends the process with 100 plus
// the code's low six bits (the listener set-up's codes 0x10000001 to 0x10000005 give 101 to
// 105, naming the failed step); with only a host error code, with 1.
constexpr int kServiceSpecificExitBase = 100;
constexpr std::uint32_t kServiceSpecificExitMask = 0x3F;

// Blocks the control signals in the calling thread; threads started later inherit the mask, so
// the signals are only ever taken by the dispatcher's sigtimedwait().
int holdControlSignals() {
    const sigset_t controls = serviceControlSignals();
    return ::pthread_sigmask(SIG_BLOCK, &controls, nullptr);
}

// Runs from the executable's pre-initialisation array, before the static constructors of the
// program and its libraries and long before main: a SIGUSR1 sent right after the start would
// otherwise end the process by its default action.
void holdControlSignalsEarly(int, char**, char**) {
    holdControlSignals();
}

__attribute__((used, section(".preinit_array"))) void (*const kHoldControlSignalsEarly)(
    int, char**, char**) = holdControlSignalsEarly;

// The exit codes of the stopped state's report, for the process's exit status.
std::atomic<std::uint32_t> gStoppedHostErrorCode{0};
std::atomic<std::uint32_t> gStoppedServiceExitCode{0};

// Sends the service manager's notifications (sd_notify) without libsystemd: one datagram each
// to the socket that NOTIFY_SOCKET named. Without it (not run by systemd) nothing is sent.
class NotifySocket final : public ServiceAnnouncer {
public:
    // Set once, before the service's threads start. A socket is connected to the address at
    // once, while the process may still reach it: once the agent has given up root, a socket
    // in a folder that only root may enter can no longer be reached by its path.
    void setPath(std::string path) {
        path_ = std::move(path);
        sockaddr_un address{};
        socklen_t length = 0;
        if (!addressOf(address, length)) return;
        connected_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (connected_ >= 0 &&
            ::connect(connected_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            ::close(connected_);
            connected_ = -1;
        }
    }

    void ready(const std::string& statusText) override { send("READY=1\nSTATUS=" + statusText); }
    void status(const std::string& statusText) override { send("STATUS=" + statusText); }

    // Sends one notification. A notification is best effort: a lost datagram must not stop the
    // agent, which is what a failed status report would do.
    void send(const std::string& text) {
        sockaddr_un address{};
        socklen_t length = 0;
        if (!addressOf(address, length)) return;
        // Each status line replaces the one before: notifications from two threads are sent
        // one after the other, so that the line shown is the last one made.
        std::lock_guard<std::mutex> lock(mutex_);
        if (connected_ >= 0 && sendOn(connected_, text, nullptr, 0)) return;
        // Without a connected socket, or when the manager has made its socket anew since, a
        // fresh socket sends to the address, as sd_notify does every time.
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sendOn(fd, text, &address, length);
        ::close(fd);
    }

private:
    bool addressOf(sockaddr_un& address, socklen_t& length) const {
        if (path_.empty() || path_.size() >= sizeof(sockaddr_un::sun_path) ||
            (path_[0] != '/' && path_[0] != '@')) {
            return false;
        }
        address = sockaddr_un{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        // A leading '@' names a socket in the abstract namespace.
        if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
        return true;
    }

    static bool sendOn(int fd, const std::string& text, const sockaddr_un* address,
                       socklen_t length) {
        ssize_t sent;
        do {
            sent = ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(address), length);
        } while (sent < 0 && errno == EINTR);
        return sent >= 0;
    }

    std::string path_;
    int connected_ = -1;
    std::mutex mutex_;
};

// Never destroyed: the agent's detached threads may still report through it while the process
// ends.
NotifySocket& gNotifySocket = *new NotifySocket();

class SignalStatusChannel final : public ServiceStatusChannel {
public:
    bool registerControlHandler() override { return true; }

    // Of the states only the stop reaches systemd from here. Readiness is the service's to
    // announce once it serves (the running state is reported before the agent listens), and
    // so is its status line.
    bool setStatus(const ServiceStatusRecord& record) override {
        acceptsControls_.store(record.acceptsControls);
        lastState_.store(record.state);
        if (record.state == ServiceState::StopPending) {
            gNotifySocket.send("STOPPING=1");
        } else if (record.state == ServiceState::Stopped) {
            gStoppedHostErrorCode.store(record.hostErrorCode);
            gStoppedServiceExitCode.store(record.serviceExitCode);
        }
        return true;
    }

    // No call of this channel fails.
    std::uint32_t lastError() override { return 0; }

    // Whether the last status report accepts controls; false before the first report.
    bool acceptsControls() const { return acceptsControls_.load(); }

    // The state of the last status report.
    ServiceState lastState() const { return lastState_.load(); }

private:
    std::atomic<bool> acceptsControls_{false};
    std::atomic<ServiceState> lastState_{ServiceState::StartPending};
};

void writeLine(const std::string& line) {
    writeAll(STDERR_FILENO, line + "\n");
}

// The Windows service manager shows a pause and a continue as the service's new state; a
// signal's sender learns nothing, so the journal gets one line for each, written once the
// control has been carried out, from the state it left.
void confirmControl(ServiceControl control, ServiceState before, ServiceState after) {
    if (control == ServiceControl::Pause) {
        if (after == ServiceState::Paused && before != ServiceState::Paused) {
            writeLine("<6>Paused (SIGUSR1): the worker is held; commands are still served");
        } else if (after == ServiceState::Paused) {
            writeLine("<6>SIGUSR1 (pause): paused already; commands are still served");
        } else {
            writeLine("<4>SIGUSR1 (pause) not carried out: the service is stopping");
        }
    } else if (control == ServiceControl::Continue) {
        if (after == ServiceState::Running && before != ServiceState::Running) {
            writeLine("<6>Continued (SIGUSR2): the worker runs again");
        } else if (after == ServiceState::Running) {
            writeLine("<6>SIGUSR2 (continue): not paused; nothing to continue");
        } else {
            writeLine("<4>SIGUSR2 (continue) not carried out: the service is stopping");
        }
    }
}

// The signals that stand for the service's controls, with the names that the journal's lines
// give them. The dispatcher only delivers the control; what it does is the service's to decide.
struct ControlSignal {
    int signal;
    ServiceControl control;
    const char* name;
};

constexpr ControlSignal kControlSignals[] = {
    {SIGTERM, ServiceControl::Stop, "SIGTERM"},
    {SIGINT, ServiceControl::Stop, "SIGINT"},
    {SIGUSR1, ServiceControl::Pause, "SIGUSR1 (pause)"},
    {SIGUSR2, ServiceControl::Continue, "SIGUSR2 (continue)"},
    // Daemons commonly reread their settings on SIGHUP, so an administrator may send it
    // expecting that; ending the agent instead would leave the computer unguarded.
    {SIGHUP, ServiceControl::Reload, "SIGHUP"},
};

// The entry of a control signal; null for any other number (none arrived, or EINTR).
const ControlSignal* controlSignalOf(int signal) {
    for (const ControlSignal& entry : kControlSignals) {
        if (entry.signal == signal) return &entry;
    }
    return nullptr;
}

// Holds the control signals for the dispatcher and ignores SIGPIPE for good: a peer that
// vanishes must not end the agent. The signals were held already when the agent started;
// holding them again costs nothing and keeps the dispatcher correct for any caller. Returns 0
// or the error of the hold.
int prepareDispatcherSignals() {
    const int error = holdControlSignals();
    if (error != 0) return error;
    ::signal(SIGPIPE, SIG_IGN);
    return 0;
}

// Runs the service main on a thread of its own, which sets finished once it returns. Returns 0,
// or the error that kept the thread from starting.
std::uint32_t startServiceMain(ServiceApplication& application, SignalStatusChannel& channel,
                               std::atomic<bool>& finished, std::thread& serviceThread) {
    try {
        serviceThread = std::thread([&application, &channel, &finished] {
            application.serviceMain(channel);
            finished.store(true);
        });
    } catch (const std::system_error& failure) {
        return static_cast<std::uint32_t>(failure.code().value());
    }
    return 0;
}

// While the service starts it accepts no control, as under the service manager. A stop signal
// is left pending in the kernel until the service runs, and then ends it: a stop must never be
// lost, and taken earlier the start-up would run on over it. A pause or a continue is refused,
// as the service manager refuses it, with a line on the error stream because a signal's sender
// cannot be told; kept instead, it could be applied out of order, since the kernel keeps one
// pending instance of each signal and no order between them. SIGHUP waits too, as any request
// to a service that is still starting. Waits at most kStartUpPollMs for a pause or a continue.
void refuseControlsWhileStarting() {
    const sigset_t refusedWhileStarting = pauseContinueSignals();
    const timespec startUpPoll{0, kStartUpPollMs * 1000000L};
    siginfo_t info;
    const ControlSignal* refused =
        controlSignalOf(::sigtimedwait(&refusedWhileStarting, &info, &startUpPoll));
    if (refused != nullptr) {
        writeLine(std::string("<4>") + refused->name +
                  " ignored: the service accepts no control while it starts");
    }
}

// Waits at most kSignalPollMs for one control signal and hands its control to the service. A
// pause and a continue are confirmed in the journal from the states before and after; a
// request that the service declines is noted there with its reason.
void takeControlSignal(ServiceApplication& application, const SignalStatusChannel& channel) {
    const sigset_t controls = serviceControlSignals();
    const timespec poll{0, kSignalPollMs * 1000000L};
    siginfo_t info;
    // -1 with EAGAIN (nothing arrived) or EINTR: the caller looks at the service again.
    const ControlSignal* taken = controlSignalOf(::sigtimedwait(&controls, &info, &poll));
    if (taken == nullptr) return;
    const ServiceState before = channel.lastState();
    const ControlAnswer answer = application.handleControl(taken->control);
    confirmControl(taken->control, before, channel.lastState());
    if (!answer.declined.empty()) {
        writeLine(std::string("<4>") + taken->name + " ignored: " + answer.declined);
    }
}

}  // namespace

void prepareServiceNotifications() {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    // Read once, then removed, so that the shutdown script and the sender do not inherit it
    // (systemd would take their messages for the agent's own). No other thread runs yet, so
    // changing the environment is safe here.
    if (const char* value = std::getenv("NOTIFY_SOCKET")) {
        gNotifySocket.setPath(value);
        ::unsetenv("NOTIFY_SOCKET");
    }
}

void holdControlRequests() {
    if (holdControlSignals() != 0) return;
    // Pause and continue are ignored from here on while they stay blocked (control_signals.h),
    // so that the agent's children inherit the ignore. Setting the ignore discards an instance
    // that is pending, and one may have come since the pre-initialisation blocked them: it is
    // taken first and raised again once ignored, when a blocked signal stays pending for the
    // dispatcher. This runs once, first thing in main, where the program's own runtime (a
    // sanitizer's included) is set up and the action takes effect at once.
    const sigset_t pauseContinue = pauseContinueSignals();
    const timespec noWait{0, 0};
    int taken[2] = {0, 0};
    int count = 0;
    while (count < 2) {
        const int signal = ::sigtimedwait(&pauseContinue, nullptr, &noWait);
        if (signal <= 0) break;
        taken[count++] = signal;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGUSR1, &ignore, nullptr);
    ::sigaction(SIGUSR2, &ignore, nullptr);
    for (int i = 0; i < count; ++i) ::raise(taken[i]);
}

void releaseControlRequests() {
    // The default actions first, then the mask: a signal held pending since the start is
    // delivered as soon as it is unblocked, and then ends the process as the user meant.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) {
        ::sigaction(signal, &standard, nullptr);
    }
    const sigset_t controls = serviceControlSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &controls, nullptr);
}

ServiceAnnouncer& systemServiceAnnouncer() {
    return gNotifySocket;
}

int serviceExitStatus() {
    const std::uint32_t specific = gStoppedServiceExitCode.load();
    if (specific != 0) {
        return kServiceSpecificExitBase + static_cast<int>(specific & kServiceSpecificExitMask);
    }
    return gStoppedHostErrorCode.load() != 0 ? 1 : 0;
}

std::uint32_t runServiceDispatcher(const char*, ServiceApplication& application) {
    const int error = prepareDispatcherSignals();
    if (error != 0) {
        return static_cast<std::uint32_t>(error);
    }
    prepareServiceNotifications();
    SignalStatusChannel channel;

    std::atomic<bool> finished{false};
    std::thread serviceThread;
    const std::uint32_t notStarted = startServiceMain(application, channel, finished, serviceThread);
    if (notStarted != 0) {
        return notStarted;
    }
    while (!finished.load()) {
        if (channel.acceptsControls()) {
            takeControlSignal(application, channel);
        } else {
            refuseControlsWhileStarting();
        }
    }
    serviceThread.join();
    return 0;
}

}  // namespace vostrel::platform
