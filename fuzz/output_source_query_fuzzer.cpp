// The output-source query to a partner card: the request it builds and the answers it takes,
// with the unit tests' scripted UDP exchange. Checked against the README and the query's header:
// one exchange, to the address as given and to the port's decimal text read as %d reads it (its
// low 16 bits), with the timeout as given; the request is one SNMPv1 GetRequest with the
// request-id given (the shortest INTEGER), for 1.3.6.1.4.1.<enterprise>.1.1.4.1.0 with a NULL
// value and the community's first 16 characters, every length matching what it encloses, 41
// bytes plus the community for an enterprise number from 128 to 16383 and a four-byte
// request-id. Of the datagrams from the card, the first that is an SNMPv1 GetResponse with the
// request-id and exactly one binding, for the object asked for, is the answer; every one before
// it is dropped, and without one the query has no answer (-5). The answer's value is its INTEGER
// when the error-status is 0 and the INTEGER is 1 to 2^31 - 1, else 0. BER lengths may take the
// long form with up to four length bytes; nothing is read past a datagram (the sanitizers watch
// each, which lies in a buffer of its own size). Every other outcome gives its own documented
// code, which is below 0. The judge here is a decoder of its own, written apart from the query's.
//
// Input: byte 0 the outcome (its value modulo 8, in the order of DatagramOutcome), bytes 1-4 the
// enterprise number, 5-8 the timeout, 9-12 the request-id, byte 13 the port's form (bit 0: a
// number written out, then 4 bytes hold it; otherwise the port text is taken up to the next zero
// byte); then the community up to a zero byte; then up to 8 datagrams from the card, each a
// two-byte length (at most 1024 is used) and its bytes, in which every DE AD BE EF stands for
// the request-id's four bytes, so that answers to the request are within the fuzzer's reach.
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <memory>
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

// The shortest two's-complement contents of an INTEGER.
Bytes shortestInteger(std::int32_t value) {
    Bytes bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> shift));
    }
    while (bytes.size() > 1 && ((bytes[0] == 0x00 && (bytes[1] & 0x80) == 0) ||
                                (bytes[0] == 0xFF && (bytes[1] & 0x80) != 0))) {
        bytes.erase(bytes.begin());
    }
    return bytes;
}

void checkRequest(const Bytes& request, const std::string& community, std::uint32_t enterprise,
                  std::int32_t requestId) {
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
    const Bytes id = take(pdu, at, pdu.size(), 0x02, "request-id");
    FUZZ_REQUIRE(id == shortestInteger(requestId),
                 "request-id " + std::to_string(requestId) + " sent as " + hex(id));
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

    if (enterprise >= 128 && enterprise <= 16383 && id.size() == 4) {
        FUZZ_REQUIRE(request.size() == 41 + expected.size(),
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

// The reference judge, a decoder apart from the query's: the elements of a range as a list,
// each its tag and the range of its contents. Returns false when the range is not a whole
// number of well-formed elements.
struct Element {
    std::uint8_t tag;
    std::size_t begin;
    std::size_t end;
};

bool elements(const Bytes& d, std::size_t begin, std::size_t end, std::vector<Element>& out) {
    out.clear();
    std::size_t at = begin;
    while (at < end) {
        if (end - at < 2 || (d[at] & 0x1F) == 0x1F) return false;
        const std::uint8_t tag = d[at];
        std::uint64_t length = d[at + 1];
        at += 2;
        if (length >= 0x80) {
            const std::size_t count = length - 0x80;
            if (count < 1 || count > 4 || end - at < count) return false;
            length = 0;
            for (std::size_t i = 0; i < count; ++i) length = length * 256 + d[at + i];
            at += count;
        }
        if (length > end - at) return false;
        out.push_back(Element{tag, at, at + static_cast<std::size_t>(length)});
        at += static_cast<std::size_t>(length);
    }
    return true;
}

// A signed INTEGER of 1 to 8 content bytes.
bool number(const Bytes& d, const Element& e, std::int64_t& value) {
    const std::size_t size = e.end - e.begin;
    if (e.tag != 0x02 || size < 1 || size > 8) return false;
    __int128 v = (d[e.begin] & 0x80) ? -1 : 0;
    for (std::size_t i = e.begin; i < e.end; ++i) v = v * 256 + d[i];
    value = static_cast<std::int64_t>(v);
    return true;
}

// Whether the datagram answers the request, and its value.
bool referenceAnswer(const Bytes& d, std::int32_t requestId, std::uint32_t enterprise,
                     std::int32_t& value) {
    value = 0;
    std::vector<Element> top, message, pdu, list, binding;
    if (!elements(d, 0, d.size(), top) || top.size() != 1 || top[0].tag != 0x30) return false;
    if (!elements(d, top[0].begin, top[0].end, message) || message.size() != 3) return false;
    std::int64_t version = -1;
    if (!number(d, message[0], version) || version != 0 || message[1].tag != 0x04 ||
        message[2].tag != 0xA2) {
        return false;
    }
    if (!elements(d, message[2].begin, message[2].end, pdu) || pdu.size() != 4) return false;
    std::int64_t id = 0, status = 0, index = 0;
    if (!number(d, pdu[0], id) || id != requestId || !number(d, pdu[1], status) ||
        !number(d, pdu[2], index) || pdu[3].tag != 0x30) {
        return false;
    }
    if (!elements(d, pdu[3].begin, pdu[3].end, list) || list.size() != 1 || list[0].tag != 0x30)
        return false;
    if (!elements(d, list[0].begin, list[0].end, binding) || binding.size() != 2 ||
        binding[0].tag != 0x06) {
        return false;
    }
    const Bytes oid(d.begin() + static_cast<std::ptrdiff_t>(binding[0].begin),
                    d.begin() + static_cast<std::ptrdiff_t>(binding[0].end));
    // The object asked for, encoded here from its arcs.
    Bytes wanted{0x2B, 0x06, 0x01, 0x04, 0x01};
    Bytes arc;
    std::uint32_t rest = enterprise;
    do {
        arc.insert(arc.begin(),
                   static_cast<std::uint8_t>((rest & 0x7F) | (arc.empty() ? 0 : 0x80)));
        rest >>= 7;
    } while (rest != 0);
    wanted.insert(wanted.end(), arc.begin(), arc.end());
    wanted.insert(wanted.end(), {0x01, 0x01, 0x04, 0x01, 0x00});
    if (oid != wanted) return false;
    std::int64_t v = 0;
    if (status == 0 && number(d, binding[1], v) && v >= 1 && v <= 0x7FFFFFFF) {
        value = static_cast<std::int32_t>(v);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const auto outcome = static_cast<platform::DatagramOutcome>(input.byte() % 8);
    const std::uint32_t enterprise = input.u32();
    const auto timeout = static_cast<std::int32_t>(input.u32());
    const auto requestId = static_cast<std::int32_t>(input.u32());
    const bool numericPort = input.bit();
    std::string port;
    if (numericPort) {
        port = std::to_string(static_cast<std::int32_t>(input.u32()));
    } else {
        port = upToZero(input, 24);
    }
    const std::string community = upToZero(input, 40);
    std::vector<Bytes> datagrams;
    const Bytes idBytes = {static_cast<std::uint8_t>(static_cast<std::uint32_t>(requestId) >> 24),
                           static_cast<std::uint8_t>(static_cast<std::uint32_t>(requestId) >> 16),
                           static_cast<std::uint8_t>(static_cast<std::uint32_t>(requestId) >> 8),
                           static_cast<std::uint8_t>(requestId)};
    while (!input.empty() && datagrams.size() < 8) {
        const std::size_t length = input.u16() % (platform::kDatagramBufferSize + 1);
        const std::string text = input.bytes(length);
        Bytes datagram(text.begin(), text.end());
        for (std::size_t i = 0; i + 4 <= datagram.size(); ++i) {
            if (datagram[i] == 0xDE && datagram[i + 1] == 0xAD && datagram[i + 2] == 0xBE &&
                datagram[i + 3] == 0xEF) {
                std::copy(idBytes.begin(), idBytes.end(), datagram.begin() + static_cast<std::ptrdiff_t>(i));
                i += 3;
            }
        }
        datagrams.push_back(datagram);
    }

    fakes::FakeDatagramExchange exchange;
    exchange.outcome = outcome;
    exchange.datagrams = datagrams;
    // Compared by the numbers that events and reports show, against this file's own model.
    const std::int32_t result = resultNumber(OutputSourceQuery(
        exchange, "192.0.2.7", port.c_str(), community.c_str(), timeout, enterprise, requestId));

    FUZZ_REQUIRE(exchange.calls.size() == 1,
                 std::to_string(exchange.calls.size()) + " exchanges for one query");
    const auto& call = exchange.calls.front();
    FUZZ_REQUIRE(call.address == "192.0.2.7", "address sent to: " + call.address);
    FUZZ_REQUIRE(call.port == portOf(port),
                 "port text " + printable(port) + " sent to " + std::to_string(call.port));
    FUZZ_REQUIRE(call.timeoutMs == timeout, "timeout changed to " + std::to_string(call.timeoutMs));
    checkRequest(call.request, community, enterprise, requestId);
    FUZZ_REQUIRE(buildOutputSourceRequest(community.c_str(), enterprise, requestId) == call.request,
                 "the request built twice differs");

    // Each datagram alone, in a buffer of its own size.
    int firstAnswer = -1;
    std::int32_t firstValue = 0;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        std::int32_t value = 0;
        const bool answers = referenceAnswer(datagrams[i], requestId, enterprise, value);
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[datagrams[i].size() + 1]);
        std::copy(datagrams[i].begin(), datagrams[i].end(), exact.get());
        const OutputSourceAnswer judged =
            readOutputSourceAnswer(exact.get(), datagrams[i].size(), requestId, enterprise);
        const std::int32_t judgedValue = judged.value.value_or(0);
        FUZZ_REQUIRE(judged.answers == answers && judgedValue == value &&
                         (!judged.value || *judged.value > 0),
                     "datagram " + hex(datagrams[i]) + " judged " +
                         (judged.answers ? "an answer" : "no answer") + " with " +
                         std::to_string(judgedValue) + " where " +
                         (answers ? "an answer" : "no answer") + " with " +
                         std::to_string(value) + " was due");
        if (answers && firstAnswer < 0) {
            firstAnswer = static_cast<int>(i);
            firstValue = value;
        }
    }

    std::int32_t expected = 0;
    switch (outcome) {
        case platform::DatagramOutcome::Answered:
            expected = firstAnswer >= 0 ? firstValue : -5;
            FUZZ_REQUIRE(call.taken == firstAnswer, "datagram " + std::to_string(call.taken) +
                                                        " taken where " +
                                                        std::to_string(firstAnswer) + " was due");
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
    FUZZ_REQUIRE(result >= 0 || firstAnswer < 0 || outcome != platform::DatagramOutcome::Answered,
                 "an answer gave " + std::to_string(result));
    return 0;
}
