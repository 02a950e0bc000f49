// One command connection: receive one text, decode it, run the shutdown script for the
// shutdown command, reply, close, record the outcome and wait for the script.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/agent_settings.h"
#include "agent/event_reporting.h"
#include "codec/secure_codec.h"
#include "platform/net.h"
#include "platform/process.h"

namespace vostrel {

class ConnectionAdmission;
class ConnectionTally;

constexpr const char* kPlainShutdownCommand = "NPS00010001";
constexpr const char* kSecureShutdownCommand = "NPS01010101";
constexpr int kReceiveBufferSize = 64;
constexpr int kCommandReceiveTimeoutMs = 2000;

// True when the text is the shutdown command: its first 11 characters equal the plain word
// (and it retains at least one character) or the secure word.
bool isShutdownCommand(const char* text, int retainedLength);

// The redundant-mode arbitration, which decides instead of the plain launch for commands from
// one of the two configured cards.
class RedundantShutdown {
public:
    virtual ~RedundantShutdown() = default;
    // Returns CommandOk when the script was started (process then holds it), CommandError
    // when it failed to start, or the verdict when the command was held or dropped.
    virtual EventCode startRedundantShutdown(const char* cardAddress,
                                                std::unique_ptr<platform::ChildProcess>& process) = 0;
};

// What a connection thread reads; all of it outlives every connection.
struct ConnectionContext {
    const AgentSettings* settings = nullptr;
    const SecureKeyTable* keys = nullptr;  // null when no key table could be loaded
    EventReporter* events = nullptr;
    platform::ProcessLauncher* launcher = nullptr;
    std::string scriptPath;        // the shutdown script in the agent's folder
    std::string workingDirectory;  // the agent's folder
    RedundantShutdown* redundancy = nullptr;  // null: every command takes the plain path
    // Told each recorded connection's outcome and sender once the reply is sent; may be empty.
    std::function<void(EventCode outcome, const std::string& peer)> answered;
    // The register of connections in progress (null: none); it decided on each connection
    // before its thread started.
    std::shared_ptr<ConnectionAdmission> admission;
    // Counts the connections left out of the log (null: every connection is recorded in full).
    std::shared_ptr<ConnectionTally> tally;
};

// Starts the shutdown script. Returns CommandOk with the process in `process`, or CommandError.
EventCode plainLaunch(const ConnectionContext& context,
                         std::unique_ptr<platform::ChildProcess>& process);

// Serves one accepted connection to its end, the wait for a started script included.
// admissionId is the connection's number in context.admission. The events of a connection
// are written once its text has come: a connection ended unread to make room leaves none, and
// one without a command is recorded in full only while the tally allows it.
// Returns the connection's outcome.
EventCode handleConnection(const ConnectionContext& context, platform::StreamSocket& socket,
                              std::uint64_t admissionId = 0);

}  // namespace vostrel
