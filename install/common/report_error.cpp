/*
 * Flushes each message as soon as it is written; only text for the error stream is converted to
 * the console's encoding.
 */
#include "install/common/report_error.h"

#include "platform/console.h"

namespace vostrel {

void printMessage(ToolStreams& streams, const std::string& text) {
    streams.out << text << std::flush;
}

void printErrorLine(ToolStreams& streams, const std::string& utf8) {
    streams.out.flush();
    streams.err << platform::toConsoleEncoding(utf8) << '\n' << std::flush;
}

void reportError(ToolStreams& streams, const char* message, const char* label,
                 std::uint32_t code) {
    // "ERROR in OpenService\n" brings its own line break, so a blank line precedes the code.
    streams.out << message << '\n' << std::flush;
    streams.out << label << code << '\n' << std::flush;
}

}  // namespace vostrel
