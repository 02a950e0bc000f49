// The node watch: one other machine, probed by a TCP connection attempt every few seconds, whose
// comings and goings are recorded as events. Nothing else in the agent depends on it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent_settings.h"
#include "agent/event_reporting.h"
#include "platform/tcp_probe.h"

namespace vostrel {

// The wait of each probe that the watch makes.
constexpr int kNodeProbeWaitMs = 1000;

// Makes one connection attempt to address (dotted IPv4 text, no name lookup) and port (decimal
// text; a text that is no number gives port 0), waiting at most waitMs. Returns how it ended:
// Answered when the node accepted or refused the connection.
platform::ProbeOutcome probeReachability(platform::ReachabilityProbe& probe, const char* address,
                                         const char* port, int waitMs);

// The number that stands for a probe's outcome where one is written: 0 when the node answered,
// a negative number for each way the probe failed, from the probe outcomes' table.
std::int32_t probeOutcomeNumber(platform::ProbeOutcome outcome);

enum class NodeWatchState {
    Initial = 0,           // no probe judged yet
    Alive = 1,             // reported reachable
    AliveOneMiss = 2,      // reported reachable; the last probe failed
    NotAlive = 3,          // reported unreachable
    NotAliveAnswered = 4,  // reported unreachable; a probe has succeeded since
};

struct NodeWatchTransition {
    NodeWatchState next;
    std::optional<EventCode> event;  // NodeUp, NodeDown, or none
};

// The watch's transition for one probe. A reachable node is reported gone only after two
// failed probes in a row; a gone node is reported back at the second success since.
NodeWatchTransition nodeWatchTransition(NodeWatchState state, bool reachable);

// The shortest time between the starts of two probes. Without it a period of 1 second (or none
// given) would probe back to back a node that refuses at once: tens of thousands of connection
// attempts a minute, and a core kept busy.
constexpr std::uint32_t kNodeProbeMinimumGapMs = 1000;

// The period the watch uses for nodeInterval seconds: a period below 1 counts as 1.
std::int32_t nodeWatchPeriodSeconds(std::int32_t nodeInterval);

// The pause after a probe that took probeMs, for a period of nodeInterval seconds: the period
// less its first second, which the probe's own wait of up to one second stands for, but never
// so short that the next probe starts less than kNodeProbeMinimumGapMs after this one. A node
// that does not answer is thus probed about every period; one that answers at once about every
// period less one second, and at most once a second.
std::uint32_t nodeWatchPauseMs(std::int32_t nodeInterval, std::uint64_t probeMs);

// True when nodeAddress names a node to watch: its first character is not the digit 0 (so the
// start value "0.0.0.0" leaves the watch off).
bool nodeWatchConfigured(const char* nodeAddress);

// The watch thread and its stop. The object must outlive the thread it starts (the agent keeps
// it for the whole process).
class NodeWatch {
public:
    // Makes one probe; the node is reachable when it answered. Tests replace it.
    using Probe =
        std::function<platform::ProbeOutcome(const char* address, const char* port, int waitMs)>;
    using StartThread = std::function<bool(std::function<void()>, std::size_t)>;

    // The watch's time. now: milliseconds on a monotonic clock (empty: the host's steady
    // clock). sleep: the pause between probes (empty: a wait that a stop request ends at
    // once); tests give both a fake that only moves when told.
    struct Clock {
        std::function<std::uint64_t()> now;
        std::function<void(std::uint32_t milliseconds)> sleep;
    };

    NodeWatch(Probe probe, EventReporter& events, Clock clock = Clock{});

    // Starts the watch thread when the settings name a node. Returns true when it was started;
    // a thread that cannot be created leaves the agent without a watch, silently.
    bool start(const AgentSettings& settings, const StartThread& startThread);

    // Asks the watch to end. No event is reported once this has returned, and the thread ends
    // within one probe's wait. Safe to call more than once and when nothing was started.
    void requestStop();

    // Waits at most the given time for the thread to end. Returns true when it has ended or
    // was never started.
    bool waitUntilEnded(int milliseconds);

    // The watch loop on the calling thread, until a stop is requested.
    void run(const std::string& address, const std::string& port, std::int32_t interval);

private:
    // Reports the transition's event unless a stop has been requested. Returns false then.
    bool reportUnlessStopped(const std::optional<EventCode>& event, const std::string& address);
    // Sleeps for the pause or until a stop is requested. Returns false when stopped.
    bool pause(std::uint32_t milliseconds);

    std::uint64_t now() const;

    Probe probe_;
    EventReporter& events_;
    Clock clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopRequested_ = false;
    bool running_ = false;
};

}  // namespace vostrel
