#include "sender/command_request.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/secure_codec.h"
#include "codec/text_readings.h"
#include "platform/net.h"
#include "platform/system.h"

namespace vostrel {
namespace {

// A receive that gives up on its timeout may return a few milliseconds early on some hosts (the
// timer's granularity); within this much of the deadline a failed receive counts as expiry.
constexpr int kTimerSlackMilliseconds = 20;

// Copies at most limit characters of source into a buffer of limit + 1 bytes.
void copyCut(char* target, const char* source, std::size_t limit) {
    std::size_t length = std::strlen(source);
    if (length > limit) {
        length = limit;
    }
    std::memcpy(target, source, length);
    target[length] = '\0';
}

// Reads the "-t" value: whole seconds, with the described decimal reading, kept between 1 and
// the highest; a text that is no number leaves the default and says so.
void readTimeout(CommandRequest& request, const char* text) {
    copyCut(request.timeoutText, text, sizeof request.timeoutText - 1);
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '+' || *p == '-') ++p;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == digits || *p != '\0') {
        request.timeout = kDefaultSenderTimeoutSeconds;
        request.timeoutReading = TimeoutReading::NotANumber;
        return;
    }
    const long long seconds = std::strtoll(text, nullptr, 10);
    request.timeout = readDecimalLikeAtoi(text);
    request.timeoutReading = seconds < 1 || seconds > kMaxSenderTimeoutSeconds
                                 ? TimeoutReading::OutOfRange
                                 : TimeoutReading::Seconds;
}

void fillServiceCommand(CommandRequest& request, const char* address, const char* port,
                        const char* message, const char* code, const char* argument) {
    copyCut(request.address, address, sizeof request.address - 1);
    request.port = readDecimalLikeAtoi(port);
    copyCut(request.message, message, sizeof request.message - 1);
    copyCut(request.codeField, code, sizeof request.codeField - 1);
    copyCut(request.argumentField, argument, sizeof request.argumentField - 1);
}

}  // namespace

long clampToRange(long value, long upper, long lower) {
    if (value > upper) {
        return upper;
    }
    if (value < lower) {
        return lower;
    }
    return value;
}

int isAllDigits(int count, const char* text) {
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
    }
    return 0;
}

std::string formatDelayText(std::int32_t delayMinutes) {
    if (delayMinutes == -1) {
        return "DE";
    }
    return std::to_string(clampToRange(delayMinutes, 99, 0));
}

std::string senderUsageText() {
    std::string text = "Vostrelcmd ";
    text += kSenderVersion;
    text +=
        "\n"
        "Usage:Vostrelcmd\n"
        "Send Vostrel Service.\n"
        "Vostrelcmd IP port       <- Secure Mode OFF\n"
        "Vostrelcmd IP port -SC   <- Secure Mode ON\n\n"
        "Test Vostrel Service (nothing is shut down).\n"
        "Vostrelcmd -i IP [-t timeout][-p port] -drill\n\n"
        "Send Web/SNMP Card.\n"
        "Vostrelcmd -i IP [-t timeout][-p port][-d delaytime(min)] -s [RESTORE_TIME]\n"
        "Vostrelcmd -i IP [-t timeout][-p port][-d delaytime(min)] -c\n"
        "Vostrelcmd -i IP [-t timeout][-p port][-d delaytime(min)] -schedule\n\n"
        "RESTORE TIME OPTION:\n"
        "[YYYY/MM/DD-HH:MM | HH:MM | DD-HH:MM | MM/DD-HH:MM | weekday-HH:MM | MM]\n";
    return text;
}

int parseSenderCommandLine(int argc, const char* const* argv, CommandRequest& request,
                           const LocalClock& clock) {
    request = CommandRequest{};
    if (argc < 2) {
        return -1;
    }
    const int arguments = argc - 1;
    bool optionSeen = false;
    bool addressGiven = false;
    bool commandGiven = false;
    bool drillChosen = false;
    CardCommand card = CardCommand::None;

    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        const bool hasNext = i + 1 < argc;
        if (argument[0] != '-') {
            if (optionSeen) {
                continue;
            }
            if (arguments == 2) {
                fillServiceCommand(request, argv[1], argv[2], "NPS00010001", "0001", "0000");
                return 3;
            }
            if (arguments == 3 && std::strcmp(argv[3], "-SC") == 0) {
                fillServiceCommand(request, argv[1], argv[2], "NPS01010101", "0101", "0101");
                return 3;
            }
            continue;
        }

        optionSeen = true;
        // Only the second character names the option, so "-cancel" acts as "-c" and "-ip" as
        // "-i"; "-SC" is no option here.
        switch (argument[1]) {
            case 'c':
                card = CardCommand::OptionC;
                commandGiven = true;
                drillChosen = false;
                break;
            case 'd':
                // "-drill" is an option of its own; any other "-d..." is the delay.
                if (std::strcmp(argument, kDrillOption) == 0) {
                    drillChosen = true;
                    commandGiven = true;
                } else if (hasNext) {
                    request.delayMinutes = readDecimalLikeAtoi(argv[++i]);
                }
                break;
            case 'i':
                if (hasNext) {
                    copyCut(request.address, argv[++i], sizeof request.address - 1);
                    addressGiven = true;
                }
                break;
            case 'p':
                if (hasNext) {
                    request.port = readDecimalLikeAtoi(argv[++i]);
                }
                break;
            case 's':
                if (std::strncmp(argument, "-schedule", 9) == 0) {
                    card = CardCommand::Schedule;
                    commandGiven = true;
                    drillChosen = false;
                } else if (std::strcmp(argument, "-s") == 0) {
                    commandGiven = true;
                    drillChosen = false;
                    if (hasNext) {
                        // Whatever follows "-s" is its restore time, even another option.
                        copyCut(request.restoreTime, argv[++i], sizeof request.restoreTime - 1);
                        card = CardCommand::ShutdownWithRestore;
                    } else {
                        card = CardCommand::Shutdown;
                    }
                }
                break;
            case 't':
                if (hasNext) {
                    readTimeout(request, argv[++i]);
                }
                break;
            default:
                break;
        }
    }

    if (!addressGiven || !commandGiven) {
        return -1;
    }
    if (drillChosen) {
        // The drill's report takes the agent longer than a command's reply.
        request.drill = true;
        copyCut(request.message, kDrillRequestText, sizeof request.message - 1);
        if (request.timeoutReading != TimeoutReading::Seconds &&
            request.timeoutReading != TimeoutReading::OutOfRange) {
            request.timeout = kDefaultDrillTimeoutSeconds;
        }
        return kDrillRequestReady;
    }
    return buildCardCommand(request, card, clock);
}

bool needsEncoding(const CommandRequest& request) {
    return !request.drill && std::strcmp(request.codeField, "0001") != 0;
}

std::string describeExchangeFailure(const CommandRequest& request, const ExchangeReport& report) {
    const std::string address = escapeText(request.address, EscapedBytes::ControlCharacters);
    const std::string peer =
        address + " port " +
        std::to_string(static_cast<std::uint32_t>(request.port) & 0xFFFFu);
    const std::string seconds =
        std::to_string(timeoutBudgetMilliseconds(request.timeout) / 1000) + " s";
    switch (report.failure) {
        case ExchangeFailure::None:
            return {};
        case ExchangeFailure::NoSocket:
            return "no socket could be created";
        case ExchangeFailure::BadAddress:
            return "\"" + address + "\" is not an IPv4 address";
        case ExchangeFailure::Refused:
            return peer + ": connection refused (nothing listens on that port)";
        case ExchangeFailure::ConnectTimedOut:
            return peer + ": no connection within " + seconds;
        case ExchangeFailure::Unreachable:
            return peer + ": no route to the host";
        case ExchangeFailure::ConnectFailed:
            return peer + ": the connection failed";
        case ExchangeFailure::NoKeys:
            return "secure commands need the key table";
        case ExchangeFailure::NotSent:
            return peer + ": the command could not be sent";
        case ExchangeFailure::ReplyTimedOut:
            return peer + ": no reply within " + seconds;
        case ExchangeFailure::ClosedWithoutReply:
            return peer +
                   " closed the connection without a reply (an agent does so to a sender "
                   "that its ALLOWED_SENDERS= leaves out, or while it is flooded)";
        case ExchangeFailure::NotOk:
            break;
    }
    return peer + " answered \"" + escapeText(report.reply, EscapedBytes::ControlCharacters) +
           "\"";
}

ExchangeTiming systemExchangeTiming() {
    return ExchangeTiming{
        [] { return platform::tickCount(); },
        [](std::uint32_t milliseconds) { platform::sleepMilliseconds(milliseconds); }};
}

int timeoutBudgetMilliseconds(std::int32_t seconds) {
    // A zero or negative timeout would mean no wait at all, which no peer could meet; the
    // upper end keeps the milliseconds inside an int.
    return static_cast<int>(clampToRange(seconds, 2000000, 1)) * 1000;
}

ExchangeDeadline::ExchangeDeadline(const ExchangeTiming& timing, int budgetMilliseconds)
    : timing_(timing), start_(timing.ticks()), budget_(budgetMilliseconds) {}

int ExchangeDeadline::remaining() const {
    // Unsigned subtraction keeps the elapsed time right across a wrap of the tick count.
    const std::uint32_t elapsed = timing_.ticks() - start_;
    if (elapsed >= static_cast<std::uint32_t>(budget_)) {
        return 0;
    }
    return budget_ - static_cast<int>(elapsed);
}

int exchangeCommand(platform::StreamSocket& socket, CommandRequest& request,
                    const SecureKeyTable* keys, const ExchangeTiming& timing,
                    const ExchangeDeadline& deadline, ExchangeReport* report) {
    ExchangeReport ignored;
    ExchangeReport& outcome = report != nullptr ? *report : ignored;
    const auto fail = [&outcome](ExchangeFailure failure) {
        outcome.failure = failure;
        return 1;
    };
    std::string localAddress;
    std::uint16_t localPort = 0;
    if (!socket.localAddress(localAddress, localPort)) {
        localPort = 1;
    }
    if (needsEncoding(request)) {
        if (keys == nullptr) {
            return fail(ExchangeFailure::NoKeys);
        }
        encodeSecureCommand(*keys, request.message, request.codeField, request.argumentField,
                            request.checksumField, localPort);
    }

    char sendBuffer[64];
    copyCut(sendBuffer, request.message, sizeof sendBuffer - 1);
    const int length = static_cast<int>(std::strlen(sendBuffer)) + 1;
    if (socket.send(sendBuffer, length) != length) {
        return fail(ExchangeFailure::NotSent);
    }

    // Each piece of a command's reply overwrites the one before: only the last piece is judged.
    // A drill's report is kept whole, up to its limit.
    char reply[65];
    int lastCount = 0;
    std::string whole;
    bool anything = false;
    bool expired = false;
    for (;;) {
        const int left = deadline.remaining();
        if (left <= 0 || !socket.setReceiveTimeout(left)) {
            expired = true;
            break;
        }
        const int count = socket.receive(reply, 64);
        if (count > 0) {
            anything = true;
            lastCount = count;
            if (request.drill && whole.size() < static_cast<std::size_t>(kDrillReplyLimit)) {
                whole.append(reply, static_cast<std::size_t>(count));
            }
            timing.sleep(1);
            continue;
        }
        expired = count < 0 && deadline.expired(kTimerSlackMilliseconds);
        break;
    }
    reply[lastCount] = '\0';
    if (request.drill) {
        if (whole.size() > static_cast<std::size_t>(kDrillReplyLimit)) {
            whole.resize(static_cast<std::size_t>(kDrillReplyLimit));
        }
        outcome.reply = whole.substr(0, whole.find('\0'));
    } else {
        outcome.reply = reply;
    }
    // A reply still coming when the time is up fails, whatever came of it so far.
    if (expired) {
        return fail(ExchangeFailure::ReplyTimedOut);
    }
    if (!anything) {
        return fail(ExchangeFailure::ClosedWithoutReply);
    }
    const char* expected = request.drill ? kDrillReportOk : "OK";
    if (outcome.reply.compare(0, std::strlen(expected), expected) == 0) {
        outcome.failure = ExchangeFailure::None;
        return 0;
    }
    return fail(ExchangeFailure::NotOk);
}

int sendCommandRequest(CommandRequest& request, platform::SocketApi& sockets,
                       const SecureKeyTable* keys, const ExchangeTiming& timing,
                       ExchangeReport* report) {
    ExchangeReport ignored;
    ExchangeReport& outcome = report != nullptr ? *report : ignored;
    if (!sockets.startup()) {
        return -1;
    }
    std::unique_ptr<platform::ClientSocket> socket = sockets.createClientSocket();
    if (!socket) {
        sockets.cleanup();
        outcome.failure = ExchangeFailure::NoSocket;
        return -2;
    }
    const ExchangeDeadline deadline(timing, timeoutBudgetMilliseconds(request.timeout));
    const auto port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(request.port) & 0xFFFF);
    int result = 1;
    // A failed connect ends like the failed send that would follow it; skipping the send also
    // keeps a connect still in progress after its timeout from delivering the command late.
    switch (socket->connect(request.address, port, deadline.remaining())) {
        case platform::ConnectOutcome::Connected:
            result = exchangeCommand(*socket, request, keys, timing, deadline, &outcome);
            break;
        case platform::ConnectOutcome::Refused:
            outcome.failure = ExchangeFailure::Refused;
            break;
        case platform::ConnectOutcome::TimedOut:
            outcome.failure = ExchangeFailure::ConnectTimedOut;
            break;
        case platform::ConnectOutcome::Unreachable:
            outcome.failure = ExchangeFailure::Unreachable;
            break;
        case platform::ConnectOutcome::BadAddress:
            outcome.failure = ExchangeFailure::BadAddress;
            break;
        case platform::ConnectOutcome::Failed:
            outcome.failure = ExchangeFailure::ConnectFailed;
            break;
    }
    socket->close();
    sockets.cleanup();
    return result;
}

}  // namespace vostrel
