// One run of the sender: parse, load the key table when the command is sent in secure form,
// exchange, print one result word and give the exit status.
#pragma once

#include <ostream>
#include <string>

#include "sender/command_request.h"

namespace vostrel {

namespace platform {
class SocketApi;
}  // namespace platform

// What a run of the sender uses of its host; the program passes the real ones.
struct SenderHost {
    platform::SocketApi& sockets;
    const LocalClock& clock;
    ExchangeTiming timing;
    // The encoding key table, read only for secure commands; empty when the sender's folder is
    // unknown (secure commands are then refused).
    std::string keyFilePath;
    std::ostream& output;     // result words, a drill's report and the usage text
    std::ostream& errors;     // warnings, and the reason of a failure
    // What follows the result word ("OK", "NG") and the "connect error" line: a line end on
    // Linux, nothing on Windows, where the programs have always printed the word alone.
    std::string resultEnd;
};

// The exit status of a drill whose report says that a step failed (or that another drill was
// running); the agent was reached and answered.
constexpr int kDrillFailedStatus = 1;

// Runs the sender on its command line. Returns the exit status: 0 when the peer answered "OK"
// (a drill: its report begins with "DRILL OK"), kDrillFailedStatus for a drill whose report
// names a failed step, -1 for a refused command line, an unusable key file or a socket library
// that cannot start, -2 for every other failure. Every failure but the refused command line
// writes one line on the error stream that says why.
int runSender(int argc, const char* const* argv, SenderHost& host);

}  // namespace vostrel
