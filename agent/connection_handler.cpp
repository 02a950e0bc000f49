#include "agent/connection_handler.h"

#include <cstring>

#include "agent/connection_admission.h"
#include "agent/connection_tally.h"
#include "agent/diagnostics.h"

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

EventCode plainLaunch(const ConnectionContext& context,
                         std::unique_ptr<platform::ChildProcess>& process) {
    process = context.launcher->startScript(context.scriptPath, context.workingDirectory);
    return process ? EventCode::CommandOk : EventCode::CommandError;
}

namespace {

// Starts the script for the shutdown command, or hands the command to the arbitration when it
// comes from one of the two cards of redundant mode. Returns the connection's outcome.
EventCode carryOutShutdown(const ConnectionContext& context, const std::string& peer,
                              std::unique_ptr<platform::ChildProcess>& script) {
    const AgentSettings& settings = *context.settings;
    if (settings.redundant != 0 && context.redundancy != nullptr && peer == settings.ups1Address) {
        return context.redundancy->startRedundantShutdown(settings.ups1Address, script);
    }
    if (settings.redundant != 0 && context.redundancy != nullptr && peer == settings.ups2Address) {
        return context.redundancy->startRedundantShutdown(settings.ups2Address, script);
    }
    return plainLaunch(context, script);
}

}  // namespace

EventCode handleConnection(const ConnectionContext& context, platform::StreamSocket& socket,
                              std::uint64_t admissionId) {
    std::string peer;
    std::uint16_t peerPort = 0;
    if (!socket.peerAddress(peer, peerPort)) {
        peer = "0.0.0.0";
        peerPort = 0;
    }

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
        context.keys != nullptr && decodeSecureCommand(*context.keys, text, peerPort) == 1;
    const bool command = isShutdownCommand(text, retained);
    // A connection without a command costs its source a share of the log; past that it is only
    // counted, so that a flood of such connections cannot push the real events out of the log.
    const bool recorded = command || !context.tally || context.tally->recordWithoutCommand(peer);
    if (recorded) context.events->report(EventCode::ReceiveStart, peer);

    std::unique_ptr<platform::ChildProcess> script;
    EventCode outcome;
    if (command) {
        outcome = carryOutShutdown(context, peer, script);
    } else {
        outcome = (retained >= 1 && checksumMatched) ? EventCode::SocketError : EventCode::CommandError;
    }

    const char* reply = replyTextFor(outcome);
    socket.send(reply, static_cast<int>(std::strlen(reply)) + 1);
    if (context.admission) context.admission->release(admissionId);
    const bool shutDown = socket.shutdownBoth();
    const bool closed = socket.close();
    if (recorded) {
        if (!shutDown) context.events->errorLine(diagnostics::kShutdownFailed);
        if (!closed) context.events->errorLine(diagnostics::kCloseSocketFailed);
        context.events->report(outcome, peer);
        if (context.answered) context.answered(outcome, peer);
    }

    if (outcome == EventCode::CommandOk && script) script->wait();
    return outcome;
}

}  // namespace vostrel
