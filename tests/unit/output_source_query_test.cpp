/*
 * Tests the SNMPv1 query for a card's output source in three steps: the bytes of the request, the
 * judging of a single datagram, and the whole query over a fake datagram exchange. The helpers
 * here encode BER on their own, so an error in the query's encoder is not repeated in the expected
 * bytes. Response holds a valid answer to the request-id kId, and a test changes some of its
 * fields before calling build(). The fake exchange records each call and offers prepared
 * datagrams, or replies computed from the request, until one is accepted.
 */
#include "agent/output_source_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "fakes/fake_net_probes.h"
#include "fakes/output_source_results.h"

namespace vostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fakes::kSilent;
using fakes::source;

// Four different bytes, so that a wrong byte order shows. The top bit is clear, so the number
// takes exactly four content bytes.
constexpr std::int32_t kId = 0x4A3B2C1D;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Takes the first part by value and returns it extended, so calls can be nested and the caller's
// parts stay as they were.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A BER element with a definite length, written out here rather than with the query's own
// encoder: short form below 128, else the long form with as many bytes as lengthBytes asks
// (0: the fewest).
Bytes tlv(std::uint8_t tag, const Bytes& contents, std::size_t lengthBytes = 0) {
    // Tag, length, contents. Contents of 1000 bytes get the length 82 03 E8; with lengthBytes 2,
    // contents of 3 bytes get 82 00 03, which is longer than needed but still valid BER.
    Bytes out{tag};
    std::size_t size = contents.size();
    if (size < 0x80 && lengthBytes == 0) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else {
        Bytes digits;
        // Splits the size into bytes, the most significant first. A size of 0 gives none and
        // relies on the padding below.
        for (std::size_t rest = size; rest != 0; rest >>= 8) {
            digits.insert(digits.begin(), static_cast<std::uint8_t>(rest & 0xFF));
        }
        while (digits.size() < lengthBytes) digits.insert(digits.begin(), 0x00);
        // The top bit marks the long form, and the low seven bits count the length bytes that
        // follow.
        out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
        out.insert(out.end(), digits.begin(), digits.end());
    }
    return concat(out, contents);
}

// The shortest two's complement form of the value, as the content of an INTEGER. Negative values
// rely on the right shift keeping the sign.
Bytes integer(std::int64_t value) {
    Bytes contents;
    for (;;) {
        contents.insert(contents.begin(), static_cast<std::uint8_t>(value & 0xFF));
        value >>= 8;
        const bool sign = (contents.front() & 0x80) != 0;
        // Stops when what is left is nothing but the sign of the byte just written. 128 gives 80,
        // which would read as negative, so another round puts 00 in front; -131 gives 7D, which
        // would read as positive, so FF is put in front.
        if ((value == 0 && !sign) || (value == -1 && sign)) break;
    }
    return tlv(0x02, contents);
}

// The object asked for: 1.3.6.1.4.1.4550.1.1.4.1.0.
const Bytes kObject = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xA3, 0x46, 0x01, 0x01, 0x04, 0x01, 0x00};

// An SNMPv1 message as a card would answer; each field can be changed to make a bad one.
struct Response {
    // Version, request-id, error fields and bindings hold complete elements with tag and length,
    // so a test can put in malformed ones. Version number 0 stands for SNMPv1.
    Bytes version = integer(0);
    std::string community = "public";
    // GetResponse-PDU. The request itself carries 0xA0.
    std::uint8_t pduTag = 0xA2;
    Bytes requestId = integer(kId);
    Bytes errorStatus = integer(0);
    Bytes errorIndex = integer(0);
    std::vector<Bytes> bindings = {tlv(0x30, concat(tlv(0x06, kObject), integer(3)))};
    // Applied by build() to the community, the bindings list, the PDU and the message; elements
    // already encoded in the fields keep their own lengths.
    std::size_t lengthBytes = 0;  // the long form everywhere when not 0
    Bytes trailer;                // bytes after the message

    // Works from the inside out, because an enclosing length can only be written once its contents
    // are complete.
    Bytes build() const {
        Bytes list;
        for (const Bytes& b : bindings) list = concat(list, b);
        const Bytes pdu = concat(concat(concat(requestId, errorStatus), errorIndex),
                                 tlv(0x30, list, lengthBytes));
        const Bytes message = concat(concat(version, tlv(0x04, bytesOf(community), lengthBytes)),
                                     tlv(pduTag, pdu, lengthBytes));
        // The trailer stays outside the message's length, which makes it surplus data in the
        // datagram rather than part of the message.
        return concat(tlv(0x30, message, lengthBytes), trailer);
    }
};

Bytes binding(const Bytes& object, const Bytes& value) {
    return tlv(0x30, concat(tlv(0x06, object), value));
}

// An otherwise valid answer whose only binding carries the given value, which may be any element,
// an INTEGER or not.
Bytes withValue(const Bytes& value) {
    Response r;
    r.bindings = {binding(kObject, value)};
    return r.build();
}

TEST(OutputSourceRequest, CommunityLengthsChangeOnlyTheTwoLengthBytes) {
    static_assert(kDefaultSnmpEnterprise == 4550, "the template spells out 4550");
    // Everything behind the community, from the PDU tag to the NULL value: the same 34 bytes
    // whatever the community.
    const Bytes tail = {0xA0, 0x20, 0x02, 0x04, 0x4A, 0x3B, 0x2C, 0x1D, 0x02, 0x01, 0x00,
                        0x02, 0x01, 0x00, 0x30, 0x12, 0x30, 0x10, 0x06, 0x0C, 0x2B, 0x06,
                        0x01, 0x04, 0x01, 0xA3, 0x46,  // 4550 in base 128: 35, 70
                        0x01, 0x01, 0x04, 0x01, 0x00, 0x05, 0x00};
    const struct {
        const char* community;
        // 7 bytes up to the community, the community itself, then the 34 bytes of the tail: 7 + 6
        // + 34 = 47 for "public".
        std::size_t size;
        // The size less the message's own tag and length byte: 47 - 2 = 45 = 0x2D.
        std::uint8_t messageLength;
    } cases[] = {
        {"", 41, 0x27},
        {"public", 47, 0x2D},
        {"0123456789abcdef", 57, 0x37},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.community);
        const Bytes community = bytesOf(c.community);
        const Bytes expected = concat(
            concat(Bytes{0x30, c.messageLength, 0x02, 0x01, 0x00, 0x04,
                         static_cast<std::uint8_t>(community.size())},
                   community),
            tail);
        const Bytes request = buildOutputSourceRequest(c.community, kDefaultSnmpEnterprise, kId);
        EXPECT_EQ(request.size(), c.size);
        EXPECT_EQ(request, expected);
    }
}

// Both requests have to be equal, so the three surplus characters may leave no trace, neither in
// the contents nor in the length bytes.
TEST(OutputSourceRequest, LongerCommunityIsCutAtSixteen) {
    EXPECT_EQ(buildOutputSourceRequest("0123456789abcdefXYZ", kDefaultSnmpEnterprise, kId),
              buildOutputSourceRequest("0123456789abcdef", kDefaultSnmpEnterprise, kId));
}

TEST(OutputSourceRequest, RequestIdIsTheShortestInteger) {
    const struct {
        std::int32_t id;
        // 128 needs a leading zero byte, since 80 alone would read as -128; -1 fits into one byte.
        Bytes encoded;
    } cases[] = {
        {1, {0x02, 0x01, 0x01}},
        {127, {0x02, 0x01, 0x7F}},
        {128, {0x02, 0x02, 0x00, 0x80}},
        {0x40000000, {0x02, 0x04, 0x40, 0x00, 0x00, 0x00}},
        {0x7FFFFFFF, {0x02, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}},
        {-1, {0x02, 0x01, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const Bytes request = buildOutputSourceRequest("pub", kDefaultSnmpEnterprise, c.id);
        // Growth against an INTEGER with one content byte, which takes 3 bytes in all. With the
        // community "pub" that request has 41 bytes; a four-byte id makes it 44.
        const int grow = static_cast<int>(c.encoded.size()) - 3;
        ASSERT_EQ(static_cast<int>(request.size()), 41 + grow);
        // Fixed offsets work because "pub" always puts the PDU's tag at 10, its length at 11 and
        // the request-id at 12. Every length stays below 128 and so fits into a single byte.
        EXPECT_EQ(request[1], 39 + grow);     // message
        EXPECT_EQ(request[11], 0x1D + grow);  // GetRequest-PDU
        EXPECT_EQ(Bytes(request.begin() + 12, request.begin() + 12 + c.encoded.size()), c.encoded);
    }
}

TEST(OutputSourceRequest, EnterpriseNumbersOfOtherSizesKeepEveryLengthRight) {
    // The object identifier grows or shrinks with the number's encoding, and every enclosing
    // length with it.
    const struct {
        std::uint32_t enterprise;
        // Base 128, the most significant group first, with the top bit set on all bytes but the
        // last. 32473 = 1 * 16384 + 125 * 128 + 89 gives 81 FD 59.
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
        const Bytes request = buildOutputSourceRequest("pub", c.enterprise, 1);
        // Measured against the two bytes that 4550 takes. The request-id is 1 throughout, so only
        // this number can move the lengths; for enterprise 9 the growth is -1.
        const int grow = static_cast<int>(c.arc.size()) - 2;
        ASSERT_EQ(static_cast<int>(request.size()), 41 + grow);
        EXPECT_EQ(request[1], 39 + grow);            // message
        EXPECT_EQ(request[11], 0x1D + grow);         // GetRequest-PDU
        EXPECT_EQ(request[22], 0x12 + grow);         // variable-bindings list
        EXPECT_EQ(request[24], 0x10 + grow);         // variable binding
        EXPECT_EQ(request[26], 0x0C + grow);         // object identifier
        // The number starts at 32, behind the object identifier's tag, its length and the five
        // bytes 2B 06 01 04 01.
        EXPECT_EQ(Bytes(request.begin() + 32, request.begin() + 32 + c.arc.size()), c.arc);
        // The rest of the identifier and the NULL value have to follow the number unchanged,
        // however long it is.
        EXPECT_EQ(Bytes(request.end() - 7, request.end()),
                  (Bytes{0x01, 0x01, 0x04, 0x01, 0x00, 0x05, 0x00}));
    }
}

// The fields that make a datagram the answer to the request, and what its value gives.
TEST(OutputSourceAnswerTest, OnlyTheGetResponseToTheRequestIsAnAnswer) {
    Response otherId;
    otherId.requestId = integer(kId + 1);
    Response idOne;
    idOne.requestId = integer(1);
    Response request;
    request.pduTag = 0xA0;
    Response trap;
    trap.pduTag = 0xA4;
    Response otherInstance;
    otherInstance.bindings = {binding(
        {0x2B, 0x06, 0x01, 0x04, 0x01, 0xA3, 0x46, 0x01, 0x01, 0x04, 0x01, 0x01}, integer(3))};
    Response otherEnterprise;
    otherEnterprise.bindings = {binding(
        {0x2B, 0x06, 0x01, 0x04, 0x01, 0xA3, 0x47, 0x01, 0x01, 0x04, 0x01, 0x00}, integer(3))};
    Response upsMib;  // the standard UPS-MIB's object, not the one asked for
    upsMib.bindings = {binding({0x2B, 0x06, 0x01, 0x02, 0x01, 0x21, 0x01, 0x04, 0x01, 0x00},
                               integer(3))};
    Response twoBindings;
    // Both bindings are right on their own; it is their number that disqualifies the message.
    twoBindings.bindings.push_back(twoBindings.bindings.front());
    Response noBinding;
    noBinding.bindings.clear();
    Response version2c;
    // In SNMP the version number 1 stands for v2c, not for v1.
    version2c.version = integer(1);
    Response trailer;
    trailer.trailer = {0x00};
    Response hugeId;  // nine content bytes
    // Its value equals kId. It is the length that has to be refused, while the single leading zero
    // in paddedId below is accepted.
    hugeId.requestId = tlv(0x02, {0x00, 0x00, 0x00, 0x00, 0x00, 0x4A, 0x3B, 0x2C, 0x1D});
    Response paddedId;  // BER's long form of a length, and a leading zero in the INTEGER
    paddedId.requestId = tlv(0x02, {0x00, 0x4A, 0x3B, 0x2C, 0x1D}, 1);
    Response errorStatus;
    // The usual form of an SNMPv1 error: noSuchName for the first binding, with the requested
    // object echoed and no value.
    errorStatus.errorStatus = integer(2);
    errorStatus.errorIndex = integer(1);
    errorStatus.bindings = {binding(kObject, tlv(0x05, {}))};
    Response errorWithValue;
    // The binding still carries the valid number 3, so a reader that looks at the value without
    // checking the error-status would be caught.
    errorWithValue.errorStatus = integer(5);
    Response longForms;
    longForms.lengthBytes = 2;
    Response longCommunity;  // about 1000 bytes: every enclosing length in the long form
    longCommunity.community = std::string(980, 'c');
    // The base for the damaged datagrams below. Its message length fits into one byte, so contents
    // start at offset 2 and valid[1] is the whole length.
    const Bytes valid = Response().build();

    const struct {
        const char* name;
        Bytes datagram;
        // Two different failures are told apart here. With false the datagram is not the reply to
        // this request; with true and no value the card did reply, but named no output source.
        bool answers;
        // Present for numbers from 1 to 0x7FFFFFFF only. Zero, negative numbers, larger numbers
        // and other types leave it empty without making the datagram any less an answer.
        std::optional<std::int32_t> value;
    } cases[] = {
        {"normal", valid, true, 3},
        {"battery", withValue(integer(5)), true, 5},
        {"two-byte value", withValue(integer(256)), true, 256},
        {"largest 32-bit value", withValue(integer(0x7FFFFFFF)), true, 0x7FFFFFFF},
        {"0x83 is -125, no output source", withValue(tlv(0x02, {0x83})), true, std::nullopt},
        {"negative two-byte value", withValue(integer(-131)), true, std::nullopt},
        {"value 0", withValue(integer(0)), true, std::nullopt},
        {"value beyond 32 bits", withValue(integer(0x80000000LL)), true, std::nullopt},
        {"value of nine bytes", withValue(tlv(0x02, Bytes(9, 0x01))), true, std::nullopt},
        {"empty INTEGER value", withValue(tlv(0x02, {})), true, std::nullopt},
        {"OCTET STRING value", withValue(tlv(0x04, {'3'})), true, std::nullopt},
        {"NULL value", withValue(tlv(0x05, {})), true, std::nullopt},
        {"error-status noSuchName", errorStatus.build(), true, std::nullopt},
        {"error-status with an INTEGER", errorWithValue.build(), true, std::nullopt},
        {"long-form lengths", longForms.build(), true, 3},
        {"long community", longCommunity.build(), true, 3},
        {"request-id with a leading zero", paddedId.build(), true, 3},

        {"the 4 bytes 02 01 00 03", {0x02, 0x01, 0x00, 0x03}, false, std::nullopt},
        {"empty datagram", {}, false, std::nullopt},
        {"another request-id", otherId.build(), false, std::nullopt},
        {"request-id 1", idOne.build(), false, std::nullopt},
        {"a GetRequest with the request-id", request.build(), false, std::nullopt},
        {"our own request echoed",
         buildOutputSourceRequest("public", kDefaultSnmpEnterprise, kId), false, std::nullopt},
        {"a trap PDU", trap.build(), false, std::nullopt},
        {"another instance", otherInstance.build(), false, std::nullopt},
        {"another enterprise", otherEnterprise.build(), false, std::nullopt},
        {"the UPS-MIB's own object", upsMib.build(), false, std::nullopt},
        {"two bindings", twoBindings.build(), false, std::nullopt},
        {"no binding", noBinding.build(), false, std::nullopt},
        {"version 2c", version2c.build(), false, std::nullopt},
        {"a byte after the message", trailer.build(), false, std::nullopt},
        {"request-id of nine bytes", hugeId.build(), false, std::nullopt},
        {"cut by one byte", Bytes(valid.begin(), valid.end() - 1), false, std::nullopt},
        {"cut after the tag", Bytes(valid.begin(), valid.begin() + 1), false, std::nullopt},
        {"message length past the datagram", concat({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},
                                                     Bytes(valid.begin() + 2, valid.end())),
         false, std::nullopt},
        {"five length bytes",
         concat({0x30, 0x85, 0x00, 0x00, 0x00, 0x00, valid[1]}, Bytes(valid.begin() + 2, valid.end())),
         false, std::nullopt},
        {"indefinite length", concat({0x30, 0x80}, concat(Bytes(valid.begin() + 2, valid.end()),
                                                          {0x00, 0x00})),
         false, std::nullopt},
        {"long form without length bytes", {0x30, 0x80}, false, std::nullopt},
        {"high tag number", concat({0x3F, 0x01}, Bytes(valid.begin() + 1, valid.end())), false,
         std::nullopt},
        {"value length past its binding", [&] {
             Bytes d = valid;
             // The enclosing lengths stay right, so the overrun shows only when the value's length
             // is checked against its binding.
             d[d.size() - 2] = 0x02;  // the INTEGER's length, now one more than is there
             return d;
         }(),
         false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the empty datagram data() may be null, so the reader has to go by the size before it
        // touches a byte.
        const OutputSourceAnswer answer =
            readOutputSourceAnswer(c.datagram.data(), c.datagram.size(), kId, kDefaultSnmpEnterprise);
        EXPECT_EQ(answer.answers, c.answers);
        EXPECT_EQ(answer.value, c.value);
    }
}

TEST(OutputSourceAnswerTest, NeverReadsPastTheDatagram) {
    // Every prefix of an answer, each in a buffer of its own size, so that the sanitizers see a
    // read past its end. Only the whole answer is one.
    const Bytes valid = Response().build();
    // The upper bound is inclusive: the last round passes the whole answer and is the only one
    // expected to succeed.
    for (std::size_t size = 0; size <= valid.size(); ++size) {
        SCOPED_TRACE(size);
        const Bytes piece(valid.begin(), valid.begin() + size);
        // A vector may own more memory than its size, which would hide a read past the end. At
        // size 0 one byte is allocated, to have a pointer to pass.
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size == 0 ? 1 : size]);
        std::copy(piece.begin(), piece.end(), exact.get());
        EXPECT_EQ(readOutputSourceAnswer(exact.get(), size, kId, kDefaultSnmpEnterprise).answers,
                  size == valid.size());
    }
}

TEST(OutputSourceQueryTest, SendsTheRequestToTheCardAndTakesItsAnswer) {
    fakes::FakeDatagramExchange exchange;
    exchange.datagrams = {withValue(integer(5))};
    // Passing kId makes the request predictable, so its bytes can be compared below; without that
    // argument the query chooses its own id.
    EXPECT_EQ(OutputSourceQuery(exchange, "192.0.2.7", "161", "public", 5000, 4550, kId),
              source(5));
    ASSERT_EQ(exchange.calls.size(), 1u);
    EXPECT_EQ(exchange.calls[0].address, "192.0.2.7");
    EXPECT_EQ(exchange.calls[0].port, 161);
    EXPECT_EQ(exchange.calls[0].timeoutMs, 5000);
    EXPECT_EQ(exchange.calls[0].request, buildOutputSourceRequest("public", 4550, kId));
}

TEST(OutputSourceQueryTest, DatagramsThatAreNoAnswerAreDroppedAndTheWaitGoesOn) {
    Response otherId;
    // One bit away from the right id, so the comparison has to cover more than the lowest byte.
    otherId.requestId = integer(kId ^ 0x100);
    const struct {
        const char* name;
        std::vector<Bytes> datagrams;
        OutputSourceResult result;
        // Index of the datagram that was accepted, or -1 when there was none.
        int taken;
    } cases[] = {
        {"junk, then the answer",
         {{0x02, 0x01, 0x00, 0x03}, otherId.build(),
          buildOutputSourceRequest("public", 4550, kId), withValue(integer(5))},
         source(5), 3},
        {"junk only", {{0x02, 0x01, 0x00, 0x03}, otherId.build(), {}}, kSilent, -1},
        {"an answer, then another", {Response{}.build(), withValue(integer(5))}, source(3), 0},
        // An answer without a value is still the answer: it ends the attempt.
        {"an error answer, then a value",
         {[] {
              // Keeps the default binding with the value 3, yet the query must end with
              // AnswerWithoutValue and never reach the datagram behind it.
              Response r;
              r.errorStatus = integer(2);
              return r.build();
          }(),
          withValue(integer(5))},
         QueryFailure::AnswerWithoutValue, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeDatagramExchange exchange;
        exchange.datagrams = c.datagrams;
        EXPECT_EQ(OutputSourceQuery(exchange, "192.0.2.7", "161", "public", 100, 4550, kId),
                  c.result);
        ASSERT_EQ(exchange.calls.size(), 1u);
        EXPECT_EQ(exchange.calls[0].taken, c.taken);
        // How many datagrams were looked at: all of them when none was accepted, otherwise up to
        // and including the accepted one. For index 3 that is 4, and for index 0 the second
        // datagram stays unread.
        EXPECT_EQ(exchange.calls[0].judged,
                  c.taken < 0 ? c.datagrams.size() : static_cast<std::size_t>(c.taken) + 1);
    }
}

TEST(OutputSourceQueryTest, EveryQueryHasAFreshRequestIdThatTheAnswerMustCarry) {
    // A peer that echoes each request's id, as SNMP agents do, and one that answers with the
    // request-id of the query before.
    std::int32_t previousId = 0;
    // Collects the ids, so that a repeated one makes the set smaller than the number of rounds.
    std::set<std::int32_t> seen;
    fakes::FakeDatagramExchange echoing;
    fakes::FakeDatagramExchange replaying;
    const auto idOf = [](const Bytes& request) {
        // "public": the request-id's four bytes follow 0x02 0x04 at offset 15.
        EXPECT_EQ(request.at(15), 0x02);
        EXPECT_EQ(request.at(16), 0x04);
        // The bytes are widened to unsigned before the shift, because a byte from 0x80 up would
        // not fit into a signed int when moved by 24 bits.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(request.at(17)) << 24 |
                                         static_cast<std::uint32_t>(request.at(18)) << 16 |
                                         static_cast<std::uint32_t>(request.at(19)) << 8 |
                                         request.at(20));
    };
    echoing.replies = [&](const Bytes& request) {
        Response r;
        r.requestId = integer(idOf(request));
        return std::vector<Bytes>{r.build()};
    };
    // Ignores the request and answers with the id of the last echoed query, so everything but the
    // id is right. previousId is captured by reference and read at the time of the call.
    replaying.replies = [&](const Bytes&) {
        Response r;
        r.requestId = integer(previousId);
        return std::vector<Bytes>{r.build()};
    };
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(OutputSourceQuery(echoing, "192.0.2.7", "161", "public", 100, 4550), source(3));
        const Bytes& request = echoing.calls.back().request;
        // With "public" and a four-byte id the request has 47 bytes; the assertion keeps the id's
        // offsets meaningful.
        ASSERT_EQ(request.size(), 47u);
        const std::int32_t id = idOf(request);
        // From 0x40000000 up to the largest positive number the id always takes four bytes, which
        // leaves 30 bits to vary.
        EXPECT_GE(id, 0x40000000);
        seen.insert(id);
        // Has to be set before the replaying query, which sends this id back as an outdated
        // answer. The query must drop it and end as if nothing had come.
        previousId = id;
        EXPECT_EQ(OutputSourceQuery(replaying, "192.0.2.7", "161", "public", 100, 4550), kSilent);
    }
    // Twenty draws of 30 bits: a repeat would be a broken source.
    EXPECT_EQ(seen.size(), 20u);
}

TEST(OutputSourceQueryTest, PortTextIsReadAsADecimalNumber) {
    const struct {
        const char* text;
        // Digits are read up to the first other character, so "1161x" gives 1161, and text without
        // any gives 0. The number is then cut to 16 bits: 70000 - 65536 = 4464.
        std::uint16_t port;
    } cases[] = {{"161", 161}, {"1161x", 1161}, {"", 0}, {"snmp", 0}, {"70000", 4464}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fakes::FakeDatagramExchange exchange;
        // The result does not matter here; even with port 0 the exchange has to be called once,
        // and the port it was given is what counts.
        OutputSourceQuery(exchange, "192.0.2.7", c.text, "public", 100, kDefaultSnmpEnterprise);
        ASSERT_EQ(exchange.calls.size(), 1u);
        EXPECT_EQ(exchange.calls[0].port, c.port);
    }
}

TEST(OutputSourceQueryTest, EveryFailureHasItsCodeAndIsNotAbove0) {
    using platform::DatagramOutcome;
    const struct {
        DatagramOutcome outcome;
        QueryFailure failure;
        // The numbers skip -4, which the node watch's probe outcomes use for a failed connection.
        // Negative numbers cannot be confused with a source, since those start at 1.
        std::int32_t result;
    } cases[] = {
        {DatagramOutcome::StartupFailed, QueryFailure::StartupFailed, -1},
        {DatagramOutcome::SocketFailed, QueryFailure::SocketFailed, -2},
        {DatagramOutcome::ReadinessFailed, QueryFailure::ReadinessFailed, -3},
        {DatagramOutcome::NoAnswer, QueryFailure::NoAnswer, -5},
        {DatagramOutcome::EventsUnreadable, QueryFailure::EventsUnreadable, -6},
        {DatagramOutcome::NoReadEvent, QueryFailure::NoReadEvent, -7},
        {DatagramOutcome::ReceiveFailed, QueryFailure::ReceiveFailed, -8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        fakes::FakeDatagramExchange exchange;
        exchange.outcome = c.outcome;
        const OutputSourceResult result = OutputSourceQuery(exchange, "192.0.2.7", "161", "public",
                                                            100, kDefaultSnmpEnterprise, kId);
        // The result is checked in three ways: it holds no value, it equals its failure, and it
        // converts to the expected number.
        EXPECT_FALSE(result.hasValue());
        EXPECT_EQ(result, OutputSourceResult(c.failure));
        EXPECT_EQ(resultNumber(result), c.result);
    }
}

// The words and number of each result, as events 26 and 27, the check and the drill show them.
TEST(OutputSourceResultTest, WordsAndNumberOfEachResult) {
    const struct {
        // Built either from a source number or from a failure. NotAsked and AnswerWithoutValue
        // share the number 0 and the same words, and a number without a name, such as 8, is still
        // shown in brackets.
        OutputSourceResult result;
        const char* words;
    } cases[] = {
        {source(1), "other (1)"},
        {source(3), "normal (3)"},
        {source(5), "battery (5)"},
        {source(7), "reducer (7)"},
        {source(8), "a value that names no output source (8)"},
        {source(0x7FFFFFFF), "a value that names no output source (2147483647)"},
        {QueryFailure::NotAsked, "an answer without a value (0)"},
        {QueryFailure::AnswerWithoutValue, "an answer without a value (0)"},
        {QueryFailure::StartupFailed, "the socket library could not be started (-1)"},
        {QueryFailure::SocketFailed, "no UDP socket could be created (-2)"},
        {QueryFailure::ReadinessFailed, "the socket could not be prepared for the wait (-3)"},
        {QueryFailure::NoAnswer, "no answer within 7 s (-5)"},
        {QueryFailure::EventsUnreadable, "the socket's events could not be read (-6)"},
        {QueryFailure::NoReadEvent, "woken without an answer to read (-7)"},
        {QueryFailure::ReceiveFailed,
         "the receive failed (the card's host reports its SNMP port unreachable) (-8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        // The wait is passed in milliseconds and shown in whole seconds, rounded down: 7500 gives
        // the "7 s" in the NoAnswer text.
        EXPECT_EQ(resultInWords(c.result, 7500), c.words);
    }
}

}  // namespace
}  // namespace vostrel
