/*
 * Turns requests and replies into fixed-size records of 32-bit words and carries each as one
 * packet over a socket, with an open descriptor beside it where the kind calls for one. A record
 * goes from encodeRequest or encodeReply to sendPacket; on the other side receivePacket yields the
 * bytes, their size and a descriptor count, which decodeRequest or decodeReply judges before
 * filling in a result. The functions keep no state between calls, so matching sequence numbers is
 * left to the callers. Received descriptors belong to the caller until closeDescriptors releases
 * them.
 */
#include "platform/posix/privilege_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vostrel::platform::privsep {
namespace {

// "VPRQ" and "VPRP": a record of the other direction, or of nothing, never passes for one.
constexpr std::uint32_t kRequestMagic = 0x56505251;
constexpr std::uint32_t kReplyMagic = 0x56505250;

// The field is a word index, not a byte offset: field 3 fills bytes 12 to 15. Nothing checks it
// against N, so it must stay below N / 4. Words keep the machine's own byte order, which suits two
// processes on one host.
template <std::size_t N>
void put(std::array<std::uint8_t, N>& record, std::size_t field, std::uint32_t value) {
    std::memcpy(record.data() + field * 4, &value, 4);
}

std::uint32_t get(const std::uint8_t* data, std::size_t field) {
    std::uint32_t value = 0;
    std::memcpy(&value, data + field * 4, 4);
    return value;
}

// Copies the bits unchanged, so a negative number survives encodeReply's cast to unsigned: -1
// travels as 0xFFFFFFFF and is -1 again here.
std::int32_t getSigned(const std::uint8_t* data, std::size_t field) {
    std::int32_t value = 0;
    std::memcpy(&value, data + field * 4, 4);
    return value;
}

// Room for the two descriptors kept of a packet; a third makes the packet Truncated.
constexpr std::size_t kControlSpace = CMSG_SPACE(2 * sizeof(int));

}  // namespace

// The word order is the wire format and must change together with decodeRequest: magic, kind,
// sequence, argument, 16 bytes in all.
std::array<std::uint8_t, kRequestSize> encodeRequest(const Request& request) {
    std::array<std::uint8_t, kRequestSize> record{};
    put(record, 0, kRequestMagic);
    put(record, 1, static_cast<std::uint32_t>(request.kind));
    put(record, 2, request.sequence);
    put(record, 3, request.argument);
    return record;
}

std::array<std::uint8_t, kReplySize> encodeReply(const Reply& reply) {
    std::array<std::uint8_t, kReplySize> record{};
    put(record, 0, kReplyMagic);
    put(record, 1, static_cast<std::uint32_t>(reply.kind));
    put(record, 2, reply.sequence);
    put(record, 3, reply.value);
    put(record, 4, static_cast<std::uint32_t>(reply.error));
    put(record, 5, static_cast<std::uint32_t>(reply.exitCode));
    put(record, 6, reply.flags);
    return record;
}

// The request is written only after every check has passed, so a refused record leaves it as it
// was. Descriptors are merely counted here; closing them after a refusal is up to the caller.
Broken decodeRequest(const std::uint8_t* data, std::size_t size, int descriptors,
                     Request& request) {
    // Comes first because the reads below take fixed offsets and trust the length.
    if (data == nullptr || size != kRequestSize) return Broken::Size;
    if (get(data, 0) != kRequestMagic) return Broken::Magic;
    const std::uint32_t kind = get(data, 1);
    const std::uint32_t argument = get(data, 3);
    int descriptorsNeeded = 0;
    switch (static_cast<RequestKind>(kind)) {
        case RequestKind::ReadConfiguration:
            if (argument != 0) return Broken::BadArgument;
            break;
        case RequestKind::BindListener:
            // Keeps the port within 16 bits: 65536 would become 0 if narrowed, and binding to port
            // 0 lets the kernel pick one.
            if (argument == 0 || argument > 65535) return Broken::BadArgument;
            descriptorsNeeded = 1;
            break;
        case RequestKind::StartScript:
            if (argument != static_cast<std::uint32_t>(ScriptKind::Shutdown) &&
                argument != static_cast<std::uint32_t>(ScriptKind::Drill)) {
                return Broken::BadArgument;
            }
            break;
        case RequestKind::SwitchCardOff:
            if (argument != 1 && argument != 2) return Broken::BadArgument;
            break;
        default:
            return Broken::UnknownKind;
    }
    // The count must match exactly: BindListener without a descriptor is refused, and so is
    // StartScript with one.
    if (descriptors != descriptorsNeeded) return Broken::Descriptor;
    request.kind = static_cast<RequestKind>(kind);
    request.sequence = get(data, 2);
    request.argument = argument;
    return Broken::None;
}

Broken decodeReply(const std::uint8_t* data, std::size_t size, int descriptors, Reply& reply) {
    if (data == nullptr || size != kReplySize) return Broken::Size;
    if (get(data, 0) != kReplyMagic) return Broken::Magic;
    const std::uint32_t kind = get(data, 1);
    const std::uint32_t value = get(data, 3);
    int descriptorsAllowed = 0;
    switch (static_cast<ReplyKind>(kind)) {
        case ReplyKind::Configuration:
            // Relies on TooLong being the highest status; one added after it would be refused
            // until this bound moves.
            if (value > static_cast<std::uint32_t>(ConfigurationStatus::TooLong)) {
                return Broken::BadArgument;
            }
            // The text comes with every status but these two.
            if (value != static_cast<std::uint32_t>(ConfigurationStatus::Absent) &&
                value != static_cast<std::uint32_t>(ConfigurationStatus::OpenFailed)) {
                descriptorsAllowed = 1;
            }
            break;
        case ReplyKind::Bound:
        case ReplyKind::Started:
        case ReplyKind::NotStarted:
        case ReplyKind::Ended:
            break;
        case ReplyKind::Refused:
            if (value < 1 || value > static_cast<std::uint32_t>(Refusal::NotAFreshSocket)) {
                return Broken::BadArgument;
            }
            break;
        default:
            return Broken::UnknownKind;
    }
    // An exact match despite the variable's name: a Configuration reply that should bring its text
    // is also refused when the descriptor is absent.
    if (descriptors != descriptorsAllowed) return Broken::Descriptor;
    reply.kind = static_cast<ReplyKind>(kind);
    reply.sequence = get(data, 2);
    reply.value = value;
    reply.error = getSigned(data, 4);
    reply.exitCode = getSigned(data, 5);
    reply.flags = get(data, 6);
    return Broken::None;
}

const char* brokenText(Broken broken) {
    switch (broken) {
        case Broken::None: return "sound";
        case Broken::Size: return "a record of the wrong size";
        case Broken::Magic: return "a record that is not the channel's";
        case Broken::UnknownKind: return "an unknown kind of record";
        case Broken::BadArgument: return "an argument outside its values";
        case Broken::Descriptor: return "descriptors that the record does not take";
    }
    return "unknown";
}

const char* refusalText(Refusal refusal) {
    switch (refusal) {
        case Refusal::OutOfOrder: return "out of order";
        case Refusal::NotConfigured: return "the settings tell that card nothing";
        case Refusal::WrongPort: return "not the configured port";
        case Refusal::NotAFreshSocket: return "not an unbound IPv4 TCP socket";
    }
    return "unknown";
}

// Up to two descriptors pass to the caller whatever the packet's status, Truncated included, so
// they have to be closed even when the record is discarded.
Received receivePacket(int channel, std::uint8_t* buffer, std::size_t capacity) {
    Received received;
    alignas(cmsghdr) unsigned char control[kControlSpace];
    iovec vector{buffer, capacity};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t count;
    do {
        // Close-on-exec is set as the descriptors arrive, leaving no moment in which a program
        // started by another thread could inherit them.
        count = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        received.status = Received::Status::Failed;
        return received;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // The header's length includes the header itself. On 64-bit Linux that is 16 bytes, so a
        // length of 24 means (24 - 16) / 4 = 2 descriptors.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (received.descriptorCount < 2) {
                received.descriptors[received.descriptorCount++] = descriptor;
            } else {
                ::close(descriptor);
            }
        }
    }
    received.size = static_cast<std::size_t>(count);
    // A packet of no bytes is how a sequenced-packet socket shows the peer's close; the peer
    // sends none otherwise.
    if (count == 0 && received.descriptorCount == 0) {
        received.status = Received::Status::Closed;
    } else if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        // The size alone cannot show this: a 20-byte packet read into a 16-byte buffer reports 16,
        // which would pass for a whole request.
        received.status = Received::Status::Truncated;
    } else {
        received.status = Received::Status::Record;
    }
    return received;
}

// A negative descriptor means none is sent. The receiver gets its own duplicate, so the caller
// still has to close the one it passed.
bool sendPacket(int channel, const std::uint8_t* data, std::size_t size, int descriptor) {
    iovec vector{const_cast<std::uint8_t*>(data), size};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // The length leaves out the trailing padding that CMSG_SPACE adds; receivePacket derives
        // its descriptor count from it.
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    }
    ssize_t sent;
    do {
        // A peer that has closed its end gives EPIPE and a false return instead of a SIGPIPE.
        sent = ::sendmsg(channel, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

void closeDescriptors(Received& received) {
    for (int i = 0; i < received.descriptorCount; ++i) {
        ::close(received.descriptors[i]);
        received.descriptors[i] = -1;
    }
    // With the count back at zero, a second call does nothing and cannot close a number that has
    // since been reused.
    received.descriptorCount = 0;
}

}  // namespace vostrel::platform::privsep
