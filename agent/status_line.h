// The line that tells the administrator, through the service manager, what the agent is doing:
// whether it listens and on which port, whether it is paused, the last command it answered, with
// its sender and time, and the last script it started, running or with how it ended. It also
// announces when the agent begins to serve.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "agent/event_reporting.h"
#include "platform/service_dispatch.h"

namespace vostrel {

class StatusLine {
public:
    // Lines go to announcer; localTime gives the current local time as text.
    StatusLine(platform::ServiceAnnouncer& announcer, std::function<std::string()> localTime)
        : announcer_(announcer), localTime_(std::move(localTime)) {}

    // The service reported a state.
    void stateReported(platform::ServiceState state);
    // The listener is up on port (as configured): the agent serves from now on. Announced as
    // the service's readiness, once.
    void serving(std::int32_t port);
    // A command connection from peer ended with this outcome.
    void commandAnswered(EventCode outcome, const std::string& peer);
    // A script started or ended; phrase says which and how ("doshutdown.sh ended: exit code 3,
    // run time 1.004 s").
    void scriptNoted(const std::string& phrase);

    // The current line.
    std::string text() const;

private:
    // The line for the current state of things; the caller holds the lock.
    std::string compose() const;
    // Sends the line unless it is the one sent last; the caller holds the lock.
    void announce();

    platform::ServiceAnnouncer& announcer_;
    const std::function<std::string()> localTime_;
    mutable std::mutex mutex_;
    platform::ServiceState state_ = platform::ServiceState::StartPending;
    bool serving_ = false;
    std::int32_t port_ = 0;
    std::string lastCommand_;
    std::string lastScript_;
    std::string sent_;
};

}  // namespace vostrel
