#include "platform/posix/privileged_helper.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/descriptors.h"
#include "platform/posix/spawn.h"
#include "platform/posix/unprivileged_spawn.h"
#include "platform/posix/write_all.h"
#include "platform/inherited_file.h"
#include "platform/system.h"

namespace vostrel::platform::privsep {
namespace {

void helperLine(const std::string& text) {
    writeAll(STDERR_FILENO, "<3>" + text + "\n");
}

// Reads up to `wanted` bytes of the file, waiting as a blocking open and read would: a FIFO
// opened without waiting reads as ended until a writer comes, so the wait for input comes
// before every read (a regular file is always ready). While it waits, the network side may
// end; the helper then ends too (exit status 0), instead of waiting on for a writer that the
// agent no longer needs. Returns the count (0 at the end), or -1 with errno.
ssize_t readSome(int fd, char* buffer, std::size_t wanted, int channel) {
    for (;;) {
        // Without asking for input on the channel, only its close wakes the wait.
        pollfd waits[2] = {{fd, POLLIN, 0}, {channel, 0, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if ((waits[1].revents & (POLLHUP | POLLERR)) != 0) ::_exit(0);
        if (waits[0].revents == 0) continue;
        const ssize_t count = ::read(fd, buffer, wanted);
        if (count >= 0 || (errno != EINTR && errno != EAGAIN)) return count;
    }
}

bool writeWhole(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(fd, data, size);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

// Copies the file's text into `copy`, at most kConfigurationCopyLimit bytes. Returns the
// status, with the errno of a failed read or write in `error`.
ConfigurationStatus copyText(int file, int copy, int channel, int& error) {
    char buffer[16384];
    std::size_t total = 0;
    for (;;) {
        // One byte past the limit tells a file of exactly the limit from a longer one.
        const std::size_t wanted = std::min(sizeof buffer, kConfigurationCopyLimit + 1 - total);
        const ssize_t count = readSome(file, buffer, wanted, channel);
        if (count < 0) {
            error = errno;
            return ConfigurationStatus::ReadFailed;
        }
        if (count == 0) return ConfigurationStatus::Read;
        std::size_t kept = static_cast<std::size_t>(count);
        const bool tooLong = total + kept > kConfigurationCopyLimit;
        if (tooLong) kept = kConfigurationCopyLimit - total;
        if (!writeWhole(copy, buffer, kept)) {
            error = errno;
            return ConfigurationStatus::ReadFailed;
        }
        total += kept;
        if (tooLong) return ConfigurationStatus::TooLong;
    }
}

// What the text at the copy's start allows; the copy is left at its start again.
PrivilegedLimits limitsOf(const SeparationPlan& plan, int copy) {
    PrivilegedLimits limits;
    const int reader = ::fcntl(copy, F_DUPFD_CLOEXEC, 0);
    std::FILE* file = reader >= 0 ? ::fdopen(reader, "r") : nullptr;
    if (file == nullptr) {
        if (reader >= 0) ::close(reader);
        return plan.limitsFrom(nullptr);
    }
    limits = plan.limitsFrom(file);
    std::fclose(file);
    ::lseek(copy, 0, SEEK_SET);
    return limits;
}

}  // namespace

PrivilegedOperations::ConfigurationText HelperOperations::readConfiguration() {
    ConfigurationText text;
    // Opened without waiting, so that a FIFO in the file's place cannot hold the helper in the
    // open; its read waits for a writer as the agent in one process waits, but ends with the
    // network side (readSome). A hung network share can still hold the open itself.
    const int file =
        ::open(plan_.configuration.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0) {
        text.error = errno;
        struct stat entry {};
        // Only a file that is not there at all is the quiet case of running on the start values.
        text.status = ::lstat(plan_.configuration.c_str(), &entry) != 0
                          ? ConfigurationStatus::Absent
                          : ConfigurationStatus::OpenFailed;
        text.limits = plan_.limitsFrom(nullptr);
        return text;
    }
    // The network side gets a copy of the text, never the file: both sides then read the
    // same bytes, and the network side holds no descriptor of a file only root may read.
    const int copy = ::memfd_create("Vostrel.conf", MFD_CLOEXEC);
    if (copy < 0) {
        text.error = errno;
        text.status = ConfigurationStatus::OpenFailed;
        ::close(file);
        text.limits = plan_.limitsFrom(nullptr);
        return text;
    }
    text.status = copyText(file, copy, channel_, text.error);
    ::close(file);
    ::lseek(copy, 0, SEEK_SET);
    text.limits = limitsOf(plan_, copy);
    text.descriptor = copy;
    return text;
}

bool HelperOperations::isFreshSocket(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
    int domain = 0;
    int type = 0;
    int listening = 1;
    socklen_t length = sizeof domain;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
        domain != AF_INET) {
        return false;
    }
    length = sizeof type;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        type != SOCK_STREAM) {
        return false;
    }
    length = sizeof listening;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
        listening != 0) {
        return false;
    }
    sockaddr_in address{};
    length = sizeof address;
    return ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           address.sin_port == 0 && address.sin_addr.s_addr == htonl(INADDR_ANY);
}

int HelperOperations::bindListener(int descriptor, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return errno;
    }
    return 0;
}

bool HelperOperations::send(const Reply& reply, int descriptor) {
    const auto record = encodeReply(reply);
    std::lock_guard<std::mutex> lock(sending_);
    return sendPacket(channel_, record.data(), record.size(), descriptor);
}

namespace {

Reply endedReply(std::uint32_t child, int status) {
    Reply reply;
    reply.kind = ReplyKind::Ended;
    reply.value = child;
    const ProcessEnd end = processEndOf(status);
    reply.exitCode = end.exitCode;
    if (end.bySignal) reply.flags = kEndedBySignal;
    return reply;
}

}  // namespace

bool HelperOperations::startAndReply(const StartOrder& order, Reply reply) {
    {
        std::lock_guard<std::mutex> lock(children_mutex_);
        ++starting_;
    }
    pid_t pid = -1;
    int error = EINVAL;
    if (order.program == StartOrder::Program::Script && order.script == ScriptKind::Shutdown) {
        error = spawnScript(plan_.script, plan_.directory, pid);
    } else if (order.program == StartOrder::Program::Script && order.script == ScriptKind::Drill) {
        error = spawnScript(plan_.drillScript, plan_.directory, pid);
    } else if (order.program == StartOrder::Program::Sender) {
        // The sender talks to a card over the network and reads its reply: it runs as the
        // network side does, and is handed the key file that it may not open itself.
        const UnprivilegedStart start{networkSide_, plan_.senderKeys,
                                      kSenderKeyDescriptorVariable};
        DropOutcome dropped;
        error = spawnUnprivileged(plan_.sender, order.arguments, plan_.directory, start, pid,
                                  dropped);
        if (dropped.step != DropStep::Done) {
            helperLine("Vostrel: the command sender was not started: it could not give up root (" +
                       dropStepText(dropped) + ")");
        }
    }
    // Noted and announced under the lock that the reaper takes, so that the child's end, which
    // may already have come, is sent after its start.
    std::lock_guard<std::mutex> lock(children_mutex_);
    bool sent;
    if (error != 0) {
        reply.kind = ReplyKind::NotStarted;
        reply.error = error;
        sent = send(reply);
    } else {
        reply.kind = ReplyKind::Started;
        reply.value = nextChild_++;
        if (nextChild_ == 0) nextChild_ = 1;
        sent = send(reply);
        const auto early = endedEarly_.find(pid);
        if (early == endedEarly_.end()) {
            children_[pid] = reply.value;
        } else {
            const int status = early->second;
            endedEarly_.erase(early);
            sent = sent && send(endedReply(reply.value, status));
        }
    }
    // What the reaper took for a start in progress and no start claimed (a child whose exec
    // failed, which the spawn reaps itself) is dropped once no start is in progress.
    if (--starting_ == 0) endedEarly_.clear();
    return sent;
}

bool HelperOperations::reapAndReply() {
    std::lock_guard<std::mutex> lock(children_mutex_);
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) return true;
        const auto child = children_.find(pid);
        if (child == children_.end()) {
            // Its start is still being noted on another thread.
            endedEarly_[pid] = status;
            continue;
        }
        const std::uint32_t id = child->second;
        children_.erase(child);
        if (!send(endedReply(id, status))) return false;
    }
}

namespace {

// Bounds the starts that run at once: a network side that asks for thousands cannot make the
// helper start thousands of threads.
class StartSlots {
public:
    void take() {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [this] { return taken_ < kStartsAtOnce; });
        ++taken_;
    }
    void give() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --taken_;
        }
        freed_.notify_one();
    }

private:
    static constexpr int kStartsAtOnce = 16;
    std::mutex mutex_;
    std::condition_variable freed_;
    int taken_ = 0;
};

// A start thread only waits for its child's exec.
constexpr std::size_t kStartStack = 64 * 1024;

}  // namespace

void servePrivilegedRequests(int channel, const SeparationPlan& plan,
                             UnprivilegedIdentity networkSide) {
    // A child's end arrives as a readable descriptor beside the channel; the blocked SIGCHLD is
    // never delivered otherwise. The children start with an empty mask (spawn.h).
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childSignal, nullptr);
    const int childEnded = ::signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK);
    if (childEnded < 0) {
        helperLine(std::string("Vostrel: the privileged helper cannot watch its children: ") +
                   std::strerror(errno));
        ::_exit(1);
    }
    HelperOperations operations(plan, channel, networkSide);
    PrivilegedDispatch dispatch(operations);
    StartSlots slots;
    for (;;) {
        pollfd waits[2] = {{channel, POLLIN, 0}, {childEnded, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            ::_exit(1);
        }
        if (waits[1].revents != 0) {
            signalfd_siginfo info;
            while (::read(childEnded, &info, sizeof info) == sizeof info) {
            }
            if (!operations.reapAndReply()) ::_exit(1);
        }
        if (waits[0].revents == 0) continue;
        // One byte more than a request: a longer packet shows as Truncated.
        std::uint8_t buffer[kRequestSize + 1];
        Received received = receivePacket(channel, buffer, sizeof buffer);
        if (received.status == Received::Status::Closed) ::_exit(0);
        if (received.status != Received::Status::Record) {
            closeDescriptors(received);
            if (received.status == Received::Status::Truncated) {
                helperLine("Vostrel: the privileged helper received a request that is too long "
                           "or carries too many descriptors, and ends");
            }
            ::_exit(1);
        }
        DispatchAnswer answer = dispatch.handle(buffer, received.size, received.descriptors,
                                                received.descriptorCount);
        closeDescriptors(received);
        if (answer.endChannel) {
            helperLine(std::string("Vostrel: the privileged helper received ") +
                       brokenText(answer.broken) + " and ends");
            ::_exit(1);
        }
        if (answer.start.program != StartOrder::Program::None) {
            slots.take();
            const auto start = [&operations, &slots, order = answer.start, reply = answer.reply] {
                if (!operations.startAndReply(order, reply)) ::_exit(1);
                slots.give();
            };
            // Without a thread of its own, the start runs here.
            if (!startDetachedThread(start, kStartStack)) start();
            continue;
        }
        const bool sent = operations.send(answer.reply, answer.descriptor);
        if (answer.descriptor >= 0) ::close(answer.descriptor);
        if (!sent) ::_exit(1);
    }
}

void runPrivilegedHelper(int channel, const SeparationPlan& plan,
                         UnprivilegedIdentity networkSide) {
    // The helper ends with the network side, by the channel's close. (A parent-death signal
    // would not do: the kernel checks it against the parent's rights, which by then are a
    // plain user's, and drops it.)
    // Only the standard streams (the journal; the script inherits them) and the channel stay.
    if (channel != 3) {
        if (::dup3(channel, 3, O_CLOEXEC) != 3) ::_exit(1);
        channel = 3;
    }
    closeDescriptorsFrom(4);
    ::signal(SIGPIPE, SIG_IGN);
    servePrivilegedRequests(channel, plan, networkSide);
}

}  // namespace vostrel::platform::privsep
