#include "agent/worker.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/allowed_senders.h"
#include "agent/config_loader.h"
#include "agent/connection_admission.h"
#include "agent/connection_tally.h"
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

constexpr int kAcceptRetryPauseMs = 50;

// A configuration load that has run this long is taken as blocked, and a stop request then ends
// the start-up. A load that finishes sooner keeps the stop for the first pass of the poll loop.
constexpr std::chrono::milliseconds kBlockedLoaderAfter{1000};

// The accept thread is created held: it waits here until the worker's first poll lets it go,
// or until a stop abandons it before it ever ran.
class AcceptRelease {
public:
    void release() { settle(true); }
    void abandon() { settle(false); }
    // Returns true when released, false when abandoned.
    bool await() {
        std::unique_lock<std::mutex> lock(mutex_);
        settled_.wait(lock, [this] { return decided_; });
        return released_;
    }

private:
    void settle(bool released) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (decided_) return;
            decided_ = true;
            released_ = released;
        }
        settled_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable settled_;
    bool decided_ = false;
    bool released_ = false;
};

using StartThread = std::function<bool(std::function<void()>, std::size_t)>;

TallyKind tallyKindFor(Admission admission) {
    return admission == Admission::NotAllowed ? TallyKind::NotAllowed : TallyKind::SourceBusy;
}

// The thread of a connection that has a place.
void serveAdmitted(const ConnectionContext& context, const AdmittedConnection& connection) {
    const PeerAddress peer{connection.source, connection.port};
    if (connection.textRead) {
        serveText(context, *connection.socket, peer,
                  ReceivedText{connection.received, connection.text}, connection.id);
    } else {
        handleConnection(context, *connection.socket, peer, connection.id);
    }
}

// Carries out what a change of the register asks: closes each dropped connection and counts
// it, and starts a thread for each connection given a place. A connection whose thread cannot
// be started is closed unanswered, and its place goes on to the next.
void carryOut(const std::shared_ptr<const ConnectionContext>& context, Rearrangement changes,
              const StartThread& startThread) {
    EventReporter& events = *context->events;
    ConnectionTally& tally = *context->tally;
    while (!changes.empty()) {
        Rearrangement next;
        for (const auto& [connection, why] : changes.dropped) {
            connection.socket->close();
            const TallyKind kind = why == Dropped::Silent ? TallyKind::Evicted : TallyKind::Full;
            ConnectionTally::write(events, tally.note(kind, connection.source));
        }
        for (const AdmittedConnection& connection : changes.start) {
            const bool started = startThread(
                [context, connection] { serveAdmitted(*context, connection); },
                kConnectionThreadStack);
            if (!started) {
                connection.socket->close();
                context->admission->release(connection.id, next);
                ConnectionTally::write(events, tally.note(TallyKind::NoThread, connection.source));
            }
        }
        changes = std::move(next);
    }
}

// Reads the text that is there on a connection. One that is no command (nor a drill request) is
// answered at once, without a thread or a place (returns true); a command or a drill request is
// kept in the connection (textRead) for the thread that carries it out.
bool answerUnlessCommand(const ConnectionContext& context, AdmittedConnection& connection) {
    ReceivedText text = receiveText(*connection.socket);
    const PeerAddress peer{connection.source, connection.port};
    if (needsThreadOfItsOwn(context, text, peer.port)) {
        connection.textRead = true;
        connection.received = text.received;
        connection.text = std::move(text.bytes);
        return false;
    }
    serveText(context, *connection.socket, peer, text);
    return true;
}

// How long one wait of the watch below lasts at most: how late it notices a waiting connection
// whose receive time has run out.
constexpr int kWatchWaitMs = 50;

// Watches the waiting connections that have sent nothing. One whose text comes is read at once,
// wherever it waits in the queue: a text that is no command is answered here, a command goes
// ahead to the next place. One whose receive time has run out is closed. Runs while connections
// wait, and ends when none has waited for a while or when the accept thread ends.
void watchWaiting(const std::shared_ptr<const ConnectionContext>& context,
                  const StartThread& startThread, const std::function<void(int)>& sleep) {
    ConnectionAdmission& admission = *context->admission;
    std::vector<std::uint64_t> ids;
    std::vector<std::shared_ptr<platform::StreamSocket>> sockets;
    std::vector<bool> readable;
    std::vector<std::uint64_t> came;
    while (admission.awaitSilentWaiting(ids, sockets)) {
        if (!context->sockets->waitReadable(sockets, kWatchWaitMs, readable)) {
            readable.assign(ids.size(), false);
            sleep(kWatchWaitMs);  // a failure that persists must not spin a core
        }
        came.clear();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (readable[i]) came.push_back(ids[i]);
        }
        sockets.clear();
        Rearrangement changes;
        for (AdmittedConnection& connection : admission.claim(came)) {
            if (answerUnlessCommand(*context, connection)) {
                admission.answered(connection);
            } else {
                admission.requeue(std::move(connection), changes);
            }
        }
        admission.tick(changes);
        carryOut(context, std::move(changes), startThread);
    }
}

// Takes each connection and decides on it at once. A refused one is closed unread, without a
// thread and without waiting for its text. A text that is there already is read here: one that
// is no command is answered here too, so that texts from anywhere cost no thread and no place,
// and a command goes ahead of every connection that has sent nothing. The others get a thread
// when they have a place. It closes the register when it ends, which ends the watch.
void acceptLoop(const std::shared_ptr<platform::ListenSocket>& listener,
                const std::shared_ptr<const ConnectionContext>& context, ControlState& control,
                const StartThread& startThread, const std::function<void(int)>& sleep) {
    EventReporter& events = *context->events;
    ConnectionAdmission& admission = *context->admission;
    ConnectionTally& tally = *context->tally;
    for (;;) {
        std::shared_ptr<platform::StreamSocket> connection = listener->accept();
        if (!connection) {
            if (control.running.load() == 0) {
                admission.close();
                return;
            }
            ConnectionTally::write(events, tally.note(TallyKind::AcceptFailed, std::string()));
            // A failure that persists (no descriptors left, for instance) must not spin a core.
            sleep(kAcceptRetryPauseMs);
            continue;
        }
        const PeerAddress peer = peerOf(*connection);
        Admission decision = admission.screen(peer.address);
        if (decision == Admission::Admitted) {
            // A text that is there is read without waiting; the thread of a connection that
            // waits for its text sets the time for each of its receives.
            AdmittedConnection admitted;
            admitted.socket = connection;
            admitted.source = peer.address;
            admitted.port = peer.port;
            const bool answered =
                connection->hasPendingData() && answerUnlessCommand(*context, admitted);
            if (!answered) {
                Rearrangement changes;
                decision = admission.admit(std::move(admitted), changes);
                carryOut(context, std::move(changes), startThread);
                // The watch of the waiting connections runs while some wait.
                if (decision == Admission::Waiting && admission.takeWatch() &&
                    !startThread(
                        [context, startThread, sleep] { watchWaiting(context, startThread, sleep); },
                        kConnectionThreadStack)) {
                    admission.watchEnded();
                }
            }
        }
        if (decision == Admission::NotAllowed || decision == Admission::SourceBusy) {
            connection->close();
            ConnectionTally::write(events, tally.note(tallyKindFor(decision), peer.address));
        }
        ConnectionTally::write(events, tally.due());
    }
}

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

// What every connection thread of this run reads; it outlives them all.
std::shared_ptr<const ConnectionContext> makeConnectionContext(WorkerEnvironment& environment,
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
    const std::function<std::uint32_t()> tick =
        environment.tick ? environment.tick
                         : std::function<std::uint32_t()>([] { return platform::tickCount(); });
    context->admission = std::make_shared<ConnectionAdmission>(
        settings.allowedSenders, connectionCapFor(environment.limits), tick,
        waitingCapFor(environment.limits));
    context->tally = std::make_shared<ConnectionTally>(tick);
    // A connection's thread hands its place on as it ends; the context it runs with is kept
    // alive by that thread, so the function holds it weakly.
    const std::weak_ptr<const ConnectionContext> weak = context;
    const StartThread startThread = environment.startThread;
    context->rearrange = [weak, startThread](Rearrangement& changes) {
        if (const auto strong = weak.lock()) carryOut(strong, std::move(changes), startThread);
    };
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

    const std::shared_ptr<const ConnectionContext> context =
        makeConnectionContext(environment, settings);
    const std::string portText = std::to_string(settings.listenPort);
    std::shared_ptr<platform::ListenSocket> listener;
    const std::int32_t status =
        setUpListener(*environment.sockets, events, settings.listenPort, listener);
    if (status != 0) {
        events.report(EventCode::ListenError, portText);
        return status;
    }
    events.report(EventCode::Start, portText);

    auto release = std::make_shared<AcceptRelease>();
    const auto startThread = environment.startThread;
    const auto sleep = environment.sleep;
    const bool started = environment.startThread(
        [listener, context, &control, release, startThread, sleep] {
            if (release->await()) acceptLoop(listener, context, control, startThread, sleep);
        },
        kConnectionThreadStack);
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
        release->release();
        ConnectionTally::write(events, context->tally->due());
        gate.passWhenOpen();
    }

    // Stop sequence.
    environment.sockets->cleanup();
    listener->close();
    release->abandon();
    nodeWatchStop.now();
    ConnectionTally::write(events, context->tally->due(true));
    // A script goes on after the stop; the log says which were still running.
    if (environment.scripts != nullptr) environment.scripts->recordStillRunning();
    events.reportWithoutText(EventCode::Stop);
    environment.sleep(kStopSequenceWaitMs);
    return 0;
}

}  // namespace vostrel
