/*
 * Writes key files into the temporary folder, loads them into a table pre-filled with sentinel
 * numbers, and compares the status, the problem text and the table. A failed load must leave the
 * sentinels untouched, and for a malformed file its text must point at a line or index without
 * quoting a key value. The later tests check keyTablesMatch, first on tables built by hand, then
 * on the sender and agent files under dist. The entries are written in kValidTable and repeated in
 * expectLoadedValidTable, so the two must change together.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "codec/key_file.h"
#include "codec/secure_codec.h"
#include "fakes/test_keys.h"

namespace vostrel {
namespace {

// Moduli and exponents used below all have four or more digits, so that a problem text that
// quoted one would show it, while line numbers and indexes cannot be mistaken for one.
const char* const kValidTable =
    "# agent key table\n"
    "\n"
    "3 5183 7919\n"
    "  0\t4097  1031\n"
    "# a comment between entries\n"
    "1 9991 2221\n"
    "4 65535 3331\n"
    "2 1477 4441\n";

// TempDir() ends in a path separator, so the name is appended directly.
std::string tempPath(const std::string& name) {
    return ::testing::TempDir() + name;
}

// Binary mode keeps "\n" and "\r\n" as given on platforms that translate line ends. The stream is
// closed by its destructor on return, so the content is on disk before the caller opens the path.
std::string writeFile(const std::string& name, const std::string& content) {
    const std::string path = tempPath(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
}

// 77 and 88 must stay equal to what fakes::sentinelTable() puts into the entries. Even one entry
// overwritten by a failed load shows up here.
void expectSentinel(const SecureKeyTable& table) {
    for (const auto& entry : table.entries) {
        EXPECT_EQ(entry.modulus, 77u);
        EXPECT_EQ(entry.exponent, 88u);
    }
}

// Every number of three or more digits in the file, which covers every key value used here.
std::vector<std::string> keyValuesIn(const std::string& content) {
    std::vector<std::string> values;
    static const std::regex number("[0-9]{3,}");
    for (auto it = std::sregex_iterator(content.begin(), content.end(), number);
         it != std::sregex_iterator(); ++it) {
        values.push_back(it->str());
    }
    return values;
}

void expectLoadedValidTable(const SecureKeyTable& table) {
    // Position here is the entry's index, not its place in the file: the file's first entry, "3
    // 5183 7919", is expected[3].
    const SecureKeyEntry expected[] = {
        {4097, 1031}, {9991, 2221}, {1477, 4441}, {5183, 7919}, {65535, 3331}};
    for (int i = 0; i < kSecureKeyEntries; ++i) {
        EXPECT_EQ(table.entries[i].modulus, expected[i].modulus) << i;
        EXPECT_EQ(table.entries[i].exponent, expected[i].exponent) << i;
    }
}

TEST(KeyFile, LoadsEntriesInAnyOrderWithCommentsAndBlankLines) {
    SecureKeyTable table = fakes::sentinelTable();
    // A successful load has to clear the text left by an earlier failure.
    std::string problem = "stale";
    EXPECT_EQ(loadSecureKeyTable(writeFile("valid.keys", kValidTable), table, problem),
              KeyFileStatus::Loaded);
    EXPECT_EQ(problem, "");
    expectLoadedValidTable(table);
}

TEST(KeyFile, LoadsCrLfLinesAndALastLineWithoutLineEnd) {
    std::string crlf = std::regex_replace(std::string(kValidTable), std::regex("\n"), "\r\n");
    // Drops the final "\r\n", so the entry for index 2 ends at the end of the file.
    crlf.erase(crlf.size() - 2);
    SecureKeyTable table = fakes::sentinelTable();
    std::string problem;
    EXPECT_EQ(loadSecureKeyTable(writeFile("crlf.keys", crlf), table, problem),
              KeyFileStatus::Loaded)
        << problem;
    expectLoadedValidTable(table);
}

TEST(KeyFile, MissingFileLeavesTheTableAlone) {
    SecureKeyTable table = fakes::sentinelTable();
    std::string problem;
    const std::string path = tempPath("no-such-folder/absent.keys");
    EXPECT_EQ(loadSecureKeyTable(path, table, problem), KeyFileStatus::Missing);
    EXPECT_NE(problem.find("absent.keys"), std::string::npos) << problem;
    expectSentinel(table);
}

TEST(KeyFile, MalformedFilesNameTheLineButNoKeyValue) {
    struct Case {
        const char* name;
        std::string content;
        const char* expectedInProblem;
    };
    const std::string rest = "1 9991 2221\n2 1477 4441\n3 5183 7919\n4 6007 3331\n";
    const Case cases[] = {
        {"twonumbers", "0 4097\n" + rest, "line 1"},
        {"fournumbers", rest + "0 4097 1031 1031\n", "line 5"},
        {"letters", rest + "0 4097 abcd\n", "line 5"},
        {"trailingcomment", rest + "0 4097 1031 # note\n", "line 5"},
        {"hexmodulus", rest + "0 0x1001 1031\n", "line 5"},
        {"signedmodulus", rest + "0 +4097 1031\n", "line 5"},
        {"negativeindex", rest + "-0 4097 1031\n", "line 5"},
        {"indexfive", "5 4097 1031\n" + rest, "line 1"},
        {"duplicate", "\n# x\n" + rest + "2 4097 1031\n0 4097 1031\n", "line 7"},
        {"modulustoosmall", "0 130 1031\n" + rest, "line 1"},
        {"modulustoolarge", "0 65537 1031\n" + rest, "line 1"},
        {"exponentzero", rest + "0 4097 0\n", "line 5"},
        {"exponentoverflow", rest + "0 4097 4294967296\n", "line 5"},
        {"hugenumber", rest + "0 4097 99999999999999999999999\n", "line 5"},
        {"indexmissing", rest, "index 0"},
        {"twomissing", "# only three\n1 9991 2221\n2 1477 4441\n4 6007 3331\n", "index 0, 3"},
        {"empty", "", "index 0, 1, 2, 3, 4"},
        {"nulbyte", std::string("0 4097 1031\0\n", 13) + rest, "line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecureKeyTable table = fakes::sentinelTable();
        std::string problem;
        EXPECT_EQ(loadSecureKeyTable(writeFile(c.name, c.content), table, problem),
                  KeyFileStatus::Malformed);
        EXPECT_NE(problem.find(c.expectedInProblem), std::string::npos) << problem;
        // This also covers the rejected number itself: for modulus 130 the text may not contain
        // "130".
        for (const std::string& value : keyValuesIn(c.content)) {
            EXPECT_EQ(problem.find(value), std::string::npos) << problem << " quotes " << value;
        }
        expectSentinel(table);
    }
}

TEST(KeyTablesMatch, NeedsEveryValueUpTo130ToComeBack) {
    SecureKeyTable identity;
    // Exponent 1 leaves a value as it is, and modulus 131 is the smallest that still keeps 130
    // apart from 0.
    for (auto& entry : identity.entries) entry = {131, 1};
    EXPECT_TRUE(keyTablesMatch(identity, identity));

    // With modulus 130 the value 130 itself no longer comes back.
    SecureKeyTable tooSmall = identity;
    tooSmall.entries[2].modulus = 130;
    EXPECT_FALSE(keyTablesMatch(tooSmall, tooSmall));

    // 3 * 7 = 21 = 1 mod lcm(10, 12) = 60 for 11 * 13 = 143.
    SecureKeyTable encoding = identity, decoding = identity;
    encoding.entries[4] = {143, 7};
    // 7 * 43 = 301 = 5 * 60 + 1, so raising to 7 and then to 43 gives back every value below 143.
    decoding.entries[4] = {143, 43};
    EXPECT_TRUE(keyTablesMatch(encoding, decoding));
    // 7 * 13 = 91 leaves 31 modulo 60, and the value 2 comes back as 24. One such entry is enough
    // to fail the whole table.
    decoding.entries[4].exponent = 13;
    EXPECT_FALSE(keyTablesMatch(encoding, decoding));

    SecureKeyTable unloaded;
    EXPECT_FALSE(keyTablesMatch(unloaded, unloaded));
}

// The default pair that ships beside the programs must be a working pair.
TEST(ShippedKeyFiles, LoadAndRoundTripEveryValueForEveryEntry) {
    const std::string dist = std::string(VOSTREL_SOURCE_DIR) + "/dist/";
    SecureKeyTable sender, agent;
    std::string problem;
    // ASSERT rather than EXPECT, since the loop below means nothing on a table that was not
    // loaded.
    ASSERT_EQ(loadSecureKeyTable(dist + kSenderKeyFileName, sender, problem), KeyFileStatus::Loaded)
        << problem;
    ASSERT_EQ(loadSecureKeyTable(dist + kAgentKeyFileName, agent, problem), KeyFileStatus::Loaded)
        << problem;
    for (int i = 0; i < kSecureKeyEntries; ++i) {
        const SecureKeyEntry& e = sender.entries[i];
        const SecureKeyEntry& d = agent.entries[i];
        ASSERT_EQ(e.modulus, d.modulus) << "entry " << i;
        EXPECT_NE(e.exponent, d.exponent) << "entry " << i << " uses one exponent both ways";
        for (std::uint32_t v = 0; v <= 130; ++v) {
            ASSERT_EQ(modularPower(modularPower(v, e.exponent, e.modulus), d.exponent, d.modulus),
                      v)
                << "entry " << i << " value " << v;
        }
    }
    EXPECT_TRUE(keyTablesMatch(sender, agent));
}

}  // namespace
}  // namespace vostrel
