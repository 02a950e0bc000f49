#include "agent/connection_handler.h"

#include <cstring>
#include <utility>

#include "agent/connection_admission.h"
#include "agent/connection_tally.h"
#include "agent/diagnostics.h"
#include "agent/drill.h"
#include "agent/script_runs.h"

namespace vostrel {

namespace {

constexpr int kCommandLength = 11;

}  // namespace

bool isShutdownCommand(const char* text, int retainedLength) {
    if (retainedLength >= 1 && std::strncmp(text, kPlainShutdownCommand, kCommandLength) == 0) {
        return true;
    }
    return std::strncmp(text, kSecureShutdownCommand, kCommandLength) == 0;
}

std::unique_ptr<platform::ChildProcess> startShutdownScript(const ConnectionContext& context) {
    return context.launcher->startScript(platform::ScriptKind::Shutdown, context.files.script,
                                         context.files.directory);
}

namespace {

struct ShutdownStart {
    EventCode outcome;
    std::unique_ptr<platform::ChildProcess> script;  // null unless the script was started
    std::uint64_t run = 0;  // the script's run in context.scripts
};

// Carries out the shutdown command: a command from one of the two cards of redundant mode is
// arbitrated first, and only a decision to shut down now goes on; then both cards are told to
// switch off when the arbitration says so, and the script is started. The arbitration's lock
// is released before any of that starts.
ShutdownStart carryOutShutdown(const ConnectionContext& context, const std::string& peer) {
    const AgentSettings& settings = *context.settings;
    if (settings.redundant != 0 && context.redundancy != nullptr) {
        const Card card = identifyCard(settings, peer.c_str());
        if (card != Card::None) {
            const RedundantDecision decision = context.redundancy->arbitrateCommand(card);
            if (decision.verdict != EventCode::CommandOk) return {decision.verdict, nullptr};
            // Both cards are told, card 1 first, whichever of them sent the command, each by its
            // address as the agent reads it; a card without a usable address cannot be told.
            if (decision.switchCardsOff && context.cardSwitchOff != nullptr) {
                for (Card told : {Card::One, Card::Two}) {
                    const std::string address = cardAddress(settings, told);
                    if (!address.empty()) {
                        context.cardSwitchOff->tellCardToSwitchOff(address.c_str());
                    }
                }
            }
        }
    }
    std::unique_ptr<platform::ChildProcess> script = startShutdownScript(context);
    const EventCode outcome = script ? EventCode::CommandOk : EventCode::CommandError;
    const std::uint64_t run =
        script && context.scripts != nullptr
            ? context.scripts->started(platform::ScriptKind::Shutdown)
            : 0;
    return {outcome, std::move(script), run};
}

}  // namespace

PeerAddress peerOf(platform::StreamSocket& socket) {
    PeerAddress peer;
    if (!socket.peerAddress(peer.address, peer.port)) {
        peer.address = "0.0.0.0";
        peer.port = 0;
    }
    return peer;
}

EventCode handleConnection(const ConnectionContext& context, platform::StreamSocket& socket,
                           const PeerAddress& from, std::uint64_t admissionId) {
    const std::string& peer = from.address;

    // One receive; the sender's terminating zero byte is the last byte and is dropped.
    char text[kReceiveBufferSize] = {};
    const int received = socket.receive(text, kReceiveBufferSize);
    int retained = 0;
    if (received >= 1) {
        retained = received - 1;
        text[retained] = '\0';
    } else {
        text[0] = '\0';
    }

    // Ended unread to make room for another connection: its place is gone already, and the
    // accept loop has counted it.
    if (context.admission && !context.admission->settle(admissionId)) {
        socket.close();
        return EventCode::CommandError;
    }

    const bool checksumMatched =
        context.keys != nullptr && decodeSecureCommand(*context.keys, text, from.port) == 1;
    const bool command = isShutdownCommand(text, retained);
    const bool drill = !command && context.drill != nullptr && isDrillRequest(text, retained);
    // A connection without a command costs its source a share of the log; past that it is only
    // counted, so that a flood of such connections cannot push the real events out of the log.
    // A drill is no command: a flood of drills is counted the same way.
    const bool recorded = command || !context.tally || context.tally->recordWithoutCommand(peer);
    if (recorded) context.events->report(EventCode::ReceiveStart, peer);

    ShutdownStart carriedOut{EventCode::CommandError, nullptr};
    DrillRun drillRun;
    if (command) {
        carriedOut = carryOutShutdown(context, peer);
    } else if (drill) {
        drillRun = context.drill->run(peer, recorded);
        carriedOut.outcome = drillRun.worked ? EventCode::DrillOk : EventCode::DrillFailed;
    } else if (retained >= 1 && checksumMatched) {
        carriedOut.outcome = EventCode::SocketError;
    }
    const EventCode outcome = carriedOut.outcome;

    // The drill's report is its reply; it ends with the zero byte like every reply.
    const std::string reply = drill ? drillRun.report : std::string(replyTextFor(outcome));
    socket.send(reply.c_str(), static_cast<int>(reply.size()) + 1);
    if (context.admission) context.admission->release(admissionId);
    const bool shutDown = socket.shutdownBoth();
    const bool closed = socket.close();
    if (recorded) {
        if (!shutDown) context.events->errorLine(diagnostics::kShutdownFailed);
        if (!closed) context.events->errorLine(diagnostics::kCloseSocketFailed);
        context.events->report(outcome, peer);
        if (context.answered && !drill) context.answered(outcome, peer);
    }

    if (outcome == EventCode::CommandOk && carriedOut.script) {
        carriedOut.script->wait();
        if (context.scripts != nullptr) {
            context.scripts->ended(carriedOut.run, carriedOut.script->end());
        }
    }
    // A drill script that outlived the drill's wait is waited for here, after the reply.
    drillRun.finish();
    return outcome;
}

}  // namespace vostrel
