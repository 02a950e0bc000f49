#include "agent/allowed_senders.h"

#include <cctype>
#include <cstdio>

#include "agent/config_loader.h"
#include "codec/text_readings.h"

namespace vostrel {

namespace {

bool isSeparator(char c) {
    return c == ',' || std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::uint32_t maskOf(int prefix) {
    return prefix == 0 ? 0u : 0xFFFFFFFFu << (32 - prefix);
}

// Reads one entry; returns an empty reason when it is valid.
std::string readEntry(const std::string& entry, SenderRange& range) {
    const std::size_t slash = entry.find('/');
    const std::size_t addressLength = slash == std::string::npos ? entry.size() : slash;
    std::uint32_t address = 0;
    if (!parseDottedAddress(entry.c_str(), addressLength, address)) {
        return "not an IPv4 address in dotted decimal form (such as 192.0.2.7 or 192.0.2.0/24)";
    }
    int prefix = 32;
    if (slash != std::string::npos) {
        const std::string digits = entry.substr(slash + 1);
        // One or two digits without a leading zero, as a prefix length is written.
        std::uint32_t length = 0;
        if (digits.size() > 2 || (digits.size() == 2 && digits[0] == '0') ||
            !readDecimalStrictUnsigned32(digits, length) || length > 32) {
            return "the prefix length after \"/\" must be a number from 0 to 32";
        }
        prefix = static_cast<int>(length);
    }
    const std::uint32_t mask = maskOf(prefix);
    // A typing slip such as /2 for /24 would open the list to a quarter of all addresses; an
    // address with bits beyond its prefix is taken as such a slip rather than widened.
    if ((address & ~mask) != 0) {
        return "the address has bits set beyond the /" + std::to_string(prefix) +
               " prefix; the range would be written " + dottedAddress(address & mask) + "/" +
               std::to_string(prefix);
    }
    range.network = address;
    range.mask = mask;
    return {};
}

}  // namespace

std::string dottedAddress(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFFu,
                  (address >> 16) & 0xFFu, (address >> 8) & 0xFFu, address & 0xFFu);
    return text;
}

bool parseDecimalAddress(const char* text, std::size_t length, std::uint32_t& address,
                         bool& plain) {
    std::uint32_t value = 0;
    bool withoutLeadingZeros = true;
    std::size_t position = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (position >= length || text[position] != '.') return false;
            ++position;
        }
        const std::size_t start = position;
        unsigned number = 0;
        while (position < length && isDigit(text[position])) {
            number = number * 10 + static_cast<unsigned>(text[position] - '0');
            if (number > 255) return false;
            ++position;
        }
        const std::size_t digits = position - start;
        if (digits == 0) return false;
        if (digits > 1 && text[start] == '0') withoutLeadingZeros = false;
        value = (value << 8) | number;
    }
    if (position != length) return false;
    address = value;
    plain = withoutLeadingZeros;
    return true;
}

bool parseDottedAddress(const char* text, std::size_t length, std::uint32_t& address) {
    // A leading zero reads as octal to some tools and as decimal to others: only the plain
    // spelling is taken.
    std::uint32_t value = 0;
    bool plain = false;
    if (!parseDecimalAddress(text, length, value, plain) || !plain) return false;
    address = value;
    return true;
}

std::vector<SenderListProblem> parseSenderList(const char* text, bool lineCut,
                                               AllowedSenders& list) {
    std::string value = text != nullptr ? text : "";
    // Only a line that the loader cut can be longer than the buffer; either way the entry at
    // the end may have lost characters (10.0.0.12 cut to 10.0.0.1) unless a separator ends it.
    if (value.size() >= kSenderListTextSize) {
        value.resize(kSenderListTextSize - 1);
        lineCut = true;
    }
    const bool lastEntryCut = lineCut && !value.empty() && !isSeparator(value.back());
    while (!value.empty() && isSeparator(value.back())) value.pop_back();

    list = AllowedSenders{};
    list.configured = 1;
    list.lastEntryCut = lastEntryCut ? 1 : 0;
    std::snprintf(list.listText, sizeof list.listText, "%s", value.c_str());

    std::vector<SenderListProblem> problems;
    const char* cursor = list.listText;
    for (;;) {
        while (*cursor != '\0' && isSeparator(*cursor)) ++cursor;
        if (*cursor == '\0') break;
        const char* start = cursor;
        while (*cursor != '\0' && !isSeparator(*cursor)) ++cursor;
        const std::string entry(start, static_cast<std::size_t>(cursor - start));
        if (lastEntryCut && *cursor == '\0') {
            problems.push_back({entry,
                                "the line is longer than a configuration line may be (259 "
                                "characters), so this entry may be cut short; the rest of the "
                                "line is not read"});
            break;
        }
        SenderRange range;
        std::string reason = readEntry(entry, range);
        // A line of 259 characters holds about 30 entries at most; the bound keeps the table
        // safe whatever the caller passes.
        if (reason.empty() && list.count >= kMaxAllowedSenders) {
            reason = "more than " + std::to_string(kMaxAllowedSenders) + " entries";
        }
        if (!reason.empty()) {
            problems.push_back({entry, reason});
            continue;
        }
        list.ranges[list.count++] = range;
    }
    return problems;
}

std::vector<SenderListProblem> senderListProblems(const AllowedSenders& list) {
    if (list.configured == 0) return {};
    AllowedSenders again;
    return parseSenderList(list.listText, list.lastEntryCut != 0, again);
}

bool isAllowedSender(const AllowedSenders& list, const std::string& peerAddress) {
    if (list.configured == 0) return true;
    std::uint32_t address = 0;
    if (!parseDottedAddress(peerAddress.c_str(), peerAddress.size(), address)) return false;
    for (int i = 0; i < list.count; ++i) {
        if ((address & list.ranges[i].mask) == list.ranges[i].network) return true;
    }
    return false;
}

std::string describeSenderRange(const SenderRange& range) {
    if (range.mask == 0xFFFFFFFFu) return dottedAddress(range.network);
    int prefix = 0;
    while (prefix < 32 && (range.mask & (0x80000000u >> prefix)) != 0) ++prefix;
    return dottedAddress(range.network) + "/" + std::to_string(prefix);
}

std::string describeAllowedSenders(const AllowedSenders& list) {
    std::string text;
    for (int i = 0; i < list.count; ++i) {
        if (i > 0) text += ", ";
        text += describeSenderRange(list.ranges[i]);
    }
    return text;
}

std::string refusedSenderLine(const std::string& peerAddress) {
    return "Command from " + peerAddress +
           " refused: the address is not among ALLOWED_SENDERS= in Vostrel.conf";
}

}  // namespace vostrel
