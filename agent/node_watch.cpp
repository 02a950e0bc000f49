#include "agent/node_watch.h"

#include <chrono>
#include <cstdint>
#include <iterator>
#include <utility>

#include "codec/text_readings.h"

namespace vostrel {

namespace {

// The watch thread only sleeps and probes; a small stack is enough.
constexpr std::size_t kNodeWatchStack = 64 * 1024;

// One row per probe outcome, in the order of platform::ProbeOutcome, with the number that
// stands for it where one is written. The watch itself writes none: its events name the node.
struct ProbeOutcomeRow {
    platform::ProbeOutcome outcome;
    std::int32_t number;
};

constexpr ProbeOutcomeRow kOutcomeNumbers[] = {
    {platform::ProbeOutcome::Answered, 0},
    {platform::ProbeOutcome::StartupFailed, -1},
    {platform::ProbeOutcome::SocketFailed, -2},
    {platform::ProbeOutcome::ReadinessFailed, -3},
    {platform::ProbeOutcome::ConnectFailed, -4},
    {platform::ProbeOutcome::NoAnswer, -5},
    {platform::ProbeOutcome::EventsUnreadable, -6},
};

constexpr bool probeOutcomesInOrder() {
    for (std::size_t i = 0; i < std::size(kOutcomeNumbers); ++i) {
        if (static_cast<std::size_t>(kOutcomeNumbers[i].outcome) != i) return false;
    }
    return static_cast<std::size_t>(platform::ProbeOutcome::EventsUnreadable) + 1 ==
           std::size(kOutcomeNumbers);
}
static_assert(probeOutcomesInOrder(), "one row per probe outcome, in its order");

}  // namespace

platform::ProbeOutcome probeReachability(platform::ReachabilityProbe& probe, const char* address,
                                         const char* port, int waitMs) {
    const std::int32_t portNumber = readDecimalLikeAtoi(port);
    const auto tcpPort =
        static_cast<std::uint16_t>(static_cast<std::uint32_t>(portNumber) & 0xFFFF);
    return probe.probe(address, tcpPort, waitMs);
}

std::int32_t probeOutcomeNumber(platform::ProbeOutcome outcome) {
    return kOutcomeNumbers[static_cast<std::size_t>(outcome)].number;
}

NodeWatchTransition nodeWatchTransition(NodeWatchState state, bool reachable) {
    switch (state) {
        case NodeWatchState::Initial:
            return reachable ? NodeWatchTransition{NodeWatchState::Alive, EventCode::NodeUp}
                             : NodeWatchTransition{NodeWatchState::NotAlive, EventCode::NodeDown};
        case NodeWatchState::Alive:
            return reachable ? NodeWatchTransition{NodeWatchState::Alive, std::nullopt}
                             : NodeWatchTransition{NodeWatchState::AliveOneMiss, std::nullopt};
        case NodeWatchState::AliveOneMiss:
            return reachable ? NodeWatchTransition{NodeWatchState::Alive, std::nullopt}
                             : NodeWatchTransition{NodeWatchState::NotAlive, EventCode::NodeDown};
        case NodeWatchState::NotAlive:
            return reachable ? NodeWatchTransition{NodeWatchState::NotAliveAnswered, std::nullopt}
                             : NodeWatchTransition{NodeWatchState::NotAlive, std::nullopt};
        case NodeWatchState::NotAliveAnswered:
            // A failed probe between the two successes does not start the count again.
            return reachable ? NodeWatchTransition{NodeWatchState::Alive, EventCode::NodeUp}
                             : NodeWatchTransition{NodeWatchState::NotAliveAnswered, std::nullopt};
    }
    return NodeWatchTransition{state, std::nullopt};
}

std::int32_t nodeWatchPeriodSeconds(std::int32_t nodeInterval) {
    return nodeInterval < 1 ? 1 : nodeInterval;
}

std::uint32_t nodeWatchPauseMs(std::int32_t nodeInterval, std::uint64_t probeMs) {
    // Reckoned in 64 bits and capped, so that a period of weeks cannot wrap to a short one.
    const std::uint64_t periodPause =
        static_cast<std::uint64_t>(nodeWatchPeriodSeconds(nodeInterval) - 1) * 1000u;
    const std::uint64_t gapLeft =
        probeMs < kNodeProbeMinimumGapMs ? kNodeProbeMinimumGapMs - probeMs : 0;
    const std::uint64_t pause = periodPause > gapLeft ? periodPause : gapLeft;
    return pause > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(pause);
}

bool nodeWatchConfigured(const char* nodeAddress) {
    return nodeAddress != nullptr && nodeAddress[0] != '0';
}

NodeWatch::NodeWatch(Probe probe, EventReporter& events, Clock clock)
    : probe_(std::move(probe)), events_(events), clock_(std::move(clock)) {}

std::uint64_t NodeWatch::now() const {
    if (clock_.now) return clock_.now();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

bool NodeWatch::start(const AgentSettings& settings, const StartThread& startThread) {
    if (!nodeWatchConfigured(settings.nodeAddress)) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_ || stopRequested_) return false;
        running_ = true;
    }
    // The thread takes its own copies: the settings are read once, when it starts.
    std::string address = settings.nodeAddress;
    std::string port = std::to_string(settings.nodePort);
    const std::int32_t interval = settings.nodeInterval;
    const bool started = startThread(
        [this, address, port, interval] {
            run(address, port, interval);
            // Notified under the lock: a waiter that sees the end may destroy the watch, so the
            // thread must not touch it once the lock is released.
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
            changed_.notify_all();
        },
        kNodeWatchStack);
    if (!started) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
        }
        events_.warningLine("the node watch could not be started (no thread): " + address +
                            " is not watched");
    }
    return started;
}

void NodeWatch::requestStop() {
    {
        // Taken while a report may be under way, so that none starts after this returns.
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    changed_.notify_all();
}

bool NodeWatch::waitUntilEnded(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return !running_; });
}

bool NodeWatch::reportUnlessStopped(const std::optional<EventCode>& event,
                                    const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopRequested_) return false;
    if (event) events_.report(*event, address);
    return true;
}

bool NodeWatch::pause(std::uint32_t milliseconds) {
    if (clock_.sleep) {
        clock_.sleep(milliseconds);
        std::lock_guard<std::mutex> lock(mutex_);
        return !stopRequested_;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [this] { return stopRequested_; });
}

void NodeWatch::run(const std::string& address, const std::string& port, std::int32_t interval) {
    NodeWatchState state = NodeWatchState::Initial;
    // The first probe is made at once.
    for (;;) {
        const std::uint64_t started = now();
        const bool reachable = probe_(address.c_str(), port.c_str(), kNodeProbeWaitMs) ==
                               platform::ProbeOutcome::Answered;
        const NodeWatchTransition transition = nodeWatchTransition(state, reachable);
        if (!reportUnlessStopped(transition.event, address)) return;
        state = transition.next;
        if (!pause(nodeWatchPauseMs(interval, now() - started))) return;
    }
}

}  // namespace vostrel
