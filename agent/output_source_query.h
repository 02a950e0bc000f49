// The question that the agent asks a UPS card over SNMP version 1: what feeds the UPS's output
// now. One hand-built GetRequest datagram, one bounded wait for the answer, and the last byte of
// the answer as the value; no SNMP library is involved.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/udp_exchange.h"

namespace vostrel {

// Results of OutputSourceQuery other than a value from an answer.
constexpr std::int32_t kQueryStartupFailed = -1;     // socket library or event object
constexpr std::int32_t kQuerySocketFailed = -2;      // the UDP socket
constexpr std::int32_t kQueryReadinessFailed = -3;   // tying the event to the socket
constexpr std::int32_t kQueryNoAnswer = -5;          // nothing within the timeout
constexpr std::int32_t kQueryEventsUnreadable = -6;  // the socket's pending events
constexpr std::int32_t kQueryNoReadEvent = -7;       // woken without a datagram
constexpr std::int32_t kQueryReceiveFailed = -8;     // answer over 1024 bytes, or port unreachable

// Output-source values of the UPS-MIB that the arbitration gives meaning to.
constexpr std::int32_t kOutputSourceNormal = 3;
constexpr std::int32_t kOutputSourceBattery = 5;

// The most community characters sent; the configuration keeps no more.
constexpr int kMaxCommunityLength = 16;

// The GetRequest for 1.3.6.1.4.1.<enterprise>.1.1.4.1.0 with request-id 1, sent with the
// community (its first 16 characters). With an enterprise number from 128 to 16383 the datagram
// is 38 bytes plus the community; every enclosing length follows the number's encoded size.
std::vector<std::uint8_t> buildOutputSourceRequest(const char* community,
                                                   std::uint32_t enterprise);

// The value that an answer carries: its last byte as a signed byte, or 0 for an empty one. The
// answer is not decoded further.
std::int32_t readOutputSourceAnswer(const std::vector<std::uint8_t>& answer);

// Asks the card at address (dotted IPv4 text, no name lookup) and port (decimal text; a text
// that is no number gives port 0) for its output source, waiting at most timeoutMs. Returns the
// value from the answer, or one of the kQuery* codes. Every failure is 0 or less.
std::int32_t OutputSourceQuery(platform::DatagramExchange& exchange, const char* address,
                               const char* port, const char* community, std::int32_t timeoutMs,
                               std::uint32_t enterprise);

}  // namespace vostrel
