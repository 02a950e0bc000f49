// The reachability probe over BSD sockets: a non-blocking connect awaited with poll().
#include "platform/tcp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vostrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

ProbeOutcome awaitCompletion(int fd, const sockaddr_in& node, int waitMs) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&node), sizeof(node)) == 0) {
        return ProbeOutcome::Answered;
    }
    // A refusal can come back within the call on loopback; Winsock reports the same refusal
    // through the completion event, which counts as an answer there.
    if (errno == ECONNREFUSED) {
        return ProbeOutcome::Answered;
    }
    // An interrupted connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) {
        return ProbeOutcome::ConnectFailed;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return ProbeOutcome::NoAnswer;
        }
        if ((entry.revents & POLLNVAL) != 0) {
            return ProbeOutcome::EventsUnreadable;
        }
        // Whatever error the completion carries, the node's host answered: an accepted and a
        // refused connection both count.
        return ProbeOutcome::Answered;
    }
}

class PosixReachabilityProbe final : public ReachabilityProbe {
public:
    ProbeOutcome probe(const std::string& address, std::uint16_t port, int waitMs) override {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return ProbeOutcome::SocketFailed;
        }
        sockaddr_in node{};
        node.sin_family = AF_INET;
        node.sin_port = htons(port);
        // inet_addr semantics: text that is no IPv4 address becomes 255.255.255.255.
        if (inet_aton(address.c_str(), &node.sin_addr) == 0) {
            node.sin_addr.s_addr = htonl(INADDR_NONE);
        }
        const ProbeOutcome outcome = awaitCompletion(fd, node, waitMs < 0 ? 0 : waitMs);
        // Closing also abandons an attempt still in progress; nothing was sent on an accepted
        // connection.
        ::close(fd);
        return outcome;
    }
};

}  // namespace

ReachabilityProbe& systemReachabilityProbe() {
    // Never destroyed: the agent's detached threads may still use it while the process ends.
    static PosixReachabilityProbe* const probe = new PosixReachabilityProbe();
    return *probe;
}

}  // namespace vostrel::platform
