#include "agent/connection_handler.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "agent/connection_admission.h"
#include "agent/connection_tally.h"
#include "agent/diagnostics.h"
#include "agent/drill.h"
#include "agent/script_runs.h"

namespace vostrel {

bool isShutdownCommand(const char* text, int retainedLength) {
    if (retainedLength >= 1 &&
        std::strncmp(text, kPlainShutdownCommand, kCommandWordLength) == 0) {
        return true;
    }
    return std::strncmp(text, kSecureShutdownCommand, kCommandWordLength) == 0;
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

ReceivedText receiveText(platform::StreamSocket& socket) {
    ReceivedText text;
    char buffer[kMessageBufferSize];
    text.received = socket.receive(buffer, kMessageBufferSize);
    if (text.received >= 1) {
        text.bytes.assign(buffer, static_cast<std::size_t>(std::min(text.received, kMessageBufferSize)));
    }
    return text;
}

namespace {

// A received text as the protocol reads it: the sender's terminating zero byte (the last byte)
// dropped, and a secure message decoded.
struct ReadText {
    char text[kMessageBufferSize] = {};
    int retained = 0;
    // Verified: a secure message whose checksum matched. Unverified also without a key table,
    // when no secure message is decoded at all.
    SecureDecoding decoding = SecureDecoding::Unverified;
    bool command = false;
    bool drill = false;  // a drill request, where the agent takes them
};

ReadText readText(const ConnectionContext& context, const ReceivedText& received,
                  std::uint16_t peerPort) {
    ReadText read;
    const int count = std::min(static_cast<int>(received.bytes.size()), kMessageBufferSize);
    if (received.received >= 1 && count >= 1) {
        std::memcpy(read.text, received.bytes.data(), static_cast<std::size_t>(count));
        read.retained = count - 1;
    }
    read.text[read.retained] = '\0';
    // A well-formed secure message is rewritten here, in place, into its plain form (whether its
    // checksum matched or not): the tests below read the plain form.
    if (context.keys != nullptr) {
        read.decoding = decodeSecureCommand(*context.keys, read.text, peerPort);
    }
    read.command = isShutdownCommand(read.text, read.retained);
    read.drill = !read.command && context.drill != nullptr && isDrillRequest(read.text, read.retained);
    return read;
}

void rearrange(const ConnectionContext& context, Rearrangement& changes) {
    if (!changes.empty() && context.rearrange) context.rearrange(changes);
}

// Receives the text of a connection that holds a place: first within what is left of the
// silence grace, then, unless another connection waits for the place meanwhile, within the rest
// of the receive timeout, both counted from the acceptance. Returns false when the connection
// gives its place up without a text (or was ended to make room).
bool receiveHeld(const ConnectionContext& context, platform::StreamSocket& socket,
                 std::uint64_t id, ReceivedText& text) {
    ConnectionAdmission& admission = *context.admission;
    const std::uint32_t age = admission.ageOf(id);
    if (age < kSilenceGraceMs) {
        socket.setReceiveTimeout(static_cast<int>(kSilenceGraceMs - age));
        text = receiveText(socket);
    }
    if (text.received < 0) {
        Rearrangement changes;
        const bool keep = admission.keepWaiting(id, changes);
        rearrange(context, changes);
        if (!keep) return false;
        const std::uint32_t waited = admission.ageOf(id);
        if (waited < static_cast<std::uint32_t>(kCommandReceiveTimeoutMs)) {
            socket.setReceiveTimeout(kCommandReceiveTimeoutMs - static_cast<int>(waited));
            text = receiveText(socket);
        }
    }
    Rearrangement changes;
    const bool settled = admission.settle(id, text.received >= 1, changes);
    rearrange(context, changes);
    return settled;
}

void releasePlace(const ConnectionContext& context, std::uint64_t admissionId) {
    if (!context.admission || admissionId == 0) return;
    Rearrangement changes;
    context.admission->release(admissionId, changes);
    rearrange(context, changes);
}

}  // namespace

bool needsThreadOfItsOwn(const ConnectionContext& context, const ReceivedText& text,
                         std::uint16_t peerPort) {
    const ReadText read = readText(context, text, peerPort);
    return read.command || read.drill;
}

EventCode handleConnection(const ConnectionContext& context, platform::StreamSocket& socket,
                           const PeerAddress& from, std::uint64_t admissionId) {
    ReceivedText text;
    if (context.admission && admissionId != 0) {
        if (!receiveHeld(context, socket, admissionId, text)) {
            // It gave its place up unread to another connection: no reply and no events; the
            // minute's summary counts it.
            socket.close();
            if (context.tally) {
                ConnectionTally::write(*context.events,
                                       context.tally->note(TallyKind::Evicted, from.address));
            }
            releasePlace(context, admissionId);
            return EventCode::CommandError;
        }
    } else {
        text = receiveText(socket);
    }
    return serveText(context, socket, from, text, admissionId);
}

EventCode serveText(const ConnectionContext& context, platform::StreamSocket& socket,
                    const PeerAddress& from, const ReceivedText& received,
                    std::uint64_t admissionId) {
    const std::string& peer = from.address;
    const ReadText read = readText(context, received, from.port);
    // A connection without a command costs its source a share of the log; past that it is only
    // counted, so that a flood of such connections cannot push the real events out of the log.
    // A drill is no command: a flood of drills is counted the same way.
    const bool recorded =
        read.command || !context.tally || context.tally->recordWithoutCommand(peer);
    if (recorded) context.events->report(EventCode::ReceiveStart, peer);

    ShutdownStart carriedOut{EventCode::CommandError, nullptr};
    DrillRun drillRun;
    if (read.command) {
        carriedOut = carryOutShutdown(context, peer);
    } else if (read.drill) {
        drillRun = context.drill->run(peer, recorded);
        carriedOut.outcome = drillRun.worked ? EventCode::DrillOk : EventCode::DrillFailed;
    } else if (read.retained >= 1 && read.decoding == SecureDecoding::Verified) {
        carriedOut.outcome = EventCode::UnknownSecureCommand;
    }
    const EventCode outcome = carriedOut.outcome;

    // The drill's report is its reply; it ends with the zero byte like every reply.
    const std::string reply = read.drill ? drillRun.report : std::string(replyTextFor(outcome));
    socket.send(reply.c_str(), static_cast<int>(reply.size()) + 1);
    releasePlace(context, admissionId);
    const bool shutDown = socket.shutdownBoth();
    const bool closed = socket.close();
    if (recorded) {
        if (!shutDown) context.events->errorLine(diagnostics::kShutdownFailed);
        if (!closed) context.events->errorLine(diagnostics::kCloseSocketFailed);
        context.events->report(outcome, peer);
        if (context.answered && !read.drill) context.answered(outcome, peer);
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
