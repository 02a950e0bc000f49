#include "sender/sender_main_flow.h"

#include "codec/key_file.h"
#include "codec/text_readings.h"
#include "sender/sender_keys.h"

namespace vostrel {

int runSender(int argc, const char* const* argv, SenderHost& host) {
    CommandRequest request;
    if (parseSenderCommandLine(argc, argv, request, host.clock) == -1) {
        host.output << senderUsageText() << std::flush;
        return -1;
    }

    // The text is still sent as minutes, as before; the line only tells the user so.
    if (request.restoreReadAsMinutes) {
        // The user's own text, echoed without control characters that could disturb the
        // terminal.
        host.errors << "Vostrelcmd: warning: the restore time \""
                    << escapeText(request.restoreTime, EscapedBytes::ControlCharacters)
                    << "\" matches none of the forms; it is read as minutes, and "
                    << request.restoreMinutesSent
                    << (request.restoreMinutesSent == 1 ? " minute is" : " minutes are")
                    << " sent\n"
                    << std::flush;
    }

    SecureKeyTable keys{};
    const bool secure = needsEncoding(request);
    if (secure) {
        std::string problem;
        if (host.keyFilePath.empty()) {
            host.errors << "Vostrelcmd: secure commands need the key table, and the folder that "
                           "holds the sender and its key file cannot be determined\n"
                        << std::flush;
            return -1;
        }
        bool readableByOthers = false;
        if (loadSenderKeyTable(host.keyFilePath, keys, problem, readableByOthers) !=
            KeyFileStatus::Loaded) {
            host.errors << "Vostrelcmd: secure commands need the key table: " << problem << "\n"
                        << std::flush;
            return -1;
        }
        // The table still serves, so that a shutdown goes through; the warning is for whoever
        // reads the error stream.
        if (readableByOthers) {
            host.errors << "Vostrelcmd: warning: the key file " << host.keyFilePath
                        << " can be read by other users; make it readable by its owner only\n"
                        << std::flush;
        }
    }

    const int result =
        sendCommandRequest(request, host.sockets, secure ? &keys : nullptr, host.timing);
    if (result == 0) {
        host.output << "OK" << std::flush;
        return 0;
    }
    if (result == -1) {
        host.output << "connect error for " << (argc > 1 ? argv[1] : "") << ", "
                    << (argc > 2 ? argv[2] : "") << std::flush;
        return -1;
    }
    host.output << "NG" << std::flush;
    return -2;
}

}  // namespace vostrel
