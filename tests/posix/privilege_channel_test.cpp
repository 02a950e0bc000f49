// The records of the channel between the network side and the privileged helper, and the
// packets that carry them over a real socket pair.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/privilege_channel.h"

namespace vostrel::platform::privsep {
namespace {

// Takes the kind as a plain number and casts it, so a test can also encode kinds that the enum
// does not name, such as 0 or 5. The record is copied into a vector because the cases shorten,
// lengthen and compare it.
std::vector<std::uint8_t> requestBytes(std::uint32_t kind, std::uint32_t argument,
                                       std::uint32_t sequence = 7) {
    Request request;
    request.kind = static_cast<RequestKind>(kind);
    request.sequence = sequence;
    request.argument = argument;
    const auto record = encodeRequest(request);
    return {record.begin(), record.end()};
}

// The cases hold the edges of the accepted ranges: ports 1 and 65535, scripts 1 and 2, cards 1 and
// 2. The bind requests are the ones that must come with a descriptor.
TEST(PrivilegeChannelTest, SoundRequestsReadBackAsSent) {
    const struct {
        RequestKind kind;
        std::uint32_t argument;
        int descriptors;
    } cases[] = {
        {RequestKind::ReadConfiguration, 0, 0},
        {RequestKind::BindListener, 1, 1},
        {RequestKind::BindListener, 65535, 1},
        {RequestKind::StartScript, 1, 0},
        {RequestKind::StartScript, 2, 0},
        {RequestKind::SwitchCardOff, 1, 0},
        {RequestKind::SwitchCardOff, 2, 0},
    };
    for (const auto& c : cases) {
        // A sequence with all 32 bits set comes back changed if encoding or decoding drops or
        // sign-extends part of the field.
        const auto bytes = requestBytes(static_cast<std::uint32_t>(c.kind), c.argument, 0xFFFFFFFF);
        Request request;
        ASSERT_EQ(decodeRequest(bytes.data(), bytes.size(), c.descriptors, request), Broken::None)
            << static_cast<int>(c.kind) << " " << c.argument;
        EXPECT_EQ(request.kind, c.kind);
        EXPECT_EQ(request.argument, c.argument);
        EXPECT_EQ(request.sequence, 0xFFFFFFFFu);
    }
}

TEST(PrivilegeChannelTest, EveryBrokenRequestIsNamed) {
    // A start of script 1, valid as it stands, so the cases cut or extended from it are wrong in
    // their length alone.
    std::vector<std::uint8_t> sound = requestBytes(3, 1);
    std::vector<std::uint8_t> withByteMore = sound;
    withByteMore.push_back(0);
    Reply anyReply;
    anyReply.kind = ReplyKind::Started;
    const auto replyRecord = encodeReply(anyReply);
    // A reply record cut to the length of a request passes the size check, which leaves the
    // leading mark to tell the two record types apart.
    std::vector<std::uint8_t> replyPrefix(replyRecord.begin(), replyRecord.begin() + kRequestSize);
    std::vector<std::uint8_t> zeros(kRequestSize, 0);
    // Where a record has several faults, the expected name fixes the order of the checks: the
    // all-zero record also has kind 0, yet Magic is reported and not UnknownKind. The bad bind
    // ports come with their one descriptor, so the argument is their sole fault.
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        int descriptors;
        Broken expected;
    } cases[] = {
        {"nothing", {}, 0, Broken::Size},
        {"one byte short", {sound.begin(), sound.end() - 1}, 0, Broken::Size},
        {"one byte more", withByteMore, 0, Broken::Size},
        {"a reply's first bytes", replyPrefix, 0, Broken::Magic},
        {"zeros", zeros, 0, Broken::Magic},
        {"kind 0", requestBytes(0, 0), 0, Broken::UnknownKind},
        {"kind 5", requestBytes(5, 0), 0, Broken::UnknownKind},
        {"kind 2^32-1", requestBytes(0xFFFFFFFF, 0), 0, Broken::UnknownKind},
        {"configuration with an argument", requestBytes(1, 1), 0, Broken::BadArgument},
        {"bind to port 0", requestBytes(2, 0), 1, Broken::BadArgument},
        {"bind to port 65536", requestBytes(2, 65536), 1, Broken::BadArgument},
        {"script 0", requestBytes(3, 0), 0, Broken::BadArgument},
        {"an unknown script", requestBytes(3, 3), 0, Broken::BadArgument},
        {"card 0", requestBytes(4, 0), 0, Broken::BadArgument},
        {"card 3", requestBytes(4, 3), 0, Broken::BadArgument},
        {"bind without a socket", requestBytes(2, 7006), 0, Broken::Descriptor},
        {"bind with two descriptors", requestBytes(2, 7006), 2, Broken::Descriptor},
        {"configuration with a descriptor", requestBytes(1, 0), 1, Broken::Descriptor},
        {"script with a descriptor", requestBytes(3, 1), 1, Broken::Descriptor},
    };
    for (const auto& c : cases) {
        Request request;
        // The value 99 differs from the 7 that requestBytes writes, so a decoder that fills in the
        // request before it has finished checking is caught below.
        request.sequence = 99;
        // For the empty case data() may be null, so the size has to be judged before a byte is
        // read.
        EXPECT_EQ(decodeRequest(c.bytes.data(), c.bytes.size(), c.descriptors, request),
                  c.expected)
            << c.what;
        EXPECT_EQ(request.sequence, 99u) << c.what << ": a broken record must change nothing";
    }
}

TEST(PrivilegeChannelTest, RepliesReadBackAndBrokenOnesAreNamed) {
    Reply ended;
    ended.kind = ReplyKind::Ended;
    ended.value = 12;
    // A process ended by signal 9 is reported in the shell's way, 128 + 9 = 137, and the flag
    // tells it from a program that itself exited with 137.
    ended.exitCode = 128 + 9;
    ended.flags = kEndedBySignal;
    const auto record = encodeReply(ended);
    Reply read;
    ASSERT_EQ(decodeReply(record.data(), record.size(), 0, read), Broken::None);
    EXPECT_EQ(read.kind, ReplyKind::Ended);
    EXPECT_EQ(read.value, 12u);
    EXPECT_EQ(read.exitCode, 137);
    EXPECT_EQ(read.flags, kEndedBySignal);

    // Builds reply bytes without checking that kind and value fit together, which lets the table
    // below hold combinations that the decoder must reject.
    const auto reply = [](ReplyKind kind, std::uint32_t value, std::int32_t error = 0) {
        Reply r;
        r.kind = kind;
        r.value = value;
        r.error = error;
        const auto bytes = encodeReply(r);
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    // Status 0 of a configuration reply means that the text was read, and the text travels as a
    // descriptor. The same bytes are therefore sound with one descriptor and broken with none.
    const auto read_ = reply(ReplyKind::Configuration, 0);
    // Whether a descriptor belongs to a configuration reply depends on its value: 0 needs one,
    // while 1 (absent) and 2 (open failed) must come without. Error 13 goes along with the failed
    // open and does not make the record broken.
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        int descriptors;
        Broken expected;
    } cases[] = {
        {"text read, with it", read_, 1, Broken::None},
        {"text read, without it", read_, 0, Broken::Descriptor},
        {"absent, with a text", reply(ReplyKind::Configuration, 1), 1, Broken::Descriptor},
        {"open failed", reply(ReplyKind::Configuration, 2, 13), 0, Broken::None},
        {"an unknown status", reply(ReplyKind::Configuration, 5), 1, Broken::BadArgument},
        {"refused for no reason", reply(ReplyKind::Refused, 0), 0, Broken::BadArgument},
        {"refused for an unknown reason", reply(ReplyKind::Refused, 5), 0, Broken::BadArgument},
        {"started, with a descriptor", reply(ReplyKind::Started, 1), 1, Broken::Descriptor},
        {"kind 7", reply(static_cast<ReplyKind>(7), 0), 0, Broken::UnknownKind},
        {"a request", requestBytes(1, 0), 0, Broken::Size},
        {"one byte short", {read_.begin(), read_.end() - 1}, 1, Broken::Size},
    };
    for (const auto& c : cases) {
        Reply decoded;
        EXPECT_EQ(decodeReply(c.bytes.data(), c.bytes.size(), c.descriptors, decoded), c.expected)
            << c.what;
    }
}

// The descriptors this process holds, by number.
std::vector<int> openDescriptors() {
    std::vector<int> open;
    DIR* folder = ::opendir("/proc/self/fd");
    // Listing the folder opens a descriptor of its own, which is left out below so that two
    // listings can be compared.
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        // Skips "." and "..", which std::stoi could not convert and would answer with an
        // exception.
        if (entry->d_name[0] == '.') continue;
        const int fd = std::stoi(entry->d_name);
        if (fd != own) open.push_back(fd);
    }
    ::closedir(folder);
    return open;
}

class PacketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SOCK_SEQPACKET keeps packet boundaries: one receive takes one packet, and what does not
        // fit the buffer is dropped instead of turning up in the next receive.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_), 0);
    }
    void TearDown() override {
        // An end that is -1 was never opened or was already closed by the test; closing its old
        // number again could hit an unrelated descriptor.
        if (pair_[0] >= 0) ::close(pair_[0]);
        if (pair_[1] >= 0) ::close(pair_[1]);
    }

    // Sends raw bytes with the descriptors beside them, as a hostile peer could.
    void sendRaw(const std::vector<std::uint8_t>& bytes, const std::vector<int>& descriptors) {
        // The cast is needed because iovec has no const form; sendmsg only reads from the buffer.
        iovec vector{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        // Room for eight descriptors, so callers must pass no more than that.
        std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * 8));
        // Without descriptors msg_control stays null and the packet carries no control data at
        // all.
        if (!descriptors.empty()) {
            message.msg_control = control.data();
            message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            // CMSG_LEN leaves out the padding after the data, while CMSG_SPACE above includes it.
            // With five descriptors on 64-bit Linux that is 16 + 20 = 36 bytes against 40.
            header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
            std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
        }
        ASSERT_EQ(::sendmsg(pair_[0], &message, 0), static_cast<ssize_t>(bytes.size()));
    }

    int pair_[2] = {-1, -1};
};

TEST_F(PacketTest, ARecordArrivesWholeWithItsDescriptor) {
    const auto record = requestBytes(2, 7006);
    int piped[2];
    ASSERT_EQ(::pipe(piped), 0);
    ASSERT_TRUE(sendPacket(pair_[0], record.data(), record.size(), piped[0]));
    // One byte more than a request, so that the size checked below is the packet's own and not the
    // limit of the buffer.
    std::uint8_t buffer[kRequestSize + 1];
    Received received = receivePacket(pair_[1], buffer, sizeof buffer);
    ASSERT_EQ(received.status, Received::Status::Record);
    EXPECT_EQ(received.size, kRequestSize);
    EXPECT_EQ(std::memcmp(buffer, record.data(), kRequestSize), 0);
    // The receiver gets a new descriptor for the same open pipe. It is released with
    // closeDescriptors, apart from the sender's piped[0], which stays open until the test closes
    // it.
    ASSERT_EQ(received.descriptorCount, 1);
    // The same pipe: what goes in at its other end comes out here.
    ASSERT_EQ(::write(piped[1], "x", 1), 1);
    char read = 0;
    EXPECT_EQ(::read(received.descriptors[0], &read, 1), 1);
    EXPECT_EQ(read, 'x');
    closeDescriptors(received);
    ::close(piped[0]);
    ::close(piped[1]);
}

TEST_F(PacketTest, TooLongOrTooManyDescriptorsIsTruncatedAndLeavesNothingOpen) {
    // Taken before the first packet, so the comparison at the end covers both truncated receives.
    const std::vector<int> before = openDescriptors();
    std::vector<std::uint8_t> longer = requestBytes(3, 1);
    // The packet is 99 bytes longer than the receive buffer, so its end is cut off.
    longer.resize(kRequestSize + 100, 0xAB);
    sendRaw(longer, {});
    std::uint8_t buffer[kRequestSize + 1];
    Received received = receivePacket(pair_[1], buffer, sizeof buffer);
    EXPECT_EQ(received.status, Received::Status::Truncated);

    // Descriptors 0, 1 and 2 are the standard streams, and a number may be sent twice. Five are
    // more than receivePacket accepts, but those that fit its control buffer are already installed
    // in this process when the cut is noticed, so they have to be closed.
    sendRaw(requestBytes(2, 7006), {0, 1, 2, 0, 1});
    received = receivePacket(pair_[1], buffer, sizeof buffer);
    EXPECT_EQ(received.status, Received::Status::Truncated);
    closeDescriptors(received);
    // Compares the numbers themselves, so a descriptor left open shows up as an additional entry.
    EXPECT_EQ(openDescriptors(), before);

    // The packets after a broken one still arrive one by one.
    sendRaw(requestBytes(1, 0), {});
    // Neither the cut bytes nor the surplus descriptors of the earlier packets may spill into this
    // one.
    received = receivePacket(pair_[1], buffer, sizeof buffer);
    EXPECT_EQ(received.status, Received::Status::Record);
    EXPECT_EQ(received.size, kRequestSize);
}

TEST_F(PacketTest, ThePeersCloseIsClosed) {
    ::close(pair_[0]);
    // Marks the end as closed so that TearDown does not close the number a second time.
    pair_[0] = -1;
    std::uint8_t buffer[kRequestSize + 1];
    EXPECT_EQ(receivePacket(pair_[1], buffer, sizeof buffer).status, Received::Status::Closed);
}

}  // namespace
}  // namespace vostrel::platform::privsep
