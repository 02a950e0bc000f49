// One command connection: receive one text, decode it, run the shutdown script for the
// shutdown command, reply, close, record the outcome and wait for the script.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/agent_files.h"
#include "agent/agent_settings.h"
#include "agent/event_reporting.h"
#include "agent/redundancy.h"
#include "codec/protocol.h"
#include "codec/secure_codec.h"
#include "platform/net.h"
#include "platform/process.h"

namespace vostrel {

class ConnectionAdmission;
class ConnectionTally;
class Drill;
struct Rearrangement;
class ScriptRuns;

constexpr int kCommandReceiveTimeoutMs = 2000;

// True when the text is the shutdown command: its first 11 characters equal the plain word
// (and it retains at least one character) or the secure word.
bool isShutdownCommand(const char* text, int retainedLength);

// The address and port of a connection's peer.
struct PeerAddress {
    std::string address;
    std::uint16_t port = 0;
};

// The connection's peer, read once when it is accepted; "0.0.0.0" and port 0 when the socket
// cannot tell.
PeerAddress peerOf(platform::StreamSocket& socket);

// What a connection thread reads; all of it outlives every connection.
struct ConnectionContext {
    const AgentSettings* settings = nullptr;
    const SecureKeyTable* keys = nullptr;  // null when no key table could be loaded
    EventReporter* events = nullptr;
    platform::ProcessLauncher* launcher = nullptr;
    AgentFiles files;  // the script and the folder it starts in
    // Decides on the commands of the two cards while "REDUNDANT=" is on; null: every command
    // starts the script at once.
    CommandArbiter* redundancy = nullptr;
    // Tells the cards to switch off when the arbitration says so; null: they are not told.
    CardSwitchOff* cardSwitchOff = nullptr;
    // Told each recorded connection's outcome and sender once the reply is sent; may be empty.
    std::function<void(EventCode outcome, const std::string& peer)> answered;
    // The register of connections in progress (null: none); it decided on each connection
    // before its thread started.
    std::shared_ptr<ConnectionAdmission> admission;
    // Carries out what a change of the register asks: a thread for each connection given a
    // place, the close of each one dropped. Set by the acceptor; may be empty.
    std::function<void(Rearrangement&)> rearrange;
    // The socket library, whose waitReadable watches the connections that wait for a place.
    platform::SocketApi* sockets = nullptr;
    // Counts the connections left out of the log (null: every connection is recorded in full).
    std::shared_ptr<ConnectionTally> tally;
    // Walks a drill request (null: the request is answered CMD_ERROR like any text that is no
    // command).
    Drill* drill = nullptr;
    // Records each started script's end (null: not recorded).
    ScriptRuns* scripts = nullptr;
};

// What one receive of a connection's text brought.
struct ReceivedText {
    int received = -1;  // the receive's count: bytes, 0 (closed), -1 (failed or timed out)
    std::string bytes;  // the bytes received
};

// Receives once, at most kMessageBufferSize bytes, within the socket's receive timeout.
ReceivedText receiveText(platform::StreamSocket& socket);

// Whether a received text needs a thread of its own: the shutdown command, once a secure message
// from peerPort has been decoded, or a drill request (which waits for scripts). Any other text
// is answered at once.
bool needsThreadOfItsOwn(const ConnectionContext& context, const ReceivedText& text,
                         std::uint16_t peerPort);

// Starts the shutdown script in the agent's folder. Returns its process, or null when it could
// not be started.
std::unique_ptr<platform::ChildProcess> startShutdownScript(const ConnectionContext& context);

// Serves one accepted connection from peer to its end, the wait for a started script included.
// The peer's port selects the key for a secure message. admissionId is the connection's number
// in context.admission (0: not registered). A registered connection waits for its text
// kSilenceGraceMs, and the rest of its receive only while no other connection waits for its
// place. The events of a connection are written once its text has come: a connection ended
// unread to make room leaves none, and one without a command (a drill request among them) is
// recorded in full only while the tally allows it. A drill request is answered with the drill's
// report and recorded with its verdict.
// Returns the connection's outcome.
EventCode handleConnection(const ConnectionContext& context, platform::StreamSocket& socket,
                           const PeerAddress& peer, std::uint64_t admissionId = 0);

// Serves a connection whose text has been received: the rest of handleConnection.
EventCode serveText(const ConnectionContext& context, platform::StreamSocket& socket,
                    const PeerAddress& peer, const ReceivedText& text,
                    std::uint64_t admissionId = 0);

}  // namespace vostrel
