// The question that the agent asks a UPS card over SNMP version 1: what feeds the UPS's output
// now. One hand-built GetRequest datagram with a fresh request-id, one bounded wait for the
// GetResponse to it, decoded as BER; no SNMP library is involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/udp_exchange.h"

namespace vostrel {

// Why a query of a card's output source gave no value.
enum class QueryFailure {
    NotAsked,            // no attempt was made: the partner check was given none
    AnswerWithoutValue,  // an answer with an error-status, a value that is not an INTEGER, or
                         // one that names no output source (0 or less, or beyond 32 bits)
    StartupFailed,       // the socket library or the wait object could not be set up
    SocketFailed,        // the UDP socket could not be created
    ReadinessFailed,     // the socket could not be prepared for the bounded wait
    NoAnswer,            // no answer to the request within the timeout, or the card not asked
                         // because it has no usable address or the time for it had run out
    EventsUnreadable,    // the socket's pending network events could not be read
    NoReadEvent,         // woken without a datagram to read
    ReceiveFailed,       // the read failed (Windows: the card's host reports the port
                         // unreachable)
};

// What a query of a card's output source gave: the value of the card's answer (1 or more, a
// value of the UPS-MIB's upsOutputSource or any other the card sends), or why there is none.
class OutputSourceResult {
public:
    // A failure converts implicitly: a function that gives a result may return one.
    constexpr OutputSourceResult(QueryFailure failure) : failure_(failure) {}  // NOLINT

    // The value a card answered; value must be 1 or more.
    static constexpr OutputSourceResult answered(std::int32_t value) {
        OutputSourceResult result(QueryFailure::AnswerWithoutValue);
        result.value_ = value;
        return result;
    }

    constexpr bool hasValue() const { return value_ > 0; }
    // The answer's value; 0 when there is none.
    constexpr std::int32_t value() const { return value_; }
    // Why there is no value; meaningless when there is one.
    constexpr QueryFailure failure() const { return failure_; }
    // True when the card answered exactly this output source.
    constexpr bool is(std::int32_t source) const { return hasValue() && value_ == source; }

    friend constexpr bool operator==(const OutputSourceResult& a, const OutputSourceResult& b) {
        return a.hasValue() ? a.value_ == b.value_ : !b.hasValue() && a.failure_ == b.failure_;
    }
    friend constexpr bool operator!=(const OutputSourceResult& a, const OutputSourceResult& b) {
        return !(a == b);
    }

private:
    std::int32_t value_ = 0;
    QueryFailure failure_;
};

// The number that stands for a result where one is written: the value itself, or the
// failure's number (0 or less) from the failures' table. Events 26 and 27 carry it, and the
// check and the drill show it after the words.
std::int32_t resultNumber(const OutputSourceResult& result);

// A result in words: the UPS-MIB's names for its values, the failures' words from their
// table, and the number in parentheses, as events 26 and 27 would show it ("normal (3)", "no
// answer within 5 s (-5)"). timeoutMs is the wait that a query without an answer waited.
std::string resultInWords(const OutputSourceResult& result, std::int32_t timeoutMs);

// Output-source values of the UPS-MIB that the arbitration gives meaning to.
constexpr std::int32_t kOutputSourceNormal = 3;
constexpr std::int32_t kOutputSourceBattery = 5;

// The most community characters sent; the configuration keeps no more.
constexpr int kMaxCommunityLength = 16;

// The GetRequest for 1.3.6.1.4.1.<enterprise>.1.1.4.1.0 with the request-id (encoded as the
// shortest BER INTEGER), sent with the community (its first 16 characters). With an enterprise
// number from 128 to 16383 and a request-id from 2^23 to 2^31 - 1, as the query draws them, the
// datagram is 41 bytes plus the community; every enclosing length follows the encoded sizes.
std::vector<std::uint8_t> buildOutputSourceRequest(const char* community,
                                                   std::uint32_t enterprise,
                                                   std::int32_t requestId);

// What one datagram from the card says about the request.
struct OutputSourceAnswer {
    // True when the datagram is the answer to the request: an SNMPv1 GetResponse-PDU with its
    // request-id whose one variable binding is the object asked for. Anything else (another
    // request-id, another PDU type, another object, a BER length that runs past its enclosing
    // element or the datagram, bytes after the message) is no answer.
    bool answers = false;
    // The answer's value: the INTEGER of an answer whose error-status is 0, when it is 1 or
    // more and fits 32 bits; otherwise empty.
    std::optional<std::int32_t> value;
};

// Decodes one datagram as BER (lengths in short and long form, never read past the datagram;
// INTEGERs as signed numbers) and judges it against the request-id and the object asked for.
OutputSourceAnswer readOutputSourceAnswer(const std::uint8_t* data, std::size_t size,
                                          std::int32_t requestId, std::uint32_t enterprise);

// A request-id for one query: drawn afresh from the host's random source, from 2^30 to
// 2^31 - 1, so that it is a positive 32-bit INTEGER of four bytes that no earlier one tells.
std::int32_t drawRequestId();

// Asks the card at address (dotted IPv4 text, no name lookup) and port (decimal text; a text
// that is no number gives port 0) for its output source, with the request-id given, waiting at
// most timeoutMs for the answer. Datagrams that are no answer to the request are dropped and
// the wait goes on. Returns the value from the answer, or why there is none.
OutputSourceResult OutputSourceQuery(platform::DatagramExchange& exchange, const char* address,
                               const char* port, const char* community, std::int32_t timeoutMs,
                               std::uint32_t enterprise, std::int32_t requestId);

// The same with a request-id drawn afresh for this query.
OutputSourceResult OutputSourceQuery(platform::DatagramExchange& exchange, const char* address,
                               const char* port, const char* community, std::int32_t timeoutMs,
                               std::uint32_t enterprise);

}  // namespace vostrel
