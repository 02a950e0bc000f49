#include "sender/command_request.h"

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
                break;
            case 'd':
                if (hasNext) {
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
                } else if (std::strcmp(argument, "-s") == 0) {
                    commandGiven = true;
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
                    request.timeout = readDecimalLikeAtoi(argv[++i]);
                }
                break;
            default:
                break;
        }
    }

    if (!addressGiven || !commandGiven) {
        return -1;
    }
    return buildCardCommand(request, card, clock);
}

bool needsEncoding(const CommandRequest& request) {
    return std::strcmp(request.codeField, "0001") != 0;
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
                    const ExchangeDeadline& deadline) {
    std::string localAddress;
    std::uint16_t localPort = 0;
    if (!socket.localAddress(localAddress, localPort)) {
        localPort = 1;
    }
    if (needsEncoding(request)) {
        if (keys == nullptr) {
            return 1;
        }
        encodeSecureCommand(*keys, request.message, request.codeField, request.argumentField,
                            request.checksumField, localPort);
    }

    char sendBuffer[64];
    copyCut(sendBuffer, request.message, sizeof sendBuffer - 1);
    const int length = static_cast<int>(std::strlen(sendBuffer)) + 1;
    if (socket.send(sendBuffer, length) != length) {
        return 1;
    }

    // Each piece overwrites the one before: only the last piece of the reply is judged.
    char reply[65];
    int lastCount = 0;
    for (;;) {
        const int left = deadline.remaining();
        if (left <= 0 || !socket.setReceiveTimeout(left)) {
            return 1;
        }
        const int count = socket.receive(reply, 64);
        if (count > 0) {
            lastCount = count;
            timing.sleep(1);
            continue;
        }
        if (count < 0 && deadline.expired(kTimerSlackMilliseconds)) {
            return 1;
        }
        break;
    }
    reply[lastCount] = '\0';
    return std::strncmp(reply, "OK", 2) == 0 ? 0 : 1;
}

int sendCommandRequest(CommandRequest& request, platform::SocketApi& sockets,
                       const SecureKeyTable* keys, const ExchangeTiming& timing) {
    if (!sockets.startup()) {
        return -1;
    }
    std::unique_ptr<platform::ClientSocket> socket = sockets.createClientSocket();
    if (!socket) {
        sockets.cleanup();
        return -2;
    }
    const ExchangeDeadline deadline(timing, timeoutBudgetMilliseconds(request.timeout));
    const auto port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(request.port) & 0xFFFF);
    int result = 1;
    // A failed connect ends like the failed send that would follow it; skipping the send also
    // keeps a connect still in progress after its timeout from delivering the command late.
    if (socket->connect(request.address, port, deadline.remaining())) {
        result = exchangeCommand(*socket, request, keys, timing, deadline);
    }
    socket->close();
    sockets.cleanup();
    return result;
}

}  // namespace vostrel
