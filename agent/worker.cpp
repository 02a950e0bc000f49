#include "agent/worker.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/allowed_senders.h"
#include "agent/config_loader.h"
#include "agent/connection_acceptor.h"
#include "agent/diagnostics.h"
#include "agent/file_safety.h"
#include "agent/script_runs.h"
#include "agent/settings_findings.h"

namespace vostrel {

void WorkerGate::pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
}

void WorkerGate::resume() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = false;
    }
    opened_.notify_all();
}

void WorkerGate::passWhenOpen() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return !paused_; });
}

namespace {

// A configuration load that has run this long is taken as blocked, and a stop request then ends
// the start-up. A load that finishes sooner keeps the stop for the first pass of the poll loop.
constexpr std::chrono::milliseconds kBlockedLoaderAfter{1000};

// Asks the node watch to end when the worker ends, or earlier through now().
struct NodeWatchStop {
    NodeWatch* watch;
    void now() {
        if (watch != nullptr) watch->requestStop();
    }
    ~NodeWatchStop() { now(); }
};

// What the loader thread works on. It is shared with the worker, and kept alive by the loader
// alone when the worker gives up on it.
struct LoaderJob {
    AgentSettings settings;
    ConfigurationReport report;
    std::string problem;
    std::atomic<bool> finished{false};
};

// Sets the start values and runs the configuration loader on a thread of its own, looking every
// 500 ms whether it has finished. Returns false when a stop request came while the loader was
// blocked (a FIFO or a hung network share in place of the file): the loader is then left to
// itself, on its own copy of the settings.
bool loadSettings(WorkerEnvironment& environment, AgentSettings& settings,
                  ConfigurationReport& report, const ControlState& control) {
    setStartValues(settings, environment.options);
    const std::string path = environment.files.directory + kConfigurationFileName;
    const auto load = environment.loadConfiguration
                          ? environment.loadConfiguration
                          : [](AgentSettings& target, const std::string& file,
                               ConfigurationReport* report) {
                                return loadConfiguration(target, file, report);
                            };
    auto job = std::make_shared<LoaderJob>();
    job->settings = settings;
    std::thread loader;
    try {
        loader = std::thread([job, path, load] {
            job->problem = load(job->settings, path, &job->report);
            job->finished.store(true);
        });
    } catch (const std::system_error&) {
        // No thread can be had: the file is read here, without the escape from a blocked read,
        // rather than not at all.
        job->problem = load(job->settings, path, &job->report);
        job->finished.store(true);
    }
    const auto started = std::chrono::steady_clock::now();
    while (!job->finished.load()) {
        environment.sleep(kWorkerPollMs);
        if (!job->finished.load() && control.running.load() == 0 &&
            std::chrono::steady_clock::now() - started >= kBlockedLoaderAfter) {
            loader.detach();
            return false;
        }
    }
    if (loader.joinable()) loader.join();
    settings = job->settings;
    report = std::move(job->report);
    if (!job->problem.empty()) {
        environment.events->errorLine(path + ": " + job->problem + "; the default settings stay");
    }
    return true;
}

// Reports a failed step of the listener: the step's own line, then the system's reason.
void reportListenerStep(EventReporter& events, const char* line, const std::string& step,
                        const std::string& where, const platform::SocketFailure& failure) {
    events.errorLine(line);
    events.errorLine(diagnostics::failureReason(step, where, failure));
}

}  // namespace

std::int32_t setUpListener(platform::SocketApi& sockets, EventReporter& events, std::int32_t port,
                           std::shared_ptr<platform::ListenSocket>& listener) {
    const std::string onPort = " on port " + std::to_string(port & 0xFFFF);
    if (!sockets.startup()) {
        reportListenerStep(events, diagnostics::kWsaStartupFailed, "WSAStartup", "",
                           sockets.lastFailure());
        return kListenStartupFailed;
    }
    std::shared_ptr<platform::ListenSocket> socket = sockets.createListenSocket();
    if (!socket) {
        reportListenerStep(events, diagnostics::kSocketFailed, "socket", "", sockets.lastFailure());
        if (!sockets.cleanup()) {
            reportListenerStep(events, diagnostics::kWsaCleanupFailed, "WSACleanup", "",
                               sockets.lastFailure());
        }
        return kListenSocketFailed;
    }
    // From here the socket is the caller's, also when a later step fails.
    listener = socket;
    if (!socket->bind(static_cast<std::uint16_t>(port & 0xFFFF))) {
        reportListenerStep(events, diagnostics::kBindFailed, "bind", onPort, socket->lastFailure());
        return kListenBindFailed;
    }
    // The largest backlog the host offers: with a backlog of 1, a burst of connections makes
    // the kernel drop handshakes, and every retry wave of the peers overflows it again, so a
    // card's shutdown command could wait for tens of seconds behind anyone's connections.
    if (!socket->listen(platform::maxListenBacklog())) {
        reportListenerStep(events, diagnostics::kListenFailed, "listen", onPort,
                           socket->lastFailure());
        return kListenListenFailed;
    }
    if (!socket->setReceiveTimeout(kCommandReceiveTimeoutMs)) {
        reportListenerStep(events, diagnostics::kSetsockoptFailed, "setsockopt (receive timeout)",
                           onPort, socket->lastFailure());
    }
    return 0;
}

namespace {

// What every connection thread of this run reads; it outlives them all. The acceptor adds the
// register of connections in progress and the tally.
std::shared_ptr<ConnectionContext> makeConnectionContext(WorkerEnvironment& environment,
                                                         const AgentSettings& settings) {
    auto context = std::make_shared<ConnectionContext>();
    context->settings = &settings;
    context->keys = environment.keys;
    context->events = environment.events;
    context->launcher = environment.launcher;
    context->files = environment.files;
    context->redundancy = environment.redundancy;
    context->cardSwitchOff = environment.cardSwitchOff;
    context->drill = environment.drill;
    context->scripts = environment.scripts;
    context->answered = environment.commandAnswered;
    context->sockets = environment.sockets;
    return context;
}

// Nothing is served without an accept thread, so the worker ends as a failed set-up, with a
// code and a line of its own: the port was had, and an administrator who read a bind failure
// would look for a conflict that does not exist. The listener is closed and the socket library
// released, as the stop sequence would.
std::int32_t failWithoutAcceptThread(WorkerEnvironment& environment,
                                     const std::shared_ptr<platform::ListenSocket>& listener,
                                     std::int32_t port) {
    EventReporter& events = *environment.events;
    events.errorLine(diagnostics::acceptThreadFailed(port & 0xFFFF, kListenAcceptThreadFailed));
    listener->close();
    environment.sockets->cleanup();
    events.report(EventCode::ListenError, std::to_string(port));
    return kListenAcceptThreadFailed;
}

}  // namespace

std::int32_t runWorker(WorkerEnvironment& environment, AgentSettings& settings,
                       ControlState& control, WorkerGate& gate) {
    EventReporter& events = *environment.events;
    ConfigurationReport report;
    if (!loadSettings(environment, settings, report, control)) {
        // Stopped before anything was set up: nothing to release but the record of the stop.
        events.reportWithoutText(EventCode::Stop);
        return 0;
    }
    // What -check would find wrong with the settings, without asking the cards, reaches the log
    // of the running agent too: each problem and warning once, in the check's words.
    for (const std::string& line : settingsWarningLines(settings, report)) {
        events.warningLine(line);
    }
    if (environment.startReport != nullptr) *environment.startReport = report;
    for (const std::string& line : fileSafetyWarnings(inspectGuardedFiles(environment.files, environment.inspectFile))) {
        events.warningLine(line);
    }
    // The node watch runs from here until the worker ends, whichever way it ends.
    NodeWatchStop nodeWatchStop{environment.nodeWatch};
    if (environment.nodeWatch != nullptr) {
        environment.nodeWatch->start(settings, environment.startThread);
    }

    ConnectionAcceptor acceptor(makeConnectionContext(environment, settings),
                                settings.allowedSenders, environment.limits, environment.tick,
                                environment.startThread, environment.sleep);
    const std::string portText = std::to_string(settings.listenPort);
    std::shared_ptr<platform::ListenSocket> listener;
    const std::int32_t status =
        setUpListener(*environment.sockets, events, settings.listenPort, listener);
    if (status != 0) {
        events.report(EventCode::ListenError, portText);
        return status;
    }
    events.report(EventCode::Start, portText);

    const bool started = acceptor.start(listener, control.running);
    if (!started) {
        events.errorLine(diagnostics::kThreadFailed);
        if (control.running.load() == 0) return 0;
        return failWithoutAcceptThread(environment, listener, settings.listenPort);
    }
    if (environment.serving) environment.serving(settings.listenPort);

    // The pause gate closes each pass, after the accept thread has been let go: a pause that
    // arrives during the start-up holds the worker, never the accept thread, so commands are
    // served from the first half second on whatever the pause state.
    for (;;) {
        if (control.running.load() == 0) break;
        environment.sleep(kWorkerPollMs);
        acceptor.release();
        acceptor.writeTallyDue();
        gate.passWhenOpen();
    }

    // Stop sequence.
    environment.sockets->cleanup();
    listener->close();
    acceptor.abandon();
    nodeWatchStop.now();
    acceptor.writeTallyDue(true);
    // A script goes on after the stop; the log says which were still running.
    if (environment.scripts != nullptr) environment.scripts->recordStillRunning();
    events.reportWithoutText(EventCode::Stop);
    environment.sleep(kStopSequenceWaitMs);
    return 0;
}

}  // namespace vostrel
