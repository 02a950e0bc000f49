// The agent's entry: read the options and the key table, then hand over to the service host.
#include <string>

#include "agent/agent_settings.h"
#include "agent/diagnostics.h"
#include "agent/event_reporting.h"
#include "agent/service_host.h"
#include "agent/worker.h"
#include "codec/secure_codec.h"
#include "platform/console.h"
#include "platform/event_log.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/service_dispatch.h"
#include "platform/system.h"

namespace {

using namespace vostrel;

// Loads the decoding key table; secure commands are refused when it is unusable.
const SecureKeyTable* loadKeys(const std::string& directory, platform::Console& console) {
    const std::string path = directory + kAgentKeyFileName;
    auto* table = new SecureKeyTable();
    std::string problem;
    if (loadSecureKeyTable(path, *table, problem) != KeyFileStatus::Loaded) {
        console.errorLine(std::string(kAgentKeyFileName) + ": " + problem +
                          "; secure commands are answered CMD_ERROR");
        delete table;
        return nullptr;
    }
    if (platform::isReadableByOthers(path)) {
        console.errorLine(std::string(kAgentKeyFileName) +
                          " is readable by other users; restrict it to its owner");
    }
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    platform::Console& console = platform::systemConsole();

    // Everything below lives until the process ends: connection threads that are still waiting
    // for a script when the service stops use it to the last moment.
    auto* environment = new WorkerEnvironment();
    environment->options = parseAgentOptions(argc, argv);
    environment->sockets = &platform::systemSocketApi();
    environment->launcher = &platform::systemProcessLauncher();
    environment->events = new EventReporter(platform::systemEventLog(), console);
    environment->programDirectory = platform::programDirectory();
    environment->keys = loadKeys(environment->programDirectory, console);
    environment->sleep = [](int milliseconds) {
        platform::sleepMilliseconds(static_cast<std::uint32_t>(milliseconds));
    };
    environment->startThread = [](std::function<void()> fn, std::size_t stackBytes) {
        return platform::startDetachedThread(std::move(fn), stackBytes);
    };

    auto* settings = new AgentSettings();
    auto* control = new ControlState();
    auto* worker = new WorkerThread(*environment, *settings, *control);
    auto* controller = new ServiceController(*control, *worker);

    const std::uint32_t status = platform::runServiceDispatcher(kDispatchName, *controller);
    if (status != 0) {
        raiseFatalConsoleError(console, diagnostics::kDispatcherFailed,
                               static_cast<std::int32_t>(status));
    }
    return 0;
}
