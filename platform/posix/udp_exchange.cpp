// The UDP exchange over BSD sockets: a non-blocking socket awaited with poll().
#include "platform/udp_exchange.h"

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

sockaddr_in peerAddress(const std::string& address, std::uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    // inet_addr semantics: text that is no IPv4 address becomes 255.255.255.255.
    if (inet_aton(address.c_str(), &peer.sin_addr) == 0) {
        peer.sin_addr.s_addr = htonl(INADDR_NONE);
    }
    return peer;
}

// Waits for the peer's answer until the budget is spent. Every other datagram is read and
// dropped; a steady flood of them cannot stretch the wait, because the budget is checked before
// every poll (a readable socket satisfies even a poll of 0 ms).
DatagramOutcome awaitAnswer(int fd, const sockaddr_in& peer, int budgetMs,
                            const DatagramJudge& isAnswer) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(budgetMs);
    for (bool first = true;; first = false) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!first && left <= 0) {
            return DatagramOutcome::NoAnswer;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return DatagramOutcome::NoAnswer;
        }
        if ((entry.revents & POLLNVAL) != 0) {
            return DatagramOutcome::EventsUnreadable;
        }
        if ((entry.revents & POLLIN) == 0) {
            return DatagramOutcome::NoReadEvent;
        }
        std::uint8_t buffer[kDatagramBufferSize];
        sockaddr_in source{};
        socklen_t sourceLength = sizeof(source);
        // MSG_TRUNC makes the call return the datagram's real length, so that a longer one is
        // recognised; only the buffer's worth is copied either way.
        const ssize_t received =
            ::recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT | MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&source), &sourceLength);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            return DatagramOutcome::ReceiveFailed;
        }
        if (sourceLength < sizeof(sockaddr_in) || source.sin_family != AF_INET ||
            source.sin_addr.s_addr != peer.sin_addr.s_addr || source.sin_port != peer.sin_port) {
            continue;  // Not from the peer.
        }
        // A datagram that did not fit was cut short, and what is left of it is no answer.
        if (static_cast<std::size_t>(received) > sizeof(buffer)) {
            continue;
        }
        if (isAnswer(buffer, static_cast<std::size_t>(received))) {
            return DatagramOutcome::Answered;
        }
    }
}

class PosixDatagramExchange final : public DatagramExchange {
public:
    DatagramOutcome exchange(const std::string& address, std::uint16_t port,
                             const std::vector<std::uint8_t>& request, int timeoutMs,
                             const DatagramJudge& isAnswer) override {
        // Non-blocking from the start: there is no separate step that could fail here. Not
        // bound: the system picks the local port when the request is sent.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return DatagramOutcome::SocketFailed;
        }
        const sockaddr_in peer = peerAddress(address, port);
        // A request that does not go out shows up as a missing answer.
        ::sendto(fd, request.data(), request.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
        const DatagramOutcome outcome =
            awaitAnswer(fd, peer, timeoutMs < 0 ? 0 : timeoutMs, isAnswer);
        ::close(fd);
        return outcome;
    }
};

}  // namespace

DatagramExchange& systemDatagramExchange() {
    // Never destroyed: the agent's detached threads may still use it while the process ends.
    static PosixDatagramExchange* const exchange = new PosixDatagramExchange();
    return *exchange;
}

}  // namespace vostrel::platform
