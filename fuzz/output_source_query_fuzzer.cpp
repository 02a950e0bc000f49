// The output-source query to a partner card: the request it builds and the answer it reads, with
// the unit tests' scripted UDP exchange. Checked against the README and the query's header: one
// exchange, to the address as given and to the port's decimal text read as %d reads it (its low
// 16 bits), with the timeout as given; the request is one SNMPv1 GetRequest, request-id 1, for
// 1.3.6.1.4.1.<enterprise>.1.1.4.1.0 with a NULL value and the community's first 16 characters,
// every length matching what it encloses, 38 bytes plus the community for an enterprise number
// from 128 to 16383; an answer gives its last byte as a signed byte, an empty one 0, and every
// other outcome its own documented code, which is below 0.
//
// Input: byte 0 the outcome (its value modulo 8, in the order of DatagramOutcome), bytes 1-4 the
// enterprise number, 5-8 the timeout, byte 9 the port's form (bit 0: a number written out, then
// bytes 10-13 hold it; otherwise the port text is taken up to the next zero byte); then the
// community up to a zero byte, then the answer (at most 1024 bytes, as the exchange delivers).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/output_source_query.h"
#include "fakes/fake_net_probes.h"
#include "fuzz_support.h"

namespace {

using namespace vostrel;
using fuzz::printable;
using Bytes = std::vector<std::uint8_t>;

std::string hex(const Bytes& bytes) {
    std::string out;
    char piece[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(piece, sizeof piece, "%02x ", b);
        out += piece;
    }
    return out;
}

// Reads one tag-length-value with a short-form length from the front of bytes[at, end) and
// returns its contents; the request never needs a long-form length.
Bytes take(const Bytes& request, std::size_t& at, std::size_t end, std::uint8_t tag,
           const char* what) {
    FUZZ_REQUIRE(at + 2 <= end, std::string(what) + ": cut short in " + hex(request));
    FUZZ_REQUIRE(request[at] == tag, std::string(what) + ": wrong tag in " + hex(request));
    const std::size_t length = request[at + 1];
    FUZZ_REQUIRE(length < 0x80, std::string(what) + ": long-form length in " + hex(request));
    FUZZ_REQUIRE(at + 2 + length <= end, std::string(what) + ": overruns in " + hex(request));
    Bytes contents(request.begin() + static_cast<std::ptrdiff_t>(at + 2),
                   request.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    at += 2 + length;
    return contents;
}

// The whole of bytes must be exactly one TLV with this tag; returns its contents.
Bytes only(const Bytes& bytes, std::uint8_t tag, const char* what, const Bytes& request) {
    std::size_t at = 0;
    Bytes contents = take(bytes, at, bytes.size(), tag, what);
    FUZZ_REQUIRE(at == bytes.size(), std::string(what) + ": bytes after it in " + hex(request));
    return contents;
}

// The arcs of a BER object identifier.
std::vector<std::uint64_t> arcsOf(const Bytes& oid, const Bytes& request) {
    std::vector<std::uint64_t> arcs;
    std::uint64_t arc = 0;
    bool open = false;
    for (std::size_t i = 0; i < oid.size(); ++i) {
        // A leading 0x80 would be a padded arc, which BER forbids.
        FUZZ_REQUIRE(open || oid[i] != 0x80, "padded arc in " + hex(request));
        arc = arc << 7 | (oid[i] & 0x7Fu);
        open = (oid[i] & 0x80) != 0;
        if (!open) {
            if (arcs.empty()) {
                arcs.push_back(arc / 40);
                arcs.push_back(arc % 40);
            } else {
                arcs.push_back(arc);
            }
            arc = 0;
        }
    }
    FUZZ_REQUIRE(!open, "last arc cut short in " + hex(request));
    return arcs;
}

void checkRequest(const Bytes& request, const std::string& community, std::uint32_t enterprise) {
    const Bytes message = only(request, 0x30, "message", request);
    std::size_t at = 0;
    FUZZ_REQUIRE(take(message, at, message.size(), 0x02, "version") == Bytes{0},
                 "version not 0 (SNMPv1) in " + hex(request));
    const Bytes sentCommunity = take(message, at, message.size(), 0x04, "community");
    std::string expected = community.substr(0, community.find('\0'));
    if (expected.size() > static_cast<std::size_t>(kMaxCommunityLength)) {
        expected.resize(kMaxCommunityLength);
    }
    FUZZ_REQUIRE(std::string(sentCommunity.begin(), sentCommunity.end()) == expected,
                 "community " + printable(community) + " sent as " + hex(sentCommunity));
    const Bytes pdu = take(message, at, message.size(), 0xA0, "GetRequest-PDU");
    FUZZ_REQUIRE(at == message.size(), "bytes after the PDU in " + hex(request));

    at = 0;
    FUZZ_REQUIRE(take(pdu, at, pdu.size(), 0x02, "request-id") == Bytes{1},
                 "request-id not 1 in " + hex(request));
    FUZZ_REQUIRE(take(pdu, at, pdu.size(), 0x02, "error-status") == Bytes{0},
                 "error-status not 0 in " + hex(request));
    FUZZ_REQUIRE(take(pdu, at, pdu.size(), 0x02, "error-index") == Bytes{0},
                 "error-index not 0 in " + hex(request));
    const Bytes list = take(pdu, at, pdu.size(), 0x30, "variable bindings");
    FUZZ_REQUIRE(at == pdu.size(), "bytes after the bindings in " + hex(request));

    const Bytes binding = only(list, 0x30, "variable binding", request);
    at = 0;
    const Bytes oid = take(binding, at, binding.size(), 0x06, "object identifier");
    FUZZ_REQUIRE(take(binding, at, binding.size(), 0x05, "NULL value").empty(),
                 "value not an empty NULL in " + hex(request));
    FUZZ_REQUIRE(at == binding.size(), "bytes after the value in " + hex(request));

    const std::vector<std::uint64_t> wanted{1, 3, 6, 1, 4, 1, enterprise, 1, 1, 4, 1, 0};
    FUZZ_REQUIRE(arcsOf(oid, request) == wanted,
                 "enterprise " + std::to_string(enterprise) + " asked as " + hex(oid));

    if (enterprise >= 128 && enterprise <= 16383) {
        FUZZ_REQUIRE(request.size() == 38 + expected.size(),
                     "size " + std::to_string(request.size()) + " for enterprise " +
                         std::to_string(enterprise));
    }
}

// The port as %d reads it from the front of the text: blanks, a sign, digits, saturated at the
// int range; no digits give 0. Then its low 16 bits.
std::uint16_t portOf(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) value = 2147483648LL;
    }
    if (negative) value = -value;
    if (value > 2147483647LL) value = 2147483647LL;
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)) &
                                      0xFFFFu);
}

std::string upToZero(fuzz::FuzzInput& input, std::size_t limit) {
    std::string text;
    while (!input.empty() && text.size() < limit) {
        const char c = static_cast<char>(input.byte());
        if (c == '\0') break;
        text += c;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const auto outcome = static_cast<platform::DatagramOutcome>(input.byte() % 8);
    const std::uint32_t enterprise = input.u32();
    const auto timeout = static_cast<std::int32_t>(input.u32());
    const bool numericPort = input.bit();
    std::string port;
    if (numericPort) {
        port = std::to_string(static_cast<std::int32_t>(input.u32()));
    } else {
        port = upToZero(input, 24);
    }
    const std::string community = upToZero(input, 40);
    const std::string answerText = input.bytes(platform::kDatagramBufferSize);
    const Bytes answer(answerText.begin(), answerText.end());

    fakes::FakeDatagramExchange exchange;
    exchange.outcome = outcome;
    exchange.answer = answer;
    const std::int32_t result = OutputSourceQuery(exchange, "192.0.2.7", port.c_str(),
                                                  community.c_str(), timeout, enterprise);

    FUZZ_REQUIRE(exchange.calls.size() == 1,
                 std::to_string(exchange.calls.size()) + " exchanges for one query");
    const auto& call = exchange.calls.front();
    FUZZ_REQUIRE(call.address == "192.0.2.7", "address sent to: " + call.address);
    FUZZ_REQUIRE(call.port == portOf(port),
                 "port text " + printable(port) + " sent to " + std::to_string(call.port));
    FUZZ_REQUIRE(call.timeoutMs == timeout, "timeout changed to " + std::to_string(call.timeoutMs));
    checkRequest(call.request, community, enterprise);
    FUZZ_REQUIRE(buildOutputSourceRequest(community.c_str(), enterprise) == call.request,
                 "the request built twice differs");

    std::int32_t expected = 0;
    switch (outcome) {
        case platform::DatagramOutcome::Answered:
            expected = answer.empty() ? 0 : static_cast<std::int8_t>(answer.back());
            break;
        case platform::DatagramOutcome::StartupFailed:
            expected = -1;
            break;
        case platform::DatagramOutcome::SocketFailed:
            expected = -2;
            break;
        case platform::DatagramOutcome::ReadinessFailed:
            expected = -3;
            break;
        case platform::DatagramOutcome::NoAnswer:
            expected = -5;
            break;
        case platform::DatagramOutcome::EventsUnreadable:
            expected = -6;
            break;
        case platform::DatagramOutcome::NoReadEvent:
            expected = -7;
            break;
        case platform::DatagramOutcome::ReceiveFailed:
            expected = -8;
            break;
    }
    FUZZ_REQUIRE(result == expected, "result " + std::to_string(result) + " where " +
                                         std::to_string(expected) + " was due");
    FUZZ_REQUIRE(outcome == platform::DatagramOutcome::Answered || result < 0,
                 "a failure gave " + std::to_string(result));
    FUZZ_REQUIRE(
        readOutputSourceAnswer(answer) ==
            (answer.empty() ? 0 : static_cast<std::int8_t>(answer.back())),
        "answer " + hex(answer) + " read as " + std::to_string(readOutputSourceAnswer(answer)));
    return 0;
}
