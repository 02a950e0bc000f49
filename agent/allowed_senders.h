// Who may send commands to the agent: the "ALLOWED_SENDERS=" list of IPv4 addresses and CIDR
// ranges. Without the key every address is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vostrel {

constexpr int kMaxAllowedSenders = 32;
// The list is one configuration line, so its text never exceeds one line's 259 characters.
constexpr std::size_t kSenderListTextSize = 260;

// One accepted range in host byte order; a single address has the mask 255.255.255.255.
struct SenderRange {
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
};

// The list as the configuration file gives it. Part of AgentSettings, so it is written before
// any connection starts and read-only afterwards.
struct AllowedSenders {
    std::int32_t configured = 0;  // 1 when the key stands in the file: only listed peers count
    std::int32_t count = 0;       // valid entries in ranges
    SenderRange ranges[kMaxAllowedSenders] = {};
    char listText[kSenderListTextSize] = {};  // the value as written, for the reports
    std::int32_t lastEntryCut = 0;            // 1 when the line was cut inside its last entry
};

// An entry that was left out of the list, and why.
struct SenderListProblem {
    std::string entry;
    std::string reason;
};

// Reads a list of entries separated by commas or blanks into list (which then counts as
// configured, also when no entry is valid). lineCut says that the line went on beyond the text
// given; the last entry may then be cut and is left out unless a separator ends the text. A
// text longer than a configuration line counts as cut there. Returns the entries left out.
std::vector<SenderListProblem> parseSenderList(const char* text, bool lineCut,
                                               AllowedSenders& list);

// The entries of a loaded list that were left out, read again from its text.
std::vector<SenderListProblem> senderListProblems(const AllowedSenders& list);

// Reads exactly `length` characters as a dotted IPv4 address: four decimal numbers 0 to 255
// without leading zeros. Returns false for any other text.
bool parseDottedAddress(const char* text, std::size_t length, std::uint32_t& address);

// Reads exactly `length` characters as four decimal numbers 0 to 255 separated by dots, where a
// number may have leading zeros and is still read as decimal ("127.000.000.002" is 127.0.0.2).
// plain is set when no number has a leading zero. Returns false for any other text, such as a
// name, a shortened form ("127.1") or a hexadecimal number.
bool parseDecimalAddress(const char* text, std::size_t length, std::uint32_t& address,
                         bool& plain);

// The address as four decimal numbers without leading zeros, as the system writes a peer's.
std::string dottedAddress(std::uint32_t address);

// Whether a command from the peer's dotted address may be served. True for every address when
// the list is not configured; false for a text that is no address.
bool isAllowedSender(const AllowedSenders& list, const std::string& peerAddress);

// "10.0.0.0/8", or the address alone for a single address.
std::string describeSenderRange(const SenderRange& range);

// The accepted entries, separated by ", ".
std::string describeAllowedSenders(const AllowedSenders& list);

// The error-stream line for a refused command.
std::string refusedSenderLine(const std::string& peerAddress);

}  // namespace vostrel
