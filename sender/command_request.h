// The sender's one request record, its command line, and the exchange with an agent or a card:
// one TCP connection, one command text with its zero byte, a reply read until the peer closes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "codec/protocol.h"
#include "program_versions.h"
#include "sender/card_commands.h"

namespace vostrel {

struct SecureKeyTable;

namespace platform {
class SocketApi;
class StreamSocket;
}  // namespace platform

constexpr int kDefaultSenderTimeoutSeconds = 4;
// The drill's default wait: an agent spends at most 2 x 20 s asking the cards in redundant mode
// and 60 s waiting for its drill script, and a report must not be cut short by the sender.
constexpr int kDefaultDrillTimeoutSeconds = 120;
// What "-t" takes: whole seconds from 1 to 2000000 (about 23 days, in an int of milliseconds).
constexpr int kMaxSenderTimeoutSeconds = 2000000;

// The option of the drill, which an agent answers with a report of its shutdown path instead
// of shutting down; the request (kDrillRequest) is sent in plain form.
constexpr const char* kDrillOption = "-drill";
// The most of a drill's report the sender keeps.
constexpr int kDrillReplyLimit = 16384;

// What the command line asks the sender to send.
enum class SenderCommand {
    Refused,  // the command line is not accepted
    Service,  // "IP port" or "IP port -SC": the shutdown command to an agent
    Card,     // "-i IP ... -s|-c|-schedule": a card command
    Drill,    // "-i IP ... -drill": the drill request to an agent
};

// How the "-t" value was read.
enum class TimeoutReading {
    Default,      // no "-t": the default wait
    Seconds,      // a number of seconds from 1 to kMaxSenderTimeoutSeconds
    OutOfRange,   // a number below 1 or above the highest, taken as the nearest limit
    NotANumber,   // no number of seconds: the default wait instead
};
// From the program table in cmake/programs.cmake, as the version resource of Vostrelcmd.exe.
constexpr const char* kSenderVersion = VOSTREL_SENDER_VERSION_TEXT;

// Everything one run of the sender knows: filled by the parser and the card-command builder,
// encoded in place by the secure codec, read by the exchange.
struct CommandRequest {
    char address[16] = {};                   // dotted IPv4 text, at most 15 characters
    std::int32_t port = kCommandPort;        // only the low 16 bits are used
    std::int32_t delayMinutes = -1;          // -1: no delay given
    char restoreTime[65] = {};               // the text after "-s", at most 64 characters
    char message[kMessageBufferSize] = {};   // the command text that goes on the wire
    char codeField[32] = {};                 // field 1, the command code
    char argumentField[32] = {};             // field 2, its argument
    char checksumField[32] = {};             // field 3, written only by the encoder
    std::int32_t timeout = kDefaultSenderTimeoutSeconds;  // seconds for connect and reply
    // Set with a restore time: the minutes that go out, and whether the text matched none of
    // the forms and was read as minutes all the same.
    long restoreMinutesSent = 0;
    bool restoreReadAsMinutes = false;
    // "-drill": the drill request, sent to an agent in plain form.
    bool drill = false;
    // How "-t" was read, and its text as typed (cut to 32 characters) for the warning line.
    TimeoutReading timeoutReading = TimeoutReading::Default;
    char timeoutText[33] = {};
};

// Parses the command line (argv[0] is the program) into the request, building a card command
// with the clock given. Returns what the command line asks to send, or Refused. A "-t" that is
// no number leaves the default wait, which is longer for a drill.
SenderCommand parseSenderCommandLine(int argc, const char* const* argv, CommandRequest& request,
                           const LocalClock& clock);

// True when the request's command goes out in secure form and so needs the key table.
bool needsEncoding(const CommandRequest& request);

// Why an exchange did not end in a reply that begins with kReplyOk (for a drill,
// kDrillVerdictOk).
enum class ExchangeFailure {
    None,
    NoSocket,            // no socket could be created
    BadAddress,          // the address is no IPv4 text; nothing was sent
    Refused,             // nothing listens on the peer's port
    ConnectTimedOut,     // no connection within the timeout
    Unreachable,         // no route to the peer
    ConnectFailed,       // the connection failed otherwise
    NoKeys,              // a secure command without a key table
    NotSent,             // the command could not be sent whole
    ReplyTimedOut,       // no end of the reply within the timeout
    ClosedWithoutReply,  // the peer closed (or reset) the connection without a reply
    NotOk,               // the reply is another text
};

// What an exchange came to, for the line that tells the user why it failed.
struct ExchangeReport {
    ExchangeFailure failure = ExchangeFailure::None;
    // The reply as judged, up to its zero byte: the last piece of a command's reply, or the
    // whole report of a drill (at most kDrillReplyLimit bytes).
    std::string reply;
};

// One line that says why the exchange failed, without the program's name; empty for None.
std::string describeExchangeFailure(const CommandRequest& request, const ExchangeReport& report);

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

// How a sending ended.
enum class SendResult {
    Answered,         // the reply began with kReplyOk (a drill's report with kDrillVerdictOk)
    Failed,           // the exchange failed; its report says why
    NoSocketLibrary,  // the socket library could not be started
    NoSocket,         // no socket could be created
};

// Starts the socket library (version 1.0), connects to the request's peer within its timeout
// and runs the exchange. Returns NoSocketLibrary or NoSocket when it gets no socket, else the
// exchange's result.
SendResult sendCommandRequest(CommandRequest& request, platform::SocketApi& sockets,
                       const SecureKeyTable* keys, const ExchangeTiming& timing,
                       ExchangeReport* report = nullptr);

// Encodes the request unless it is the plain service command, sends it with its zero byte in
// one call and reads the reply until the peer closes or the deadline passes. Returns Answered
// when the last piece of the reply begins with kReplyOk, else Failed (also when the command
// needs keys and keys is null). A drill's report is read whole instead (up to kDrillReplyLimit
// bytes) and is Answered when it begins with kDrillVerdictOk. With report, says why it failed
// and what came.
SendResult exchangeCommand(platform::StreamSocket& socket, CommandRequest& request,
                    const SecureKeyTable* keys, const ExchangeTiming& timing,
                    const ExchangeDeadline& deadline, ExchangeReport* report = nullptr);

// The usage text, exactly as printed.
std::string senderUsageText();

// The delay text: "DE" for -1, else the delay clamped to 0..99 in decimal.
std::string formatDelayText(std::int32_t delayMinutes);

// value kept between lower and upper: upper when it is above, lower when it is below.
long clampBetween(long value, long lower, long upper);

// True when each of the first count characters of text is a decimal digit (also for 0).
bool allDigits(const char* text, int count);

}  // namespace vostrel
