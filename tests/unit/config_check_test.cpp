/*
 * Runs the configuration check against a temporary installation folder and compares what it
 * reports. A test writes Vostrel.conf, the key file and the shutdown script, sets up a CheckHost,
 * calls checkConfiguration and then looks at the report's items, its rendered lines and the exit
 * code. Files are read for real, while the port test goes to fake sockets and the card queries to
 * FakeCards. The fixture builds the host once per test, so a test that loops over cases must reset
 * whatever it compares afresh. The last tests do without the fixture and cover the option word,
 * the loader's line record and the sorting of ignored lines.
 */
#include "agent/config_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent/config_loader.h"
#include "agent/output_source_query.h"
#include "fakes/fake_agent_platform.h"
#include "fakes/output_source_results.h"

namespace vostrel {
namespace {

// The cards of redundant mode as the check sees them: an answer per address (normal unless a case
// says otherwise) and a record of every query.
struct FakeCards {
    // One call as the check made it. The texts are copied into strings, so a record stays readable
    // after the buffers behind the check's pointers are gone.
    struct Query {
        std::string address;
        std::string port;
        std::string community;
        std::int32_t timeoutMs;
        std::uint32_t enterprise;
    };
    std::map<std::string, OutputSourceResult> answers;
    // Kept in the order of the calls and never cleared here. A test that runs several rounds and
    // counts queries has to empty it before each round.
    std::vector<Query> queries;

    // The returned function keeps a pointer to this object, so the object must stay in place as
    // long as the function may be called. In return, a test can change the answers after the host
    // has been set up and the next query sees the change.
    CardQuery query() {
        return [this](const char* address, const char* port, const char* community,
                      std::int32_t timeoutMs, std::uint32_t enterprise) {
            // Recorded before the answer is looked up, so queries that end in a failure are
            // counted like the others.
            queries.push_back({address, port, community, timeoutMs, enterprise});
            const auto answer = answers.find(address);
            // An address without an entry answers normal, which lets a test name just the card
            // that misbehaves.
            return answer == answers.end() ? fakes::source(kOutputSourceNormal) : answer->second;
        };
    }
};

// An installation folder with the files a case asks for; the check reads them for real and
// tests the port on fake sockets and the cards on fake queries.
class ConfigCheckTest : public testing::Test {
  protected:
    // Gives each test an empty folder named after it, so tests of this fixture do not see each
    // other's files. Folders are removed before they are created because a run that was broken off
    // may have left one behind.
    void SetUp() override {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        // The trailing separator matters: file names are appended to this string directly, here
        // and in write(). Tests that need the folder's own name cut the last character off.
        folder = testing::TempDir() + "config_check_" + info->name() + "/";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        host.programDirectory = folder;
        host.scriptName = "doshutdown.script";
        host.userName = "tester";
        host.sockets = &sockets;
        // The real functions look at the files on disk. Tests about rights replace inspectFile
        // with a wrapper, since the rights of a temporary folder depend on the host it runs on.
        host.inspectFile = platform::inspectFile;
        host.scriptStartProblem = platform::scriptStartProblem;
        // Bound once to the cards member. The tests steer it through cards.answers and do not need
        // to set it again.
        host.queryOutputSource = cards.query();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Binary mode keeps the bytes as given, which the cases with CR LF, byte-order marks and zero
    // bytes rely on. An existing file is truncated, so a loop can write the next configuration
    // over the last one. The ASSERT ends this helper and marks the test as failed, but the calling
    // test runs on.
    void write(const std::string& name, const std::string& content) {
        std::ofstream out(folder + name, std::ios::binary | std::ios::trunc);
        out << content;
        ASSERT_TRUE(out) << name;
    }
    // Copies the key table from the source tree, so the check is tested on the table in dist. The
    // copy throws if the target already exists, so call it once per emptied folder.
    void installKeys() {
        std::filesystem::copy_file(std::string(VOSTREL_SOURCE_DIR) + "/dist/Vostrel.keys",
                                   folder + "Vostrel.keys");
    }
    // The content matters little because the check does not run the script; it has to exist and be
    // startable.
    void installScript() { write(host.scriptName, "exit 0\n"); }

    // Collects the texts of one level across all sections, in report order. The section they stood
    // in is lost; use section() or the rendered report where the place matters.
    std::vector<std::string> itemsAt(const CheckReport& report, CheckLevel level) {
        std::vector<std::string> texts;
        for (const auto& section : report.sections) {
            for (const auto& item : section.items) {
                if (item.level == level) texts.push_back(item.text);
            }
        }
        return texts;
    }

    // The items of one section, with their levels.
    static std::vector<CheckItem> section(const CheckReport& report, const std::string& title) {
        for (const auto& s : report.sections) {
            if (s.title == title) return s.items;
        }
        ADD_FAILURE() << "no section " << title;
        return {};
    }

    // Ends with a separator; see SetUp().
    std::string folder;
    // The host holds a pointer to this object and a function bound to the cards. Both are declared
    // before the host and are therefore destroyed after it.
    fakes::FakeSocketApi sockets;
    FakeCards cards;
    CheckHost host;
};

// One installation to build and the problems it must lead to. An empty problem list also means
// exit code 0 and a result line of 0 problems.
struct CheckCase {
    const char* name;
    // Empty text would still create a file, which is a different case from having none; hence the
    // optional.
    std::optional<std::string> conf;  // none: no configuration file
    bool keys;
    bool script;
    // Becomes a failing bind on the fake sockets, so no real port is touched.
    bool portTaken;
    // Each problem of the report, by a piece of its text; nothing else may be a problem.
    std::vector<std::string> problems;
};

// Walks through installations with at most a few things wrong and holds the number of problems, a
// piece of each text and the exit code. Warnings and notes are not compared, so a case with an
// empty list may still have them, as the card written with leading zeros does.
TEST_F(ConfigCheckTest, EachProblemIsNamedWithItsLineAndDecidesTheExitCode) {
    // Several numbers sit right at a limit. 2147483 s is 2147483000 ms and fits a signed 32-bit
    // integer, whose maximum is 2147483647, while 2147484 s does not. The wait of 10000000 s is
    // 1000 attempts of 5000 s, twice. The UTF-16 text needs its length of 13 because it holds zero
    // bytes: 2 for the mark, 10 for five characters and one half character. Its literal is split
    // before the 7, as \07 would otherwise be read as one octal escape.
    const CheckCase cases[] = {
        {"clean installation", "PORT=7100\nALLOWED_SENDERS=127.0.0.2\n", true, true, false, {}},
        {"no file at all is no problem", std::nullopt, true, true, false, {}},
        {"comments, blank lines, a note after a value",
         "# settings\n\n;x\nREDUNDANT=ENABLE # two\n",
         true,
         true,
         false,
         {"REDUNDANT_UPS1= is not set", "REDUNDANT_UPS2= is not set"}},
        {"missing key file", "PORT=7100\n", false, true, false, {"Key file"}},
        {"missing script", "PORT=7100\n", true, false, false, {"not found: a shutdown command"}},
        {"port taken", "PORT=7100\n", true, true, true, {"port 7100 is taken"}},
        {"lower-case key",
         "PORT=7100\nport=7200\n",
         true,
         true,
         false,
         {"line 2 \"port=7200\": the key is written PORT= in upper case"}},
        {"port 0",
         "IP_ADDR=0.0.0.0\nPORT=0\n",
         true,
         true,
         false,
         {"line 2 \"PORT=0\": PORT= takes 1 to 65535: the agent ignores 0 and uses the default "
          "7006"}},
        {"port above 65535",
         "PORT=70000\n",
         true,
         true,
         false,
         {"line 1 \"PORT=70000\": PORT= takes 1 to 65535: the agent ignores 70000 and uses the "
          "default 7006"}},
        {"stray letter",
         "PORT=71x00\n",
         true,
         true,
         false,
         {"line 1 \"PORT=71x00\": the characters \"x00\" right after the number"}},
        {"no number keeps the default",
         "PORT=\n",
         true,
         true,
         false,
         {"line 1 \"PORT=\": no value: the line is ignored and PORT= stays 7006 (default)"}},
        {"key after a blank", " PORT=7100\n", true, true, false, {"line 1 \" PORT=7100\""}},
        {"key without =", "PORT 7100\n", true, true, false, {"followed directly by \"=\""}},
        {"misspelled key",
         "FORCE_SHUTDOWN_TIME=30\n",
         true,
         true,
         false,
         {"the key is spelled FORCRE_SHUTDOWN_TIME="}},
        {"unknown key", "REDUNDENT=ENABLE\n", true, true, false, {"no such key"}},
        {"flag word",
         "UPS_AUTO_RESTART=yes\n",
         true,
         true,
         false,
         {"\"yes\" is neither ENABLE nor DISABLE"}},
        {"negative time",
         "SCRIPT_DELAY_TIME=-5\n",
         true,
         true,
         false,
         {"line 1 \"SCRIPT_DELAY_TIME=-5\": SCRIPT_DELAY_TIME= takes 0 to 2147483 seconds: the "
          "agent ignores -5 and uses the default 60 s"}},
        {"negative count and overflowing time",
         "SNMP_GET_RETRY=-1\nFORCRE_SHUTDOWN_TIME=2147484\n",
         true,
         true,
         false,
         {"line 1 \"SNMP_GET_RETRY=-1\": SNMP_GET_RETRY= takes 1 or more attempts: the agent "
          "ignores -1 and uses the default 2",
          "line 2 \"FORCRE_SHUTDOWN_TIME=2147484\": FORCRE_SHUTDOWN_TIME= takes 0 to 2147483 "
          "seconds: the agent ignores 2147484 and uses the default 60 s"}},
        {"unsound line replaced by a sound one",
         "SNMP_GET_TIMEOUT=-1\nSNMP_GET_TIMEOUT=3\n",
         true,
         true,
         false,
         {}},
        {"a wait of 0 in redundant mode: the partner could never be heard",
         "REDUNDANT=ENABLE\nREDUNDANT_UPS1=127.0.0.2\nREDUNDANT_UPS2=127.0.0.3\n"
         "SNMP_GET_TIMEOUT=0\n",
         true,
         true,
         false,
         {"line 4 \"SNMP_GET_TIMEOUT=0\": SNMP_GET_TIMEOUT= takes 1 to 2147483 seconds: the "
          "agent ignores 0 and uses the default 5 s"}},
        {"negative switch-off delay",
         "REDUNDANT_UPS_OFF_DELAY=-3\n",
         true,
         true,
         false,
         {"REDUNDANT_UPS_OFF_DELAY= takes 0 or more minutes: the agent ignores -3 and uses the "
          "default 1 min"}},
        {"SNMP port 0",
         "SNMP_PORT=0\n",
         true,
         true,
         false,
         {"SNMP_PORT= takes 1 to 65535: the agent ignores 0 and uses the default 161"}},
        {"replaced line weighs less", "PORT=7x\nPORT=7100\n", true, true, false, {}},
        {"malformed and all-malformed sender lists",
         "ALLOWED_SENDERS=10.0.0.300, card1\n",
         true,
         true,
         false,
         {"entry \"10.0.0.300\" is left out", "entry \"card1\" is left out",
          "no valid entry: shutdown commands from every address would be refused"}},
        {"redundant card not among the senders",
         "REDUNDANT=ENABLE\nREDUNDANT_UPS1=127.0.0.2\nREDUNDANT_UPS2=127.0.0.3\n"
         "ALLOWED_SENDERS=127.0.0.2\n",
         true,
         true,
         false,
         {"REDUNDANT_UPS2=127.0.0.3 is not among the allowed senders"}},
        // Read as 127.0.0.2, which is a warning of its own.
        {"redundant card written with leading zeros",
         "REDUNDANT=ENABLE\nREDUNDANT_UPS1=127.0.0.02\nREDUNDANT_UPS2=127.0.0.3\n",
         true,
         true,
         false,
         {}},
        {"redundant card that is no address",
         "REDUNDANT=ENABLE\nREDUNDANT_UPS1=ups-one\nREDUNDANT_UPS2=127.0.0.3\n",
         true,
         true,
         false,
         {"REDUNDANT_UPS1=ups-one (Vostrel.conf line 2) is not an IPv4 address in dotted decimal "
          "form: that card's commands would take the path of a single UPS"}},
        {"a command could wait on a silent partner for months",
         "REDUNDANT=ENABLE\nREDUNDANT_UPS1=127.0.0.2\nREDUNDANT_UPS2=127.0.0.3\n"
         "SNMP_GET_RETRY=1000\nSNMP_GET_TIMEOUT=5000\n",
         true,
         true,
         false,
         {"could keep a command waiting up to 10000000 s on a silent partner: the agent stops "
          "asking 90 s after the command arrives"}},
        {"saved with a UTF-8 byte-order mark", "\xEF\xBB\xBFPORT=7100\r\n", true, true, false,
         {}},
        {"saved as UTF-16 and cut short", std::string("\xFF\xFEP\0O\0R\0T\0=\0" "7", 13),
         true, true, false,
         {"saved as UTF-16 (little-endian), but it ends in the middle of a character (an odd "
          "number of bytes): the agent would run with the default values"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files of the previous round must go: a case without a script or key file would find the
        // old one, and installKeys() would throw on an existing copy.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // Without a value the file is not created at all, so the check runs on the defaults.
        if (c.conf) write("Vostrel.conf", *c.conf);
        if (c.keys) installKeys();
        if (c.script) installScript();
        // Set in both directions in each round, because the fake keeps the value from the round
        // before.
        sockets.bindSucceeds = !c.portTaken;

        const CheckReport report = checkConfiguration(host);
        const std::vector<std::string> problems = itemsAt(report, CheckLevel::Problem);
        // The whole rendered report serves as the failure message and is searched for the result
        // line below.
        std::string all;
        for (const auto& line : renderCheckReport(report)) all += line + "\n";
        // The count is what catches an unexpected extra problem; the search for pieces below would
        // pass with it.
        EXPECT_EQ(problems.size(), c.problems.size()) << all;
        // Order does not matter here: a piece may match any problem. The test that compares the
        // whole report holds the order.
        for (const auto& piece : c.problems) {
            bool found = false;
            for (const auto& problem : problems)
                found = found || problem.find(piece) != std::string::npos;
            // The section title carries the path for the key file.
            found = found || (piece == "Key file" && !problems.empty());
            EXPECT_TRUE(found) << "no problem with \"" << piece << "\" in\n" << all;
        }
        // Problems alone decide the exit code. A report with nothing worse than warnings ends with
        // 0.
        EXPECT_EQ(checkExitCode(report), c.problems.empty() ? 0 : 1);
        // The closing line must agree with the exit code: it counts 0 problems, or says that the
        // agent would not work as configured.
        EXPECT_NE(all.find(c.problems.empty() ? "Result: 0 problems" : "would not work"),
                  std::string::npos)
            << all;
    }
}

// Card 1 stays normal while card 2 goes through the kinds of answer. Normal is fine and battery is
// a warning; bypass, an unnamed number, silence and the two failures are problems, because the
// agent would then count that UPS as not feeding.
TEST_F(ConfigCheckTest, RedundantModeAsksEachCardOnceAndSaysTheAnswerInWords) {
    installKeys();
    installScript();
    // Port, enterprise number, wait and communities all differ from the defaults, so a query that
    // ignored a setting would show up. The retry count of 4 is there to prove that it is not
    // followed.
    const std::string redundant =
        "REDUNDANT=ENABLE\nREDUNDANT_UPS1=127.0.0.2\nREDUNDANT_UPS2=127.0.0.3\n"
        "UPS1_COMMUNITY=c0mm-one\nUPS2_COMMUNITY=c0mm-two\nSNMP_PORT=1161\nSNMP_ENTERPRISE=9999\n"
        "SNMP_GET_TIMEOUT=2\nSNMP_GET_RETRY=4\n";
    const std::string bySecondCard =
        ": the agent would count that UPS as not feeding, and a shutdown command from "
        "127.0.0.2 would shut the computer down at once";
    // The text is compared whole, including the number in brackets, so each answer keeps its own
    // wording and code.
    const struct {
        const char* name;
        OutputSourceResult card2Answer;
        CheckLevel level;
        std::string text;  // the whole item of card 2
    } cases[] = {
        {"normal", fakes::source(3), CheckLevel::Ok,
         "REDUNDANT_UPS2=127.0.0.3 output source: normal (3)"},
        {"battery", fakes::source(5), CheckLevel::Warning,
         "REDUNDANT_UPS2=127.0.0.3 output source: battery (5): that UPS runs on its battery now"},
        {"silent", fakes::kSilent, CheckLevel::Problem,
         "REDUNDANT_UPS2=127.0.0.3 output source: no answer within 2 s (-5)" + bySecondCard},
        {"bypass", fakes::source(4), CheckLevel::Problem,
         "REDUNDANT_UPS2=127.0.0.3 output source: bypass (4)" + bySecondCard},
        {"error answer", QueryFailure::AnswerWithoutValue, CheckLevel::Problem,
         "REDUNDANT_UPS2=127.0.0.3 output source: an answer without a value (0)" + bySecondCard},
        {"port unreachable", QueryFailure::ReceiveFailed, CheckLevel::Problem,
         "REDUNDANT_UPS2=127.0.0.3 output source: the receive failed (the card's host reports "
         "its SNMP port unreachable) (-8)" +
             bySecondCard},
        {"no such source", fakes::source(8), CheckLevel::Problem,
         "REDUNDANT_UPS2=127.0.0.3 output source: a value that names no output source (8)" +
             bySecondCard},
    };
    // The configuration is the same in each round, so it is written once, before the loop.
    write("Vostrel.conf", redundant);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count of 2 below holds for one round; without this, the second round would see 4
        // queries.
        cards.queries.clear();
        // Replaces the whole map, so the previous round's answer is gone and card 1 falls back to
        // normal.
        cards.answers = {{"127.0.0.3", c.card2Answer}};
        const CheckReport report = checkConfiguration(host);
        std::string all;
        for (const auto& line : renderCheckReport(report)) all += line + "\n";

        // One attempt per card, whatever SNMP_GET_RETRY= says, with each card's own community.
        ASSERT_EQ(cards.queries.size(), 2u) << all;
        // The cards are expected in this order, first REDUNDANT_UPS1 and then REDUNDANT_UPS2,
        // since the records are compared by index.
        const struct {
            const char* address;
            const char* community;
        } asked[] = {{"127.0.0.2", "c0mm-one"}, {"127.0.0.3", "c0mm-two"}};
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(cards.queries[i].address, asked[i].address);
            EXPECT_EQ(cards.queries[i].community, asked[i].community);
            EXPECT_EQ(cards.queries[i].port, "1161");
            // The file gives seconds and the query takes milliseconds: 2 s become 2000.
            EXPECT_EQ(cards.queries[i].timeoutMs, 2000);
            EXPECT_EQ(cards.queries[i].enterprise, 9999u);
        }
        const std::vector<CheckItem> items = section(report, "Redundant mode");
        // Two flags are gathered over the section instead of comparing it by index, as it also
        // holds items on the settings themselves.
        bool card1 = false;
        bool card2 = false;
        for (const auto& item : items) {
            card1 = card1 || (item.level == CheckLevel::Ok &&
                              item.text == "REDUNDANT_UPS1=127.0.0.2 output source: normal (3)");
            // Level and text must match in the same item; a right text at the wrong level does not
            // count.
            card2 = card2 || (item.level == c.level && item.text == c.text);
        }
        EXPECT_TRUE(card1 && card2) << all;
        // Battery is the case to watch: it is reported as a warning and still ends with 0.
        EXPECT_EQ(checkExitCode(report), c.level == CheckLevel::Problem ? 1 : 0) << all;
        // Both communities begin with c0mm, so this one search covers both, in part or in full.
        EXPECT_EQ(all.find("c0mm"), std::string::npos) << "a community was shown:\n" << all;
    }
}

// Holds which cards are asked, and under which address. Nothing is asked when redundant mode is
// off, even with both addresses set, and a card that is unset or no address is skipped while the
// other one is still asked.
TEST_F(ConfigCheckTest, CardsAreAskedOnlyWhereTheAgentWouldAsk) {
    installKeys();
    installScript();
    const struct {
        const char* name;
        const char* conf;
        // Compared with the order of the queries as well as their addresses.
        std::vector<std::string> asked;
        const char* problem;  // a piece of the one problem expected, or null
    } cases[] = {
        {"not redundant", "REDUNDANT_UPS1=127.0.0.2\nREDUNDANT_UPS2=127.0.0.3\n", {}, nullptr},
        {"one card unset",
         "REDUNDANT=ENABLE\nREDUNDANT_UPS2=127.0.0.3\n",
         {"127.0.0.3"},
         "REDUNDANT_UPS1= is not set"},
        {"no attempts",
         "REDUNDANT=ENABLE\nREDUNDANT_UPS1=127.0.0.2\nREDUNDANT_UPS2=127.0.0.3\n"
         "SNMP_GET_RETRY=0\n",
         {"127.0.0.2", "127.0.0.3"},
         "line 4 \"SNMP_GET_RETRY=0\": SNMP_GET_RETRY= takes 1 or more attempts: the agent "
         "ignores 0 and uses the default 2"},
        // The address the agent would ask, not the text: octal would ask another host.
        {"a card written with leading zeros",
         "REDUNDANT=ENABLE\nREDUNDANT_UPS1=127.000.000.002\nREDUNDANT_UPS2=127.0.0.010\n",
         {"127.0.0.2", "127.0.0.10"},
         nullptr},
        {"a card that is no address",
         "REDUNDANT=ENABLE\nREDUNDANT_UPS1=ups-one\nREDUNDANT_UPS2=127.0.0.3\n",
         {"127.0.0.3"},
         "REDUNDANT_UPS1=ups-one (Vostrel.conf line 2) is not an IPv4 address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison takes in the complete list of queries, so those of earlier rounds must
        // not remain.
        cards.queries.clear();
        // Overwrites the configuration of the previous round; the key file and script installed
        // above stay in place.
        write("Vostrel.conf", c.conf);
        const CheckReport report = checkConfiguration(host);
        std::vector<std::string> asked;
        for (const auto& query : cards.queries) asked.push_back(query.address);
        EXPECT_EQ(asked, c.asked);
        const std::vector<std::string> problems = itemsAt(report, CheckLevel::Problem);
        std::string listed;
        for (const auto& problem : problems) listed += problem + "\n";
        // An ASSERT, because problems[0] is read below and must exist.
        ASSERT_EQ(problems.size(), c.problem == nullptr ? 0u : 1u) << listed;
        if (c.problem != nullptr) {
            EXPECT_NE(problems[0].find(c.problem), std::string::npos) << listed;
        }
    }
}

// Both values are out of range: -1 s for the wait and 70000 for the port.
TEST_F(ConfigCheckTest, UnsoundValuesAreAskedWithTheDefaultsTheAgentWouldUse) {
    // The cards are asked as the agent would ask them, with the default wait and port in place
    // of values it ignores; the report says so and shows the default as the setting.
    installKeys();
    installScript();
    write("Vostrel.conf",
          "REDUNDANT=ENABLE\nREDUNDANT_UPS1=127.0.0.2\nREDUNDANT_UPS2=127.0.0.3\n"
          "SNMP_GET_TIMEOUT=-1\nSNMP_PORT=70000\n");
    const CheckReport report = checkConfiguration(host);
    std::string all;
    for (const auto& line : renderCheckReport(report)) all += line + "\n";
    ASSERT_EQ(cards.queries.size(), 2u) << all;
    for (const auto& query : cards.queries) {
        // The default wait of 5 s in milliseconds. Had the -1 been passed on, the query would have
        // got a negative time.
        EXPECT_EQ(query.timeoutMs, 5000);
        EXPECT_EQ(query.port, "161");
    }
    // The line that announces the queries must name the wait really used, not the one in the file.
    EXPECT_NE(all.find("at most 5 s"), std::string::npos) << all;
    EXPECT_TRUE(std::regex_search(all, std::regex("SNMP_GET_TIMEOUT= +5 s +Vostrel.conf line 4")))
        << all;
    // One problem for each of the two ignored values. The cards themselves answer normal and add
    // none.
    EXPECT_EQ(itemsAt(report, CheckLevel::Problem).size(), 2u) << all;
}

// The wait of a single query is held to the 90 s after which the agent stops asking, so 600 s in
// the file become 90000 ms and not 600000.
TEST_F(ConfigCheckTest, ACardIsAskedNoLongerThanTheAgentWouldWaitForItInAll) {
    // A wait of ten minutes a query: the check, like the agent, stops at the limit.
    installKeys();
    installScript();
    write("Vostrel.conf",
          "REDUNDANT=ENABLE\nREDUNDANT_UPS1=127.0.0.2\nREDUNDANT_UPS2=127.0.0.3\n"
          "SNMP_GET_RETRY=1\nSNMP_GET_TIMEOUT=600\nALLOWED_SENDERS=127.0.0.2 127.0.0.3\n");
    // Card 2 is silent so that the report has to put the shortened wait into words. The fake
    // answers at once, so the test does not wait.
    cards.answers = {{"127.0.0.3", fakes::kSilent}};
    const CheckReport report = checkConfiguration(host);
    std::string all;
    for (const auto& line : renderCheckReport(report)) all += line + "\n";
    ASSERT_EQ(cards.queries.size(), 2u) << all;
    for (const auto& query : cards.queries) EXPECT_EQ(query.timeoutMs, 90000);
    EXPECT_NE(all.find("at most 90 s"), std::string::npos) << all;
    // The text must give the 90 s really waited, not the 600 s configured.
    EXPECT_NE(all.find("REDUNDANT_UPS2=127.0.0.3 output source: no answer within 90 s (-5)"),
              std::string::npos)
        << all;
    // The settings themselves are a problem: 1 attempt of 600 s, twice, is past the limit.
    EXPECT_NE(all.find("PROBLEM  SNMP_GET_RETRY=1 (Vostrel.conf line 4) attempts of "
                       "SNMP_GET_TIMEOUT=600 s (Vostrel.conf line 5) could keep a command "
                       "waiting up to 1200 s"),
              std::string::npos)
        << all;
}

// Periods below 1 s are raised to 1, and the report says so; a given 1 gets no remark. Key file
// and script are left out, as the problems that causes stand in other sections and are not looked
// at.
TEST_F(ConfigCheckTest, NodeWatchShowsThePeriodItUses) {
    write("Vostrel.conf", "IP_ADDR=10.0.0.9\n");
    const struct {
        const char* option;
        const char* line;
    } cases[] = {
        {"-t:0", "watches 10.0.0.9 port 5769 every 1 s (-t:0 is taken as 1)"},
        {"-t:-5", "watches 10.0.0.9 port 5769 every 1 s (-t:-5 is taken as 1)"},
        {"-t:1", "watches 10.0.0.9 port 5769 every 1 s"},
        {"-t:10", "watches 10.0.0.9 port 5769 every 10 s"},
    };
    for (const auto& c : cases) {
        // The temporary vector lives until the end of this statement. The option texts are string
        // literals and last for the whole run. The 3 must match the number of entries.
        takeCheckOptions(host, 3, std::vector<const char*>{"vostrel", "-check", c.option}.data());
        // The report is a temporary as well; section() returns copies, so the items stay valid
        // after it is gone.
        const std::vector<CheckItem> items = section(checkConfiguration(host), "Node watch");
        // An ASSERT, since items[0] is read next.
        ASSERT_EQ(items.size(), 1u) << c.option;
        EXPECT_EQ(items[0].text, c.line);
        EXPECT_EQ(items[0].level, CheckLevel::Info);
    }
}

// With neither -t: nor -p: given, both take the values of the installed service. As soon as one is
// given, the other falls back to its plain default. The values may be equal either way, so it is
// the origin in the text that tells the cases apart.
TEST_F(ConfigCheckTest, WithoutOptionsTheServicesOptionsAreChecked) {
    // What an administrator checks by hand is what the installed service runs: -t:10 -p:5769.
    struct Case {
        std::vector<const char*> argv;
        const char* interval;
        const char* port;
        // Expected for both options. Null stands for the mixed case, in which the two origins
        // differ.
        const char* origin;
    };
    const Case cases[] = {
        {{"vostrel", "-check"}, "10 s", "5769", "the service's options"},
        {{"vostrel", "-check", "-t:30"}, "30 s", "5769", nullptr},
        {{"vostrel", "-check", "-p:80", "-t:10"}, "10 s", "80", "command line"},
    };
    for (const auto& c : cases) {
        // The same host is used in each round, so options taken earlier must not linger: the
        // second round expects the port to come from the default after the first had it from the
        // service's options.
        takeCheckOptions(host, static_cast<int>(c.argv.size()), c.argv.data());
        const CheckReport report = checkConfiguration(host);
        std::string interval;
        std::string port;
        // The settings are the first section. The call to at() throws on an empty report instead
        // of reading past the end.
        for (const auto& item : report.sections.at(0).items) {
            // An rfind from position 0 is a test for a prefix, so a -t: further along in a text
            // does not count.
            if (item.text.rfind("-t:", 0) == 0) interval = item.text;
            if (item.text.rfind("-p:", 0) == 0) port = item.text;
        }
        // The blanks on both sides make the value match as a whole: a period of 110 s would not
        // pass for 10 s.
        EXPECT_NE(interval.find(std::string(" ") + c.interval + " "), std::string::npos) << interval;
        // Here too the blanks keep a longer number that merely ends in 80 from passing.
        EXPECT_NE(port.find(std::string(" ") + c.port + " "), std::string::npos) << port;
        if (c.origin != nullptr) {
            EXPECT_NE(interval.find(c.origin), std::string::npos) << interval;
            EXPECT_NE(port.find(c.origin), std::string::npos) << port;
        } else {
            // One option given: it counts as given, the other keeps its default.
            EXPECT_NE(interval.find("command line"), std::string::npos) << interval;
            EXPECT_NE(port.find("default"), std::string::npos) << port;
        }
    }
}

// Holds three things about the settings section: the last line for a key wins, each value names
// its origin, and a community is shown by its length alone.
TEST_F(ConfigCheckTest, SettingsShowTheirValueAndWhereItCameFrom) {
    // The community texts share the beginning s3cret, and two of them stand on lines that are
    // ignored, one for its lower-case key and one for its misspelled key. Those lines are quoted
    // in the report, so their values must be hidden as well.
    write("Vostrel.conf",
          "PORT=7100\nPORT=7200\nSNMP_GET_TIMEOUT=3\nUPS1_COMMUNITY=s3cret-community-x\n"
          "ALLOWED_SENDERS=127.0.0.0/30\nups2_community=s3cret-two\nUPS2_COMUNITY=s3cret-three\n");
    // The period stands before -check, which shows that the order of the options does not matter.
    // The port is not given and so must show as a default.
    takeCheckOptions(host, 3, std::vector<const char*>{"vostrel", "-t:10", "-check"}.data());
    const CheckReport report = checkConfiguration(host);
    std::string all;
    for (const auto& line : renderCheckReport(report)) all += line + "\n";

    const struct {
        const char* key;
        const char* value;
        const char* origin;
    } rows[] = {
        {"PORT=", "7200", "Vostrel.conf line 2"},
        {"SNMP_GET_TIMEOUT=", "3 s", "Vostrel.conf line 3"},
        {"SCRIPT_DELAY_TIME=", "60 s", "default"},
        {"UPS1_COMMUNITY=", "(set, 16 characters)", "Vostrel.conf line 4"},
        {"ALLOWED_SENDERS=", "127.0.0.0/30", "Vostrel.conf line 5"},
        {"-t: (node-watch period)", "10 s", "command line"},
        {"-p: (watched node's port)", "5769", "default"},
    };
    // A reference into the report, which outlives the loop.
    const CheckSection& settings = report.sections.at(0);
    for (const auto& row : rows) {
        bool found = false;
        for (const auto& item : settings.items) {
            // The key must stand at the beginning, so PORT= does not match the row of SNMP_PORT=.
            if (item.text.rfind(row.key, 0) != 0) continue;
            found = true;
            EXPECT_NE(item.text.find(row.value), std::string::npos) << item.text;
            // Compares the end of the row, so nothing may follow the origin. The community shows
            // 16 characters although the file gives 18, because the setting holds no more than 16.
            EXPECT_EQ(item.text.substr(item.text.size() - std::string(row.origin).size()),
                      row.origin)
                << item.text;
        }
        EXPECT_TRUE(found) << row.key << " missing in\n" << all;
    }
    // The replaced line is named, and the community appears nowhere, not even in part.
    EXPECT_NE(all.find("line 1 \"PORT=7100\": replaced by line 2"), std::string::npos) << all;
    // The shared beginning is searched for, so one check covers all three communities, even if one
    // were cut short.
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
    EXPECT_NE(all.find("UPS1_COMMUNITY=(hidden)"), std::string::npos) << all;
}

// One file with a line for each finding the check makes about a line, and settings that reach
// every later section; the whole report is compared, so that a finding's words, level and place
// are all held.
TEST_F(ConfigCheckTest, EveryFindingKeepsItsWordsLevelAndPlace) {
    installKeys();
    installScript();
    // The rights of the files differ from host to host and are left out.
    host.inspectFile = [](const std::string& path) {
        platform::FileFacts facts = platform::inspectFile(path);
        facts.rightsKnown = false;
        return facts;
    };
    write("Vostrel.conf",
          "# settings\n"
          "\n"
          "PORT=7100 # the agent's port\n"
          "PORT=71x\n"
          "PORT=7200x\n"
          "SNMP_GET_RETRY=99999999999\n"
          "UPS1_COMMUNITY=abcdefghijklmnopqrs\n"
          "REDUNDANT_UPS_OFF=\n"
          "IP_ADDR=\n"
          "ALLOWED_SENDERS=\n"
          "ALLOWED_SENDERS=127.0.0.2, 127.0.0.3, bad\n"
          "UPS_AUTO_RESTART=yes\n"
          "SCRIPT_DELAY_TIME=-5\n"
          "SCRIPT_DELAY_TIME=-6\n"
          "REDUNDANT_UPS_OFF_DELAY=150\n"
          "REDUNDANT=ENABLE\n"
          "REDUNDANT_UPS1=127.0.0.2\n"
          "REDUNDANT_UPS2=127.0.0.03\n"
          "  SNMP_PORT=1161\n"
          "snmp_enterprise=1\n"
          "UPS2_COMMUNITY secret\n"
          "FORCE_SHUTDOWN_TIME=30\n"
          "UPS3_COMMUNITY=secret\n"
          "just words\n"
          "IP_ADDR=10.0.0.009\n"
          "SNMP_GET_TIMEOUT=3" +
              std::string(250, ' ') + std::string(20, 'x') +
              "\n"
              "#" +
              std::string(300, 'c') + "\n\n");
    // No answers are set, so both cards report normal.
    std::vector<std::string> lines = renderCheckReport(checkConfiguration(host));
    // The folder is named with its separator before a file, and without it on its own.
    const std::string bare = folder.substr(0, folder.size() - 1);
    for (std::string& line : lines) {
        // Replaces the first match in a line, which is enough because no expected line names the
        // folder twice.
        const std::size_t at = line.find(bare);
        if (at != std::string::npos) line.replace(at, bare.size(), "<folder>");
    }
    // The totals follow from the lines above them: 11 problems about lines of the file, one about
    // the sender entry and one about the wait make 13; 6 warnings about lines, one about a card's
    // address and one about IP_ADDR= make 8. The wait of 12884901882 s is 2147483647 attempts of 3
    // s, twice, which is more than 32 bits can hold. Changing a line of the file may therefore
    // change the last line too.
    const std::vector<std::string> expected = {
        "Vostrel configuration check: nothing is started or run, and no command is sent",
        "Program folder: <folder>/",
        "Checked as: tester",
        "",
        "Settings",
        "           PORT=                     7200                          Vostrel.conf line 5",
        "           IP_ADDR=                  10.0.0.009                    Vostrel.conf line 25",
        "           REDUNDANT_UPS1=           127.0.0.2                     Vostrel.conf line 17",
        "           UPS1_COMMUNITY=           (set, 16 characters)          Vostrel.conf line 7",
        "           REDUNDANT_UPS2=           127.0.0.03                    Vostrel.conf line 18",
        "           UPS2_COMMUNITY=           (empty)                       default",
        "           SNMP_GET_RETRY=           2147483647                    Vostrel.conf line 6",
        "           SNMP_GET_TIMEOUT=         3 s                           Vostrel.conf line 26",
        "           SCRIPT_DELAY_TIME=        60 s                          Vostrel.conf line 14",
        "           REDUNDANT_UPS_OFF_DELAY=  150 min                       Vostrel.conf line 15",
        "           FORCRE_SHUTDOWN_TIME=     60 s                          default",
        "           REDUNDANT_UPS_OFF=        off                           Vostrel.conf line 8",
        "           REDUNDANT=                ENABLE                        Vostrel.conf line 16",
        "           UPS_AUTO_RESTART=         off                           Vostrel.conf line 12",
        "           ALLOWED_SENDERS=          127.0.0.2, 127.0.0.3          Vostrel.conf line 11",
        "           SNMP_PORT=                161                           default",
        "           SNMP_ENTERPRISE=          4550                          default",
        "           -p: (watched node's port) 5769                          default",
        "           -t: (node-watch period)   0 s                           default",
        "",
        "Program folder <folder>",
        "  note     its rights could not be read",
        "",
        "Configuration file <folder>/Vostrel.conf",
        "  ok       found and readable, 28 lines",
        "  note     line 3 \"PORT=7100 # the agent's port\": the text after the value is ignored",
        "  note     line 3 \"PORT=7100 # the agent's port\": replaced by line 5",
        "  warning  line 4 \"PORT=71x\": the characters \"x\" right after the number are ignored",
        "  note     line 4 \"PORT=71x\": replaced by line 5",
        "  PROBLEM  line 5 \"PORT=7200x\": the characters \"x\" right after the number are "
        "ignored; PORT= is 7200",
        "  PROBLEM  line 6 \"SNMP_GET_RETRY=99999999999\": the number is out of range; "
        "SNMP_GET_RETRY= is 2147483647",
        "  PROBLEM  line 7 \"UPS1_COMMUNITY=(hidden)\": longer than 16 characters; only the first "
        "16 are used",
        "  PROBLEM  line 8 \"REDUNDANT_UPS_OFF=\": no value: REDUNDANT_UPS_OFF= is off",
        "  warning  line 9 \"IP_ADDR=\": no value: the line is ignored and IP_ADDR= stays "
        "10.0.0.009 (Vostrel.conf line 25)",
        "  note     line 10 \"ALLOWED_SENDERS=\": replaced by line 11",
        "  PROBLEM  line 12 \"UPS_AUTO_RESTART=yes\": \"yes\" is neither ENABLE nor DISABLE: "
        "UPS_AUTO_RESTART= is off",
        "  warning  line 13 \"SCRIPT_DELAY_TIME=-5\": SCRIPT_DELAY_TIME= takes 0 to 2147483 "
        "seconds",
        "  note     line 13 \"SCRIPT_DELAY_TIME=-5\": replaced by line 14",
        "  PROBLEM  line 14 \"SCRIPT_DELAY_TIME=-6\": SCRIPT_DELAY_TIME= takes 0 to 2147483 "
        "seconds: the agent ignores -6 and uses the default 60 s",
        "  warning  line 15 \"REDUNDANT_UPS_OFF_DELAY=150\": the cards take 0 to 99 minutes; 99 "
        "would be sent",
        "  PROBLEM  line 19 \"  SNMP_PORT=1161\": the key must stand at the very beginning of the "
        "line; the line is ignored",
        "  PROBLEM  line 20 \"snmp_enterprise=1\": the key is written SNMP_ENTERPRISE= in upper "
        "case; the line is ignored",
        "  PROBLEM  line 21 \"UPS2_COMMUNITY (hidden)\": the key must be followed directly by "
        "\"=\" (UPS2_COMMUNITY=); the line is ignored",
        "  PROBLEM  line 22 \"FORCE_SHUTDOWN_TIME=30\": the key is spelled FORCRE_SHUTDOWN_TIME=; "
        "the line is ignored",
        "  PROBLEM  line 23 \"UPS3_COMMUNITY=(hidden)\": no such key in Vostrel.conf; the line is "
        "ignored",
        "  warning  line 24 \"just words\": no key; the line is ignored",
        "  warning  line 26 is longer than 259 characters: the rest is read as a line of its own",
        "  note     line 26 (past character 259) \"         xxxxxxxxxxxxxxxxxxxx\": no key; the "
        "line is ignored",
        "  note     line 27 is longer than 259 characters: the rest is read as a line of its own",
        "  note     line 27 (past character 259) \"cccccccccccccccccccccccccccccccccccccccccc\": "
        "no key; the line is ignored",
        "  note     2 comment lines and 2 blank lines",
        "",
        "Key file <folder>/Vostrel.keys",
        "  ok       found, readable and well formed",
        "",
        "Shutdown script <folder>/doshutdown.script",
        "  ok       present and can be started (it is not run by the check)",
        "",
        "Listening port 7200",
        "  ok       port 7200 is free",
        "",
        "Allowed senders",
        "  ok       shutdown commands are accepted only from 127.0.0.2, 127.0.0.3 (Vostrel.conf "
        "line 11)",
        "  PROBLEM  Vostrel.conf line 11: entry \"bad\" is left out: not an IPv4 address in dotted "
        "decimal form (such as 192.0.2.7 or 192.0.2.0/24)",
        "",
        "Redundant mode",
        "           on (Vostrel.conf line 16)",
        "  ok       REDUNDANT_UPS1=127.0.0.2 (Vostrel.conf line 17)",
        "  warning  REDUNDANT_UPS2=127.0.0.03 (Vostrel.conf line 18) is read as 127.0.0.3 (each "
        "number decimal); write it so, without leading zeros",
        "  PROBLEM  SNMP_GET_RETRY=2147483647 (Vostrel.conf line 6) attempts of SNMP_GET_TIMEOUT=3 "
        "s (Vostrel.conf line 26) could keep a command waiting up to 12884901882 s on a silent "
        "partner: the agent stops asking 90 s after the command arrives, and a partner not heard "
        "by then counts as not feeding",
        "           each card is asked once for its UPS's output source: SNMP port 161, enterprise "
        "4550, at most 3 s",
        "  ok       REDUNDANT_UPS1=127.0.0.2 output source: normal (3)",
        "  ok       REDUNDANT_UPS2=127.0.0.03 output source: normal (3)",
        "",
        "Node watch",
        "  warning  IP_ADDR=10.0.0.009 (Vostrel.conf line 25) is not written as four decimal "
        "numbers without leading zeros",
        "",
        "Result: 13 problems, 8 warnings: the agent would not work as configured",
    };
    // Whole lists are compared, so an extra line, a missing one or a changed order fails as well
    // as a changed word.
    EXPECT_EQ(lines, expected);
}

// Tests both sides of the limit, 99 and 100 minutes, and a number too large for an integer. The
// setting itself keeps its value; the warning tells what the cards would be sent.
TEST_F(ConfigCheckTest, ASwitchOffDelayBeyondWhatTheCardsTakeIsAWarning) {
    const struct {
        const char* conf;
        const char* warning;  // null: none about the cards' range
    } cases[] = {
        {"REDUNDANT_UPS_OFF_DELAY=99\n", nullptr},
        {"REDUNDANT_UPS_OFF_DELAY=100\n",
         "line 1 \"REDUNDANT_UPS_OFF_DELAY=100\": the cards take 0 to 99 minutes; 99 would be "
         "sent"},
        {"REDUNDANT_UPS_OFF_DELAY=99999999999\n",
         "line 1 \"REDUNDANT_UPS_OFF_DELAY=99999999999\": the cards take 0 to 99 minutes; 99 "
         "would be sent"},
        // Only the line that decides the setting is weighed.
        {"REDUNDANT_UPS_OFF_DELAY=100\nREDUNDANT_UPS_OFF_DELAY=5\n", nullptr},
        {"REDUNDANT_UPS_OFF_DELAY=5\nREDUNDANT_UPS_OFF_DELAY=120\n",
         "line 2 \"REDUNDANT_UPS_OFF_DELAY=120\": the cards take 0 to 99 minutes; 99 would be "
         "sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf);
        // Replaces the file of the previous round. No key file or script is installed, since the
        // problems that causes are not compared here.
        write("Vostrel.conf", c.conf);
        std::vector<std::string> aboutCards;
        // The report passed in may be gone once the loop runs, but itemsAt() returns copies of the
        // texts, and the list it returns is kept alive by the loop.
        for (const std::string& warning : itemsAt(checkConfiguration(host), CheckLevel::Warning)) {
            // Other warnings are passed over, so the case stays true when the check learns to warn
            // about something else.
            if (warning.find("the cards take") != std::string::npos) aboutCards.push_back(warning);
        }
        // Null becomes an empty list, so a case without a warning is compared in the same way and
        // fails on any warning about the cards' range.
        EXPECT_EQ(aboutCards,
                  c.warning == nullptr ? std::vector<std::string>{}
                                       : std::vector<std::string>{c.warning});
    }
}

// The check opens a socket of its own to see whether the port is free. It must close it again, or
// the agent started afterwards could find its port in use.
TEST_F(ConfigCheckTest, PortTestLetsThePortGoAgain) {
    installKeys();
    installScript();
    const CheckReport report = checkConfiguration(host);
    // Exactly one socket, and an ASSERT because created[0] is read below.
    ASSERT_EQ(sockets.created.size(), 1u);
    // There is no configuration file in this test, so the default port is the one tried.
    EXPECT_EQ(sockets.created[0]->boundPort, 7006);
    EXPECT_EQ(sockets.created[0]->backlog, 1);
    EXPECT_TRUE(sockets.created[0]->closed);
    // Every start of the socket layer must have its cleanup, whatever the number of starts.
    EXPECT_EQ(sockets.startups, sockets.cleanups);
    EXPECT_EQ(checkExitCode(report), 0);
}

TEST_F(ConfigCheckTest, APortHeldByTheRunningAgentIsANoteAndOtherHoldersAProblem) {
    // Run beside the service, as administrators do, the check found its own agent's port
    // taken: a problem on every running installation.
    installKeys();
    installScript();
    write("Vostrel.conf", "PORT=7100\nALLOWED_SENDERS=127.0.0.2\n");
    // Stays in force for all rounds; what changes is the answer to who holds the port.
    sockets.bindSucceeds = false;
    const struct {
        const char* name;
        // Holds the kind of holder, its process number, its program path and, if the holder cannot
        // be told, the reason. The report puts the reason at the end of its text, as the third
        // case shows.
        platform::PortHolder holder;
        CheckLevel level;
        const char* text;
    } cases[] = {
        {"the agent", {platform::PortHolderKind::ThisProgram, 812, "/usr/lib/vostrel/vostrel", ""},
         CheckLevel::Note,
         "port 7100 is held by the running agent (process 812, /usr/lib/vostrel/vostrel): it "
         "listens as configured"},
        {"another program", {platform::PortHolderKind::OtherProgram, 99, "/usr/sbin/httpd", ""},
         CheckLevel::Problem,
         "port 7100 is taken by another program (process 99, /usr/sbin/httpd): the agent could "
         "not listen on it"},
        {"a holder that cannot be told",
         {platform::PortHolderKind::Unknown, 0, "",
          "the processes of other users cannot be looked at by this user"},
         CheckLevel::Problem,
         "port 7100 is taken: another program listens on it, or the agent already runs (stop it "
         "to test the port); which one cannot be told: the processes of other users cannot be "
         "looked at by this user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> asked;
        // The function refers to variables of this round. It is replaced at the start of the next
        // round before the check runs again, and must not be called after the loop.
        host.findPortHolder = [&c, &asked](std::uint16_t port) {
            asked.push_back(port);
            return c.holder;
        };
        const CheckReport report = checkConfiguration(host);
        // The holder is looked up once, and for the configured port rather than the default.
        EXPECT_EQ(asked, std::vector<std::uint16_t>{7100});
        // The title carries the port number, so this also holds that the section is about port
        // 7100.
        const std::vector<CheckItem> items = section(report, "Listening port 7100");
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].level, c.level);
        EXPECT_EQ(items[0].text, c.text);
        // The running agent on its own port is a note and leaves the exit code at 0; the other two
        // holders make it 1.
        EXPECT_EQ(checkExitCode(report), c.level == CheckLevel::Problem ? 1 : 0);
    }
}

TEST_F(ConfigCheckTest, AFolderWithWindowsLineEndsChecksClean) {
    // The Windows folder's files end their lines with CR LF; a CR must not stick to a value.
    std::ifstream sample(std::string(VOSTREL_SOURCE_DIR) + "/dist/windows/Vostrel.conf",
                         std::ios::binary);
    // The extra brackets around the first argument keep this from being read as the declaration of
    // a function.
    std::string conf((std::istreambuf_iterator<char>(sample)), std::istreambuf_iterator<char>());
    // Guards the test itself: with a missing sample or one with plain LF ends, the checks below
    // would prove nothing about CR.
    ASSERT_NE(conf.find("\r\n"), std::string::npos);
    // Appended to the sample, which must therefore end with a line end. The last line has none, so
    // a file that stops in the middle of its line is covered too.
    conf += "ALLOWED_SENDERS=127.0.0.2, 127.0.0.0/30\r\nUPS_AUTO_RESTART=ENABLE\r\n"
            "SNMP_GET_TIMEOUT=3\r\nIP_ADDR=127.0.0.9";
    write("Vostrel.conf", conf);
    std::ifstream keys(std::string(VOSTREL_SOURCE_DIR) + "/dist/Vostrel.keys", std::ios::binary);
    std::string table((std::istreambuf_iterator<char>(keys)), std::istreambuf_iterator<char>());
    // The table in the source tree is expected to have LF ends. If it already had CR LF, each line
    // would get a second CR.
    write("Vostrel.keys", std::regex_replace(table, std::regex("\n"), "\r\n"));
    installScript();

    const CheckReport report = checkConfiguration(host);
    std::string all;
    for (const auto& line : renderCheckReport(report)) all += line + "\n";
    EXPECT_TRUE(itemsAt(report, CheckLevel::Problem).empty()) << all;
    // The one warning a host may add is about the key file's rights, which the test does not
    // set.
    for (const std::string& warning : itemsAt(report, CheckLevel::Warning)) {
        // Any warning that does not contain the advice on key file rights fails the test.
        EXPECT_NE(warning.find(platform::keyFileRightsAdvice()), std::string::npos) << all;
    }
    // A CR that had stuck to a value would be carried into the report's text, where this finds it.
    EXPECT_EQ(all.find('\r'), std::string::npos) << all;
    EXPECT_NE(all.find("127.0.0.0/30"), std::string::npos) << all;
}

// The same text is saved in two ways that put bytes before the first key. Neither may spoil that
// key or shift the line numbers, and the report has to say which form it met.
TEST_F(ConfigCheckTest, AFileSavedByAWindowsEditorChecksCleanAndSaysHowItWasSaved) {
    installKeys();
    installScript();
    const std::string text = "PORT=24007\r\nALLOWED_SENDERS=127.0.0.2\r\n";
    std::string utf16le = "\xFF\xFE";
    // Adding a zero byte after each character gives little-endian UTF-16 as long as the text is
    // plain ASCII: P becomes the bytes 50 00. Other characters would need a real conversion.
    for (char c : text) {
        utf16le += c;
        utf16le += '\0';
    }
    const struct {
        const char* name;
        std::string content;
        const char* note;
    } cases[] = {
        {"UTF-8", "\xEF\xBB\xBF" + text,
         "note     saved as UTF-8 with a byte-order mark, which is skipped"},
        {"Unicode", utf16le,
         "note     saved as UTF-16 (little-endian): read as the same text in UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("Vostrel.conf", c.content);
        const CheckReport report = checkConfiguration(host);
        std::string all;
        for (const auto& line : renderCheckReport(report)) all += line + "\n";
        EXPECT_EQ(checkExitCode(report), 0) << all;
        EXPECT_NE(all.find(c.note), std::string::npos) << all;
        // PORT= is on the first line, directly behind the mark, so this fails if the mark were
        // taken as part of the key.
        EXPECT_TRUE(std::regex_search(all, std::regex("PORT= +24007 +Vostrel.conf line 1\n")))
            << all;
        EXPECT_NE(all.find("port 24007 is free"), std::string::npos) << all;
    }
}

// One path at a time is open to a further group, and the report must then hold that one problem,
// worded for what the path is used for. The key file is not among the cases.
TEST_F(ConfigCheckTest, FilesThatOthersCanChangeAreProblems) {
    // Mode 0666 on the script and the configuration file let any user run commands as root,
    // and the check called it a warning; the folder's own rights were never looked at.
    installKeys();
    installScript();
    write("Vostrel.conf", "ALLOWED_SENDERS=127.0.0.2\n");
    const struct {
        const char* name;
        // Must equal the path exactly as the check passes it to inspectFile: the folder without
        // its separator, the files with the folder in front. The empty path matches none.
        std::string path;  // the one path that others can change; empty: none
        const char* problem;
    } cases[] = {
        {"none", "", nullptr},
        {"the folder", folder.substr(0, folder.size() - 1),
         "users other than the administrators can change it (group staff): they could replace "
         "the agent's files, its shutdown script and configuration among them"},
        {"the configuration", folder + "Vostrel.conf",
         "users other than the administrators can change it (group staff): they could decide "
         "who may command a shutdown and how two UPS units are judged"},
        {"the script", folder + "doshutdown.script",
         "users other than the administrators can change it (group staff): they could run "
         "commands as the agent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Existence and readability come from the disk and the rights are made up, so the result
        // does not depend on the account or the umask of the test run. It refers to the case of
        // this round and is replaced in the next one.
        host.inspectFile = [&c](const std::string& path) {
            platform::FileFacts facts = platform::inspectFile(path);
            facts.rightsKnown = true;
            facts.readableByOthers = false;
            facts.rights = "rights of " + path;
            // An account of the system kind may change a file without a finding, which is what the
            // first case proves.
            facts.changers = {{"owner root", platform::AccountKind::System}};
            // The additional account goes to the chosen path alone, so a finding elsewhere would
            // show up as a second problem.
            if (path == c.path) facts.changers.push_back({"group staff", platform::AccountKind::Other});
            return facts;
        };
        const CheckReport report = checkConfiguration(host);
        std::string all;
        for (const auto& line : renderCheckReport(report)) all += line + "\n";
        const std::vector<std::string> problems = itemsAt(report, CheckLevel::Problem);
        if (c.problem == nullptr) {
            // With no path open to others there is no problem, and the report must say so in as
            // many words for the folder.
            EXPECT_TRUE(problems.empty()) << all;
            EXPECT_NE(all.find("ok       only the administrators can change what it holds"),
                      std::string::npos)
                << all;
            continue;
        }
        // Compares the full list: the one expected text and nothing else.
        EXPECT_EQ(problems, std::vector<std::string>{c.problem}) << all;
        // The problem stands in the file's own section, after its rights.
        EXPECT_NE(all.find("rights of " + c.path + "\n  PROBLEM  " + c.problem), std::string::npos)
            << all;
        EXPECT_EQ(checkExitCode(report), 1);
    }
}

// An unknown program folder must stop the check before it looks at any file or port. A fallback to
// relative paths would silently check whatever stands in the working directory.
TEST_F(ConfigCheckTest, WithoutTheAgentsFolderNothingIsReadAndTheCheckFails) {
    // A complete installation in the working directory must not be taken for the agent's.
    installKeys();
    installScript();
    write("Vostrel.conf", "PORT=7100\n");
    // The working directory belongs to the whole process, so it is remembered here and put back
    // after the check.
    const std::filesystem::path previous = std::filesystem::current_path();
    // Makes the complete installation reachable by relative paths, so a check that tried them
    // would find it and be caught.
    std::filesystem::current_path(folder);
    host.programDirectory.clear();
    std::vector<std::string> inspected;
    // Records each path and passes the call on, so a check that looked at a file would get a true
    // answer and leave a trace.
    host.inspectFile = [&inspected](const std::string& path) {
        inspected.push_back(path);
        return platform::inspectFile(path);
    };
    const CheckReport report = checkConfiguration(host);
    // Put back before the assertions. An ASSERT that fails leaves the test at once, and the
    // process would then stand in a folder that TearDown() deletes.
    std::filesystem::current_path(previous);

    EXPECT_TRUE(inspected.empty());
    // The port is not tried either, as without the configuration file nobody knows which one is
    // meant.
    EXPECT_TRUE(sockets.created.empty());
    ASSERT_EQ(itemsAt(report, CheckLevel::Problem).size(), 1u);
    EXPECT_NE(itemsAt(report, CheckLevel::Problem)[0].find("agent would not start"),
              std::string::npos);
    EXPECT_EQ(checkExitCode(report), 1);
    const std::vector<std::string> lines = renderCheckReport(report);
    // The heading must not show an empty name; the line is compared as a whole.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Program folder: (unknown)"), lines.end());
}

// The first entry of argv is the program's path and does not count, even if it reads -check. Later
// positions are all equal, and the word is compared exactly, in letter case and length.
TEST(ConfigCheckOption, OnlyTheExactWordAfterTheProgramPath) {
    const struct {
        std::vector<const char*> argv;
        bool check;
    } cases[] = {
        {{"vostrel", "-check"}, true},
        {{"vostrel", "-t:10", "-check", "-p:5769"}, true},
        {{"-check"}, false},
        {{"vostrel", "-Check"}, false},
        {{"vostrel", "-checks"}, false},
        {{"vostrel", "check"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wantsConfigurationCheck(static_cast<int>(c.argv.size()), c.argv.data()), c.check)
            << c.argv.back();
    }
}

// The loader's record of what it did, which the check reads; what it sets is tested with the
// loader itself.
TEST(ConfigurationReportTest, EachLineSaysWhatItDid) {
    // There is no fixture here, so the file lies directly in the temporary directory under a name
    // of its own.
    const std::string path = testing::TempDir() + "config_report_Vostrel.conf";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "PORT=7100\r\n"
            << "PORT=71x\n"
            << "IP_ADDR=10.0.0.1 # node\n"
            << "UPS2_COMMUNITY=abcdefghijklmnopq\n"
            << "REDUNDANT=\n"
            << "SCRIPT_DELAY_TIME=9999999\n"
            << "UPS_AUTO_RESTART=Enable\n"
            << "port=1\n"
            << "#" << std::string(300, 'c') << "\n"
            << "SNMP_GET_RETRY=";
    }
    AgentSettings settings;
    // The defaults have to be in place before the file is read: lines that change nothing leave
    // them standing, and a value that is not sound falls back to them.
    setStartValues(settings, AgentOptions{});
    ConfigurationReport report;
    loadConfiguration(settings, path, &report);
    // Removed before the first assertion, so a failing ASSERT does not leave the file behind.
    std::remove(path.c_str());

    ASSERT_TRUE(report.opened);
    const struct {
        int number;
        bool continuation;
        std::optional<ConfigKey> key;
        bool changed;
        ValueReading reading;
        const char* ignored;
    } expected[] = {
        {1, false, ConfigKey::Port, true, ValueReading::Whole, ""},
        {2, false, ConfigKey::Port, true, ValueReading::StrayText, "x"},
        {3, false, ConfigKey::IpAddr, true, ValueReading::FollowedByText, "# node"},
        {4, false, ConfigKey::Ups2Community, true, ValueReading::Cut, "q"},
        {5, false, ConfigKey::Redundant, true, ValueReading::Missing, ""},
        {6, false, ConfigKey::ScriptDelayTime, true, ValueReading::Whole, ""},
        {7, false, ConfigKey::UpsAutoRestart, true, ValueReading::NotAFlagWord, "Enable"},
        {8, false, std::nullopt, false, ValueReading::Whole, ""},
        {9, false, std::nullopt, false, ValueReading::Whole, ""},
        {9, true, std::nullopt, false, ValueReading::Whole, ""},
        {10, false, ConfigKey::SnmpGetRetry, false, ValueReading::Missing, ""},
    };
    // An ASSERT, because the loop below reads expected[] by the index of the record.
    ASSERT_EQ(report.lines.size(), std::size(expected));
    for (std::size_t i = 0; i < report.lines.size(); ++i) {
        const ConfigurationLine& line = report.lines[i];
        const auto& e = expected[i];
        // Cut to 30 characters so that the long comment line does not fill the output.
        SCOPED_TRACE(line.text.substr(0, 30));
        EXPECT_EQ(line.number, e.number);
        EXPECT_EQ(line.continuation, e.continuation);
        EXPECT_EQ(line.key, e.key);
        EXPECT_EQ(line.changedSetting, e.changed);
        EXPECT_EQ(line.reading, e.reading);
        EXPECT_EQ(line.ignoredText, e.ignored);
    }
    EXPECT_TRUE(report.lines[8].lineGoesOn);
    // The second PORT= line wins, with the digits read before the stray letter.
    EXPECT_EQ(settings.listenPort, 71);
    // Only the time whose milliseconds would not fit fell back to its default.
    for (std::size_t i = 0; i < report.lines.size(); ++i) {
        EXPECT_EQ(report.lines[i].fellBack, i == 5) << i;
    }
    // Kept as the text from the file, so a report can quote what was written after the setting has
    // gone back to its default.
    EXPECT_EQ(report.lines[5].unsoundValue, "9999999");
    // The setting is held in milliseconds: the default of 60 s is 60000.
    EXPECT_EQ(settings.scriptDelayTime, 60000);
}

// A line without effect is sorted by the likeliest reason, and where it resembles a known key,
// that key is named too. The misspelled key is given in lower case and still counts as misspelled
// rather than as a matter of letter case. LISTEN_PORT= merely ends like a known key and resembles
// none. A line of words without an equals sign is text, not an unknown key.
TEST(ConfigurationReportTest, IgnoredLinesAreTold) {
    const struct {
        const char* line;
        IgnoredLineKind kind;
        // Empty where no key can be suggested: for blank lines, comments, unknown keys and plain
        // text.
        std::optional<ConfigKey> resembles;
    } cases[] = {
        {"", IgnoredLineKind::Blank, std::nullopt},
        {" \t\r", IgnoredLineKind::Blank, std::nullopt},
        {"# PORT=1", IgnoredLineKind::Comment, std::nullopt},
        {"; note", IgnoredLineKind::Comment, std::nullopt},
        {"  PORT=1", IgnoredLineKind::KeyAfterBlanks, ConfigKey::Port},
        {"Redundant_Ups_Off=ENABLE", IgnoredLineKind::KeyLetterCase, ConfigKey::RedundantUpsOff},
        {"PORT = 1", IgnoredLineKind::KeyWithoutEquals, ConfigKey::Port},
        {"IP_ADDR 10.0.0.1", IgnoredLineKind::KeyWithoutEquals, ConfigKey::IpAddr},
        {"force_shutdown_time=30", IgnoredLineKind::MisspelledKey, ConfigKey::ForceShutdownTime},
        {"LISTEN_PORT=1", IgnoredLineKind::UnknownKey, std::nullopt},
        {"This file configures the agent", IgnoredLineKind::Text, std::nullopt},
    };
    for (const auto& c : cases) {
        const IgnoredLine ignored = classifyIgnoredLine(c.line);
        EXPECT_EQ(ignored.kind, c.kind) << c.line;
        EXPECT_EQ(ignored.key, c.resembles) << c.line;
    }
}

}  // namespace
}  // namespace vostrel
