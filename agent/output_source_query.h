// The question that the agent asks a UPS card over SNMP version 1: what feeds the UPS's output
// now. One hand-built GetRequest datagram with a fresh request-id, one bounded wait for the
// GetResponse to it, decoded as BER; no SNMP library is involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/udp_exchange.h"

namespace vostrel {

// Results of OutputSourceQuery other than a value from an answer.
constexpr std::int32_t kQueryStartupFailed = -1;     // socket library or event object
constexpr std::int32_t kQuerySocketFailed = -2;      // the UDP socket
constexpr std::int32_t kQueryReadinessFailed = -3;   // tying the event to the socket
constexpr std::int32_t kQueryNoAnswer = -5;          // no answer to the request within the timeout
constexpr std::int32_t kQueryEventsUnreadable = -6;  // the socket's pending events
constexpr std::int32_t kQueryNoReadEvent = -7;       // woken without a datagram
constexpr std::int32_t kQueryReceiveFailed = -8;     // the read failed (Windows: port unreachable)
// An answer to the request that carries no value: an error-status, a value that is not an
// INTEGER, or one that names no output source (0 or less, or beyond 32 bits).
constexpr std::int32_t kQueryAnswerWithoutValue = 0;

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
    // more and fits 32 bits; otherwise kQueryAnswerWithoutValue.
    std::int32_t value = kQueryAnswerWithoutValue;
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
// the wait goes on. Returns the value from the answer, kQueryAnswerWithoutValue, or one of the
// other kQuery* codes. Every failure is 0 or less.
std::int32_t OutputSourceQuery(platform::DatagramExchange& exchange, const char* address,
                               const char* port, const char* community, std::int32_t timeoutMs,
                               std::uint32_t enterprise, std::int32_t requestId);

// The same with a request-id drawn afresh for this query.
std::int32_t OutputSourceQuery(platform::DatagramExchange& exchange, const char* address,
                               const char* port, const char* community, std::int32_t timeoutMs,
                               std::uint32_t enterprise);

}  // namespace vostrel
