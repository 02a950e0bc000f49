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
    std::ostream& output;     // result words and usage text, without added line ends
    std::ostream& errors;     // key-file problems
};

// Runs the sender on its command line. Returns the exit status: 0 when the peer answered "OK",
// -1 for a refused command line, an unusable key file or a socket library that cannot start,
// -2 for every other failure.
int runSender(int argc, const char* const* argv, SenderHost& host);

}  // namespace vostrel
