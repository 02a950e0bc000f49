// The network side's end of the channel to the privileged helper: requests from any thread,
// each waiting for its own reply, and one reader thread that hands the replies out and notes
// the ends of the children the helper started.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/posix/privilege_channel.h"
#include "platform/privilege_separation.h"
#include "platform/process.h"
#include "platform/system.h"

namespace vostrel::platform::privsep {

class ChannelClient {
public:
    // lost is called once, on the reader thread, when the channel closes or brings a reply
    // that is no sound record; the agent ends there.
    ChannelClient(int channel, std::function<void(const std::string& why)> lost);
    // Shuts the channel, which ends the helper, and waits for the reader; lost is not called.
    ~ChannelClient();
    // The same, keeping the object: requests and waits after it fail at once. Safe to call
    // again.
    void finish();
    ChannelClient(const ChannelClient&) = delete;
    ChannelClient& operator=(const ChannelClient&) = delete;

    // Starts the reader thread. Returns false when it could not be started.
    bool start();

    struct Answer {
        bool answered = false;  // false: the channel is gone
        Reply reply;
        int descriptor = -1;  // passed with the reply; the caller's to close
    };
    // Sends one request (with the descriptor beside it; none: -1) and waits for its reply.
    Answer ask(RequestKind kind, std::uint32_t argument, int descriptor = -1);

    // Waits until the child has ended, at most `milliseconds` (negative: without limit).
    // Returns true with how it ended once it has, also when the channel is gone (then not known).
    bool waitForEnd(std::uint32_t child, int milliseconds, ProcessEnd& end);
    // Drops what is known of the child; its end, if it comes later, is ignored.
    void forget(std::uint32_t child);

private:
    // Each waiter has its own condition, so that a reply wakes only the thread it is for: in a
    // burst of commands, many connection threads wait for their scripts at once.
    struct Pending {
        bool done = false;
        Reply reply;
        int descriptor = -1;
        std::condition_variable changed;
    };
    struct Child {
        bool ended = false;
        ProcessEnd end;
        std::condition_variable changed;
    };

    void readReplies();
    void close(const std::string& why);

    const int channel_;
    const std::function<void(const std::string&)> lost_;
    JoinableThread reader_;
    std::mutex sending_;
    std::mutex mutex_;
    bool closed_ = false;
    bool stopping_ = false;
    std::uint32_t nextSequence_ = 1;
    std::map<std::uint32_t, Pending*> pending_;
    std::map<std::uint32_t, Child> children_;
};

// The network side's PrivilegedHelper over the channel.
std::unique_ptr<PrivilegedHelper> makeHelperSide(int channel, const SeparationPlan& plan,
                                                 Console& console);

}  // namespace vostrel::platform::privsep
