// The decimal readings and the text escapers shared by the programs. Each reading is named after
// the C-library reading whose results it gives, so that a call site says which results it gets
// for blanks, signs, trailing text and numbers beyond 32 bits. Header-only and free of OS calls:
// the shutdown utility uses it without linking the codec library.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace vostrel {

// What a strtol-style reading of a decimal number found.
struct DecimalReading {
    // At least one digit followed the leading white space and the optional sign.
    bool found = false;
    // The number, held at the signed 32-bit limits; 0 when nothing was found.
    std::int32_t value = 0;
    // The number as written lies outside the signed 32-bit range (value is then held).
    bool beyond32Bits = false;
    // The first character after the digits; the text itself when nothing was found.
    const char* end = nullptr;
};

// Reads as strtol does in base 10: leading white space, an optional sign, then digits up to the
// first other character. The number saturates at the signed 32-bit limits on every host (long
// is 32 bits on Windows and 64 bits on Linux, so strtol alone would differ).
inline DecimalReading readDecimalLikeStrtol(const char* text) {
    DecimalReading reading;
    char* end = nullptr;
    // strtoll reports a number beyond 64 bits only through errno, which may hold an older error.
    errno = 0;
    const long long number = std::strtoll(text, &end, 10);
    reading.end = end;
    if (end == text) {
        return reading;
    }
    reading.found = true;
    constexpr long long kMax = std::numeric_limits<std::int32_t>::max();
    constexpr long long kMin = std::numeric_limits<std::int32_t>::min();
    reading.beyond32Bits = errno == ERANGE || number > kMax || number < kMin;
    reading.value = static_cast<std::int32_t>(number > kMax ? kMax : number < kMin ? kMin : number);
    return reading;
}

// Reads as a "%d" scan does, with the strtol reading and its saturation at the signed 32-bit
// limits in place of the scan's undefined overflow. Returns false and leaves value alone when no
// digit follows, as a scan that converts nothing leaves its target.
inline bool readDecimalLikeScanf(const char* text, std::int32_t& value) {
    const DecimalReading reading = readDecimalLikeStrtol(text);
    if (reading.found) {
        value = reading.value;
    }
    return reading.found;
}

// Reads as atoi does: the strtol reading, 0 when no digit follows, and saturation at the signed
// 32-bit limits in place of atoi's undefined overflow.
inline std::int32_t readDecimalLikeAtoi(const char* text) {
    return readDecimalLikeStrtol(text).value;
}

// Reads a whole text that is nothing but decimal digits: no blanks, no sign, no other
// character, at least one and at most ten digits, and at most 2^32 - 1. Returns false for
// anything else; value is then unspecified.
inline bool readDecimalStrictUnsigned32(std::string_view text, std::uint32_t& value) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    std::uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    value = static_cast<std::uint32_t>(number);
    return number <= std::numeric_limits<std::uint32_t>::max();
}

// Which bytes escapeText writes as "\xHH" (two upper-case hexadecimal digits).
enum class EscapedBytes {
    // Control characters only (below 0x20, and 0x7F): enough to keep a terminal undisturbed,
    // while the user's own non-ASCII text shows as it was typed.
    ControlCharacters,
    // Everything but printable ASCII, and a backslash is doubled, so that the shown text reads
    // back to exactly the bytes of the file whatever its encoding.
    AllButPrintableAscii,
};

// The text with the bytes that escaped selects written as "\xHH".
inline std::string escapeText(std::string_view text, EscapedBytes escaped) {
    static const char kHex[] = "0123456789ABCDEF";
    const bool onlyControls = escaped == EscapedBytes::ControlCharacters;
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        const bool control = byte < 0x20 || byte == 0x7F;
        if (byte == '\\' && !onlyControls) {
            out += "\\\\";
        } else if (control || (byte >= 0x80 && !onlyControls)) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace vostrel
