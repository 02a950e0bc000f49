#include "codec/secure_codec.h"

#include <cstdio>
#include <cstring>

#include "codec/protocol.h"

namespace vostrel {

namespace {

constexpr std::size_t kMessageBytes = kMessageBufferSize;
constexpr std::size_t kPrefixLength = kCommandPrefixLength;
constexpr std::size_t kFieldBufferSize = 32;
constexpr int kGroupDigits = 4;
constexpr int kFieldsInMessage = 3;

// Length of a text, looking no further than limit bytes; a text without a zero byte in that
// range counts as limit long, so that nothing reads past the caller's buffer.
std::size_t boundedLength(const char* text, std::size_t limit) {
    std::size_t length = 0;
    while (length < limit && text[length] != '\0') {
        ++length;
    }
    return length;
}

// Copies at most size - 1 characters and always terminates the copy.
void copyBounded(char* destination, std::size_t size, const char* source) {
    std::size_t length = boundedLength(source, size - 1);
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

int signedByte(char c) {
    return static_cast<signed char>(c);
}

// The modular power with C's remainder rules: a negative value keeps its sign through the
// reductions. Both peers compute it this way, so odd inputs (a signed character code on the
// encoding side, a "-fff" group on the decoding side) give the same residue everywhere.
// Squaring by halves replaces the e / 2 plain multiplications; the result is the same.
std::int64_t signedModularPower(std::int64_t value, std::uint32_t exponent, std::uint32_t modulus) {
    if (modulus == 0) {
        // A table that was never loaded; there is nothing sensible to encipher with.
        return 0;
    }
    const std::int64_t m = modulus;
    std::int64_t result = (exponent % 2 == 1) ? value % m : 1;
    std::int64_t base = (value * value) % m;
    std::uint32_t remaining = exponent / 2;
    while (remaining > 0) {
        if (remaining % 2 == 1) {
            result = (result * base) % m;
        }
        base = (base * base) % m;
        remaining /= 2;
    }
    return result;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool isScanSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a hexadecimal number the way strtol with base 16 and scanf's "%x" do, from at most
// width characters of text: an optional sign, an optional "0x" or "0X" prefix, then digits up
// to the first character that is not one. Written out rather than borrowed from the C library
// because the two C libraries differ on the details (whitespace under a locale, a bare "0x"),
// and the protocol must read the same everywhere. Returns false when no digit was found.
bool readHex(const char* text, std::size_t width, long& value) {
    std::size_t position = 0;
    bool negative = false;
    if (position < width && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    bool sawDigit = false;
    if (position + 1 < width && text[position] == '0' &&
        (text[position + 1] == 'x' || text[position + 1] == 'X')) {
        // The prefix counts only when a digit follows it; "0x" alone is the number 0.
        sawDigit = true;
        if (position + 2 < width && isHexDigit(text[position + 2])) {
            position += 2;
        } else {
            ++position;
        }
    }
    long result = 0;
    while (position < width && isHexDigit(text[position])) {
        result = result * 16 + hexDigitValue(text[position]);
        sawDigit = true;
        ++position;
    }
    value = negative ? -result : result;
    return sawDigit;
}

// The working copy of a plain field: "%04s" as the Windows C library prints it, that is
// left-filled with '0' to four characters; longer fields are copied as they are.
void paddedField(const char* field, char (&copy)[kFieldBufferSize]) {
    std::size_t length = boundedLength(field, kFieldBufferSize - 1);
    std::memset(copy, 0, sizeof copy);
    std::size_t fill = length < kGroupDigits ? kGroupDigits - length : 0;
    std::memset(copy, '0', fill);
    std::memcpy(copy + fill, field, length);
}

// Splits the text after the command prefix into three fields as "%16s%16s%16s" does: white space is
// skipped before each field, and a field is the following run of at most 16 characters that
// are not white space. Returns the number of fields found.
int scanFields(const char* text, char (&fields)[kFieldsInMessage][kFieldBufferSize]) {
    if (std::strncmp(text, kCommandPrefix, kPrefixLength) != 0) {
        return 0;
    }
    const char* cursor = text + kPrefixLength;
    for (int field = 0; field < kFieldsInMessage; ++field) {
        while (isScanSpace(*cursor)) {
            ++cursor;
        }
        std::size_t length = 0;
        while (length < 16 && cursor[length] != '\0' && !isScanSpace(cursor[length])) {
            fields[field][length] = cursor[length];
            ++length;
        }
        if (length == 0) {
            return field;
        }
        fields[field][length] = '\0';
        cursor += length;
    }
    return kFieldsInMessage;
}

// Deciphers the first groups of a field in place: group j becomes character j, and a zero
// byte follows the last one. Bytes after that keep what was received.
void decodeField(char* field, std::size_t groups, const SecureKeyEntry& entry) {
    for (std::size_t j = 0; j < groups; ++j) {
        long groupValue = 0;
        readHex(field + kGroupDigits * j, kGroupDigits, groupValue);
        std::int64_t plain = signedModularPower(groupValue, entry.exponent, entry.modulus) -
                             static_cast<std::int64_t>(j);
        field[j] = static_cast<char>(static_cast<unsigned char>(plain & 0xff));
    }
    field[groups] = '\0';
}

int sumOfFirstFour(const char* buffer) {
    int sum = 0;
    for (int i = 0; i < 4; ++i) {
        sum += signedByte(buffer[i]);
    }
    return sum;
}

}  // namespace

std::uint32_t modularPower(std::uint32_t value, std::uint32_t exponent, std::uint32_t modulus) {
    return static_cast<std::uint32_t>(signedModularPower(value, exponent, modulus));
}

std::string checksumText(const char* codeField, const char* argumentField) {
    int sum = sumOfFirstFour(codeField) + sumOfFirstFour(argumentField);
    char text[16];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(sum));
    return text;
}

int encodeSecureCommand(const SecureKeyTable& table, char* message, char* codeField,
                        char* argumentField, char* checksumField, std::uint16_t localPort) {
    const SecureKeyEntry& entry = table.entries[localPort % kSecureKeyEntries];

    // One group per character of field 1, but never more than an output field buffer holds.
    std::size_t groups = boundedLength(codeField, kFieldBufferSize - 1);
    const std::size_t maxGroups = (kFieldBufferSize - 1) / kGroupDigits;
    if (groups > maxGroups) {
        groups = maxGroups;
    }

    char working[kFieldsInMessage][kFieldBufferSize];
    paddedField(codeField, working[0]);
    paddedField(argumentField, working[1]);
    std::memset(working[2], 0, sizeof working[2]);
    copyBounded(working[2], sizeof working[2], checksumText(working[0], working[1]).c_str());

    char* outputs[kFieldsInMessage] = {codeField, argumentField, checksumField};
    for (int field = 0; field < kFieldsInMessage; ++field) {
        char encoded[kFieldBufferSize] = {};
        for (std::size_t i = 0; i < groups; ++i) {
            std::int64_t value = signedByte(working[field][i]) + static_cast<std::int64_t>(i);
            std::int64_t cipher = signedModularPower(value, entry.exponent, entry.modulus);
            // "%04x" of a negative residue prints eight digits; only the first four are kept.
            char group[16];
            std::snprintf(group, sizeof group, "%04x",
                          static_cast<unsigned>(static_cast<std::uint32_t>(cipher)));
            std::memcpy(encoded + kGroupDigits * i, group, kGroupDigits);
        }
        copyBounded(outputs[field], kFieldBufferSize, encoded);
    }
    std::snprintf(message, kMessageBytes, "%s%s%s%s", kCommandPrefix, codeField, argumentField,
                  checksumField);
    return 0;
}

SecureDecoding decodeSecureCommand(const SecureKeyTable& table, char* text,
                                   std::uint16_t peerPort) {
    if (boundedLength(text, kMessageBytes) != kSecureMessageLength) {
        return SecureDecoding::Unverified;
    }
    const SecureKeyEntry& entry = table.entries[peerPort % kSecureKeyEntries];

    // Zero-filled, so that every byte that the checksum sum reads below is defined.
    char fields[kFieldsInMessage][kFieldBufferSize] = {};
    if (scanFields(text, fields) < kFieldsInMessage) {
        return SecureDecoding::Unverified;
    }
    const std::size_t groups = std::strlen(fields[0]) / kGroupDigits;
    if (std::strlen(fields[1]) < kGroupDigits * groups ||
        std::strlen(fields[2]) < kGroupDigits * groups) {
        return SecureDecoding::Unverified;
    }
    for (auto& field : fields) {
        decodeField(field, groups, entry);
        if (field[0] == '\0') {
            return SecureDecoding::Unverified;
        }
    }

    // The checksum text is read like "%04x": white space first, then at most four characters.
    const char* checksum = fields[2];
    while (isScanSpace(*checksum)) {
        ++checksum;
    }
    long received = 0;
    bool readable = readHex(checksum, boundedLength(checksum, kGroupDigits), received);
    int sum = sumOfFirstFour(fields[0]) + sumOfFirstFour(fields[1]);
    // Compared as 32-bit words, as "%x" stores a negative reading.
    const bool matches =
        readable && static_cast<std::uint32_t>(received) == static_cast<std::uint32_t>(sum);

    // The prefix and the two plain fields: a decoded field holds at most four characters before
    // its zero byte.
    const std::size_t codeLength = boundedLength(fields[0], kGroupDigits);
    const std::size_t argumentLength = boundedLength(fields[1], kGroupDigits);
    std::memcpy(text, kCommandPrefix, kPrefixLength);
    std::memcpy(text + kPrefixLength, fields[0], codeLength);
    std::memcpy(text + kPrefixLength + codeLength, fields[1], argumentLength);
    text[kPrefixLength + codeLength + argumentLength] = '\0';
    return matches ? SecureDecoding::Verified : SecureDecoding::Unverified;
}

bool keyTablesMatch(const SecureKeyTable& encoding, const SecureKeyTable& decoding) {
    for (int index = 0; index < kSecureKeyEntries; ++index) {
        const SecureKeyEntry& forward = encoding.entries[index];
        const SecureKeyEntry& backward = decoding.entries[index];
        if (forward.modulus == 0 || backward.modulus == 0) {
            return false;
        }
        for (std::uint32_t value = 0; value <= kLargestEncipheredValue; ++value) {
            std::uint32_t cipher = modularPower(value, forward.exponent, forward.modulus);
            if (modularPower(cipher, backward.exponent, backward.modulus) != value) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace vostrel
