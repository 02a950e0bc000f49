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

// The two forms of the shutdown command to an agent: "IP port", and "IP port -SC" for its
// secure form. They count only where the first argument is no option. Returns false, with the
// request untouched, when the command line has neither form.
bool readServiceCommand(int argc, const char* const* argv, CommandRequest& request) {
    const int arguments = argc - 1;
    if (argv[1][0] == '-') {
        return false;
    }
    if (arguments == 2) {
        fillServiceCommand(request, argv[1], argv[2], kPlainShutdownCommand, kPlainShutdownCode,
                           kPlainShutdownArgument);
        return true;
    }
    if (arguments == 3 && std::strcmp(argv[3], "-SC") == 0) {
        fillServiceCommand(request, argv[1], argv[2], kSecureShutdownCommand,
                           kSecureShutdownCode, kSecureShutdownArgument);
        return true;
    }
    return false;
}

// What the options of a card command or a drill have said so far.
struct OptionsRead {
    bool addressGiven = false;
    bool commandGiven = false;
    bool drillChosen = false;
    CardCommand card = CardCommand::None;
};

// The last card option wins, the drill among them.
void chooseCommand(OptionsRead& options, CardCommand card) {
    options.card = card;
    options.commandGiven = true;
    options.drillChosen = false;
}

// "-drill", or any other "-d..." as the delay, which takes the next argument.
void readDOption(int argc, const char* const* argv, int& i, CommandRequest& request,
                 OptionsRead& options) {
    if (std::strcmp(argv[i], kDrillOption) == 0) {
        options.drillChosen = true;
        options.commandGiven = true;
    } else if (i + 1 < argc) {
        request.delayMinutes = readDecimalLikeAtoi(argv[++i]);
    }
}

// "-schedule..." or exactly "-s", which takes the next argument as its restore time, whatever it
// looks like, even another option; any other "-s..." is ignored.
void readSOption(int argc, const char* const* argv, int& i, CommandRequest& request,
                 OptionsRead& options) {
    if (std::strncmp(argv[i], "-schedule", 9) == 0) {
        chooseCommand(options, CardCommand::Schedule);
    } else if (std::strcmp(argv[i], "-s") == 0) {
        if (i + 1 < argc) {
            copyCut(request.restoreTime, argv[++i], sizeof request.restoreTime - 1);
            chooseCommand(options, CardCommand::ShutdownWithRestore);
        } else {
            chooseCommand(options, CardCommand::Shutdown);
        }
    }
}

// Reads the option argv[i], and its value where it takes one, leaving i on the last argument
// read. An option without its value at the end is ignored.
void readOption(int argc, const char* const* argv, int& i, CommandRequest& request,
                OptionsRead& options) {
    const bool hasNext = i + 1 < argc;
    // Only the second character names the option, so "-cancel" acts as "-c" and "-ip" as "-i";
    // "-SC" is no option here.
    switch (argv[i][1]) {
        case 'c':
            chooseCommand(options, CardCommand::OptionC);
            break;
        case 'd':
            readDOption(argc, argv, i, request, options);
            break;
        case 'i':
            if (hasNext) {
                copyCut(request.address, argv[++i], sizeof request.address - 1);
                options.addressGiven = true;
            }
            break;
        case 'p':
            if (hasNext) {
                request.port = readDecimalLikeAtoi(argv[++i]);
            }
            break;
        case 's':
            readSOption(argc, argv, i, request, options);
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

// The drill request, sent plain; its report takes the agent longer than a command's reply, so
// a wait not given as seconds is the drill's own.
void prepareDrill(CommandRequest& request) {
    request.drill = true;
    copyCut(request.message, kDrillRequest, sizeof request.message - 1);
    if (request.timeoutReading != TimeoutReading::Seconds &&
        request.timeoutReading != TimeoutReading::OutOfRange) {
        request.timeout = kDefaultDrillTimeoutSeconds;
    }
}

}  // namespace

long clampBetween(long value, long lower, long upper) {
    if (value > upper) {
        return upper;
    }
    if (value < lower) {
        return lower;
    }
    return value;
}

bool allDigits(const char* text, int count) {
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

std::string formatDelayText(std::int32_t delayMinutes) {
    if (delayMinutes == -1) {
        return "DE";
    }
    return std::to_string(clampBetween(delayMinutes, 0, 99));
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

SenderCommand parseSenderCommandLine(int argc, const char* const* argv, CommandRequest& request,
                                     const LocalClock& clock) {
    request = CommandRequest{};
    if (argc < 2) {
        return SenderCommand::Refused;
    }
    if (readServiceCommand(argc, argv, request)) {
        return SenderCommand::Service;
    }
    // Plain arguments among the options are ignored.
    OptionsRead options;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            readOption(argc, argv, i, request, options);
        }
    }
    if (!options.addressGiven || !options.commandGiven) {
        return SenderCommand::Refused;
    }
    if (options.drillChosen) {
        prepareDrill(request);
        return SenderCommand::Drill;
    }
    return buildCardCommand(request, options.card, clock) ? SenderCommand::Card
                                                          : SenderCommand::Refused;
}

bool needsEncoding(const CommandRequest& request) {
    return !request.drill && std::strcmp(request.codeField, kPlainShutdownCode) != 0;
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
    return static_cast<int>(clampBetween(seconds, 1, kMaxSenderTimeoutSeconds)) * 1000;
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

namespace {

// Encodes the command when it is to be sent secured, with the local port the agent will see,
// and sends it with its terminating NUL. Returns None when it was sent.
ExchangeFailure sendRequest(platform::StreamSocket& socket, CommandRequest& request,
                            const SecureKeyTable* keys) {
    std::string localAddress;
    std::uint16_t localPort = 0;
    if (!socket.localAddress(localAddress, localPort)) {
        localPort = 1;
    }
    if (needsEncoding(request)) {
        if (keys == nullptr) {
            return ExchangeFailure::NoKeys;
        }
        encodeSecureCommand(*keys, request.message, request.codeField, request.argumentField,
                            request.checksumField, localPort);
    }

    char sendBuffer[kMessageBufferSize];
    copyCut(sendBuffer, request.message, sizeof sendBuffer - 1);
    const int length = static_cast<int>(std::strlen(sendBuffer)) + 1;
    if (socket.send(sendBuffer, length) != length) {
        return ExchangeFailure::NotSent;
    }
    return ExchangeFailure::None;
}

// What came back until the peer closed, the time ran out or the socket failed.
struct ReceivedReply {
    std::string text;
    bool anything = false;  // at least one piece came
    bool expired = false;   // the time was up while the reply could still be coming
};

// Each piece of a command's reply overwrites the one before: only the last piece is judged.
// A drill's report is kept whole, up to its limit, and read up to its first NUL.
ReceivedReply receiveReply(platform::StreamSocket& socket, bool drill,
                           const ExchangeTiming& timing, const ExchangeDeadline& deadline) {
    ReceivedReply received;
    char reply[kMessageBufferSize + 1];
    int lastCount = 0;
    std::string whole;
    for (;;) {
        const int left = deadline.remaining();
        if (left <= 0 || !socket.setReceiveTimeout(left)) {
            received.expired = true;
            break;
        }
        const int count = socket.receive(reply, kMessageBufferSize);
        if (count > 0) {
            received.anything = true;
            lastCount = count;
            if (drill && whole.size() < static_cast<std::size_t>(kDrillReplyLimit)) {
                whole.append(reply, static_cast<std::size_t>(count));
            }
            timing.sleep(1);
            continue;
        }
        received.expired = count < 0 && deadline.expired(kTimerSlackMilliseconds);
        break;
    }
    reply[lastCount] = '\0';
    if (drill) {
        if (whole.size() > static_cast<std::size_t>(kDrillReplyLimit)) {
            whole.resize(static_cast<std::size_t>(kDrillReplyLimit));
        }
        received.text = whole.substr(0, whole.find('\0'));
    } else {
        received.text = reply;
    }
    return received;
}

}  // namespace

SendResult exchangeCommand(platform::StreamSocket& socket, CommandRequest& request,
                           const SecureKeyTable* keys, const ExchangeTiming& timing,
                           const ExchangeDeadline& deadline, ExchangeReport* report) {
    ExchangeReport ignored;
    ExchangeReport& outcome = report != nullptr ? *report : ignored;
    const auto fail = [&outcome](ExchangeFailure failure) {
        outcome.failure = failure;
        return SendResult::Failed;
    };
    const ExchangeFailure sending = sendRequest(socket, request, keys);
    if (sending != ExchangeFailure::None) {
        return fail(sending);
    }
    const ReceivedReply received = receiveReply(socket, request.drill, timing, deadline);
    outcome.reply = received.text;
    // A reply still coming when the time is up fails, whatever came of it so far.
    if (received.expired) {
        return fail(ExchangeFailure::ReplyTimedOut);
    }
    if (!received.anything) {
        return fail(ExchangeFailure::ClosedWithoutReply);
    }
    const char* expected = request.drill ? kDrillVerdictOk : kReplyOk;
    if (outcome.reply.compare(0, std::strlen(expected), expected) == 0) {
        outcome.failure = ExchangeFailure::None;
        return SendResult::Answered;
    }
    return fail(ExchangeFailure::NotOk);
}

SendResult sendCommandRequest(CommandRequest& request, platform::SocketApi& sockets,
                              const SecureKeyTable* keys, const ExchangeTiming& timing,
                              ExchangeReport* report) {
    ExchangeReport ignored;
    ExchangeReport& outcome = report != nullptr ? *report : ignored;
    if (!sockets.startup()) {
        return SendResult::NoSocketLibrary;
    }
    std::unique_ptr<platform::ClientSocket> socket = sockets.createClientSocket();
    if (!socket) {
        sockets.cleanup();
        outcome.failure = ExchangeFailure::NoSocket;
        return SendResult::NoSocket;
    }
    const ExchangeDeadline deadline(timing, timeoutBudgetMilliseconds(request.timeout));
    const auto port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(request.port) & 0xFFFF);
    SendResult result = SendResult::Failed;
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
