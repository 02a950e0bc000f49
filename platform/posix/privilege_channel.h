// The channel between the unprivileged network side and the privileged helper: a socket pair
// of sequenced packets, each packet one fixed-size record, with at most one descriptor passed
// beside it. Both ends run on the same machine, so fields are in the host's byte order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vostrel::platform::privsep {

// What the network side asks for. The numbers are the wire's.
enum class RequestKind : std::uint32_t {
    ReadConfiguration = 1,  // argument 0; answered Configuration, with the text's descriptor
    BindListener = 2,       // argument the port; the unbound socket is passed beside it
    StartScript = 3,        // argument a ScriptKind
    SwitchCardOff = 4,      // argument the card, 1 or 2
};

// The scripts the helper starts, always from the agent's folder and without arguments.
enum class ScriptKind : std::uint32_t {
    Shutdown = 1,
    Drill = 2,  // the administrator's drill script, for a drill request
};

enum class ReplyKind : std::uint32_t {
    Configuration = 1,  // value a ConfigurationStatus, error its errno
    Bound = 2,          // error 0 or the bind's errno
    Started = 3,        // value the child's id
    NotStarted = 4,     // error why
    Refused = 5,        // value a Refusal; the request was well formed but is not allowed
    Ended = 6,          // value the child's id, exitCode, flags kEndedBySignal; sequence 0
};

enum class ConfigurationStatus : std::uint32_t {
    Read = 0,        // read whole; its text is passed
    Absent = 1,      // nothing at the path
    OpenFailed = 2,  // there, but could not be opened (error)
    ReadFailed = 3,  // a read failed (error); the text read before is passed
    TooLong = 4,     // longer than kConfigurationCopyLimit; that much is passed
};

enum class Refusal : std::uint32_t {
    OutOfOrder = 1,       // before the configuration was read, or a second reading of it
    NotConfigured = 2,    // the settings tell that card nothing to switch off
    WrongPort = 3,        // not the port the settings name
    NotAFreshSocket = 4,  // the descriptor is no unbound IPv4 TCP socket
};

// The most of the configuration file that the helper reads.
constexpr std::size_t kConfigurationCopyLimit = 1024 * 1024;

constexpr std::size_t kRequestSize = 16;
constexpr std::size_t kReplySize = 28;
constexpr std::uint32_t kEndedBySignal = 1;

struct Request {
    RequestKind kind = RequestKind::ReadConfiguration;
    std::uint32_t sequence = 0;  // echoed in the reply
    std::uint32_t argument = 0;
};

struct Reply {
    ReplyKind kind = ReplyKind::Refused;
    std::uint32_t sequence = 0;
    std::uint32_t value = 0;
    std::int32_t error = 0;
    std::int32_t exitCode = 0;
    std::uint32_t flags = 0;
};

std::array<std::uint8_t, kRequestSize> encodeRequest(const Request& request);
std::array<std::uint8_t, kReplySize> encodeReply(const Reply& reply);

// Why a record is not one the protocol knows; None for a sound one.
enum class Broken {
    None,
    Size,           // not exactly the record's size
    Magic,          // not this channel's record
    UnknownKind,    // a kind the protocol does not have
    BadArgument,    // an argument outside the kind's values
    Descriptor,     // a descriptor where the kind takes none, or none where it needs one
};

// Reads a request of `size` bytes with `descriptors` passed beside it. Checks everything the
// record itself can say: size, magic, kind, the argument's range and the descriptor count.
Broken decodeRequest(const std::uint8_t* data, std::size_t size, int descriptors, Request& request);

// Reads a reply; the helper is trusted, but a reply that is not sound still ends the channel.
Broken decodeReply(const std::uint8_t* data, std::size_t size, int descriptors, Reply& reply);

// Text for a log line.
const char* brokenText(Broken broken);
const char* refusalText(Refusal refusal);

// One packet as it was received.
struct Received {
    enum class Status { Record, Closed, Failed, Truncated };
    Status status = Status::Failed;
    std::size_t size = 0;  // the record's bytes
    // The descriptors passed with it that this process now holds (at most two are kept; the
    // kernel drops any beyond, and Truncated says so). The caller closes them.
    int descriptors[2] = {-1, -1};
    int descriptorCount = 0;
};

// Receives one packet of at most `capacity` bytes (a longer one is Truncated), waiting for it.
Received receivePacket(int channel, std::uint8_t* buffer, std::size_t capacity);

// Sends one record with the descriptor beside it (none: -1). Returns false when it could not be
// sent whole.
bool sendPacket(int channel, const std::uint8_t* data, std::size_t size, int descriptor = -1);

// Closes every descriptor the packet brought.
void closeDescriptors(Received& received);

}  // namespace vostrel::platform::privsep
