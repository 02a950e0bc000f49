// The command protocol that the agent, the sender and the UPS cards speak: one TCP connection,
// one command text with its zero byte, one reply text with its zero byte, then the close. Both
// ends take their words, replies, port and sizes from here.
#pragma once

#include <cstdint>
#include <string>

#include "codec/key_file.h"

namespace vostrel {

// The port on which an agent and a card take commands unless they are told otherwise.
constexpr int kCommandPort = 7006;

// The bytes of a command text on the wire, its zero byte included: the most an agent receives
// and the most a sender sends, and the size of the buffers that hold one.
constexpr int kMessageBufferSize = 64;

// Every command text begins with these characters.
constexpr const char* kCommandPrefix = "NPS";
constexpr int kCommandPrefixLength = 3;

// The shutdown command: the plain word, and the word that the secure form carries, with the
// code and argument fields the sender keeps for each. The secure word is the prefix and its two
// fields, which the sender encodes; the plain word goes out as it stands, and its fields
// (which do not spell it) only mark the request as the plain command.
constexpr const char* kPlainShutdownCommand = "NPS00010001";
constexpr const char* kPlainShutdownCode = "0001";
constexpr const char* kPlainShutdownArgument = "0000";
constexpr const char* kSecureShutdownCommand = "NPS01010101";
constexpr const char* kSecureShutdownCode = "0101";
constexpr const char* kSecureShutdownArgument = "0101";
// How many characters of a received text are compared with a shutdown word.
constexpr int kCommandWordLength = 11;

// The drill request, followed by the zero byte like every text. No card sends it, and an agent
// without the drill answers it CMD_ERROR: its first 11 characters are neither shutdown word, and
// at 8 characters it is never taken for a secure message.
constexpr const char* kDrillRequest = "NPSDRILL";

// The replies to a command.
constexpr const char* kReplyOk = "OK";
constexpr const char* kReplyTimeOut = "TIME_OUT";
constexpr const char* kReplySocketError = "SOCKET_ERROR";
constexpr const char* kReplyCommandError = "CMD_ERROR";

// The reply to a drill is its report. The report's first line begins with one of the verdicts
// (each of which begins with kDrillReportPrefix), followed by ": " and the rest.
constexpr const char* kDrillReportPrefix = "DRILL ";
constexpr const char* kDrillVerdictOk = "DRILL OK";
constexpr const char* kDrillVerdictFailed = "DRILL NG";
constexpr const char* kDrillVerdictBusy = "DRILL BUSY";

// What reading a key table file found.
struct KeyTableReading {
    KeyFileStatus status = KeyFileStatus::Missing;
    // What is wrong when the status is not Loaded; it names the file, never a key value.
    std::string problem;
    // True when the table was loaded from a file that users other than its owner may read.
    // The table still serves, so that a shutdown goes through; each program says so in its
    // own words.
    bool readableByOthers = false;
};

// Reads the key table file at path into table (left unchanged unless the status is Loaded) and
// looks at who else may read the file.
KeyTableReading readKeyTable(const std::string& path, SecureKeyTable& table);

}  // namespace vostrel
