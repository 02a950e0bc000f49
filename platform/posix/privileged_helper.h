// The privileged helper: the process that keeps root when the agent splits, and serves the
// network side's requests over its end of the channel until that closes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/posix/privileged_dispatch.h"
#include "platform/privilege_separation.h"

namespace vostrel::platform::privsep {

// What the helper does for real: the files and programs of the plan, nothing else. Starts run
// on threads of their own, so that one waiting for its child to be scheduled does not hold up the
// next; the rest runs on the helper's main thread.
class HelperOperations final : public PrivilegedOperations {
public:
    // channel: the helper's end, watched while a read waits, so that the helper ends with the
    // network side, and where the replies go.
    HelperOperations(const SeparationPlan& plan, int channel) : plan_(plan), channel_(channel) {}

    ConfigurationText readConfiguration() override;
    bool isFreshSocket(int descriptor) override;
    int bindListener(int descriptor, std::uint16_t port) override;

    // Sends one reply, with the descriptor beside it (none: -1). Returns false when the channel
    // failed.
    bool send(const Reply& reply, int descriptor = -1);
    // Starts what the order names and sends its reply (reply.sequence set): Started, or
    // NotStarted with the reason. A child's Started always goes before its Ended.
    bool startAndReply(const StartOrder& order, Reply reply);
    // Reaps the children that have ended and sends an Ended reply for each.
    bool reapAndReply();

private:
    const SeparationPlan& plan_;
    const int channel_;
    std::mutex sending_;
    // The children's ids by pid, and the ends of children reaped before their start was noted.
    std::mutex children_mutex_;
    std::uint32_t nextChild_ = 1;
    int starting_ = 0;
    std::map<pid_t, std::uint32_t> children_;
    std::map<pid_t, int> endedEarly_;
};

// Serves the channel in the calling process until the network side closes it (exit status 0) or
// sends a request that is no sound record (a line on the error stream, exit status 1). Ends the
// process, never returns. The process must have no other thread; its control signals stay
// blocked, so that a stop or a pause sent to every process of the service leaves it alone.
[[noreturn]] void servePrivilegedRequests(int channel, const SeparationPlan& plan);

// The helper's start in the child of the fork: it keeps only the standard streams and the
// channel, and serves the channel.
[[noreturn]] void runPrivilegedHelper(int channel, const SeparationPlan& plan);

}  // namespace vostrel::platform::privsep
