// The installation tools' output: progress and service messages on standard output, registry
// messages on standard error, in the order in which they are produced.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace vostrel {

// The two standard streams of a tool. The program makes the error stream unbuffered.
struct ToolStreams {
    std::ostream& out;
    std::ostream& err;
};

// The labels in front of the system error code: the installer's, and the removal tools'.
constexpr const char* kInstallerErrorLabel = "ERROR:";
constexpr const char* kRemoverErrorLabel = "ERR ID:";

// Writes the text on standard output as it stands and flushes it.
void printMessage(ToolStreams& streams, const std::string& text);

// Writes the UTF-8 text and a line break on standard error, in the console's encoding, after
// flushing standard output so that one console shows both streams in order.
void printErrorLine(ToolStreams& streams, const std::string& utf8);

// Reports a failed system call on standard output: the message (which ends with a line break)
// and a line break, then the label and the system error code in decimal and a line break,
// flushing after each of the two lines.
void reportError(ToolStreams& streams, const char* message, const char* label,
                 std::uint32_t code);

}  // namespace vostrel
