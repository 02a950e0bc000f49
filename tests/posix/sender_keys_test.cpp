// The sender's key table handed over as a descriptor, as the agent's privileged helper hands it
// to a sender that may not open the file: read as strictly as the file, and a descriptor that
// cannot serve is the key file's problem, never a reason to open the file by its path.
#include "sender/sender_keys.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "codec/secure_codec.h"
#include "fakes/fake_sender_clock.h"
#include "fakes/fake_sender_net.h"
#include "fakes/test_keys.h"
#include "platform/inherited_file.h"
#include "sender/sender_main_flow.h"

namespace vostrel {
namespace {

constexpr const char* kVariable = platform::kSenderKeyDescriptorVariable;

std::string tableText(const SecureKeyTable& table) {
    std::string text = "# test table\n";
    for (int i = 0; i < kSecureKeyEntries; ++i) {
        text += std::to_string(i) + " " + std::to_string(table.entries[i].modulus) + " " +
                std::to_string(table.entries[i].exponent) + "\n";
    }
    return text;
}

// A table other than the test table, so that a load from the wrong file shows.
SecureKeyTable otherTable() {
    return SecureKeyTable{{{4097, 1031}, {9991, 2221}, {1477, 4441}, {5183, 7919}, {6007, 3331}}};
}

class HandedKeys : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/vostrel-sender-keys-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = std::string(folder) + "/";
        // The file beside the sender holds another sound table: a load that fell back to it
        // would succeed, and with the wrong keys.
        besideSender_ = folder_ + "Vostrelcmd.keys";
        writeFile(besideSender_, tableText(otherTable()), 0600);
    }

    void TearDown() override {
        ::unsetenv(kVariable);
        for (int fd : opened_) ::close(fd);
        std::system(("rm -rf " + folder_).c_str());
    }

    void writeFile(const std::string& path, const std::string& text, mode_t mode) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        ::chmod(path.c_str(), mode);
    }

    // A descriptor on a file elsewhere with the text, opened with the flags. A load that takes
    // it closes it; one that refuses it leaves it to the test (keep).
    int handedFile(const std::string& text, mode_t mode = 0600, int flags = O_RDONLY) {
        const std::string path = folder_ + "handed-" + std::to_string(files_++);
        writeFile(path, text, mode);
        const int fd = ::open(path.c_str(), flags);
        EXPECT_GE(fd, 0);
        return fd;
    }

    // Closed at the end of the test.
    int keep(int fd) {
        EXPECT_GE(fd, 0);
        opened_.push_back(fd);
        return fd;
    }

    void hand(int fd) { ::setenv(kVariable, std::to_string(fd).c_str(), 1); }

    KeyFileStatus load(SecureKeyTable& table, std::string& problem, bool& others) {
        const KeyTableReading reading = loadSenderKeyTable(besideSender_, table);
        problem = reading.problem;
        others = reading.readableByOthers;
        return reading.status;
    }

    std::string folder_;
    std::string besideSender_;
    std::vector<int> opened_;
    int files_ = 0;
};

TEST_F(HandedKeys, TheHandedFileIsReadWholeAndClosed) {
    for (const mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0640}}) {
        SCOPED_TRACE(mode);
        const int fd = handedFile(tableText(fakes::testEncodingTable()), mode);
        // The offset the starter left does not matter: the whole file is the table.
        char skipped[5];
        ASSERT_EQ(::read(fd, skipped, sizeof skipped), 5);
        hand(fd);
        SecureKeyTable table = fakes::sentinelTable();
        std::string problem = "stale";
        bool others = !(mode & 044);
        EXPECT_EQ(load(table, problem, others), KeyFileStatus::Loaded) << problem;
        EXPECT_EQ(problem, "");
        EXPECT_TRUE(fakes::sameTable(table, fakes::testEncodingTable()));
        // The warning follows the rights of the file that was read.
        EXPECT_EQ(others, (mode & 044) != 0);
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor stayed open";
    }
}

TEST_F(HandedKeys, WithoutTheVariableTheFileBesideTheSenderIsRead) {
    ::unsetenv(kVariable);
    SecureKeyTable table = fakes::sentinelTable();
    std::string problem;
    bool others = true;
    EXPECT_EQ(load(table, problem, others), KeyFileStatus::Loaded) << problem;
    EXPECT_TRUE(fakes::sameTable(table, otherTable()));
    EXPECT_FALSE(others);
}

TEST_F(HandedKeys, AHandedDescriptorThatCannotServeIsTheKeyFilesProblem) {
    const std::string named = besideSender_ + " (descriptor ";
    const auto unusable = [this](int fd, const std::string& why) {
        return "cannot read the key file " + besideSender_ + ": descriptor " +
               std::to_string(fd) + " (VOSTRELCMD_KEY_FD) " + why;
    };
    struct Case {
        const char* what;
        // Sets the variable; returns the expected status and problem.
        std::function<std::pair<KeyFileStatus, std::string>()> arrange;
    };
    const Case cases[] = {
        {"a table with a broken line",
         [&] {
             const int fd = handedFile("0 143 7\n1 143\n");
             hand(fd);
             return std::make_pair(KeyFileStatus::Malformed,
                                   "key file " + named + std::to_string(fd) +
                                       "), line 2: expected three numbers (index, modulus, "
                                       "exponent) separated by blanks");
         }},
        {"a table without index 4",
         [&] {
             const int fd = handedFile("0 143 7\n1 187 3\n2 209 7\n3 221 5\n");
             hand(fd);
             return std::make_pair(KeyFileStatus::Malformed,
                                   "key file " + named + std::to_string(fd) +
                                       "): no entry for index 4 (indexes 0 to 4 must each "
                                       "appear once)");
         }},
        {"a file too large to be a table",
         [&] {
             const int fd = handedFile(std::string(1024 * 1024 + 1, '#'));
             hand(fd);
             return std::make_pair(KeyFileStatus::Malformed,
                                   "the key file " + named + std::to_string(fd) +
                                       ") is far too large to be a key table");
         }},
        {"a pipe",
         [&] {
             int pipe[2];
             EXPECT_EQ(::pipe(pipe), 0);
             keep(pipe[0]);
             keep(pipe[1]);
             hand(pipe[0]);
             return std::make_pair(KeyFileStatus::Missing,
                                   unusable(pipe[0], "is not open on a regular file"));
         }},
        {"a folder",
         [&] {
             const int fd = keep(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY));
             hand(fd);
             return std::make_pair(KeyFileStatus::Missing,
                                   unusable(fd, "is not open on a regular file"));
         }},
        {"a number that is not open",
         [&] {
             const int fd = ::dup(1);
             ::close(fd);
             hand(fd);
             return std::make_pair(KeyFileStatus::Missing,
                                   unusable(fd, "is not open (Bad file descriptor)"));
         }},
        {"a file open for writing only",
         [&] {
             const int fd =
                 keep(handedFile(tableText(fakes::testEncodingTable()), 0600, O_WRONLY));
             hand(fd);
             return std::make_pair(KeyFileStatus::Missing,
                                   unusable(fd, "is not open for reading"));
         }},
        {"a path descriptor",
         [&] {
             const int fd =
                 keep(handedFile(tableText(fakes::testEncodingTable()), 0600, O_PATH));
             hand(fd);
             return std::make_pair(KeyFileStatus::Missing,
                                   unusable(fd, "is not open for reading"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto expected = c.arrange();
        SecureKeyTable table = fakes::sentinelTable();
        std::string problem;
        bool others = true;
        EXPECT_EQ(load(table, problem, others), expected.first);
        EXPECT_EQ(problem, expected.second);
        EXPECT_TRUE(fakes::sameTable(table, fakes::sentinelTable())) << "the table was changed";
        EXPECT_FALSE(others);
        // The problems name lines and descriptors, never a key value.
        for (const char* value : {"143", "187", "209", "4097"}) {
            EXPECT_EQ(problem.find(value), std::string::npos) << problem;
        }
    }
}

TEST_F(HandedKeys, AVariableThatNamesNoDescriptorIsTheKeyFilesProblem) {
    for (const char* value : {"", "3x", " 3", "+3", "-1", "0x3", "99999999999"}) {
        SCOPED_TRACE(value);
        ::setenv(kVariable, value, 1);
        SecureKeyTable table = fakes::sentinelTable();
        std::string problem;
        bool others = true;
        EXPECT_EQ(load(table, problem, others), KeyFileStatus::Missing);
        EXPECT_EQ(problem, "cannot read the key file " + besideSender_ +
                               ": VOSTRELCMD_KEY_FD does not hold a descriptor number");
        EXPECT_TRUE(fakes::sameTable(table, fakes::sentinelTable()));
    }
}

// The whole sender: a descriptor that cannot serve ends it as an unusable key file does, before
// it connects; one that serves encodes with its table and warns by the file's rights.
TEST_F(HandedKeys, TheSenderRunsOnTheHandedTable) {
    fakes::FakeSenderConnection connection;
    fakes::FakeSenderTicks ticks;
    fakes::FakeSenderSocketApi sockets(connection, ticks);
    static const fakes::FakeSenderClock clock(2024, 6, 5, 10, 0, 30);
    std::ostringstream output;
    std::ostringstream errors;
    const auto run = [&](std::vector<const char*> arguments) {
        arguments.insert(arguments.begin(), "Vostrelcmd");
        SenderHost host{sockets, clock, ticks.timing(), besideSender_, output, errors,
                        std::string()};
        return runSender(static_cast<int>(arguments.size()), arguments.data(), host);
    };

    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    keep(pipe[0]);
    keep(pipe[1]);
    hand(pipe[0]);
    EXPECT_EQ(run({"-i", "10.0.0.5", "-c"}), -1);
    EXPECT_EQ(output.str(), "");
    EXPECT_EQ(errors.str(), "Vostrelcmd: secure commands need the key table: cannot read the key "
                            "file " + besideSender_ + ": descriptor " + std::to_string(pipe[0]) +
                                " (VOSTRELCMD_KEY_FD) is not open on a regular file\n");
    EXPECT_EQ(sockets.startups, 0);

    errors.str("");
    hand(handedFile(tableText(fakes::testEncodingTable()), 0644));
    connection.localPort = 40003;
    connection.steps = {fakes::FakeReceiveStep::piece("OK"), fakes::FakeReceiveStep::closed()};
    EXPECT_EQ(run({"-i", "10.0.0.5", "-c"}), 0);
    EXPECT_EQ(output.str(), "OK");
    char text[64] = {};
    connection.sent.copy(text, 51);
    EXPECT_EQ(decodeSecureCommand(fakes::testDecodingTable(), text, 40003), SecureDecoding::Verified);
    EXPECT_EQ(errors.str(), "Vostrelcmd: warning: the key file " + besideSender_ +
                                " can be read by other users; make it readable by its owner "
                                "only\n");
}

}  // namespace
}  // namespace vostrel
