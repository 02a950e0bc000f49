// The sender's one request record, its command line, and the exchange with an agent or a card:
// one TCP connection, one command text with its zero byte, a reply read until the peer closes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "program_versions.h"
#include "sender/card_commands.h"

namespace vostrel {

struct SecureKeyTable;

namespace platform {
class SocketApi;
class StreamSocket;
}  // namespace platform

constexpr int kDefaultSenderPort = 7006;
constexpr int kDefaultSenderTimeoutSeconds = 4;
// From the program table in cmake/programs.cmake, as the version resource of Vostrelcmd.exe.
constexpr const char* kSenderVersion = VOSTREL_SENDER_VERSION_TEXT;

// Everything one run of the sender knows: filled by the parser and the card-command builder,
// encoded in place by the secure codec, read by the exchange.
struct CommandRequest {
    char address[16] = {};                   // dotted IPv4 text, at most 15 characters
    std::int32_t port = kDefaultSenderPort;  // only the low 16 bits are used
    std::int32_t delayMinutes = -1;          // -1: no delay given
    char restoreTime[65] = {};               // the text after "-s", at most 64 characters
    char message[64] = {};                   // the command text that goes on the wire
    char codeField[32] = {};                 // field 1, the command code
    char argumentField[32] = {};             // field 2, its argument
    char checksumField[32] = {};             // field 3, written only by the encoder
    std::int32_t timeout = kDefaultSenderTimeoutSeconds;  // seconds for connect and reply
    // Set with a restore time: the minutes that go out, and whether the text matched none of
    // the forms and was read as minutes all the same.
    long restoreMinutesSent = 0;
    bool restoreReadAsMinutes = false;
};

// Parses the command line (argv[0] is the program) into the request, building a card command
// with the clock given. Returns 3 for a service command, 0 for a card command, -1 when the
// command line is not accepted.
int parseSenderCommandLine(int argc, const char* const* argv, CommandRequest& request,
                           const LocalClock& clock);

// True when the request's command goes out in secure form and so needs the key table.
bool needsEncoding(const CommandRequest& request);

// The time services that bound an exchange; the program uses the host's tick count and sleep.
struct ExchangeTiming {
    std::function<std::uint32_t()> ticks;  // milliseconds, wrapping after 2^32
    std::function<void(std::uint32_t)> sleep;
};

// The host's tick count and sleep.
ExchangeTiming systemExchangeTiming();

// Whole milliseconds that a timeout of the given seconds allows, kept between 1 s and about
// 24 days so that it fits the socket layer's int.
int timeoutBudgetMilliseconds(std::int32_t seconds);

// A point in time a fixed budget after the moment it was made, on a wrapping tick count.
class ExchangeDeadline {
  public:
    ExchangeDeadline(const ExchangeTiming& timing, int budgetMilliseconds);
    // Milliseconds left; zero or less once the deadline has passed.
    int remaining() const;
    // True when at most slackMilliseconds are left.
    bool expired(int slackMilliseconds = 0) const { return remaining() <= slackMilliseconds; }

  private:
    const ExchangeTiming& timing_;
    std::uint32_t start_;
    int budget_;
};

// Starts the socket library (version 1.0), connects to the request's peer within its timeout
// and runs the exchange. Returns -1 when the socket library cannot start, -2 when no socket can
// be created, else the exchange's 0 (reply began with "OK") or 1.
int sendCommandRequest(CommandRequest& request, platform::SocketApi& sockets,
                       const SecureKeyTable* keys, const ExchangeTiming& timing);

// Encodes the request unless it is the plain service command, sends it with its zero byte in
// one call and reads the reply until the peer closes or the deadline passes. Returns 0 when the
// last piece of the reply begins with "OK", else 1 (also when the command needs keys and keys
// is null).
int exchangeCommand(platform::StreamSocket& socket, CommandRequest& request,
                    const SecureKeyTable* keys, const ExchangeTiming& timing,
                    const ExchangeDeadline& deadline);

// The usage text, exactly as printed.
std::string senderUsageText();

// The delay text: "DE" for -1, else the delay clamped to 0..99 in decimal.
std::string formatDelayText(std::int32_t delayMinutes);

// upper when value is above it, else lower when value is below it, else value.
long clampToRange(long value, long upper, long lower);

// 0 when each of the first count characters is a decimal digit, -1 otherwise.
int isAllDigits(int count, const char* text);

}  // namespace vostrel
