/*
 * Checks the path from the text of a sender list to the decision about a peer. parseSenderList
 * fills an AllowedSenders with the entries it accepts and returns those it left out;
 * describeAllowedSenders writes the accepted ones back as text, and isAllowedSender matches a
 * peer's address against them. The remaining tests cover the two address readers:
 * parseDottedAddress refuses leading zeros, while parseDecimalAddress takes them as decimal and
 * reports that they were there.
 */
#include "agent/allowed_senders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vostrel {
namespace {

// Keeps the entries in their order and drops the reasons, so the tests fix which entries are left
// out and how often, but not the wording of the explanation.
std::vector<std::string> entriesOf(const std::vector<SenderListProblem>& problems) {
    std::vector<std::string> entries;
    for (const auto& problem : problems) entries.push_back(problem.entry);
    return entries;
}

struct ListCase {
    const char* name;
    const char* text;
    // Tells the parser that the text may end in the middle of an entry, which makes a last entry
    // without a separator after it doubtful.
    bool lineCut;
    const char* accepted;  // describeAllowedSenders of the result
    std::vector<std::string> leftOut;
};

TEST(SenderListTest, EntriesAreReadOrLeftOut) {
    const ListCase cases[] = {
        {"one address", "127.0.0.2", false, "127.0.0.2", {}},
        {"commas, blanks and tabs mixed",
         " 127.0.0.2,127.0.0.3 ,\t10.0.0.0/8 ,, 192.0.2.7/32",
         false,
         "127.0.0.2, 127.0.0.3, 10.0.0.0/8, 192.0.2.7",
         {}},
        {"every address by choice", "0.0.0.0/0", false, "0.0.0.0/0", {}},
        {"empty list", "", false, "", {}},
        {"value past 255", "10.0.0.256", false, "", {"10.0.0.256"}},
        {"three parts", "10.0.1", false, "", {"10.0.1"}},
        {"host name", "ups-card.example", false, "", {"ups-card.example"}},
        {"leading zero is ambiguous", "010.0.0.1", false, "", {"010.0.0.1"}},
        {"sign", "+10.0.0.1", false, "", {"+10.0.0.1"}},
        {"prefix above 32", "10.0.0.0/33", false, "", {"10.0.0.0/33"}},
        {"prefix missing", "10.0.0.0/", false, "", {"10.0.0.0/"}},
        {"prefix with letters", "10.0.0.0/8x", false, "", {"10.0.0.0/8x"}},
        {"prefix with a leading zero", "10.0.0.0/08", false, "", {"10.0.0.0/08"}},
        {"prefix with a sign", "10.0.0.0/+8", false, "", {"10.0.0.0/+8"}},
        {"prefix of three digits", "10.0.0.0/008", false, "", {"10.0.0.0/008"}},
        {"prefix 0 and 32 at the ends", "0.0.0.0/0 10.1.2.3/32", false, "0.0.0.0/0, 10.1.2.3", {}},
        // /2 typed for /24 would open a quarter of all addresses; it is left out instead.
        {"bits beyond the prefix", "192.168.1.0/2", false, "", {"192.168.1.0/2"}},
        {"inline comment is no entry", "127.0.0.2 # card", false, "127.0.0.2", {"#", "card"}},
        {"bad entries beside good ones",
         "127.0.0.2, 300.1.1.1, 127.0.0.0/30",
         false,
         "127.0.0.2, 127.0.0.0/30",
         {"300.1.1.1"}},
        // A cut line may have turned 10.0.0.12 into 10.0.0.1: the last entry is not trusted.
        {"cut line drops its last entry", "127.0.0.2 10.0.0.1", true, "127.0.0.2", {"10.0.0.1"}},
        {"cut line after a separator keeps all",
         "127.0.0.2 10.0.0.1,",
         true,
         "127.0.0.2, 10.0.0.1",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AllowedSenders list;
        const auto problems = parseSenderList(c.text, c.lineCut, list);
        // Expected even when no entry was accepted, as for the empty text: having been given a
        // list is recorded apart from what the list holds.
        EXPECT_EQ(list.configured, 1);
        EXPECT_EQ(describeAllowedSenders(list), c.accepted);
        EXPECT_EQ(entriesOf(problems), c.leftOut);
        for (const auto& problem : problems) EXPECT_FALSE(problem.reason.empty());
        // The loaded list tells the same problems again, for the start-up lines.
        EXPECT_EQ(entriesOf(senderListProblems(list)), c.leftOut);
    }
}

TEST(SenderListTest, TextLongerThanALineCountsAsCut) {
    // Only a caller that bypasses the loader can pass more; the entry at the cut is left out.
    std::string text(241, ' ');
    text += "127.0.0.2 10.0.0.12";
    AllowedSenders list;
    const auto problems = parseSenderList(text.c_str(), false, list);
    EXPECT_EQ(describeAllowedSenders(list), "127.0.0.2");
    EXPECT_EQ(entriesOf(problems), (std::vector<std::string>{"10.0.0.1"}));
}

TEST(SenderListTest, PeersAreMatchedAgainstTheList) {
    AllowedSenders list;
    parseSenderList("127.0.0.2, 10.20.0.0/16, 192.0.2.128/25", false, list);
    const struct {
        const char* peer;
        bool allowed;
    } cases[] = {
        {"127.0.0.2", true},       {"127.0.0.3", false}, {"10.20.0.1", true},
        {"10.20.255.255", true},   {"10.21.0.1", false}, {"192.0.2.128", true},
        {"192.0.2.127", false},    {"0.0.0.0", false},   {"", false},
        {"not an address", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isAllowedSender(list, c.peer), c.allowed) << c.peer;
    }
}

TEST(SenderListTest, UnsetListAcceptsEveryoneAndEmptyOrBrokenListNobody) {
    AllowedSenders unset;
    EXPECT_TRUE(isAllowedSender(unset, "203.0.113.9"));

    for (const char* text : {"", "10.0.0.300 garbage"}) {
        SCOPED_TRACE(text);
        AllowedSenders list;
        parseSenderList(text, false, list);
        EXPECT_FALSE(isAllowedSender(list, "203.0.113.9"));
        EXPECT_FALSE(isAllowedSender(list, "127.0.0.1"));
    }
}

TEST(DecimalAddressTest, LeadingZerosAreDecimalAndSaid) {
    const struct {
        const char* text;
        bool read;
        std::uint32_t address;
        // False when a number was padded with zeros, although the address was still read.
        bool plain;
    } cases[] = {
        {"192.0.2.7", true, 0xC0000207u, true},
        {"127.000.000.002", true, 0x7F000002u, false},
        // Octal would read 010 as 8 and 0377 as 255; decimal reads 10 and refuses 377.
        {"10.0.0.010", true, 0x0A00000Au, false},
        {"0000000010.0.0.1", true, 0x0A000001u, false},
        {"10.0.0.0377", false, 0, false},
        {"10.0.0.256", false, 0, false},
        {"0x7f.0.0.1", false, 0, false},
        {"127.1", false, 0, false},
        {"1.2.3.4.5", false, 0, false},
        {"1.2.3.", false, 0, false},
        {"", false, 0, false},
        {"-1.2.3.4", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint32_t address = 0;
        bool plain = false;
        EXPECT_EQ(parseDecimalAddress(c.text, std::strlen(c.text), address, plain), c.read);
        // For refused text only the return value is checked; the two outputs are left unspecified.
        if (!c.read) continue;
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(plain, c.plain);
        // Written plainly, the address reads back as itself.
        const std::string plainText = dottedAddress(address);
        std::uint32_t again = 0;
        EXPECT_TRUE(parseDottedAddress(plainText.c_str(), plainText.size(), again)) << plainText;
        EXPECT_EQ(again, address);
    }
    EXPECT_EQ(dottedAddress(0x7F000002u), "127.0.0.2");
}

TEST(DottedAddressTest, OnlyFourDecimalNumbers) {
    std::uint32_t address = 0;
    EXPECT_TRUE(parseDottedAddress("192.0.2.7", 9, address));
    EXPECT_EQ(address, 0xC0000207u);
    EXPECT_TRUE(parseDottedAddress("255.255.255.255", 15, address));
    EXPECT_EQ(address, 0xFFFFFFFFu);
    // The length bounds the text: "10.0.0.1" inside a longer one.
    EXPECT_TRUE(parseDottedAddress("10.0.0.1/8", 8, address));
    EXPECT_EQ(address, 0x0A000001u);
    for (const char* text : {"", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "1..3.4", "1.2.3.1000",
                             "0x1.2.3.4", "1.2.3.04", " 1.2.3.4", "1.2.3.4 "}) {
        EXPECT_FALSE(parseDottedAddress(text, std::string(text).size(), address)) << text;
    }
}

}  // namespace
}  // namespace vostrel
