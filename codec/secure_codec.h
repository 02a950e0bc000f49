// The secure form of command texts: "NPS" and three fields of 16 hexadecimal digits, each
// character enciphered with a small modular power whose key entry the sending end's TCP port
// selects. The sender encodes, the agent decodes; both read their key table from a file.
#pragma once

#include <cstdint>
#include <string>

namespace vostrel {

constexpr int kSecureKeyEntries = 5;
constexpr int kSecureMessageLength = 51;
// The largest character value the cipher carries; every value from 0 to it must come back
// unchanged, so a modulus lies above it.
constexpr std::uint32_t kLargestEncipheredValue = 130;

struct SecureKeyEntry {
    std::uint32_t modulus = 0;
    std::uint32_t exponent = 0;
};

// Five entries, selected by the sending end's port modulo 5. The sender's table holds the
// encoding exponents, the agent's the decoding exponents; the moduli are the same in both.
struct SecureKeyTable {
    SecureKeyEntry entries[kSecureKeyEntries];
};

// value to the power exponent modulo modulus, with 64-bit intermediates.
std::uint32_t modularPower(std::uint32_t value, std::uint32_t exponent, std::uint32_t modulus);

// Checksum text of two plain fields: the sum of their first four characters as signed 8-bit
// values, written with "%04x".
std::string checksumText(const char* codeField, const char* argumentField);

// Replaces message (kMessageBufferSize bytes) with the 51-character secure form of codeField and
// argumentField; the three field buffers (32 bytes each) receive their encoded text. Returns 0.
int encodeSecureCommand(const SecureKeyTable& table, char* message, char* codeField,
                        char* argumentField, char* checksumField, std::uint16_t localPort);

// What decodeSecureCommand found.
enum class SecureDecoding {
    Verified,    // a secure message whose checksum matched; the text now holds its plain form
    Unverified,  // no secure message, or one whose checksum did not match (see below)
};

// Decodes a received text (zero-terminated, in a buffer of kMessageBufferSize bytes) sent from
// peerPort. A well-formed 51-character message is rewritten in place into its plain form, also
// when its checksum does not match.
SecureDecoding decodeSecureCommand(const SecureKeyTable& table, char* text,
                                   std::uint16_t peerPort);

// True when, for every entry, each value 0 to 130 enciphered with the encoding table and
// deciphered with the decoding table comes back unchanged.
bool keyTablesMatch(const SecureKeyTable& encoding, const SecureKeyTable& decoding);

}  // namespace vostrel
