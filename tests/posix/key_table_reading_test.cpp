// Reading a key table file as the agent and the sender both do: the table, what is wrong with
// the file, and whether users other than its owner may read it, which only a loaded table's
// file is asked.
#include "codec/protocol.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fakes/test_keys.h"

namespace vostrel {
namespace {

class KeyTableReadingTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/vostrel-key-reading-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/Vostrel.keys";
    }

    void TearDown() override {
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }

    void write(const std::string& text, mode_t mode) {
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    }

    static std::string tableText(const SecureKeyTable& table) {
        std::string text;
        for (int i = 0; i < kSecureKeyEntries; ++i) {
            text += std::to_string(i) + " " + std::to_string(table.entries[i].modulus) + " " +
                    std::to_string(table.entries[i].exponent) + "\n";
        }
        return text;
    }

    std::string folder_;
    std::string path_;
};

TEST_F(KeyTableReadingTest, ALoadedTableTellsWhetherOthersMayReadItsFile) {
    const struct {
        mode_t mode;
        bool readableByOthers;
    } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        write(tableText(fakes::testDecodingTable()), c.mode);
        SecureKeyTable table = fakes::sentinelTable();
        const KeyTableReading reading = readKeyTable(path_, table);
        EXPECT_EQ(reading.status, KeyFileStatus::Loaded) << reading.problem;
        EXPECT_EQ(reading.problem, "");
        EXPECT_TRUE(fakes::sameTable(table, fakes::testDecodingTable()));
        EXPECT_EQ(reading.readableByOthers, c.readableByOthers);
    }
}

TEST_F(KeyTableReadingTest, AnUnusableFileLeavesTheTableAndRaisesNoRightsWarning) {
    // Open to everyone, but no table: the problem is what counts, not who may read it.
    write("0 1 2\n", 0644);
    SecureKeyTable table = fakes::sentinelTable();
    KeyTableReading reading = readKeyTable(path_, table);
    EXPECT_EQ(reading.status, KeyFileStatus::Malformed);
    EXPECT_NE(reading.problem, "");
    EXPECT_FALSE(reading.readableByOthers);
    EXPECT_TRUE(fakes::sameTable(table, fakes::sentinelTable()));

    reading = readKeyTable(folder_ + "/missing.keys", table);
    EXPECT_EQ(reading.status, KeyFileStatus::Missing);
    EXPECT_NE(reading.problem, "");
    EXPECT_FALSE(reading.readableByOthers);
    EXPECT_TRUE(fakes::sameTable(table, fakes::sentinelTable()));
}

}  // namespace
}  // namespace vostrel
