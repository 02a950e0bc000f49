// The worker: start-up (settings, configuration, listener, accept thread), serving and the stop
// sequence, driven by the control words that the service host writes. The connection acceptor
// takes the listener's connections.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent_files.h"
#include "agent/agent_settings.h"
#include "agent/config_loader.h"
#include "agent/connection_handler.h"
#include "agent/event_reporting.h"
#include "agent/node_watch.h"
#include "agent/redundancy.h"
#include "codec/secure_codec.h"
#include "platform/file_info.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/system.h"

namespace vostrel {

// Listening set-up failure codes.
constexpr std::int32_t kListenStartupFailed = 0x10000001;
constexpr std::int32_t kListenSocketFailed = 0x10000002;
constexpr std::int32_t kListenBindFailed = 0x10000003;
constexpr std::int32_t kListenListenFailed = 0x10000004;
// The listener was set up, but the accept thread that serves it could not be started.
constexpr std::int32_t kListenAcceptThreadFailed = 0x10000005;

constexpr int kWorkerPollMs = 500;
constexpr int kStopSequenceWaitMs = 2000;

// The words shared by the service host and the worker, read and written whole.
struct ControlState {
    std::atomic<std::int32_t> running{0};
    std::atomic<std::int32_t> paused{0};
};

// Stops the worker's poll loop while the service is paused and lets it continue on resume.
// Everything else (accept thread, connections) goes on while the worker is paused.
class WorkerGate {
public:
    void pause();
    void resume();
    // Returns at once unless paused; otherwise waits until resumed.
    void passWhenOpen();

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool paused_ = false;
};

// Everything the worker needs from outside; tests replace each part.
struct WorkerEnvironment {
    AgentOptions options;
    platform::SocketApi* sockets = nullptr;
    platform::ProcessLauncher* launcher = nullptr;
    EventReporter* events = nullptr;
    AgentFiles files;                      // the agent's folder and the files beside it
    const SecureKeyTable* keys = nullptr;  // null when no key table could be loaded
    CommandArbiter* redundancy = nullptr;
    CardSwitchOff* cardSwitchOff = nullptr;
    // Walks drill requests; null: they are answered CMD_ERROR.
    Drill* drill = nullptr;
    // Records the scripts' ends, and at the stop those still running; null: not recorded.
    ScriptRuns* scripts = nullptr;
    // Where the worker leaves what the configuration's load found, line by line, for a drill's
    // findings; written before the listener is set up, read-only afterwards. Null: not kept.
    ConfigurationReport* startReport = nullptr;
    // Started once the configuration is loaded, stopped with the worker; null: no node watch.
    NodeWatch* nodeWatch = nullptr;
    // Sleeps; replaced in tests.
    std::function<void(int)> sleep;
    // Starts a detached thread with a small stack; replaced in tests.
    std::function<bool(std::function<void()>, std::size_t)> startThread;
    // Told once the listener is set up and the accept thread exists, with the port as
    // configured: from then on commands are served. May be empty.
    std::function<void(std::int32_t port)> serving;
    // Told each command connection's outcome and sender. May be empty.
    std::function<void(EventCode outcome, const std::string& peer)> commandAnswered;
    // The host's limits read at start; they set the cap on connections in progress.
    platform::ResourceLimits limits;
    // The millisecond tick count (empty: the host's); replaced in tests.
    std::function<std::uint32_t()> tick;
    // Looks at a file's or folder's rights, to warn of the agent's files that others can change
    // (empty: they are not looked at); replaced in tests.
    std::function<platform::FileFacts(const std::string&)> inspectFile;
    // Reads the configuration file into the settings and the report, and returns why it could
    // not be read (empty: the file loader); replaced in tests.
    std::function<std::string(AgentSettings&, const std::string&, ConfigurationReport*)>
        loadConfiguration;
};

// Sets up the listener on the low 16 bits of port. Returns 0 with the socket in `listener`, or
// one of the kListen* codes; each failing step writes its line on the error stream.
std::int32_t setUpListener(platform::SocketApi& sockets, EventReporter& events, std::int32_t port,
                           std::shared_ptr<platform::ListenSocket>& listener);

// Runs the worker from start-up to its end. settings must outlive every connection thread.
// Returns 0 when it ended on a stop request, or the kListen* code of the listening set-up that
// kept it from serving: a service that cannot do its job must not end as if stopped cleanly.
std::int32_t runWorker(WorkerEnvironment& environment, AgentSettings& settings, ControlState& control,
               WorkerGate& gate);

}  // namespace vostrel
