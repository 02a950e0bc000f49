// The secure form, both ways: what the sender encodes, the agent decodes back, for any port and
// any matching pair of key tables; and neither direction writes outside the caller's buffers or
// changes a text that is not a secure message, whatever it is given.
//
// Input: byte 0 picks the key pair (bits 0-1: the unit tests' pair, the shipped pair, or a pair
// made from bytes 3-14) and the mode (bit 2: plain fields of 7-bit text, or raw buffers); bytes
// 1-2 the sending port; bytes 3-14 the made pair's primes and exponents; then the payload:
//   plain fields: two fields of four characters;
//   raw buffers: a code field, an argument field and a received text, separated by zero bytes.
#include <cctype>
#include <cstring>
#include <string>

#include "codec/key_file.h"
#include "codec/secure_codec.h"
#include "fakes/test_keys.h"
#include "fuzz_support.h"

namespace {

using namespace vostrel;
using fuzz::printable;

constexpr std::uint32_t kLargestEnciphered = 130;

struct KeyPair {
    SecureKeyTable encoding;
    SecureKeyTable decoding;
};

// The shipped default pair, read once from the repository's dist folder.
const KeyPair& shippedPair() {
    static const KeyPair pair = [] {
        KeyPair loaded;
        std::string problem;
        const std::string folder = std::string(VOSTREL_SOURCE_DIR) + "/dist/";
        FUZZ_REQUIRE(loadSecureKeyTable(folder + kSenderKeyFileName, loaded.encoding, problem) ==
                         KeyFileStatus::Loaded,
                     problem);
        FUZZ_REQUIRE(loadSecureKeyTable(folder + kAgentKeyFileName, loaded.decoding, problem) ==
                         KeyFileStatus::Loaded,
                     problem);
        return loaded;
    }();
    return pair;
}

std::uint64_t gcd(std::uint64_t a, std::uint64_t b) {
    while (b != 0) {
        const std::uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// The inverse of e modulo n, for e and n without a common factor.
std::uint64_t inverse(std::uint64_t e, std::uint64_t n) {
    std::int64_t t = 0, newT = 1;
    std::int64_t r = static_cast<std::int64_t>(n), newR = static_cast<std::int64_t>(e);
    while (newR != 0) {
        const std::int64_t q = r / newR;
        const std::int64_t nextT = t - q * newT;
        t = newT;
        newT = nextT;
        const std::int64_t nextR = r - q * newR;
        r = newR;
        newR = nextR;
    }
    return static_cast<std::uint64_t>(t < 0 ? t + static_cast<std::int64_t>(n) : t);
}

// exponent plus a multiple of lambda chosen by pick, kept within 32 bits: such an exponent works
// as well as the smallest one, and large ones are what the key file allows.
std::uint32_t widened(std::uint64_t exponent, std::uint64_t lambda, std::uint32_t pick) {
    const std::uint64_t room = (0xffffffffull - exponent) / lambda;
    return static_cast<std::uint32_t>(exponent + lambda * (pick % (room + 1)));
}

// A matching entry from the input: modulus p * q for two distinct primes, an encoding exponent
// without a common factor with lcm(p - 1, q - 1), and its inverse as the decoding exponent.
// Every value below the modulus then comes back, so every value from 0 to 130 does.
void madeEntry(fuzz::FuzzInput& input, SecureKeyEntry& encoding, SecureKeyEntry& decoding) {
    static const std::uint32_t kPrimes[] = {
        13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,  71,  73,  79,
        83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157, 163, 167,
        173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251};
    constexpr std::size_t kCount = sizeof kPrimes / sizeof kPrimes[0];
    const std::size_t first = input.byte() % kCount;
    std::size_t second = input.byte() % kCount;
    if (second == first) second = (second + 1) % kCount;
    const std::uint64_t p = kPrimes[first];
    const std::uint64_t q = kPrimes[second];
    const std::uint64_t lambda = (p - 1) * (q - 1) / gcd(p - 1, q - 1);
    std::uint64_t e = input.u16() % lambda;
    while (gcd(e, lambda) != 1) ++e;
    const std::uint64_t d = inverse(e, lambda);
    encoding.modulus = decoding.modulus = static_cast<std::uint32_t>(p * q);
    encoding.exponent = widened(e, lambda, input.u32());
    decoding.exponent = widened(d, lambda, input.u32());
}

// value to the power exponent modulo modulus, the slow and obvious way, for values that are not
// negative.
std::uint32_t referencePower(std::uint64_t value, std::uint32_t exponent, std::uint32_t modulus) {
    std::uint64_t result = 1 % modulus;
    std::uint64_t base = value % modulus;
    for (std::uint32_t e = exponent; e != 0; e >>= 1) {
        if (e & 1) result = result * base % modulus;
        base = base * base % modulus;
    }
    return static_cast<std::uint32_t>(result);
}

bool isLowerHex(const std::string& text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A caller's buffer with guard bytes behind it that no call may touch.
template <std::size_t Size>
struct Guarded {
    char bytes[Size];
    unsigned char guard[32];
    explicit Guarded(const std::string& text) {
        std::memset(bytes, 0, Size);
        std::memcpy(bytes, text.data(), text.size() < Size ? text.size() : Size - 1);
        std::memset(guard, 0xA5, sizeof guard);
    }
    bool intact() const {
        for (unsigned char g : guard) {
            if (g != 0xA5) return false;
        }
        return ::strnlen(bytes, Size) < Size;
    }
    std::string text() const { return std::string(bytes, ::strnlen(bytes, Size)); }
};

void plainFieldsRoundTrip(const KeyPair& pair, std::uint16_t port, fuzz::FuzzInput& input) {
    std::string fields;
    for (char c : input.bytes(8))
        fields += static_cast<char>(static_cast<unsigned char>(c) % 127 + 1);
    fields.resize(8, '0');
    const std::string code = fields.substr(0, 4);
    const std::string argument = fields.substr(4, 4);
    const auto what = [&] {
        return std::string("fields \"" + printable(code) + "\" \"" + printable(argument) +
                           "\", port " + std::to_string(port));
    };

    // The checksum text: the eight codes' sum, four lowercase hexadecimal digits for 7-bit text.
    int sum = 0;
    for (char c : fields) sum += c;
    char expectedChecksum[8];
    std::snprintf(expectedChecksum, sizeof expectedChecksum, "%04x", sum);
    FUZZ_REQUIRE(checksumText(code.c_str(), argument.c_str()) == expectedChecksum, what());

    auto encode = [&](std::uint16_t sendingPort, Guarded<64>& message, Guarded<32>& codeField,
                      Guarded<32>& argumentField, Guarded<32>& checksumField) {
        FUZZ_REQUIRE(
            encodeSecureCommand(pair.encoding, message.bytes, codeField.bytes, argumentField.bytes,
                                checksumField.bytes, sendingPort) == 0,
            what());
        FUZZ_REQUIRE(message.intact() && codeField.intact() && argumentField.intact() &&
                         checksumField.intact(),
                     what());
    };
    Guarded<64> message("NPS" + fields);
    Guarded<32> codeField(code), argumentField(argument), checksumField("");
    encode(port, message, codeField, argumentField, checksumField);

    // 51 characters: "NPS" and the three fields' 16 lowercase hexadecimal digits.
    const std::string secure = message.text();
    FUZZ_REQUIRE(secure.size() == kSecureMessageLength, what() + ", message " + printable(secure));
    FUZZ_REQUIRE(secure.compare(0, 3, "NPS") == 0 && isLowerHex(secure.substr(3)), what());
    FUZZ_REQUIRE(secure == "NPS" + codeField.text() + argumentField.text() + checksumField.text(),
                 what());

    // The port selects the entry by its remainder modulo 5 and by nothing else.
    const std::uint16_t twin =
        port >= 5 ? static_cast<std::uint16_t>(port - 5) : static_cast<std::uint16_t>(port + 5);
    Guarded<64> twinMessage("NPS" + fields);
    Guarded<32> twinCode(code), twinArgument(argument), twinChecksum("");
    encode(twin, twinMessage, twinCode, twinArgument, twinChecksum);
    FUZZ_REQUIRE(twinMessage.text() == secure, what());

    // The agent, seeing the same port, gets the plain text back with a matching checksum, in
    // lowercase or uppercase hexadecimal alike.
    for (bool upper : {false, true}) {
        std::string received = secure;
        if (upper) {
            for (std::size_t i = 3; i < received.size(); ++i) {
                received[i] =
                    static_cast<char>(std::toupper(static_cast<unsigned char>(received[i])));
            }
        }
        Guarded<64> text(received);
        const SecureDecoding verdict = decodeSecureCommand(pair.decoding, text.bytes, port);
        FUZZ_REQUIRE(text.intact(), what());
        FUZZ_REQUIRE(verdict == SecureDecoding::Verified, what() + ", received " + received);
        FUZZ_REQUIRE(text.text() == "NPS" + fields, what() + ", decoded " + printable(text.text()));
    }
}

// Whatever the buffers hold, both directions stay inside them; a received text that is not 51
// characters long is left as it was, and a rewritten one is at most "NPS" and eight characters.
void rawBuffers(const KeyPair& pair, std::uint16_t port, fuzz::FuzzInput& input) {
    const std::vector<std::string> pieces = fuzz::splitAt(input.rest(), '\0');
    const std::string code = pieces[0].substr(0, 31);
    const std::string argument = pieces.size() > 1 ? pieces[1].substr(0, 31) : "";
    const std::string received = pieces.size() > 2 ? pieces[2].substr(0, 63) : "";
    const auto what = [&] {
        return std::string("code \"" + printable(code) + "\", argument \"" + printable(argument) +
                           "\", received \"" + printable(received) + "\", port " +
                           std::to_string(port));
    };

    Guarded<64> message("NPS" + code + argument);
    Guarded<32> codeField(code), argumentField(argument), checksumField("junk");
    FUZZ_REQUIRE(encodeSecureCommand(pair.encoding, message.bytes, codeField.bytes,
                                     argumentField.bytes, checksumField.bytes, port) == 0,
                 what());
    FUZZ_REQUIRE(
        message.intact() && codeField.intact() && argumentField.intact() && checksumField.intact(),
        what());
    FUZZ_REQUIRE(message.text().compare(0, 3, "NPS") == 0 && isLowerHex(message.text().substr(3)),
                 what() + ", message " + printable(message.text()));

    Guarded<64> text(received);
    const SecureDecoding verdict = decodeSecureCommand(pair.decoding, text.bytes, port);
    FUZZ_REQUIRE(text.intact(), what());
    FUZZ_REQUIRE(verdict == SecureDecoding::Unverified || verdict == SecureDecoding::Verified, what());
    if (received.size() != kSecureMessageLength) {
        FUZZ_REQUIRE(verdict == SecureDecoding::Unverified && text.text() == received, what());
    } else if (text.text() != received) {
        // Rewritten: "NPS" and two decoded fields of one to four characters each; a field that
        // decodes to nothing leaves the text as it was.
        FUZZ_REQUIRE(text.text().size() >= 5 && text.text().size() <= 11 &&
                         text.text().compare(0, 3, "NPS") == 0,
                     what() + ", decoded " + printable(text.text()));
    } else {
        FUZZ_REQUIRE(verdict == SecureDecoding::Unverified, what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t choice = input.byte();
    const std::uint16_t port = input.u16();
    KeyPair pair{fakes::testEncodingTable(), fakes::testDecodingTable()};
    if ((choice & 0x03) == 1) {
        pair = shippedPair();
    }
    SecureKeyEntry madeEncoding, madeDecoding;
    madeEntry(input, madeEncoding, madeDecoding);
    if ((choice & 0x03) >= 2) {
        pair.encoding.entries[port % kSecureKeyEntries] = madeEncoding;
        pair.decoding.entries[port % kSecureKeyEntries] = madeDecoding;
    }

    // The pair matches for every value from 0 to 130 (the fixed pairs are checked once), and the
    // modular power is the plain one for everything that a group of four hexadecimal digits can
    // carry.
    static const bool fixedPairsMatch =
        keyTablesMatch(fakes::testEncodingTable(), fakes::testDecodingTable()) &&
        keyTablesMatch(shippedPair().encoding, shippedPair().decoding);
    FUZZ_REQUIRE(fixedPairsMatch, "the unit tests' pair and the shipped pair");
    if ((choice & 0x03) >= 2) {
        FUZZ_REQUIRE(keyTablesMatch(pair.encoding, pair.decoding),
                     "made entry " + std::to_string(madeEncoding.modulus) + ", " +
                         std::to_string(madeEncoding.exponent) + ", " +
                         std::to_string(madeDecoding.exponent));
    }
    const SecureKeyEntry& forward = pair.encoding.entries[port % kSecureKeyEntries];
    const SecureKeyEntry& backward = pair.decoding.entries[port % kSecureKeyEntries];
    for (std::uint32_t value : {0u, 1u, kLargestEnciphered, forward.modulus - 1, 0xffffu,
                                static_cast<std::uint32_t>(port)}) {
        FUZZ_REQUIRE(modularPower(value, forward.exponent, forward.modulus) ==
                         referencePower(value, forward.exponent, forward.modulus),
                     std::to_string(value) + "^" + std::to_string(forward.exponent) + " mod " +
                         std::to_string(forward.modulus));
        FUZZ_REQUIRE(modularPower(value, backward.exponent, backward.modulus) ==
                         referencePower(value, backward.exponent, backward.modulus),
                     std::to_string(value) + "^" + std::to_string(backward.exponent) + " mod " +
                         std::to_string(backward.modulus));
    }

    if ((choice & 0x04) == 0) {
        plainFieldsRoundTrip(pair, port, input);
    } else {
        rawBuffers(pair, port, input);
    }
    return 0;
}
