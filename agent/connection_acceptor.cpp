#include "agent/connection_acceptor.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/connection_admission.h"
#include "agent/connection_tally.h"

namespace vostrel {

namespace {

constexpr int kAcceptRetryPauseMs = 50;

using StartThread = ConnectionAcceptor::StartThread;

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
                const std::shared_ptr<const ConnectionContext>& context,
                const std::atomic<std::int32_t>& running,
                const StartThread& startThread, const std::function<void(int)>& sleep) {
    EventReporter& events = *context->events;
    ConnectionAdmission& admission = *context->admission;
    ConnectionTally& tally = *context->tally;
    for (;;) {
        std::shared_ptr<platform::StreamSocket> connection = listener->accept();
        if (!connection) {
            if (running.load() == 0) {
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

}  // namespace

// The accept thread is created held: it waits here until the worker's first poll lets it go,
// or until a stop abandons it before it ever ran.
class ConnectionAcceptor::AcceptRelease {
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

ConnectionAcceptor::ConnectionAcceptor(const std::shared_ptr<ConnectionContext>& context,
                                       const AllowedSenders& senders,
                                       const platform::ResourceLimits& limits,
                                       std::function<std::uint32_t()> tick,
                                       StartThread startThread, std::function<void(int)> sleep)
    : startThread_(std::move(startThread)),
      sleep_(std::move(sleep)),
      release_(std::make_shared<AcceptRelease>()) {
    if (!tick) tick = [] { return platform::tickCount(); };
    context->admission = std::make_shared<ConnectionAdmission>(
        senders, connectionCapFor(limits), tick, waitingCapFor(limits));
    context->tally = std::make_shared<ConnectionTally>(tick);
    // A connection's thread hands its place on as it ends; the context it runs with is kept
    // alive by that thread, so the function holds it weakly.
    const std::weak_ptr<const ConnectionContext> weak = context;
    context->rearrange = [weak, startThread = startThread_](Rearrangement& changes) {
        if (const auto strong = weak.lock()) carryOut(strong, std::move(changes), startThread);
    };
    context_ = context;
}

bool ConnectionAcceptor::start(const std::shared_ptr<platform::ListenSocket>& listener,
                               const std::atomic<std::int32_t>& running) {
    const auto context = context_;
    const auto release = release_;
    const auto startThread = startThread_;
    const auto sleep = sleep_;
    return startThread_(
        [listener, context, &running, release, startThread, sleep] {
            if (release->await()) acceptLoop(listener, context, running, startThread, sleep);
        },
        kConnectionThreadStack);
}

void ConnectionAcceptor::release() { release_->release(); }

void ConnectionAcceptor::abandon() { release_->abandon(); }

void ConnectionAcceptor::writeTallyDue(bool all) {
    ConnectionTally::write(*context_->events, context_->tally->due(all));
}

}  // namespace vostrel
