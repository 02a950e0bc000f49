// A small matching key pair for tests: moduli that are products of two primes, with
// encoding and decoding exponents inverse modulo lcm(p-1, q-1).
#pragma once

#include <cstdio>
#include <string>

#include "codec/secure_codec.h"

namespace vostrel::fakes {

inline SecureKeyTable testEncodingTable() {
    return SecureKeyTable{{{143, 7}, {187, 3}, {209, 7}, {221, 5}, {247, 5}}};
}

inline SecureKeyTable testDecodingTable() {
    return SecureKeyTable{{{143, 43}, {187, 27}, {209, 13}, {221, 29}, {247, 29}}};
}

// A table that no load gives: a load that fails must leave it as it was.
inline SecureKeyTable sentinelTable() {
    SecureKeyTable table;
    for (auto& entry : table.entries) entry = {77, 88};
    return table;
}

inline bool sameTable(const SecureKeyTable& a, const SecureKeyTable& b) {
    for (int i = 0; i < kSecureKeyEntries; ++i) {
        if (a.entries[i].modulus != b.entries[i].modulus ||
            a.entries[i].exponent != b.entries[i].exponent) {
            return false;
        }
    }
    return true;
}

// The 51-character secure text of two plain fields, as a sender on localPort makes it.
inline std::string encodeForTest(const char* code, const char* argument, std::uint16_t localPort) {
    char message[64] = {};
    char codeField[32] = {};
    char argumentField[32] = {};
    char checksumField[32] = {};
    std::snprintf(codeField, sizeof codeField, "%s", code);
    std::snprintf(argumentField, sizeof argumentField, "%s", argument);
    std::snprintf(message, sizeof message, "NPS%s%s", code, argument);
    encodeSecureCommand(testEncodingTable(), message, codeField, argumentField, checksumField,
                        localPort);
    return message;
}

}  // namespace vostrel::fakes
