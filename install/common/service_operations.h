// What the installation tools do to the agent's service and event source. Each operation runs
// once, reports its own failures and leaves the next one to run whatever happened.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "install/common/report_error.h"

namespace vostrel {

namespace platform {
class FileRights;
class Firewall;
class Registry;
class ServiceAdmin;
}  // namespace platform

struct AgentSettings;
struct ConfigurationReport;

// What the tools use of their host; the programs pass the real ones.
struct InstallHost {
    platform::ServiceAdmin& services;
    platform::Registry& registry;
    platform::FileRights& fileRights;
    platform::Firewall& firewall;
    std::function<void(std::uint32_t milliseconds)> sleep;
    // The tools' own folder, ending with the path separator; the agent and its key files lie
    // in it.
    std::string programDirectory;
    ToolStreams streams;
    // Reads the agent's Vostrel.conf at the path into the settings, as the agent does at start,
    // and, when report is not null, records what each line did. Returns why a file that is there
    // could not be read, or empty.
    std::function<std::string(AgentSettings& settings, const std::string& path,
                              ConfigurationReport* report)>
        loadConfiguration;
};

// The stop-and-wait loop of restartService gives up after this many stop requests, one every
// 500 ms, and then still starts the service.
constexpr int kRestartStopRounds = 40;

// After a successful start, restartService looks at the service every kStartWatchPollMilliseconds,
// at most kStartWatchPolls times (10 s). It stops looking once the service has stopped (and then
// writes one line on the error stream) or has reported running or paused at kStartSettlePolls
// looks in a row.
constexpr std::uint32_t kStartWatchPollMilliseconds = 250;
constexpr int kStartWatchPolls = 40;
constexpr int kStartSettlePolls = 20;

// The recovery of the agent's service, like systemd's Restart=on-failure: the service manager
// starts a failed agent again after a minute, at the first and the second failure, and leaves it
// failed after that until a day has passed without a failure. A stop with an exit code of the
// agent's own (as when its port is taken) counts as a failure, not only the end of its process
// without a stop.
constexpr std::uint32_t kRecoveryRestartDelayMilliseconds = 60000;
constexpr int kRecoveryRestarts = 2;
constexpr std::uint32_t kRecoveryResetSeconds = 86400;

// Creates the agent's service for automatic start and prints the outcome.
void installService(InstallHost& host);

// Sets the recovery actions on the service and then sends stop requests until the service
// reports the stopped state (at most kRestartStopRounds, one every 500 ms), then starts it. A
// service that is already stopped gets one request. When the start was accepted and the
// service stops at once, says so on the error stream with its exit codes.
void restartService(InstallHost& host);

// Sets the recovery actions on the service, reporting each call that fails. Returns true when
// the actions and the flag for stops with an exit code were both set.
bool configureRecovery(InstallHost& host);

// Writes the event-source key with the agent as message file. Returns true when the key and
// both values were written.
bool registerEventSource(InstallHost& host);

// Limits the agent's and the sender's key files beside the tools to SYSTEM and Administrators,
// reporting each file that is missing or could not be changed. Returns true when both were
// limited.
bool limitKeyFileRights(InstallHost& host);

// What stopAndDeleteService does after a stop request has failed.
enum class AfterFailedStop {
    GiveUp,  // leave the service installed
    Delete,  // delete it anyway; the manager removes it once it has stopped
};

// Stops the service when it is not stopped, then deletes it.
void stopAndDeleteService(InstallHost& host, AfterFailedStop afterFailedStop);

// Stops the service when it is not stopped, without waiting for it to stop.
void stopService(InstallHost& host);

// Deletes the event-source key. Returns true when it was deleted.
bool removeEventSource(InstallHost& host);

}  // namespace vostrel
