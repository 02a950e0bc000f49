#include "agent/connection_handler.h"

#include <cstring>

#include "agent/allowed_senders.h"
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

// Decodes the received text and, for the shutdown command, starts the script or hands the
// command to the arbitration. Returns the connection's result.
std::int32_t carryOut(const ConnectionContext& context, char* text, int retained,
                      const std::string& peer, std::uint16_t peerPort,
                      std::unique_ptr<platform::ChildProcess>& script) {
    const int verdict =
        context.keys != nullptr ? decodeSecureCommand(*context.keys, text, peerPort) : 0;

    std::int32_t result;
    if (isShutdownCommand(text, retained)) {
        const AgentSettings& settings = *context.settings;
        if (settings.redundant != 0 && context.redundancy != nullptr &&
            peer == settings.ups1Address) {
            result = context.redundancy->startRedundantShutdown(settings.ups1Address, script);
        } else if (settings.redundant != 0 && context.redundancy != nullptr &&
                   peer == settings.ups2Address) {
            result = context.redundancy->startRedundantShutdown(settings.ups2Address, script);
        } else {
            result = plainLaunch(context, script);
        }
    } else {
        result = (retained >= 1 && verdict == 1) ? kResultSocketError : kResultCommandError;
    }
    return result;
}

}  // namespace

std::int32_t handleConnection(const ConnectionContext& context, platform::StreamSocket& socket) {
    std::string peer;
    std::uint16_t peerPort = 0;
    if (!socket.peerAddress(peer, peerPort)) {
        peer = "0.0.0.0";
        peerPort = 0;
    }
    context.events->report(kEventRecvStart, peer);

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

    std::unique_ptr<platform::ChildProcess> script;
    std::int32_t result;
    // A refused peer's text is still received, so that the peer reads the reply instead of the
    // reset of a connection closed with unread data; it goes no further than this.
    if (!isAllowedSender(context.settings->allowedSenders, peer)) {
        context.events->warningLine(refusedSenderLine(peer));
        result = kResultCommandError;
    } else {
        result = carryOut(context, text, retained, peer, peerPort, script);
    }

    const char* reply = replyTextFor(result);
    socket.send(reply, static_cast<int>(std::strlen(reply)) + 1);
    if (!socket.shutdownBoth()) context.events->errorLine(diagnostics::kShutdownFailed);
    if (!socket.close()) context.events->errorLine(diagnostics::kCloseSocketFailed);

    context.events->report(result, peer);
    if (context.answered) context.answered(result, peer);

    if (result == kResultOk && script) script->wait();
    return result;
}

}  // namespace vostrel
