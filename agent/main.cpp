// The agent's entry: read the options and the key table, then hand over to the service host;
// or, with "-check", only check the configuration.
#include <memory>
#include <string>
#include <utility>

#include "agent/agent_files.h"
#include "agent/agent_settings.h"
#include "agent/config_check.h"
#include "agent/diagnostics.h"
#include "agent/drill.h"
#include "agent/drill_findings.h"
#include "agent/event_reporting.h"
#include "agent/node_watch.h"
#include "agent/output_source_query.h"
#include "agent/redundancy.h"
#include "agent/script_runs.h"
#include "agent/service_host.h"
#include "agent/status_line.h"
#include "agent/worker.h"
#include "codec/key_file.h"
#include "platform/console.h"
#include "platform/event_log.h"
#include "platform/file_info.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/service_dispatch.h"
#include "platform/system.h"
#include "platform/tcp_probe.h"
#include "platform/udp_exchange.h"

namespace {

using namespace vostrel;

// The agent's state. It lives until the process ends and is never destroyed: connection
// threads that still wait for a script when the service stops use it to the last moment.
struct Agent {
    Agent(platform::Console& console, LineEvents lineEvents)
        : events(platform::systemEventLog(), console, lineEvents),
          statusLine(platform::systemServiceAnnouncer(), [] { return platform::localTimeText(); }),
          scripts(
              events, [] { return platform::tickCount(); },
              [] { return platform::localTimeText(); },
              [this](const std::string& phrase) { statusLine.scriptNoted(phrase); }),
          worker(environment, settings, control),
          controller(control, worker,
                     [this](platform::ServiceState state) { statusLine.stateReported(state); }),
          nodeWatch(
              [](const char* address, const char* port, int waitMs) {
                  return probeReachability(platform::systemReachabilityProbe(), address, port,
                                           waitMs);
              },
              events) {}

    WorkerEnvironment environment;
    AgentSettings settings;
    ControlState control;
    SecureKeyTable keys;
    EventReporter events;
    StatusLine statusLine;
    ScriptRuns scripts;
    WorkerThread worker;
    ServiceController controller;
    NodeWatch nodeWatch;
    std::unique_ptr<RedundancyArbiter> arbiter;
    std::unique_ptr<SenderCardSwitchOff> cardSwitchOff;
    std::unique_ptr<Drill> drill;
};

// The arbitration over the host's clock and UDP exchange. It is consulted only while
// "REDUNDANT=" is on, which the configuration decides after this point.
std::unique_ptr<RedundancyArbiter> makeArbiter(Agent& agent) {
    const AgentSettings& settings = agent.settings;
    RedundancyEnvironment redundancy;
    redundancy.tickCount = [] { return platform::tickCount(); };
    redundancy.query = [&settings](const char* address, const char* port, const char* community,
                                   std::int32_t timeoutMs) {
        return OutputSourceQuery(platform::systemDatagramExchange(), address, port, community,
                                 timeoutMs, settings.snmpEnterprise);
    };
    redundancy.events = &agent.events;
    return std::make_unique<RedundancyArbiter>(settings, std::move(redundancy));
}

// The drill over the host's files, processes and clock, with the configuration check's
// findings read as the agent reads its files (its own options, no port probe, no card query).
std::unique_ptr<Drill> makeDrill(Agent& agent) {
    const WorkerEnvironment& environment = agent.environment;
    CheckHost check;
    check.programDirectory = environment.files.directory;
    check.options = environment.options;
    check.scriptName = platform::shutdownScriptName();
    check.userName = platform::currentUserName();
    check.inspectFile = platform::inspectFile;
    check.scriptStartProblem = platform::scriptStartProblem;

    DrillEnvironment drill;
    drill.settings = &agent.settings;
    drill.files = environment.files;
    drill.launcher = environment.launcher;
    drill.scripts = &agent.scripts;
    drill.redundancy = agent.arbiter.get();
    const AgentSettings& settings = agent.settings;
    drill.configurationFindings = [check, &settings] {
        return drillConfigurationFindings(check, settings);
    };
    drill.scriptStartProblem = platform::scriptStartProblem;
    drill.inspectFile = platform::inspectFile;
    drill.tick = [] { return platform::tickCount(); };
    drill.runOnFullStack = [](std::function<void()> work) {
        platform::JoinableThread thread;
        if (thread.start(std::move(work)) != 0) return false;
        thread.join();
        return true;
    };
    return std::make_unique<Drill>(std::move(drill));
}

Agent* theAgent = nullptr;

constexpr const char* kNoProgramFolder =
    "Vostrel: the folder that holds Vostrel.exe cannot be determined (its path is longer than "
    "the system allows or has characters outside the system's code page); the agent does not "
    "start";
// The system's code for a path that cannot be found (ERROR_PATH_NOT_FOUND), also on Linux.
constexpr int kNoProgramFolderExitCode = 3;

// Loads the decoding key table. Returns null when it is unusable; secure commands are then
// refused while plain ones are still served.
const SecureKeyTable* loadKeys(const std::string& directory, SecureKeyTable& table,
                               EventReporter& events) {
    const std::string path = directory + kAgentKeyFileName;
    std::string problem;
    if (loadSecureKeyTable(path, table, problem) != KeyFileStatus::Loaded) {
        events.errorLine(std::string(kAgentKeyFileName) + ": " + problem +
                         "; secure commands are answered CMD_ERROR");
        return nullptr;
    }
    if (platform::isReadableByOthers(path)) {
        events.errorLine(std::string(kAgentKeyFileName) +
                         " is readable by other users; restrict it to its owner");
    }
    return &table;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else: a control that arrives during the start-up waits for the dispatcher.
    platform::holdControlRequests();
    platform::Console& console = platform::systemConsole();
    // Started by hand to check the installation: report, then end, before any service starts.
    if (wantsConfigurationCheck(argc, argv)) {
        // Run by hand, the check ends on Ctrl-C or a stop request like any other command.
        platform::releaseControlRequests();
        return runConfigurationCheck(
            argc, argv, console,
            [](const char* address, const char* port, const char* community, std::int32_t timeoutMs,
               std::uint32_t enterprise) {
                return OutputSourceQuery(platform::systemDatagramExchange(), address, port,
                                         community, timeoutMs, enterprise);
            });
    }
    // From here every warning and error line is the service's: where the host's log does not
    // take the error stream, each one is also an event. The check above writes none.
    const LineEvents lineEvents =
        platform::logTakesErrorStream() ? LineEvents::Off : LineEvents::On;
    // The configuration, the key table, the script and the sender all lie beside the agent.
    // Without that folder their bare names would be looked up in the working directory, which
    // for a service is the system folder: the agent would run another folder's script, so it
    // does not start. The check above says the same.
    const std::string directory = platform::programDirectory();
    if (directory.empty()) {
        EventReporter(platform::systemEventLog(), console, lineEvents).errorLine(kNoProgramFolder);
        return kNoProgramFolderExitCode;
    }
    platform::prepareForManyConnections();
    theAgent = new Agent(console, lineEvents);

    WorkerEnvironment& environment = theAgent->environment;
    environment.options = parseAgentOptions(argc, argv);
    environment.sockets = &platform::systemSocketApi(platform::NetworkRole::Agent);
    environment.launcher = &platform::systemProcessLauncher();
    environment.events = &theAgent->events;
    environment.files = agentFilesIn(directory);
    environment.limits = platform::resourceLimits();
    environment.keys = loadKeys(directory, theAgent->keys, theAgent->events);
    environment.sleep = [](int milliseconds) {
        platform::sleepMilliseconds(static_cast<std::uint32_t>(milliseconds));
    };
    environment.startThread = [](std::function<void()> fn, std::size_t stackBytes) {
        return platform::startDetachedThread(std::move(fn), stackBytes);
    };
    theAgent->arbiter = makeArbiter(*theAgent);
    environment.redundancy = theAgent->arbiter.get();
    theAgent->cardSwitchOff = std::make_unique<SenderCardSwitchOff>(
        theAgent->settings, *environment.launcher, environment.files, theAgent->events);
    environment.cardSwitchOff = theAgent->cardSwitchOff.get();
    environment.scripts = &theAgent->scripts;
    theAgent->drill = makeDrill(*theAgent);
    environment.drill = theAgent->drill.get();
    environment.nodeWatch = &theAgent->nodeWatch;
    StatusLine& statusLine = theAgent->statusLine;
    environment.serving = [&statusLine](std::int32_t port) { statusLine.serving(port); };
    environment.commandAnswered = [&statusLine](EventCode outcome, const std::string& peer) {
        statusLine.commandAnswered(outcome, peer);
    };

    const std::uint32_t status = platform::runServiceDispatcher(kDispatchName, theAgent->controller);
    if (status != 0) {
        raiseFatalConsoleError(console, diagnostics::kDispatcherFailed,
                               static_cast<std::int32_t>(status));
    }
    return platform::serviceExitStatus();
}
