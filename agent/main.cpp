// The agent's entry: read the options and the key table, split off the privileged helper where
// the host allows it, then hand over to the service host;
// or, with "-check", only check the configuration.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "agent/agent_files.h"
#include "agent/agent_settings.h"
#include "agent/config_loader.h"
#include "agent/config_check.h"
#include "agent/diagnostics.h"
#include "agent/drill.h"
#include "agent/drill_findings.h"
#include "agent/event_reporting.h"
#include "agent/file_safety.h"
#include "agent/node_watch.h"
#include "agent/output_source_query.h"
#include "agent/redundancy.h"
#include "agent/script_runs.h"
#include "agent/service_host.h"
#include "agent/status_line.h"
#include "agent/worker.h"
#include "codec/key_file.h"
#include "codec/protocol.h"
#include "platform/console.h"
#include "platform/event_log.h"
#include "platform/file_info.h"
#include "platform/net.h"
#include "platform/privilege_separation.h"
#include "platform/process.h"
#include "platform/service_dispatch.h"
#include "platform/system.h"
#include "program_names.h"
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
    // What the configuration's load at the start found, for the drill.
    ConfigurationReport startReport;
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

// Why the shutdown script could not be started, from the facts that the agent looked at when
// it started. A privilege-separated agent's helper starts the script as root, and the network
// side may not even reach the agent's folder, so its own look would tell nothing.
std::string scriptProblemAtStart(const platform::FileFacts& facts) {
    if (!facts.exists) return "not found when the agent started";
    if (!facts.regularFile) return "not a regular file when the agent started";
    if (!facts.readable) return "could not be read when the agent started";
    return {};
}

// The drill over the host's files, processes and clock, with the findings of the settings the
// agent read at its start.
std::unique_ptr<Drill> makeDrill(Agent& agent, bool separated) {
    const WorkerEnvironment& environment = agent.environment;
    DrillFindingSources sources;
    sources.inForce = &agent.settings;
    sources.startReport = &agent.startReport;
    sources.files = environment.files;
    sources.inspectFile = environment.inspectFile;
    sources.keysLoaded = environment.keys != nullptr;
    if (!separated) {
        const std::string path = environment.files.directory + kConfigurationFileName;
        const AgentOptions options = environment.options;
        sources.readConfigurationNow = [path, options](AgentSettings& settings) {
            // A FIFO or a device in place of the file could keep the drill waiting in the open.
            const platform::FileFacts facts = platform::inspectFile(path);
            if (facts.exists && !facts.regularFile) return std::string("not a regular file");
            setStartValues(settings, options);
            return loadConfiguration(settings, path);
        };
    }

    DrillEnvironment drill;
    drill.settings = &agent.settings;
    drill.files = environment.files;
    drill.launcher = environment.launcher;
    drill.scripts = &agent.scripts;
    drill.redundancy = agent.arbiter.get();
    drill.configurationFindings = [sources] { return drillConfigurationFindings(sources); };
    if (separated) {
        const auto inspect = environment.inspectFile;
        drill.scriptStartProblem = [inspect](const std::string& path) {
            return scriptProblemAtStart(inspect(path));
        };
        drill.inspectFile = inspect;
    } else {
        drill.scriptStartProblem = platform::scriptStartProblem;
        drill.inspectFile = platform::inspectFile;
    }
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
    "Vostrel: the folder that holds " VOSTREL_AGENT_WINDOWS_FILE " cannot be determined (its path "
    "is longer than the system allows or has characters outside the system's code page); the "
    "agent does not start";
// The system's code for a path that cannot be found (ERROR_PATH_NOT_FOUND), also on Linux.
constexpr int kNoProgramFolderExitCode = 3;

// Loads the decoding key table. Returns null when it is unusable; secure commands are then
// refused while plain ones are still served.
const SecureKeyTable* loadKeys(const std::string& directory, SecureKeyTable& table,
                               EventReporter& events) {
    const KeyTableReading reading = readKeyTable(directory + kAgentKeyFileName, table);
    if (reading.status != KeyFileStatus::Loaded) {
        events.errorLine(std::string(kAgentKeyFileName) + ": " + reading.problem +
                         "; secure commands are answered " + kReplyCommandError);
        return nullptr;
    }
    if (reading.readableByOthers) {
        events.errorLine(std::string(kAgentKeyFileName) +
                         " is readable by other users; restrict it to its owner");
    }
    return &table;
}

// What the agent's settings allow the privileged helper to do besides starting the script: bind
// the configured port, and start the sender for each card exactly as the redundant mode's
// switch-off starts it (SenderCardSwitchOff), and only where the settings ask for that.
platform::PrivilegedLimits privilegedLimitsFor(const AgentSettings& settings) {
    platform::PrivilegedLimits limits;
    limits.listenPort = static_cast<std::uint16_t>(settings.listenPort & 0xFFFF);
    if (settings.redundant != 0 && settings.redundantUpsOff != 0) {
        // Each card by its address as the agent reads it; a card without a usable address is
        // never told, so its sender is never allowed either.
        const Card cards[] = {Card::One, Card::Two};
        for (int i = 0; i < 2; ++i) {
            const std::string address = cardAddress(settings, cards[i]);
            if (!address.empty()) {
                limits.switchOffArguments[i] = senderArguments(settings, address.c_str());
            }
        }
    }
    return limits;
}

platform::SeparationPlan separationPlan(const WorkerEnvironment& environment) {
    platform::SeparationPlan plan;
    plan.directory = environment.files.directory;
    plan.configuration = environment.files.directory + kConfigurationFileName;
    plan.script = environment.files.script;
    plan.drillScript = environment.files.drillScript;
    plan.sender = environment.files.sender;
    // Beside the sender, where the sender itself looks for it.
    plan.senderKeys = environment.files.directory + kSenderKeyFileName;
    plan.user = environment.options.serviceUser;
    const AgentOptions options = environment.options;
    // The settings as the worker reads them: the start values, then the file's lines.
    plan.limitsFrom = [options](std::FILE* configuration) {
        AgentSettings settings;
        setStartValues(settings, options);
        if (configuration != nullptr) loadConfigurationFrom(settings, configuration);
        return privilegedLimitsFor(settings);
    };
    return plan;
}

// Reads the configuration through the privileged helper, which opens the file the network side
// may not, and reports a failure as the file loader does.
std::string loadThroughHelper(platform::PrivilegedHelper& helper, AgentSettings& settings,
                              ConfigurationReport* report) {
    platform::ConfigurationCopy copy = helper.readConfiguration();
    if (copy.file == nullptr) return copy.problem;
    const std::string problem = loadConfigurationFrom(settings, copy.file, report);
    std::fclose(copy.file);
    return copy.problem.empty() ? problem : copy.problem;
}

// The facts of the agent's guarded files as they are now; any other path is looked at when asked.
std::function<platform::FileFacts(const std::string&)> inspectedNow(const AgentFiles& files) {
    std::map<std::string, platform::FileFacts> facts;
    for (const InspectedFile& guarded : guardedFiles(files)) {
        facts[guarded.path] = platform::inspectFile(guarded.path);
    }
    return [facts](const std::string& path) {
        const auto known = facts.find(path);
        return known != facts.end() ? known->second : platform::inspectFile(path);
    };
}

// A split that failed ends the agent as a service that cannot do its job.
constexpr int kSeparationFailedExitCode = 1;

// What the worker asks of the system: where the agent split, the network and the launching of
// programs go through the privileged helper, which also reads the configuration; otherwise the
// host's own. The limits are those of the user the network side now runs as.
void useSystemThrough(platform::PrivilegedHelper* helper, WorkerEnvironment& environment) {
    if (helper != nullptr) {
        environment.sockets = &helper->sockets();
        environment.launcher = &helper->launcher();
        environment.loadConfiguration = [helper](AgentSettings& settings, const std::string&,
                                                 ConfigurationReport* report) {
            return loadThroughHelper(*helper, settings, report);
        };
    } else {
        environment.sockets = &platform::systemSocketApi(platform::NetworkRole::Agent);
        environment.launcher = &platform::systemProcessLauncher();
    }
    environment.limits = platform::resourceLimits();
    environment.sleep = [](int milliseconds) {
        platform::sleepMilliseconds(static_cast<std::uint32_t>(milliseconds));
    };
    environment.startThread = [](std::function<void()> fn, std::size_t stackBytes) {
        return platform::startDetachedThread(std::move(fn), stackBytes);
    };
}

// Hands the worker the agent's own parts: its event reporter, the redundant-mode arbiter and the
// switch-off of the cards (which starts the sender through the launcher chosen above), the
// script runs, the drill, the node watch and the status line. separated: the agent split.
void connectAgentParts(Agent& agent, bool separated) {
    WorkerEnvironment& environment = agent.environment;
    environment.events = &agent.events;
    agent.arbiter = makeArbiter(agent);
    environment.redundancy = agent.arbiter.get();
    agent.cardSwitchOff = std::make_unique<SenderCardSwitchOff>(
        agent.settings, *environment.launcher, environment.files, agent.events);
    environment.cardSwitchOff = agent.cardSwitchOff.get();
    environment.scripts = &agent.scripts;
    environment.startReport = &agent.startReport;
    agent.drill = makeDrill(agent, separated);
    environment.drill = agent.drill.get();
    environment.nodeWatch = &agent.nodeWatch;
    StatusLine& statusLine = agent.statusLine;
    environment.serving = [&statusLine](std::int32_t port) { statusLine.serving(port); };
    environment.commandAnswered = [&statusLine](EventCode outcome, const std::string& peer) {
        statusLine.commandAnswered(outcome, peer);
    };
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
    environment.files = agentFilesIn(directory);
    // Read while the process may still read a file that only root may.
    environment.keys = loadKeys(directory, theAgent->keys, theAgent->events);
    // Who may change the folder, the configuration and the script is looked at now, for the
    // same reason: after the split the network side may not even reach the folder.
    environment.inspectFile = inspectedNow(environment.files);
    // Before any thread starts. From here on this process may be the unprivileged network side,
    // and the helper then reads the configuration, binds the port and starts the script.
    platform::Separation separation =
        platform::separatePrivileges(separationPlan(environment), console);
    if (separation.result == platform::SeparationResult::Failed) {
        return kSeparationFailedExitCode;
    }
    // Like the agent's state, it lives until the process ends.
    platform::PrivilegedHelper* helper = separation.helper.release();
    useSystemThrough(helper, environment);
    connectAgentParts(*theAgent, helper != nullptr);

    const std::uint32_t status = platform::runServiceDispatcher(kDispatchName, theAgent->controller);
    if (status != 0) {
        raiseFatalConsoleError(console, diagnostics::kDispatcherFailed,
                               static_cast<std::int32_t>(status));
    }
    if (helper != nullptr) helper->finish();
    return platform::serviceExitStatus();
}
