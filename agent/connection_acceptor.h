// The accept thread: takes each connection from the listener, decides on it through the register
// of connections in progress (the sender list, the caps, the queue of connections waiting for a
// place), counts those that end without being served in full, and starts the thread of each
// connection that has a place, which the connection handler serves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "agent/allowed_senders.h"
#include "agent/connection_handler.h"
#include "platform/net.h"
#include "platform/system.h"

namespace vostrel {

// The stack of the accept thread, of each connection's thread and of the watch of the waiting
// connections.
constexpr std::size_t kConnectionThreadStack = 64 * 1024;

// Accepts the connections of one run of the worker. The accept thread and the threads it starts
// hold what they use themselves, so they may outlive the acceptor.
class ConnectionAcceptor {
public:
    // Starts a detached thread with a small stack; returns false when none could be started.
    using StartThread = std::function<bool(std::function<void()>, std::size_t)>;

    // Gives context the register of connections in progress (for senders, with caps for the
    // host's limits), the tally and the way to carry out a change of the register. tick gives
    // both their milliseconds (empty: the host's tick count). startThread starts every thread of
    // the acceptor; sleep pauses after a failed accept. senders must outlive every connection.
    ConnectionAcceptor(const std::shared_ptr<ConnectionContext>& context,
                       const AllowedSenders& senders, const platform::ResourceLimits& limits,
                       std::function<std::uint32_t()> tick, StartThread startThread,
                       std::function<void(int)> sleep);

    // Starts the accept thread on listener, held until release() or abandon(). Once let go, it
    // takes connections until an accept fails while running is 0; running must outlive it.
    // Returns false when the thread could not be started.
    bool start(const std::shared_ptr<platform::ListenSocket>& listener,
               const std::atomic<std::int32_t>& running);
    // Lets the accept thread go; once it has been let go or abandoned, does nothing.
    void release();
    // Ends an accept thread never let go without a connection accepted; after release(), does
    // nothing.
    void abandon();
    // Writes the tally's summary of an interval that has ended (of the current one when `all`).
    void writeTallyDue(bool all = false);

private:
    class AcceptRelease;

    std::shared_ptr<const ConnectionContext> context_;
    StartThread startThread_;
    std::function<void(int)> sleep_;
    std::shared_ptr<AcceptRelease> release_;
};

}  // namespace vostrel
