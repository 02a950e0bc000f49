#include "agent/config_loader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "agent/agent_settings.h"

namespace vostrel {
namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

// The whole record as text, so that a mismatch shows every field and a case also proves that the
// fields it does not name were left alone.
std::string render(const AgentSettings& s) {
    std::ostringstream out;
    out << "listenPort=" << s.listenPort << "\nnodeAddress=" << s.nodeAddress
        << "\nnodePort=" << s.nodePort << "\nnodeInterval=" << s.nodeInterval
        << "\nups1Address=" << s.ups1Address << "\nups2Address=" << s.ups2Address
        << "\nups1Community=" << s.ups1Community << "\nups2Community=" << s.ups2Community
        << "\nredundantUpsOffDelay=" << s.redundantUpsOffDelay
        << "\nsnmpGetRetry=" << s.snmpGetRetry << "\nsnmpGetTimeout=" << s.snmpGetTimeout
        << "\nscriptDelayTime=" << s.scriptDelayTime
        << "\nforceShutdownTime=" << s.forceShutdownTime << "\nredundant=" << s.redundant
        << "\nupsAutoRestart=" << s.upsAutoRestart << "\nredundantUpsOff=" << s.redundantUpsOff
        << "\nsnmpPort=" << s.snmpPort << "\nsnmpEnterprise=" << s.snmpEnterprise
        << "\nallowedSenders=" << s.allowedSenders.configured << " [" << s.allowedSenders.listText
        << "] " << describeAllowedSenders(s.allowedSenders) << " cut=" << s.allowedSenders.lastEntryCut
        << "\n";
    return out.str();
}

AgentSettings startValues() {
    AgentSettings s;
    setStartValues(s, AgentOptions{});
    return s;
}

std::string withCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// Writes configuration files under the test temp folder, one unique name per file.
class ConfigFileTest : public testing::Test {
  protected:
    std::string writeFile(const std::string& content) {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name() + "_" +
                           std::to_string(++fileCount_) + "_Vostrel.conf";
        for (char& c : name) {
            if (c == '/' || c == '\\') {
                c = '_';
            }
        }
        const std::string path = testing::TempDir() + name;
        // Binary mode, so that the line ends reach the disk exactly as the test wrote them.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        EXPECT_TRUE(out) << "cannot write " << path;
        return path;
    }

    AgentSettings load(const std::string& content) {
        const std::string path = writeFile(content);
        AgentSettings s = startValues();
        loadConfiguration(s, path);
        // Windows refuses to delete a file that is still open, so this also catches a loader that
        // leaves the file open there.
        EXPECT_EQ(std::remove(path.c_str()), 0) << path;
        return s;
    }

  private:
    int fileCount_ = 0;
};

TEST_F(ConfigFileTest, MissingFileKeepsStartValuesQuietly) {
    AgentSettings s = startValues();
    EXPECT_EQ(loadConfiguration(s, testing::TempDir() + "no_such_folder_for_vostrel/Vostrel.conf"),
              "");
    EXPECT_EQ(render(s), render(startValues()));
    EXPECT_EQ(s.listenPort, 7006);
    EXPECT_STREQ(s.nodeAddress, "0.0.0.0");
    EXPECT_EQ(s.redundant, 0);
}

TEST_F(ConfigFileTest, FileThatCannotBeReadKeepsStartValuesAndSaysWhy) {
    // A folder in place of the file, and a link whose target is missing: both are there, so
    // both are reported, and the start values stand.
    const std::string folder = testing::TempDir() + "vostrel_conf_folder";
    std::filesystem::create_directories(folder);
    const std::string link = testing::TempDir() + "vostrel_conf_dangling_link";
    std::error_code ignored;
    std::filesystem::remove(link, ignored);
    std::error_code linkError;
    std::filesystem::create_symlink(testing::TempDir() + "vostrel_no_such_target", link, linkError);

    for (const std::string& path : {folder, link}) {
        if (path == link && linkError) {
            continue;  // The host does not let this user make links.
        }
        SCOPED_TRACE(path);
        AgentSettings s = startValues();
        EXPECT_NE(loadConfiguration(s, path), "");
        EXPECT_EQ(render(s), render(startValues()));
    }
    std::filesystem::remove(link, ignored);
}

struct LoadCase {
    const char* name;
    std::string content;
    // Turns the start values into the record expected after loading content.
    std::function<void(AgentSettings&)> expect;
};

class ConfigLoadTest : public ConfigFileTest, public testing::WithParamInterface<LoadCase> {};

// Every case is read twice: with LF line ends and with CR LF line ends, which must read the same.
TEST_P(ConfigLoadTest, LoadsWithLfAndCrLf) {
    const LoadCase& c = GetParam();
    AgentSettings expected = startValues();
    c.expect(expected);

    EXPECT_EQ(render(load(c.content)), render(expected)) << "LF file";
    EXPECT_EQ(render(load(withCrLf(c.content))), render(expected)) << "CR LF file";
}

const std::string kFiller259(259, '#');

const LoadCase kLoadCases[] = {
    {"EmptyFile", "", [](AgentSettings&) {}},
    {"CommentsAndBlankLines", "# PORT=8000\n\n   \n;IP_ADDR=1.2.3.4\n", [](AgentSettings&) {}},
    {"FullFile",
     "# Vostrel settings\n"
     "PORT=7100\n"
     "IP_ADDR=192.168.1.20\n"
     "REDUNDANT_UPS1=192.168.1.101\n"
     "UPS1_COMMUNITY=public\n"
     "REDUNDANT_UPS2=192.168.1.102\n"
     "UPS2_COMMUNITY=private\n"
     "SNMP_GET_RETRY=3\n"
     "SNMP_GET_TIMEOUT=4\n"
     "SCRIPT_DELAY_TIME=120\n"
     "REDUNDANT_UPS_OFF_DELAY=5\n"
     "FORCRE_SHUTDOWN_TIME=300\n"
     "REDUNDANT_UPS_OFF=DISABLE\n"
     "REDUNDANT=ENABLE\n"
     "UPS_AUTO_RESTART=ENABLE\n",
     [](AgentSettings& s) {
         s.listenPort = 7100;
         std::strcpy(s.nodeAddress, "192.168.1.20");
         std::strcpy(s.ups1Address, "192.168.1.101");
         std::strcpy(s.ups1Community, "public");
         std::strcpy(s.ups2Address, "192.168.1.102");
         std::strcpy(s.ups2Community, "private");
         s.snmpGetRetry = 3;
         s.snmpGetTimeout = 4000;
         s.scriptDelayTime = 120000;
         s.redundantUpsOffDelay = 5;
         s.forceShutdownTime = 300000;
         s.redundantUpsOff = 0;
         s.redundant = 1;
         s.upsAutoRestart = 1;
     }},
    {"LastLineWithoutLineEnd", "IP_ADDR=10.0.0.9\nPORT=8000",
     [](AgentSettings& s) {
         std::strcpy(s.nodeAddress, "10.0.0.9");
         s.listenPort = 8000;
     }},

    // PORT=
    {"PortAfterBlank", "PORT= 8000\n", [](AgentSettings& s) { s.listenPort = 8000; }},
    {"PortAfterTab", "PORT=\t8000\n", [](AgentSettings& s) { s.listenPort = 8000; }},
    {"PortFollowedByLetters", "PORT=8000abc\n", [](AgentSettings& s) { s.listenPort = 8000; }},
    {"PortWithoutNumberKeepsStartValue", "PORT=\n", [](AgentSettings&) {}},
    {"PortLettersOnlyKeepsEarlierNumber", "PORT=8000\nPORT=abc\n",
     [](AgentSettings& s) { s.listenPort = 8000; }},
    {"PortLastLineDecides", "PORT=8000\nPORT=9000\n",
     [](AgentSettings& s) { s.listenPort = 9000; }},
    {"PortAboveSixteenBitsAsRead", "PORT=70000\n", [](AgentSettings& s) { s.listenPort = 70000; }},
    {"KeyAfterBlankIgnored", " PORT=8000\n\tPORT=8001\n", [](AgentSettings&) {}},
    {"KeyInLowerCaseIgnored", "port=8000\nPort=8001\n", [](AgentSettings&) {}},
    {"KeyWithoutEqualsIgnored", "PORT 8000\nPORT:8001\n", [](AgentSettings&) {}},

    // Times in seconds, held in milliseconds.
    {"SnmpTimeoutSeconds", "SNMP_GET_TIMEOUT=3\n",
     [](AgentSettings& s) { s.snmpGetTimeout = 3000; }},
    {"SnmpTimeoutWithoutNumberKeepsValue", "SNMP_GET_TIMEOUT=\n", [](AgentSettings&) {}},
    {"ForcreSpellingIsTheKey", "FORCRE_SHUTDOWN_TIME=30\n",
     [](AgentSettings& s) { s.forceShutdownTime = 30000; }},
    {"ForceSpellingIgnored", "FORCE_SHUTDOWN_TIME=30\n", [](AgentSettings&) {}},
    {"ScriptDelayNegativeAsRead", "SCRIPT_DELAY_TIME=-2\n",
     [](AgentSettings& s) { s.scriptDelayTime = -2000; }},
    {"LargestTimeThatFits", "SCRIPT_DELAY_TIME=2147483\n",
     [](AgentSettings& s) { s.scriptDelayTime = 2147483000; }},
    {"TimeTooLargeForMillisecondsSaturates",
     "SCRIPT_DELAY_TIME=2147484\nFORCRE_SHUTDOWN_TIME=-2147484\n",
     [](AgentSettings& s) {
         s.scriptDelayTime = kInt32Max;
         s.forceShutdownTime = kInt32Min;
     }},
    {"HugeTimeSaturates", "SNMP_GET_TIMEOUT=99999999999999999999\n",
     [](AgentSettings& s) { s.snmpGetTimeout = kInt32Max; }},

    // Plain numbers.
    {"HugeNumbersSaturate", "PORT=99999999999\nREDUNDANT_UPS_OFF_DELAY=-99999999999\n",
     [](AgentSettings& s) {
         s.listenPort = kInt32Max;
         s.redundantUpsOffDelay = kInt32Min;
     }},
    {"RetryCount", "SNMP_GET_RETRY=0\n", [](AgentSettings& s) { s.snmpGetRetry = 0; }},
    {"NegativeRetryIsUsedUnsigned", "SNMP_GET_RETRY=-1\n",
     [](AgentSettings& s) { s.snmpGetRetry = 0xFFFFFFFFu; }},

    // Flags.
    {"RedundantEnable", "REDUNDANT=ENABLE\n", [](AgentSettings& s) { s.redundant = 1; }},
    {"RedundantEnableAfterBlankWithComment", "REDUNDANT= ENABLE # two UPS units\n",
     [](AgentSettings& s) { s.redundant = 1; }},
    {"RedundantEnabledCounts", "REDUNDANT=ENABLED\n", [](AgentSettings& s) { s.redundant = 1; }},
    {"RedundantLowerCaseTurnsOff", "REDUNDANT=ENABLE\nREDUNDANT=enable\n", [](AgentSettings&) {}},
    {"RedundantDisableTurnsOff", "REDUNDANT=ENABLE\nREDUNDANT=DISABLE\n", [](AgentSettings&) {}},
    {"RedundantNothingTurnsOff", "REDUNDANT=ENABLE\nREDUNDANT=\n", [](AgentSettings&) {}},
    {"RedundantShortWordTurnsOff", "REDUNDANT=ENABLE\nREDUNDANT=ENABL E\n", [](AgentSettings&) {}},
    {"UpsOffWithoutValueTurnsOff", "REDUNDANT_UPS_OFF=\n",
     [](AgentSettings& s) { s.redundantUpsOff = 0; }},
    {"AutoRestartEnable", "UPS_AUTO_RESTART=ENABLE\n",
     [](AgentSettings& s) { s.upsAutoRestart = 1; }},

    // The SNMP port and enterprise number of the cards.
    {"SnmpPortAndEnterprise", "SNMP_PORT=1161\nSNMP_ENTERPRISE=9999\n",
     [](AgentSettings& s) {
         s.snmpPort = 1161;
         s.snmpEnterprise = 9999;
     }},
    {"NegativeEnterpriseKeepsValue", "SNMP_ENTERPRISE=-5\nSNMP_ENTERPRISE=x\n",
     [](AgentSettings&) {}},

    // Keys that begin alike reach only their own field.
    {"UpsOffDelayIsNotUpsOff", "REDUNDANT_UPS_OFF_DELAY=5\n",
     [](AgentSettings& s) { s.redundantUpsOffDelay = 5; }},
    {"UpsOffIsNotRedundant", "REDUNDANT_UPS_OFF=DISABLE\n",
     [](AgentSettings& s) { s.redundantUpsOff = 0; }},
    {"RedundantIsNotUpsOff", "REDUNDANT=ENABLE\n", [](AgentSettings& s) { s.redundant = 1; }},
    {"Ups1AddressOnly", "REDUNDANT_UPS1=192.168.0.10\n",
     [](AgentSettings& s) { std::strcpy(s.ups1Address, "192.168.0.10"); }},
    {"Ups2AddressOnly", "REDUNDANT_UPS2=192.168.0.11\n",
     [](AgentSettings& s) { std::strcpy(s.ups2Address, "192.168.0.11"); }},

    // Texts.
    {"NodeAddressWithoutValueKeepsStartValue", "IP_ADDR=\nIP_ADDR=   \n", [](AgentSettings&) {}},
    {"NodeAddressEndsAtBlank", "IP_ADDR=  10.0.0.5 # the file server\n",
     [](AgentSettings& s) { std::strcpy(s.nodeAddress, "10.0.0.5"); }},
    {"NodeAddressSixteenCharacters", "IP_ADDR=0123456789abcdefXYZ\n",
     [](AgentSettings& s) { std::strcpy(s.nodeAddress, "0123456789abcdef"); }},
    {"CommunityKeepsFirstSixteen", "UPS1_COMMUNITY=abcdefghijklmnopqrstuvwxyz\n",
     [](AgentSettings& s) { std::strcpy(s.ups1Community, "abcdefghijklmnop"); }},
    {"CommunityOfExactlySixteen", "UPS2_COMMUNITY=abcdefghijklmnop\n",
     [](AgentSettings& s) { std::strcpy(s.ups2Community, "abcdefghijklmnop"); }},
    {"ShorterTextReplacesLonger", "UPS1_COMMUNITY=abcdefghijklmnop\nUPS1_COMMUNITY=pub\n",
     [](AgentSettings& s) { std::strcpy(s.ups1Community, "pub"); }},

    // Lines longer than 259 characters are read in pieces of 259, each a line of its own.
    {"KeyAtStartOfSecondPieceApplies", kFiller259 + "PORT=8000" + std::string(332, 'x') + "\n",
     [](AgentSettings& s) { s.listenPort = 8000; }},
    {"KeyInsideAPieceIgnored", std::string(200, '#') + "PORT=8000" + std::string(391, 'x') + "\n",
     [](AgentSettings&) {}},
    {"EachPieceAppliesItsOwnKey",
     "UPS1_COMMUNITY=" + std::string(244, 'a') + "PORT=8000" + std::string(250, 'x') +
         "REDUNDANT=ENABLE\nIP_ADDR=10.1.1.1\n",
     [](AgentSettings& s) {
         std::strcpy(s.ups1Community, "aaaaaaaaaaaaaaaa");
         s.listenPort = 8000;
         s.redundant = 1;
         std::strcpy(s.nodeAddress, "10.1.1.1");
     }},
    // Who may send commands.
    {"AllowedSendersTakeTheWholeRest", "ALLOWED_SENDERS= 127.0.0.2, 10.0.0.0/8  bad\n",
     [](AgentSettings& s) { parseSenderList(" 127.0.0.2, 10.0.0.0/8  bad", false, s.allowedSenders); }},
    {"AllowedSendersLastLineDecides", "ALLOWED_SENDERS=10.0.0.1\nALLOWED_SENDERS=10.0.0.2\n",
     [](AgentSettings& s) { parseSenderList("10.0.0.2", false, s.allowedSenders); }},
    {"AllowedSendersEmptyIsSetAndAcceptsNobody", "ALLOWED_SENDERS=\n",
     [](AgentSettings& s) { parseSenderList("", false, s.allowedSenders); }},
    {"AllowedSendersInLowerCaseIgnored", "allowed_senders=10.0.0.1\n", [](AgentSettings&) {}},
    // The line is cut after 259 characters; the entry at the cut may be cut short and is left
    // out, and what follows is a piece of its own without a key.
    {"AllowedSendersLineLongerThanTheLimit",
     "ALLOWED_SENDERS=" + std::string(225, ' ') + "127.0.0.2 10.0.0.12 10.0.0.3\n",
     [](AgentSettings& s) {
         parseSenderList((std::string(225, ' ') + "127.0.0.2 10.0.0.1").c_str(), true,
                         s.allowedSenders);
     }},
    {"LineOfExactlyOnePiece", "PORT=8000" + std::string(250, ' ') + "\nIP_ADDR=10.2.2.2\n",
     [](AgentSettings& s) {
         s.listenPort = 8000;
         std::strcpy(s.nodeAddress, "10.2.2.2");
     }},
};

INSTANTIATE_TEST_SUITE_P(Files, ConfigLoadTest, testing::ValuesIn(kLoadCases),
                         [](const testing::TestParamInfo<LoadCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ConfigLine, LineWithoutKeyChangesNothing) {
    const char* lines[] = {"", "#", "=", "PORT", "REDUNDANT", "IP_ADDR", "\r", "XPORT=1"};
    for (const char* line : lines) {
        AgentSettings s = startValues();
        applyConfigurationLine(s, line);
        EXPECT_EQ(render(s), render(startValues())) << '"' << line << '"';
    }
}

TEST(ConfigLine, LongLineGivenWholeStillTakesSixteenCharacters) {
    // applyConfigurationLine has no piece limit of its own; the text limit still holds.
    const std::string line = "UPS2_COMMUNITY=" + std::string(1000, 'c');
    AgentSettings s = startValues();
    applyConfigurationLine(s, line.c_str());
    EXPECT_STREQ(s.ups2Community, "cccccccccccccccc");
}

}  // namespace
}  // namespace vostrel
