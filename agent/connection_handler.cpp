#include "agent/connection_handler.h"

#include <cstring>

#include "agent/connection_admission.h"
#include "agent/connection_tally.h"
#include "agent/diagnostics.h"

namespace vostrel {

namespace {

constexpr int kCommandLength = 11;

// Reply slots; the result is the slot, except that 21 to 25 answer from slot 0.
constexpr char kReplies[5][32] = {"OK", "TIME_OUT", "SOCKET_ERROR", "CMD_ERROR", "OK"};

}  // namespace

const char* replyTextFor(std::int32_t result) {
    if (result >= 21 && result <= 25) return kReplies[0];
    if (result >= 0 && result <= 4) return kReplies[result];
    // No other result occurs; should one ever appear, it must not read as success.
    return kReplies[kResultCommandError];
}

bool isShutdownCommand(const char* text, int retainedLength) {
    if (retainedLength >= 1 && std::strncmp(text, kPlainShutdownCommand, kCommandLength) == 0) {
        return true;
    }
    return std::strncmp(text, kSecureShutdownCommand, kCommandLength) == 0;
}

std::int32_t plainLaunch(const ConnectionContext& context,
                         std::unique_ptr<platform::ChildProcess>& process) {
    process = context.launcher->startScript(context.scriptPath, context.workingDirectory);
    return process ? kResultOk : kResultCommandError;
}

namespace {

// Starts the script for the shutdown command, or hands the command to the arbitration when it
// comes from one of the two cards of redundant mode. Returns the connection's result.
std::int32_t carryOutShutdown(const ConnectionContext& context, const std::string& peer,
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

std::int32_t handleConnection(const ConnectionContext& context, platform::StreamSocket& socket,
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
        return kResultCommandError;
    }

    const int verdict =
        context.keys != nullptr ? decodeSecureCommand(*context.keys, text, peerPort) : 0;
    const bool command = isShutdownCommand(text, retained);
    // A connection without a command costs its source a share of the log; past that it is only
    // counted, so that a flood of such connections cannot push the real events out of the log.
    const bool recorded = command || !context.tally || context.tally->recordWithoutCommand(peer);
    if (recorded) context.events->report(kEventRecvStart, peer);

    std::unique_ptr<platform::ChildProcess> script;
    std::int32_t result;
    if (command) {
        result = carryOutShutdown(context, peer, script);
    } else {
        result = (retained >= 1 && verdict == 1) ? kResultSocketError : kResultCommandError;
    }

    const char* reply = replyTextFor(result);
    socket.send(reply, static_cast<int>(std::strlen(reply)) + 1);
    if (context.admission) context.admission->release(admissionId);
    const bool shutDown = socket.shutdownBoth();
    const bool closed = socket.close();
    if (recorded) {
        if (!shutDown) context.events->errorLine(diagnostics::kShutdownFailed);
        if (!closed) context.events->errorLine(diagnostics::kCloseSocketFailed);
        context.events->report(result, peer);
        if (context.answered) context.answered(result, peer);
    }

    if (result == kResultOk && script) script->wait();
    return result;
}

}  // namespace vostrel
