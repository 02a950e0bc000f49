// What the privileged helper answers each request of the network side, which it takes as
// hostile, with its operations recorded instead of done.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/privileged_dispatch.h"

namespace vostrel::platform::privsep {
namespace {

const std::vector<std::string> kCard1 = {"-i", "192.0.2.10", "-p", "7006", "-d", "1", "-s"};
const std::vector<std::string> kCard2 = {"-i", "192.0.2.11", "-p", "7006", "-d", "1", "-s"};

// Stands in for the system side: each call is written to one log in order, and the answers come
// from the public fields, which a test may change between requests.
class RecordingOperations final : public PrivilegedOperations {
public:
    ConfigurationText readConfiguration() override {
        calls.push_back("read");
        ConfigurationText text;
        text.status = ConfigurationStatus::Read;
        // Just a number to recognise in the answer; no such descriptor is opened here.
        text.descriptor = 41;
        // The limits are copied at the moment of the read, so a test has to set them before it
        // asks for the configuration.
        text.limits = limits;
        return text;
    }
    bool isFreshSocket(int descriptor) override {
        calls.push_back("fresh " + std::to_string(descriptor));
        return freshSocket;
    }
    int bindListener(int descriptor, std::uint16_t port) override {
        calls.push_back("bind " + std::to_string(descriptor) + " " + std::to_string(port));
        return bindError;
    }

    PrivilegedLimits limits;
    bool freshSocket = true;
    int bindError = 0;
    std::vector<std::string> calls;
};

class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() { operations.limits.listenPort = 7006; }

    // Sends the request through the real encoding, so handle() decodes a whole record as it would
    // from the channel. A negative descriptor means none: the array is still passed, but with a
    // count of 0.
    DispatchAnswer ask(RequestKind kind, std::uint32_t argument, int descriptor = -1) {
        Request request;
        request.kind = kind;
        // Counted up before use, so after a call the member equals the number of the request just
        // sent, and replies can be compared with it.
        request.sequence = ++sequence;
        request.argument = argument;
        const auto record = encodeRequest(request);
        const int descriptors[1] = {descriptor};
        return dispatch.handle(record.data(), record.size(), descriptors, descriptor >= 0 ? 1 : 0);
    }

    // Brings the dispatch past its first step, without which it refuses the other requests, and
    // then empties the log so that tests see just the calls that follow.
    void readConfiguration() {
        const DispatchAnswer answer = ask(RequestKind::ReadConfiguration, 0);
        ASSERT_EQ(answer.reply.kind, ReplyKind::Configuration);
        operations.calls.clear();
    }

    // A refusal answers a well-formed request that is not allowed: the channel stays open and no
    // descriptor goes back. A broken record, in contrast, ends the channel.
    static void expectRefused(const DispatchAnswer& answer, Refusal refusal) {
        EXPECT_FALSE(answer.endChannel);
        EXPECT_EQ(answer.reply.kind, ReplyKind::Refused);
        EXPECT_EQ(answer.reply.value, static_cast<std::uint32_t>(refusal));
        EXPECT_EQ(answer.descriptor, -1);
    }

    // Must be declared before dispatch, which is constructed from it; members are initialised in
    // the order of their declaration.
    RecordingOperations operations;
    PrivilegedDispatch dispatch{operations};
    std::uint32_t sequence = 100;
};

TEST_F(DispatchTest, NothingButTheConfigurationBeforeIt) {
    // The braced list sends all three requests, in this order, before the first answer is checked.
    for (const DispatchAnswer& answer :
         {ask(RequestKind::StartScript, 1), ask(RequestKind::BindListener, 7006, 9),
          ask(RequestKind::SwitchCardOff, 1)}) {
        expectRefused(answer, Refusal::OutOfOrder);
        EXPECT_EQ(answer.start.program, StartOrder::Program::None);
    }
    // Not even the socket of the bind request was looked at.
    EXPECT_TRUE(operations.calls.empty());

    const DispatchAnswer answer = ask(RequestKind::ReadConfiguration, 0);
    EXPECT_EQ(answer.reply.kind, ReplyKind::Configuration);
    // The three refused requests used up 101 to 103, so this one and its reply carry 104. The
    // refusals did not keep the configuration from being read afterwards.
    EXPECT_EQ(answer.reply.sequence, sequence);
    EXPECT_EQ(answer.reply.value, static_cast<std::uint32_t>(ConfigurationStatus::Read));
    EXPECT_EQ(answer.descriptor, 41);
    // Read once: the settings it gave stand.
    expectRefused(ask(RequestKind::ReadConfiguration, 0), Refusal::OutOfOrder);
    // A single entry shows that the second request was refused without reading again.
    EXPECT_EQ(operations.calls, std::vector<std::string>{"read"});
}

TEST_F(DispatchTest, OnlyTheConfiguredPortIsBoundAndOnlyOnAFreshSocket) {
    readConfiguration();
    // The port is compared before the descriptor is examined, hence the empty log below.
    expectRefused(ask(RequestKind::BindListener, 22, 9), Refusal::WrongPort);
    EXPECT_TRUE(operations.calls.empty());

    operations.freshSocket = false;
    expectRefused(ask(RequestKind::BindListener, 7006, 9), Refusal::NotAFreshSocket);
    // The freshness check comes before the bind and stops it: no "bind" entry follows.
    EXPECT_EQ(operations.calls, std::vector<std::string>{"fresh 9"});

    operations.calls.clear();
    operations.freshSocket = true;
    operations.bindError = 98;  // EADDRINUSE, passed on for the listener's own report
    DispatchAnswer answer = ask(RequestKind::BindListener, 7006, 9);
    // A bind that the system rejects is still answered with Bound, not Refused; the error number
    // in the reply tells the failure from a success, which has 0.
    EXPECT_EQ(answer.reply.kind, ReplyKind::Bound);
    EXPECT_EQ(answer.reply.error, 98);
    EXPECT_EQ(operations.calls, (std::vector<std::string>{"fresh 9", "bind 9 7006"}));
}

TEST_F(DispatchTest, TheScriptIsOrderedWithoutAnythingFromTheRequest) {
    readConfiguration();
    for (const ScriptKind kind : {ScriptKind::Shutdown, ScriptKind::Drill}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const DispatchAnswer answer = ask(RequestKind::StartScript, static_cast<std::uint32_t>(kind));
        EXPECT_FALSE(answer.endChannel);
        // The dispatch starts nothing itself: it hands back an order in start, and the caller
        // carries it out.
        EXPECT_EQ(answer.start.program, StartOrder::Program::Script);
        EXPECT_EQ(answer.start.script, kind);
        EXPECT_TRUE(answer.start.arguments.empty());
        // The reply, Started or NotStarted, follows the start; it answers this request.
        EXPECT_EQ(answer.reply.sequence, sequence);
        EXPECT_TRUE(operations.calls.empty());
    }
}

TEST_F(DispatchTest, TheSenderGetsTheSettingsArgumentsForThatCardOnly) {
    // Cards are numbered from 1 and the array from 0, so entry 1 belongs to card 2. Card 1 keeps
    // its default entry and counts as not configured.
    operations.limits.switchOffArguments[1] = kCard2;
    readConfiguration();
    DispatchAnswer answer = ask(RequestKind::SwitchCardOff, 1);
    // Card 1 is a valid argument without settings, so it is refused and the channel goes on; card
    // 3 in the next test makes the record itself broken.
    expectRefused(answer, Refusal::NotConfigured);
    EXPECT_EQ(answer.start.program, StartOrder::Program::None);
    answer = ask(RequestKind::SwitchCardOff, 2);
    EXPECT_EQ(answer.start.program, StartOrder::Program::Sender);
    EXPECT_EQ(answer.start.arguments, kCard2);
    EXPECT_EQ(answer.reply.sequence, sequence);
}

TEST_F(DispatchTest, ABrokenRecordEndsTheChannelWithoutDoingAnything) {
    // With card 1 configured and the configuration read, neither a missing setting nor the order
    // of requests can be the reason for the rejections below.
    operations.limits.switchOffArguments[0] = kCard1;
    readConfiguration();
    Request script;
    script.kind = RequestKind::StartScript;
    script.argument = 1;
    const auto sound = encodeRequest(script);
    std::vector<std::uint8_t> longer(sound.begin(), sound.end());
    // The first bytes are still a sound request, so a decoder that looked just at the part it
    // needs would start the script.
    longer.resize(4096, 0);
    Request unknown;
    unknown.kind = static_cast<RequestKind>(77);
    const auto unknownRecord = encodeRequest(unknown);
    Request otherCard;
    otherCard.kind = RequestKind::SwitchCardOff;
    otherCard.argument = 3;
    const auto otherCardRecord = encodeRequest(otherCard);
    // The same array goes with each case, but the count decides: where it is 0, the 9 in it must
    // be ignored.
    const int socketDescriptor[1] = {9};
    const struct {
        const char* what;
        const std::uint8_t* data;
        std::size_t size;
        int descriptors;
        Broken expected;
    } cases[] = {
        {"short", sound.data(), sound.size() - 4, 0, Broken::Size},
        {"empty", sound.data(), 0, 0, Broken::Size},
        {"oversized", longer.data(), longer.size(), 0, Broken::Size},
        {"unknown kind", unknownRecord.data(), unknownRecord.size(), 0, Broken::UnknownKind},
        {"card 3", otherCardRecord.data(), otherCardRecord.size(), 0, Broken::BadArgument},
        {"script with a descriptor", sound.data(), sound.size(), 1, Broken::Descriptor},
    };
    for (const auto& c : cases) {
        // One dispatch takes all the cases in turn, so an earlier broken record must not change
        // the fault named for a later one. Ending the channel is left to the caller, who is told
        // by endChannel.
        const DispatchAnswer answer = dispatch.handle(c.data, c.size, socketDescriptor,
                                                      c.descriptors);
        EXPECT_TRUE(answer.endChannel) << c.what;
        EXPECT_EQ(answer.broken, c.expected) << c.what;
        EXPECT_EQ(answer.descriptor, -1) << c.what;
        EXPECT_EQ(answer.start.program, StartOrder::Program::None) << c.what;
    }
    EXPECT_TRUE(operations.calls.empty());
}

}  // namespace
}  // namespace vostrel::platform::privsep
