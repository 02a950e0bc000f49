#include "agent/output_source_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "fakes/fake_net_probes.h"

namespace vostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Everything behind the community for the default enterprise number, from the PDU tag to the
// NULL value: the same 31 bytes whatever the community.
const Bytes kTemplate = {0xA0, 0x1D, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00,
                         0x30, 0x12, 0x30, 0x10, 0x06, 0x0C, 0x2B, 0x06, 0x01, 0x04, 0x01,
                         0xA3, 0x46,  // 4550 in base 128: 35, 70
                         0x01, 0x01, 0x04, 0x01, 0x00, 0x05, 0x00};

TEST(OutputSourceRequest, CommunityLengthsChangeOnlyTheTwoLengthBytes) {
    static_assert(kDefaultSnmpEnterprise == 4550, "the template spells out 4550");
    const struct {
        const char* community;
        std::size_t size;
        std::uint8_t messageLength;
    } cases[] = {
        {"", 38, 0x24},
        {"public", 44, 0x2A},
        {"0123456789abcdef", 54, 0x34},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.community);
        const Bytes community = bytesOf(c.community);
        const Bytes expected = concat(
            concat(Bytes{0x30, c.messageLength, 0x02, 0x01, 0x00, 0x04,
                         static_cast<std::uint8_t>(community.size())},
                   community),
            kTemplate);
        const Bytes request = buildOutputSourceRequest(c.community, kDefaultSnmpEnterprise);
        EXPECT_EQ(request.size(), c.size);
        EXPECT_EQ(request, expected);
    }
}

TEST(OutputSourceRequest, LongerCommunityIsCutAtSixteen) {
    EXPECT_EQ(buildOutputSourceRequest("0123456789abcdefXYZ", kDefaultSnmpEnterprise),
              buildOutputSourceRequest("0123456789abcdef", kDefaultSnmpEnterprise));
}

TEST(OutputSourceRequest, EnterpriseNumbersOfOtherSizesKeepEveryLengthRight) {
    // The object identifier grows or shrinks with the number's encoding, and every enclosing
    // length with it.
    const struct {
        std::uint32_t enterprise;
        Bytes arc;
    } cases[] = {
        {9, {0x09}},
        {128, {0x81, 0x00}},
        {16383, {0xFF, 0x7F}},
        {32473, {0x81, 0xFD, 0x59}},
        {0xFFFFFFFFu, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enterprise);
        const Bytes request = buildOutputSourceRequest("pub", c.enterprise);
        const int grow = static_cast<int>(c.arc.size()) - 2;
        ASSERT_EQ(static_cast<int>(request.size()), 41 + grow);
        EXPECT_EQ(request[1], 39 + grow);            // message
        EXPECT_EQ(request[11], 0x1D + grow);         // GetRequest-PDU
        EXPECT_EQ(request[22], 0x12 + grow);         // variable-bindings list
        EXPECT_EQ(request[24], 0x10 + grow);         // variable binding
        EXPECT_EQ(request[26], 0x0C + grow);         // object identifier
        EXPECT_EQ(Bytes(request.begin() + 32, request.begin() + 32 + c.arc.size()), c.arc);
        EXPECT_EQ(Bytes(request.end() - 7, request.end()),
                  (Bytes{0x01, 0x01, 0x04, 0x01, 0x00, 0x05, 0x00}));
    }
}

TEST(OutputSourceAnswer, TheLastByteIsTheSignedValue) {
    const Bytes header = {0x30, 0x29, 0x02, 0x01, 0x00, 0x04, 0x06, 'p', 'u', 'b', 'l', 'i', 'c'};
    const struct {
        const char* name;
        Bytes answer;
        std::int32_t value;
    } cases[] = {
        {"normal", concat(header, {0x02, 0x01, 0x03}), 3},
        {"battery", concat(header, {0x02, 0x01, 0x05}), 5},
        {"last byte 0x83", concat(header, {0x02, 0x01, 0x83}), -125},
        {"NULL value of an error answer", concat(header, {0x05, 0x00}), 0},
        {"empty datagram", {}, 0},
        {"one byte", {0x7F}, 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readOutputSourceAnswer(c.answer), c.value);
    }
}

TEST(OutputSourceQueryTest, SendsTheRequestToTheCardAndReadsTheAnswer) {
    fakes::FakeDatagramExchange exchange;
    exchange.answer = {0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(OutputSourceQuery(exchange, "192.0.2.7", "161", "private", 5000, 9999), 5);
    ASSERT_EQ(exchange.calls.size(), 1u);
    EXPECT_EQ(exchange.calls[0].address, "192.0.2.7");
    EXPECT_EQ(exchange.calls[0].port, 161);
    EXPECT_EQ(exchange.calls[0].timeoutMs, 5000);
    EXPECT_EQ(exchange.calls[0].request, buildOutputSourceRequest("private", 9999));
}

TEST(OutputSourceQueryTest, PortTextIsReadAsADecimalNumber) {
    const struct {
        const char* text;
        std::uint16_t port;
    } cases[] = {{"161", 161}, {"1161x", 1161}, {"", 0}, {"snmp", 0}, {"70000", 4464}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fakes::FakeDatagramExchange exchange;
        OutputSourceQuery(exchange, "192.0.2.7", c.text, "public", 100, kDefaultSnmpEnterprise);
        ASSERT_EQ(exchange.calls.size(), 1u);
        EXPECT_EQ(exchange.calls[0].port, c.port);
    }
}

TEST(OutputSourceQueryTest, EveryFailureHasItsCodeAndIsNotAbove0) {
    using platform::DatagramOutcome;
    const struct {
        DatagramOutcome outcome;
        std::int32_t result;
    } cases[] = {
        {DatagramOutcome::StartupFailed, -1},   {DatagramOutcome::SocketFailed, -2},
        {DatagramOutcome::ReadinessFailed, -3}, {DatagramOutcome::NoAnswer, -5},
        {DatagramOutcome::EventsUnreadable, -6}, {DatagramOutcome::NoReadEvent, -7},
        {DatagramOutcome::ReceiveFailed, -8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        fakes::FakeDatagramExchange exchange;
        exchange.outcome = c.outcome;
        // A value left in the buffer must not leak into a failure.
        exchange.answer = {0x02, 0x01, 0x03};
        EXPECT_EQ(OutputSourceQuery(exchange, "192.0.2.7", "161", "public", 100,
                                    kDefaultSnmpEnterprise),
                  c.result);
    }
}

}  // namespace
}  // namespace vostrel
