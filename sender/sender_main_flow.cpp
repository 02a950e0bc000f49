#include "sender/sender_main_flow.h"

#include <cstring>

#include "codec/key_file.h"
#include "codec/protocol.h"
#include "codec/text_readings.h"
#include "sender/sender_keys.h"

namespace vostrel {

namespace {

// Prints a drill's report and gives the exit status: 0 when every step worked,
// kDrillFailedStatus when the report names a failed step or a drill in progress. Without a
// report, "NG" and the reason, and -2.
int reportDrill(SenderHost& host, const CommandRequest& request, const ExchangeReport& report) {
    // A report's first line begins with "DRILL "; anything else (CMD_ERROR from an agent
    // without the drill, or nothing) is no report.
    const std::string& text = report.reply;
    if (text.compare(0, std::strlen(kDrillReportPrefix), kDrillReportPrefix) != 0) {
        host.output << "NG" << host.resultEnd << std::flush;
        host.errors << "Vostrelcmd: " << describeExchangeFailure(request, report);
        if (report.failure == ExchangeFailure::NotOk && text == kReplyCommandError) {
            host.errors << ": that agent does not know the drill (a version without it)";
        }
        host.errors << "\n" << std::flush;
        return -2;
    }
    // The report is the agent's own text; control characters other than the line ends are
    // shown escaped, so that it cannot disturb the terminal.
    std::string shown;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        shown += escapeText(text.substr(start, end - start), EscapedBytes::ControlCharacters);
        shown += '\n';
        start = end + 1;
    }
    host.output << shown << std::flush;
    if (report.failure == ExchangeFailure::None) return 0;
    const std::string first = text.substr(0, text.find('\n'));
    const std::string marker = "first failed step: ";
    const std::size_t named = first.find(marker);
    if (report.failure == ExchangeFailure::ReplyTimedOut) {
        host.errors << "Vostrelcmd: " << describeExchangeFailure(request, report)
                    << ": the report may be cut\n"
                    << std::flush;
    } else if (first.compare(0, std::strlen(kDrillVerdictBusy), kDrillVerdictBusy) == 0) {
        host.errors << "Vostrelcmd: the agent is running another drill; try again when it has "
                       "ended\n"
                    << std::flush;
    } else if (named != std::string::npos) {
        host.errors << "Vostrelcmd: the drill failed at step \""
                    << escapeText(first.substr(named + marker.size()),
                                  EscapedBytes::ControlCharacters)
                    << "\"\n"
                    << std::flush;
    } else {
        host.errors << "Vostrelcmd: the drill failed: "
                    << escapeText(first, EscapedBytes::ControlCharacters) << "\n"
                    << std::flush;
    }
    return kDrillFailedStatus;
}

// Loads the encoding key table for a secure command. Returns false, having said why, when the
// table cannot be had.
bool loadKeys(SenderHost& host, SecureKeyTable& keys) {
    if (host.keyFilePath.empty()) {
        host.errors << "Vostrelcmd: secure commands need the key table, and the folder that "
                       "holds the sender and its key file cannot be determined\n"
                    << std::flush;
        return false;
    }
    const KeyTableReading reading = loadSenderKeyTable(host.keyFilePath, keys);
    if (reading.status != KeyFileStatus::Loaded) {
        host.errors << "Vostrelcmd: secure commands need the key table: " << reading.problem
                    << "\n"
                    << std::flush;
        return false;
    }
    // The table still serves, so that a shutdown goes through; the warning is for whoever reads
    // the error stream.
    if (reading.readableByOthers) {
        host.errors << "Vostrelcmd: warning: the key file " << host.keyFilePath
                    << " can be read by other users; make it readable by its owner only\n"
                    << std::flush;
    }
    return true;
}

}  // namespace

int runSender(int argc, const char* const* argv, SenderHost& host) {
    CommandRequest request;
    if (parseSenderCommandLine(argc, argv, request, host.clock) == SenderCommand::Refused) {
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

    if (request.timeoutReading == TimeoutReading::NotANumber) {
        host.errors << "Vostrelcmd: warning: -t \""
                    << escapeText(request.timeoutText, EscapedBytes::ControlCharacters)
                    << "\" is no number of seconds; the default " << request.timeout
                    << " s is used\n"
                    << std::flush;
    } else if (request.timeoutReading == TimeoutReading::OutOfRange) {
        host.errors << "Vostrelcmd: warning: -t \""
                    << escapeText(request.timeoutText, EscapedBytes::ControlCharacters)
                    << "\" is outside 1 to " << kMaxSenderTimeoutSeconds << " seconds; "
                    << timeoutBudgetMilliseconds(request.timeout) / 1000 << " s is used\n"
                    << std::flush;
    }

    SecureKeyTable keys{};
    const bool secure = needsEncoding(request);
    if (secure && !loadKeys(host, keys)) {
        return -1;
    }

    ExchangeReport report;
    const SendResult result =
        sendCommandRequest(request, host.sockets, secure ? &keys : nullptr, host.timing, &report);
    if (request.drill && result != SendResult::NoSocketLibrary) {
        return reportDrill(host, request, report);
    }
    if (result == SendResult::Answered) {
        host.output << "OK" << host.resultEnd << std::flush;
        return 0;
    }
    if (result == SendResult::NoSocketLibrary) {
        host.output << "connect error for " << (argc > 1 ? argv[1] : "") << ", "
                    << (argc > 2 ? argv[2] : "") << host.resultEnd << std::flush;
        host.errors << "Vostrelcmd: the socket library could not be started\n" << std::flush;
        return -1;
    }
    host.output << "NG" << host.resultEnd << std::flush;
    host.errors << "Vostrelcmd: " << describeExchangeFailure(request, report) << "\n"
                << std::flush;
    return -2;
}

}  // namespace vostrel
