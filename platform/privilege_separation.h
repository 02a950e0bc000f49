// Privilege separation of the agent. Where the host allows it (Linux, started as root), the
// agent's process is split in two before any thread starts: the process itself goes on as the
// network side, as an unprivileged user without capabilities, and a small helper forked from it
// keeps root and does only a fixed list of things for it: read the configuration file, bind the
// listener's port, and start the shutdown script, the drill script, and the command sender that
// switches a card off, as the network side's user, with its key file opened for it.
// Elsewhere (Windows, or a start by an unprivileged user) the agent runs in one process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/net.h"
#include "platform/process.h"

namespace vostrel::platform {

// The user the network side runs as unless the agent is told another.
constexpr const char* kDefaultServiceUser = "vostrel";
// The user taken instead when that one does not exist.
constexpr const char* kFallbackServiceUser = "nobody";

// What the helper may do for the network side beyond starting the shutdown script, as the
// agent's own reading of its configuration decides. The helper reads the configuration itself
// and takes none of this from the network side.
struct PrivilegedLimits {
    // The one port the helper binds for the listener.
    std::uint16_t listenPort = 0;
    // The command sender's arguments that tell card 1 and card 2 to switch their UPS off;
    // empty where the settings tell no card to switch off.
    std::vector<std::string> switchOffArguments[2];
};

// What the split needs to know, fixed before it.
struct SeparationPlan {
    std::string directory;      // the agent's folder, the working directory of what it starts
    std::string configuration;  // the configuration file
    std::string script;         // the shutdown script
    std::string drillScript;    // the drill script, which a drill runs when it is there
    std::string sender;         // the command sender
    // The sender's key file, which the helper opens for each sender it starts: the sender runs
    // as the network side's user, who may not read it.
    std::string senderKeys;
    std::string user;           // the network side's user; empty: kDefaultServiceUser
    // Reads the configuration as the agent reads it (null: there is none) and returns what it
    // allows. Both sides call it on the same text: the helper to know what it may do, the
    // network side to know what it may ask for.
    std::function<PrivilegedLimits(std::FILE* configuration)> limitsFrom;
};

// The configuration file as the helper read it for the network side.
struct ConfigurationCopy {
    // The text read, open for reading from its start; null when the file is not there or could
    // not be opened. The caller closes it.
    std::FILE* file = nullptr;
    // Why the file could not be read (whole); empty when it was read or is not there at all.
    std::string problem;
};

// The network side's access to the helper. It lives until the process ends.
class PrivilegedHelper {
public:
    virtual ~PrivilegedHelper() = default;
    // Starts the shutdown script and the card switch-off senders through the helper; anything
    // else it refuses to start.
    virtual ProcessLauncher& launcher() = 0;
    // The socket library, with the listener's port bound by the helper.
    virtual SocketApi& sockets() = 0;
    // Has the helper open and read the configuration file. Waits as long as the helper does
    // (a FIFO in the file's place waits for a writer).
    virtual ConfigurationCopy readConfiguration() = 0;
    // Closes the channel, which ends the helper, and waits for this side's reader of it, so
    // that the process ends with no thread of its own left; later requests fail. For the end
    // of the process: a script still running goes on.
    virtual void finish() = 0;
};

enum class SeparationResult {
    OneProcess,  // the agent runs in one process, as it was started
    Separated,   // this process is now the unprivileged network side
    Failed,      // the split could not be completed; the agent must not start
};

struct Separation {
    SeparationResult result = SeparationResult::OneProcess;
    std::unique_ptr<PrivilegedHelper> helper;  // set when Separated
};

// Splits the process as described above when the host allows it, saying on the console what
// the administrator must know (a start without root, a missing user, a failure). Call it before
// any thread of the program starts: the rights given up here must be given up by every thread.
Separation separatePrivileges(const SeparationPlan& plan, Console& console);

}  // namespace vostrel::platform
