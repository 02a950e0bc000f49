#include "codec/text_readings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vostrel {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// One input of the strtol-style readings and what each of them gives for it.
struct SignedCase {
    const char* text;
    bool found;
    std::int32_t value;  // the number read; 0 when nothing was found
    bool beyond32Bits;
    std::size_t endOffset;  // where the reading stopped
};

// Leading blanks, signs, trailing text, empty texts and both ends of the 32-bit range.
const SignedCase kSignedCases[] = {
    {"", false, 0, false, 0},
    {"   ", false, 0, false, 0},
    {"-", false, 0, false, 0},
    {"+", false, 0, false, 0},
    {"+-5", false, 0, false, 0},
    {"- 5", false, 0, false, 0},
    {"x12", false, 0, false, 0},
    {"\xA0" "5", false, 0, false, 0},
    {"42", true, 42, false, 2},
    {" \t\n\v\f\r-7x", true, -7, false, 8},
    {"+15 rest", true, 15, false, 3},
    {"12 ", true, 12, false, 2},
    {"007", true, 7, false, 3},
    {"-0", true, 0, false, 2},
    {"0x1A", true, 0, false, 1},
    {"1.5", true, 1, false, 1},
    {"2147483647", true, kMax, false, 10},
    {"2147483648", true, kMax, true, 10},
    {"-2147483648", true, kMin, false, 11},
    {"-2147483649", true, kMin, true, 11},
    {"4294967296", true, kMax, true, 10},
    {"99999999999999999999", true, kMax, true, 20},
    {"-99999999999999999999", true, kMin, true, 21},
    {"99999999999999999999z", true, kMax, true, 20},
};

TEST(DecimalReadings, StrtolReadingReportsNumberEndAndRange) {
    for (const SignedCase& c : kSignedCases) {
        SCOPED_TRACE(std::string("input \"") + c.text + "\"");
        const DecimalReading reading = readDecimalLikeStrtol(c.text);
        EXPECT_EQ(reading.found, c.found);
        EXPECT_EQ(reading.value, c.value);
        EXPECT_EQ(reading.beyond32Bits, c.beyond32Bits);
        EXPECT_EQ(reading.end, c.text + c.endOffset);
    }
}

TEST(DecimalReadings, ScanfReadingLeavesTheTargetAloneWithoutDigits) {
    for (const SignedCase& c : kSignedCases) {
        SCOPED_TRACE(std::string("input \"") + c.text + "\"");
        std::int32_t value = 12345;
        EXPECT_EQ(readDecimalLikeScanf(c.text, value), c.found);
        EXPECT_EQ(value, c.found ? c.value : 12345);
    }
}

TEST(DecimalReadings, AtoiReadingGivesZeroWithoutDigits) {
    for (const SignedCase& c : kSignedCases) {
        SCOPED_TRACE(std::string("input \"") + c.text + "\"");
        EXPECT_EQ(readDecimalLikeAtoi(c.text), c.found ? c.value : 0);
    }
}

// A number beyond 64 bits must not be taken for one in range because of an error left in
// errno by an earlier call, nor the reverse.
TEST(DecimalReadings, StrtolReadingIgnoresAnEarlierErrno) {
    errno = ERANGE;
    EXPECT_FALSE(readDecimalLikeStrtol("17").beyond32Bits);
    errno = 0;
    EXPECT_TRUE(readDecimalLikeStrtol("-99999999999999999999").beyond32Bits);
}

TEST(DecimalReadings, StrictUnsignedReadingTakesDigitsOnly) {
    const struct {
        const char* text;
        bool valid;
        std::uint32_t value;
    } cases[] = {
        {"0", true, 0},
        {"4", true, 4},
        {"0007", true, 7},
        {"65536", true, 65536},
        {"0000000001", true, 1},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"9999999999", false, 0},
        {"00000000001", false, 0},
        {"", false, 0},
        {"+1", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1a", false, 0},
        {"0x1", false, 0},
        {"1.0", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("input \"") + c.text + "\"");
        std::uint32_t value = 12345;
        EXPECT_EQ(readDecimalStrictUnsigned32(c.text, value), c.valid);
        if (c.valid) {
            EXPECT_EQ(value, c.value);
        }
    }
    // The reading takes the text's length, not its zero byte.
    std::uint32_t value = 0;
    EXPECT_FALSE(readDecimalStrictUnsigned32(std::string_view("1\0" "2", 3), value));
    EXPECT_TRUE(readDecimalStrictUnsigned32(std::string_view("123", 2), value));
    EXPECT_EQ(value, 12u);
}

TEST(TextEscaping, EachModeEscapesItsOwnBytes) {
    const struct {
        std::string text;
        const char* controlsOnly;
        const char* allButPrintable;
    } cases[] = {
        {"", "", ""},
        {"plain text 1-2 ~ !", "plain text 1-2 ~ !", "plain text 1-2 ~ !"},
        {"a\\b", "a\\b", "a\\\\b"},
        {"tab\there\r\n", "tab\\x09here\\x0D\\x0A", "tab\\x09here\\x0D\\x0A"},
        {"\x1B[2J", "\\x1B[2J", "\\x1B[2J"},
        {"\x1F \x7E\x7F", "\\x1F ~\\x7F", "\\x1F ~\\x7F"},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf\\xC3\\xA9"},
        {"\x80\xFF", "\x80\xFF", "\\x80\\xFF"},
        {std::string("nul\0x", 5), "nul\\x00x", "nul\\x00x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input \"" + c.text + "\"");
        EXPECT_EQ(escapeText(c.text, EscapedBytes::ControlCharacters), c.controlsOnly);
        EXPECT_EQ(escapeText(c.text, EscapedBytes::AllButPrintableAscii), c.allButPrintable);
    }
}

}  // namespace
}  // namespace vostrel
