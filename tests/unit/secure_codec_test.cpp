/*
 * Exercises the encoder, the decoder and the two helpers under them, modular power and checksum. A
 * secure message is "NPS" and three fields of four groups, each group four hexadecimal digits,
 * which makes 3 + 3 * 16 = 51 characters; the port picks the key entry. Decoding works in place
 * and leaves "NPS" with the first two fields, while the third is only compared with their
 * checksum. Hand-written messages use an identity key so that expected values can be worked out on
 * paper, and round trips use the key files from the dist directory. Guard bytes behind each buffer
 * reveal writes past its end.
 */
#include "codec/secure_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/key_file.h"

namespace vostrel {
namespace {

constexpr std::size_t kTextSize = 64;
constexpr std::size_t kFieldSize = 32;
constexpr std::size_t kGuardSize = 32;
constexpr unsigned char kGuardByte = 0xA5;

// A caller's buffer followed by guard bytes that must survive every call.
template <std::size_t Size>
struct GuardedBuffer {
    char bytes[Size + kGuardSize];

    explicit GuardedBuffer(const std::string& text = "") {
        std::memset(bytes, 0, Size);
        // The guard is written only here. Refilling through set leaves it alone, so damage done by
        // an earlier call stays visible.
        std::memset(bytes + Size, kGuardByte, kGuardSize);
        set(text);
    }
    void set(const std::string& text) {
        std::memset(bytes, 0, Size);
        // Copying at most Size - 1 bytes into a cleared buffer keeps a terminating zero. Longer
        // text is cut without notice, so a message under test may have 63 characters at most.
        std::memcpy(bytes, text.data(), std::min(text.size(), Size - 1));
    }
    std::string text() const { return std::string(bytes, boundedLength(bytes, Size)); }
    // Unlike text(), this includes the bytes behind the first zero, so comparing two copies shows
    // a change anywhere in the buffer.
    std::string raw() const { return std::string(bytes, Size); }
    bool guardIntact() const {
        for (std::size_t i = Size; i < Size + kGuardSize; ++i) {
            if (static_cast<unsigned char>(bytes[i]) != kGuardByte) return false;
        }
        return true;
    }
    // The limit makes this usable on a buffer that holds no zero byte at all, as in the last check
    // of the hostile-text test.
    static std::size_t boundedLength(const char* s, std::size_t limit) {
        std::size_t n = 0;
        while (n < limit && s[n] != '\0') ++n;
        return n;
    }
};
using TextBuffer = GuardedBuffer<kTextSize>;
using FieldBuffer = GuardedBuffer<kFieldSize>;

SecureKeyTable uniformTable(std::uint32_t modulus, std::uint32_t exponent) {
    SecureKeyTable table;
    for (auto& entry : table.entries) {
        entry.modulus = modulus;
        entry.exponent = exponent;
    }
    return table;
}

// With exponent 1 the cipher is the identity, so hand-written messages stay readable: group i
// of a field is simply the character code plus i, in hexadecimal.
const SecureKeyTable kIdentity = uniformTable(65536, 1);

// "0101" becomes 0030 0032 0032 0034: 0x30 + 0, 0x31 + 1, 0x30 + 2, 0x31 + 3. Plain text should be
// 7-bit, because a negative sum would print as eight digits instead of four and shift the groups
// after it.
std::string identityGroups(const std::string& plain) {
    std::string groups;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        char group[16];
        std::snprintf(group, sizeof group, "%04x",
                      static_cast<unsigned>(static_cast<signed char>(plain[i]) + int(i)));
        groups += group;
    }
    return groups;
}

// The third field is passed in rather than computed, so that a test can supply a wrong checksum or
// one that is not a number.
std::string identityMessage(const std::string& f1, const std::string& f2, const std::string& f3) {
    return "NPS" + identityGroups(f1) + identityGroups(f2) + identityGroups(f3);
}

SecureKeyTable loadShipped(const char* name) {
    SecureKeyTable table;
    std::string problem;
    std::string path = std::string(VOSTREL_SOURCE_DIR) + "/dist/" + name;
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void. After a failed load the tests still run, with whatever the table then holds, and the
    // problem text names the cause.
    EXPECT_EQ(loadSecureKeyTable(path, table, problem), KeyFileStatus::Loaded) << problem;
    return table;
}

// Encodes with the sender's table and decodes with the agent's, so these tests pass only while the
// two key files belong together. The tables are static because the suite loads them once, before
// its first test.
class ShippedKeys : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sender = loadShipped(kSenderKeyFileName);
        agent = loadShipped(kAgentKeyFileName);
    }
    static SecureKeyTable sender;
    static SecureKeyTable agent;

    struct Encoded {
        std::string message, code, argument, checksum;
    };
    static Encoded encode(const std::string& code, const std::string& argument,
                          std::uint16_t port) {
        // The message starts out as the plain command and is overwritten by the encoder, as are
        // the code and argument fields. The checksum field starts empty and is filled by the call.
        TextBuffer message("NPS" + code + argument);
        FieldBuffer codeField(code), argumentField(argument), checksumField;
        EXPECT_EQ(encodeSecureCommand(sender, message.bytes, codeField.bytes, argumentField.bytes,
                                      checksumField.bytes, port),
                  0);
        EXPECT_TRUE(message.guardIntact() && codeField.guardIntact() &&
                    argumentField.guardIntact() && checksumField.guardIntact());
        return {message.text(), codeField.text(), argumentField.text(), checksumField.text()};
    }
};
SecureKeyTable ShippedKeys::sender;
SecureKeyTable ShippedKeys::agent;

TEST(ModularPower, MatchesRepeatedMultiplication) {
    struct Case {
        std::uint32_t value, exponent, modulus;
    };
    // The edge cases are a base of zero, a base equal to the modulus (131, giving 0) or above it
    // (200), and an exponent of zero, which must give 1.
    const Case cases[] = {{0, 1, 131},          {0, 7, 131},        {1, 1000, 131},
                          {130, 1, 131},        {130, 2, 131},      {131, 3, 131},
                          {200, 5, 131},        {7, 0, 131},        {4, 13, 497},
                          {65535, 2, 65536},    {65535, 3, 65536},  {65535, 1999, 65521},
                          {12345, 1024, 65536}, {40000, 777, 60001}};
    for (const Case& c : cases) {
        std::uint64_t expected = 1;
        for (std::uint32_t i = 0; i < c.exponent; ++i) {
            // Reducing after each multiplication keeps the running value below the modulus, so the
            // 64-bit product cannot overflow for these operands.
            expected = (expected * c.value) % c.modulus;
        }
        EXPECT_EQ(modularPower(c.value, c.exponent, c.modulus), expected)
            << c.value << "^" << c.exponent << " mod " << c.modulus;
    }
    // 64-bit intermediates: 65535 * 65535 does not fit in 32 bits.
    EXPECT_EQ(modularPower(65535, 65537, 65536), 65535u);
    EXPECT_EQ(modularPower(4, 13, 497), 445u);
}

TEST(Checksum, SumsSignedBytesOfTheFirstFourCharacters) {
    // Four '0' and four '1' give 4 * 0x30 + 4 * 0x31 = 0x184, written as four lower-case
    // hexadecimal digits. For "10DE" the sum is 0xea, plus 0xc0 for "0000", which is 0x1aa.
    EXPECT_EQ(checksumText("0101", "0101"), "0184");
    EXPECT_EQ(checksumText("10DE", "0000"), "01aa");
    EXPECT_EQ(checksumText("0000", "0000"), "0180");
    // A byte of 0xff counts as -1, not 255.
    EXPECT_EQ(checksumText("\377000", "0000"), "014f");
    // Only four characters of each field take part.
    EXPECT_EQ(checksumText("010199", "0101zz"), "0184");
}

TEST(Encode, WritesThreeFieldsOfFourGroupsWithTheEntryOfThePort) {
    // Entry 3 is the identity; every other entry would give different groups.
    SecureKeyTable table = uniformTable(65536, 3);
    table.entries[3] = {65536, 1};
    TextBuffer message("NPS01010101");
    FieldBuffer code("0101"), argument("0101"), checksum;
    // 49153 leaves remainder 3 when divided by five, which leads to the identity entry.
    EXPECT_EQ(encodeSecureCommand(table, message.bytes, code.bytes, argument.bytes, checksum.bytes,
                                  49153),
              0);
    EXPECT_EQ(code.text(), "0030003200320034");
    EXPECT_EQ(argument.text(), "0030003200320034");
    EXPECT_EQ(checksum.text(), "00300032003a0037");  // "0184"
    EXPECT_EQ(message.text(), "NPS" + code.text() + argument.text() + checksum.text());
}

TEST(Encode, ShortFieldsAreLeftFilledWithZeros) {
    TextBuffer message;
    FieldBuffer code("0101"), argument("1"), checksum;
    encodeSecureCommand(kIdentity, message.bytes, code.bytes, argument.bytes, checksum.bytes, 0);
    EXPECT_EQ(argument.text(), identityGroups("0001"));
    // The checksum covers the filled field, not the single character passed in: "0101" and "0001"
    // add up to 0x183.
    EXPECT_EQ(checksum.text(), identityGroups(checksumText("0101", "0001")));
}

TEST(Encode, OverlongFieldsStayInsideTheirBuffers) {
    // 31 characters are the most a field buffer can hold with its terminator. At four digits each
    // they would need 124 characters, more than the field or even the message has room for, so the
    // encoder has to cut its output.
    const std::string longField(31, '7');
    TextBuffer message;
    FieldBuffer code(longField), argument(longField), checksum(longField);
    encodeSecureCommand(kIdentity, message.bytes, code.bytes, argument.bytes, checksum.bytes, 2);
    EXPECT_TRUE(message.guardIntact());
    EXPECT_TRUE(code.guardIntact() && argument.guardIntact() && checksum.guardIntact());
    EXPECT_LE(code.text().size(), kFieldSize - 1);
    EXPECT_LE(message.text().size(), kTextSize - 1);
    EXPECT_EQ(message.text().compare(0, 3, "NPS"), 0);
}

TEST_F(ShippedKeys, EveryCommandRoundTripsOnEveryPortResidue) {
    const std::pair<std::string, std::string> commands[] = {
        {"0101", "0101"}, {"10DE", "0000"}, {"4000", "0000"}, {"2005", "1440"}, {"3001", "0030"}};
    const std::uint16_t ports[] = {0, 1, 2, 3, 4, 7006, 49153, 65535};
    for (std::uint16_t port : ports) {
        for (const auto& [code, argument] : commands) {
            SCOPED_TRACE("port " + std::to_string(port) + " fields " + code + "/" + argument);
            Encoded encoded = encode(code, argument, port);
            ASSERT_EQ(encoded.message.size(), 51u);
            EXPECT_EQ(encoded.message.substr(0, 3), "NPS");
            for (char c : encoded.message.substr(3)) {
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c))
                    << encoded.message;
            }
            EXPECT_EQ(encoded.message, "NPS" + encoded.code + encoded.argument + encoded.checksum);

            // The encoded text is copied into a fresh buffer because decoding overwrites its
            // input. What remains is 11 characters; the checksum field is gone.
            TextBuffer received(encoded.message);
            EXPECT_EQ(decodeSecureCommand(agent, received.bytes, port), SecureDecoding::Verified);
            EXPECT_EQ(received.text(), "NPS" + code + argument);

            // "NPS" is in capitals already, so this changes only the digits a to f, which must
            // decode alike in either case.
            std::string upper = encoded.message;
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            TextBuffer shouted(upper);
            EXPECT_EQ(decodeSecureCommand(agent, shouted.bytes, port), SecureDecoding::Verified);
            EXPECT_EQ(shouted.text(), "NPS" + code + argument);
        }
    }
}

TEST_F(ShippedKeys, EverySevenBitCharacterInEveryPositionRoundTrips) {
    for (std::uint16_t port = 0; port < kSecureKeyEntries; ++port) {
        for (int c = 1; c < 128; ++c) {
            std::string code(4, static_cast<char>(c));
            // Both characters stay within 1 to 127, because a zero byte would end the field's text
            // early. Their sum is 128 for every c, so the checksum is 4 * 128 = 0x200 throughout;
            // what varies is the groups.
            std::string argument(4, static_cast<char>(128 - c));
            Encoded encoded = encode(code, argument, port);
            TextBuffer received(encoded.message);
            // Fatal assertions end the test at the first mismatch, which the message pins to one
            // port and character.
            ASSERT_EQ(decodeSecureCommand(agent, received.bytes, port), SecureDecoding::Verified)
                << "port " << port << " character " << c;
            ASSERT_EQ(received.text(), "NPS" + code + argument);
        }
    }
}

TEST_F(ShippedKeys, CardCommandDecodesWithAMatchingChecksum) {
    Encoded encoded = encode("4000", "0000", 7007);
    TextBuffer received(encoded.message);
    EXPECT_EQ(decodeSecureCommand(agent, received.bytes, 7007), SecureDecoding::Verified);
    EXPECT_EQ(received.text(), "NPS40000000");
}

TEST_F(ShippedKeys, OnlyFiftyOneCharacterTextsAreDecoded) {
    const std::string message = encode("0101", "0101", 5).message;
    // The lengths are 50, 52, 11 and 11, just beside the accepted one and that of a plain command.
    for (const std::string& text : {message.substr(0, 50), message + "0",
                                    std::string("NPS00010001"), std::string("NPS01010101")}) {
        TextBuffer received(text);
        const std::string before = received.raw();
        EXPECT_EQ(decodeSecureCommand(agent, received.bytes, 5), SecureDecoding::Unverified) << text;
        EXPECT_EQ(received.raw(), before) << text;
    }
}

TEST(Decode, PlainCommandFollowedByFortyHexDigitsIsDecodedFirst) {
    // Field 1 is "01010101" followed by two more groups: 0x101 gives character 1, then
    // 0x101 - 1 = 0x100 gives a zero byte that ends the field's text.
    const std::string text = "NPS0101010100410042" + identityGroups("0000") +
                             identityGroups("013f");  // 1 + 0 + '?' + '?' + 4 * '0' = 0x13f
    // Groups three and four give 0x41 - 2 and 0x42 - 3, both '?'. They lie behind the zero byte
    // and so are missing from the text, yet they count in the checksum.
    ASSERT_EQ(text.size(), 51u);
    TextBuffer received(text);
    EXPECT_EQ(decodeSecureCommand(kIdentity, received.bytes, 0), SecureDecoding::Verified);
    EXPECT_EQ(received.text(), std::string("NPS\x01") + "0000");
}

TEST(Decode, PlainCommandFollowedBySpacesIsLeftAlone) {
    // The 11 + 40 characters have the right length, so it is the absence of a second and third
    // field that must prevent the rewrite.
    TextBuffer received("NPS01010101" + std::string(40, ' '));
    const std::string before = received.raw();
    EXPECT_EQ(decodeSecureCommand(kIdentity, received.bytes, 0), SecureDecoding::Unverified);
    EXPECT_EQ(received.raw(), before);
}

TEST(Decode, ChecksumVerdictDoesNotStopTheRewrite) {
    struct Case {
        const char* field3;
        SecureDecoding verdict;
    };
    constexpr SecureDecoding kMatched = SecureDecoding::Verified;
    constexpr SecureDecoding kNotMatched = SecureDecoding::Unverified;
    const Case cases[] = {
        {"0184", kMatched}, {"0185", kNotMatched},  // a different number
        {"zzzz", kNotMatched},                      // not a number at all
        {"-184", kNotMatched},                      // read, but negative
        {" 184", kMatched},                         // white space before the number is skipped
        {"184x", kMatched},  // reading stops at the first character that is not a digit
        {"0x18", kNotMatched},  // the prefix takes two of the four characters
    };
    // Both fields are "0101", so the number to match is 0x184 in each row. The buffer is rewritten
    // even when the verdict is Unverified; a caller has to look at the returned value, because the
    // text does not tell the two apart.
    for (const Case& c : cases) {
        TextBuffer received(identityMessage("0101", "0101", c.field3));
        EXPECT_EQ(decodeSecureCommand(kIdentity, received.bytes, 0), c.verdict) << c.field3;
        EXPECT_EQ(received.text(), "NPS01010101") << c.field3;
    }
}

TEST(Decode, ZeroByteEndsTheFieldButStillCountsInTheChecksum) {
    // The braces build a string of four characters including the zero, which a plain literal would
    // lose by ending there.
    const std::string code{'4', '\0', '0', '0'};
    const std::string argument = "0000";
    // The sum runs over all four bytes: 0x34 + 0 + 0x30 + 0x30, plus 0xc0 for the argument, is
    // 0x154. Stopping at the zero byte would give 0xf4.
    TextBuffer good(identityMessage(code, argument, checksumText(code.c_str(), "0000")));
    EXPECT_EQ(decodeSecureCommand(kIdentity, good.bytes, 0), SecureDecoding::Verified);
    EXPECT_EQ(good.text(), "NPS40000");

    // A checksum over the text up to the zero byte ('4' and "0000") does not match.
    TextBuffer shortSum(identityMessage(code, argument, checksumText("4\0\0\0", "0000")));
    EXPECT_EQ(decodeSecureCommand(kIdentity, shortSum.bytes, 0), SecureDecoding::Unverified);
    EXPECT_EQ(shortSum.text(), "NPS40000");
}

TEST(Decode, ShortFieldsTakeTheReceivedBytesBehindThemIntoTheChecksum) {
    // Field 1 has 8 characters, so every field decodes two groups. The buffer of field 1 then
    // holds 1, 1, a zero byte and the received '1' at offset 3; field 2 the same. Their sum is
    // 2 * (1 + 1 + 0 + 0x31) = 0x66.
    const std::string withReceived =
        "NPS00010002        0001000200000000" + identityGroups("66") + "00000000";
    const std::string withoutReceived =
        "NPS00010002        0001000200000000" + identityGroups("04") + "00000000";
    // 3 + 8 digits + 8 spaces + 16 + 16 = 51. The spaces separate the fields, and the zeros at the
    // end of fields two and three lie beyond the two groups decoded, serving only to reach the
    // length.
    ASSERT_EQ(withReceived.size(), 51u);
    ASSERT_EQ(withoutReceived.size(), 51u);
    TextBuffer a(withReceived), b(withoutReceived);
    EXPECT_EQ(decodeSecureCommand(kIdentity, a.bytes, 0), SecureDecoding::Verified);
    EXPECT_EQ(a.text(), "NPS\x01\x01\x01\x01");
    EXPECT_EQ(decodeSecureCommand(kIdentity, b.bytes, 0), SecureDecoding::Unverified);
    EXPECT_EQ(b.text(), "NPS\x01\x01\x01\x01");
}

TEST(Decode, MessagesThatCannotBeDecodedAreLeftUnchanged) {
    const std::string good1 = identityGroups("0101");
    const std::string good3 = identityGroups("0184");
    // Each row breaks one thing and is padded or cut to 51 characters, so that the length check
    // cannot be what rejects it. A field decodes empty when its first group is 0000, since that
    // gives a zero byte in the first position.
    const std::string cases[] = {
        "NPS" + std::string("0000") + good1.substr(4) + good1 + good3,      // field 1 decodes empty
        "NPS" + good1 + "0000" + good1.substr(4) + good3,                   // field 2 decodes empty
        "NPS" + good1 + good1 + "0000" + good3.substr(4),                   // field 3 decodes empty
        "NPS" + std::string("abc") + std::string(13, ' ') + good1 + good3,  // n is 0
        "NPS" + good1 + good1.substr(0, 15) + " " + good3,                  // field 2 too short
        "NPS" + good1 + good1 + "\t" + good3.substr(1),                     // field 3 too short
        "NPX" + good1 + good1 + good3,                                      // no "NPS"
        " NPS" + good1 + good1 + good3.substr(1),                           // "NPS" not first
        "NPS" + good1 + good1 + std::string(16, ' '),                       // two fields only
    };
    for (const std::string& text : cases) {
        ASSERT_EQ(text.size(), 51u) << text;
        TextBuffer received(text);
        const std::string before = received.raw();
        EXPECT_EQ(decodeSecureCommand(kIdentity, received.bytes, 0), SecureDecoding::Unverified) << text;
        EXPECT_EQ(received.raw(), before) << text;
    }
}

TEST(Decode, GroupsAreReadLikeStrtolInBase16) {
    // "-fff" is -4095, whose low byte is 1; "0x41" and "+041" are 0x41; "41zz" stops at 'z'.
    // Field 2: "0X4A" is 0x4a; "0x4G" is 4; "ffff" is 65535; "0xg1" is 0 (a bare prefix).
    const std::string text = "NPS-fff0x41+04141zz0X4A0x4Gffff0xg1" + identityGroups("0/.-");
    ASSERT_EQ(text.size(), 51u);
    TextBuffer received(text);
    // The third field decodes to "0/.-", which reads as the number 0 because '/' ends it. The
    // signed bytes of the first two fields add up to 0x105, so the verdict is Unverified although
    // the rewrite takes place.
    EXPECT_EQ(decodeSecureCommand(kIdentity, received.bytes, 0), SecureDecoding::Unverified);
    EXPECT_TRUE(received.guardIntact());
    // The position is subtracted after the group is read: 0x41 at positions 1, 2 and 3 gives '@',
    // '?' and '>'. In the second field 4 - 1 is 3, and 65535 - 2 and 0 - 3 both have the low byte
    // 0xfd.
    EXPECT_EQ(received.text(), "NPS\x01@?>J\x03\xfd\xfd");
}

TEST(Decode, PeerPortSelectsTheEntry) {
    // Only entry 3 is the identity; under the others '0' enciphers to a residue whose low
    // byte is zero, so the message decodes to an empty field.
    SecureKeyTable table = uniformTable(65536, 3);
    table.entries[3] = {65536, 1};
    const std::string message = identityMessage("0101", "0101", "0184");
    // All three ports leave remainder 3 on division by five.
    for (std::uint16_t port : {49153, 3, 65533}) {
        TextBuffer received(message);
        EXPECT_EQ(decodeSecureCommand(table, received.bytes, port), SecureDecoding::Verified) << port;
        EXPECT_EQ(received.text(), "NPS01010101");
    }
    // These leave 2, 4 and 1, where the exponent is 3: 0x30 cubed is 0x1b000, and modulo 65536
    // that is 0xb000, whose low byte is zero. The empty field means the message must stay as it
    // was.
    for (std::uint16_t port : {49152, 49154, 1}) {
        TextBuffer received(message);
        EXPECT_EQ(decodeSecureCommand(table, received.bytes, port), SecureDecoding::Unverified) << port;
        EXPECT_EQ(received.text(), message);
    }
}

TEST(Decode, HostileTextsNeverLeaveTheBuffer) {
    // A bounded, seeded run over the characters that the scanner and the group conversion
    // treat specially, with keys whose residues exceed one byte and a modulus below 0xffff.
    const SecureKeyTable tables[] = {kIdentity, uniformTable(131, 7), uniformTable(65536, 65535)};
    const std::string alphabet = "0123456789abcdefABCDEF+-xXNPS \t\r\n\v\f\x7f\x80\xff\x01z";
    // The fixed seed makes a failing round repeatable with the same standard library; the
    // distributions may draw differently in another one.
    std::mt19937 random(20240607);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(48, 63);
    for (int round = 0; round < 3000; ++round) {
        std::string text = "NPS";
        // Even rounds have the one length that gets past the length check. Odd rounds vary around
        // it, up to the 63 characters the buffer can hold.
        const int size = (round % 2 == 0) ? 51 : length(random);
        while (static_cast<int>(text.size()) < size) text += alphabet[pick(random)];
        // Random characters seldom form a usable first field. These rounds use the identity table,
        // so planting a good one lets more of them reach the later fields.
        if (round % 3 == 0) {
            text.replace(3, 16, identityGroups("0101"));
        }
        TextBuffer received(text);
        const std::string before = received.raw();
        const SecureDecoding verdict = decodeSecureCommand(tables[round % 3], received.bytes,
                                                static_cast<std::uint16_t>(round));
        ASSERT_TRUE(received.guardIntact()) << round;
        ASSERT_TRUE(verdict == SecureDecoding::Unverified || verdict == SecureDecoding::Verified);
        // A rewrite leaves at most 3 + 4 + 4 characters of a 51-character text, so it always shows
        // as a difference. An unchanged buffer therefore means nothing was decoded, and the
        // verdict has to agree.
        if (received.raw() != before) {
            ASSERT_EQ(text.size(), 51u);
            ASSERT_LE(received.text().size(), 11u);
            ASSERT_EQ(received.text().substr(0, 3), "NPS");
        } else {
            ASSERT_EQ(verdict, SecureDecoding::Unverified);
        }
    }
    // A buffer without any zero byte is not a 51-character text.
    TextBuffer full;
    // The guard bytes are not zero either, so a search for the terminator without a limit would
    // run on past the 64 bytes.
    std::memset(full.bytes, '1', kTextSize);
    EXPECT_EQ(decodeSecureCommand(kIdentity, full.bytes, 0), SecureDecoding::Unverified);
    EXPECT_TRUE(full.guardIntact());
}

}  // namespace
}  // namespace vostrel
