#include "agent/config_loader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>
#include <string>

#include "agent/agent_settings.h"

namespace vostrel {
namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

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
    // A port no card could reach falls back to the default (the range test has the cases).
    {"PortAboveSixteenBitsFallsBack", "PORT=8000\nPORT=70000\n", [](AgentSettings&) {}},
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
    {"LargestTimeThatFits", "SCRIPT_DELAY_TIME=2147483\n",
     [](AgentSettings& s) { s.scriptDelayTime = 2147483000; }},
    {"UnsoundTimeFallsBackAndTheLineStillCounts",
     "SCRIPT_DELAY_TIME=-2\nSNMP_GET_TIMEOUT=3\nSNMP_GET_TIMEOUT=0 # never heard\n",
     [](AgentSettings&) {}},

    // Plain numbers.
    {"HugeNumbersSaturate", "REDUNDANT_UPS_OFF_DELAY=99999999999\n",
     [](AgentSettings& s) { s.redundantUpsOffDelay = kInt32Max; }},
    {"RetryCount", "SNMP_GET_RETRY=1\n", [](AgentSettings& s) { s.snmpGetRetry = 1; }},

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
    {"NegativeEnterpriseFallsBackAndNoNumberKeepsThat",
     "SNMP_ENTERPRISE=9999\nSNMP_ENTERPRISE=-5\nSNMP_ENTERPRISE=x\n", [](AgentSettings&) {}},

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

// Every numeric setting of redundant mode against values on both sides of its sound range. A
// value outside the range gives the setting its default (not the value of an earlier line) and
// one warning line that names the line, the value, the range and the default; a value inside it
// is stored as ever and warns of nothing.
TEST_F(ConfigFileTest, ValuesOutsideTheirSoundRangeFallBackToTheDefaultWithAWarning) {
    const struct {
        const char* key;
        const char* range;
        const char* defaultText;
        const char* earlier;  // a sound value other than the default, on the line before
    } keys[] = {
        {"SNMP_GET_RETRY=", "1 or more attempts", "2", "4"},
        {"SNMP_GET_TIMEOUT=", "1 to 2147483 seconds", "5 s", "7"},
        {"SCRIPT_DELAY_TIME=", "0 to 2147483 seconds", "60 s", "90"},
        {"FORCRE_SHUTDOWN_TIME=", "0 to 2147483 seconds", "60 s", "30"},
        {"REDUNDANT_UPS_OFF_DELAY=", "0 or more minutes", "1 min", "3"},
        {"SNMP_PORT=", "1 to 65535", "161", "1161"},
        {"SNMP_ENTERPRISE=", "0 or more", "4550", "9999"},
        {"PORT=", "1 to 65535", "7006", "8000"},
    };
    const auto stored = [](const AgentSettings& s, const std::string& key) -> std::int64_t {
        if (key == "SNMP_GET_RETRY=") return s.snmpGetRetry;
        if (key == "SNMP_GET_TIMEOUT=") return s.snmpGetTimeout;
        if (key == "SCRIPT_DELAY_TIME=") return s.scriptDelayTime;
        if (key == "FORCRE_SHUTDOWN_TIME=") return s.forceShutdownTime;
        if (key == "REDUNDANT_UPS_OFF_DELAY=") return s.redundantUpsOffDelay;
        if (key == "SNMP_PORT=") return s.snmpPort;
        if (key == "PORT=") return s.listenPort;
        return s.snmpEnterprise;
    };
    const struct {
        const char* key;
        const char* value;  // as written after the key
        const char* shown;  // the number the warning quotes; null: the value is sound
        std::int64_t expected;
    } cases[] = {
        // No attempt would never ask the partner; a negative count, used unsigned, would ask a
        // silent one for ever.
        {"SNMP_GET_RETRY=", "0", "0", 2},
        {"SNMP_GET_RETRY=", "-1", "-1", 2},
        {"SNMP_GET_RETRY=", " -99999999999", "-99999999999", 2},
        {"SNMP_GET_RETRY=", "1", nullptr, 1},
        {"SNMP_GET_RETRY=", "99999999999", nullptr, kInt32Max},
        // A wait of 0, or a negative one that counted as 0, never hears the partner.
        {"SNMP_GET_TIMEOUT=", "-1", "-1", 5000},
        {"SNMP_GET_TIMEOUT=", "0", "0", 5000},
        {"SNMP_GET_TIMEOUT=", "-0", "-0", 5000},
        {"SNMP_GET_TIMEOUT=", "2147484", "2147484", 5000},
        {"SNMP_GET_TIMEOUT=", "99999999999999999999", "99999999999999999999", 5000},
        {"SNMP_GET_TIMEOUT=", "-1s", "-1", 5000},
        {"SNMP_GET_TIMEOUT=", "1", nullptr, 1000},
        {"SNMP_GET_TIMEOUT=", "+2147483", nullptr, 2147483000},
        // Compared unsigned, negative times would last about 49 days.
        {"SCRIPT_DELAY_TIME=", "-2", "-2", 60000},
        {"SCRIPT_DELAY_TIME=", "2147484", "2147484", 60000},
        {"SCRIPT_DELAY_TIME=", "0", nullptr, 0},
        {"FORCRE_SHUTDOWN_TIME=", "-1", "-1", 60000},
        {"FORCRE_SHUTDOWN_TIME=", "-2147484", "-2147484", 60000},
        {"FORCRE_SHUTDOWN_TIME=", "2147484", "2147484", 60000},
        {"FORCRE_SHUTDOWN_TIME=", "0", nullptr, 0},
        {"FORCRE_SHUTDOWN_TIME=", "2147483", nullptr, 2147483000},
        // A negative delay would be sent as 0 or as the card's own default.
        {"REDUNDANT_UPS_OFF_DELAY=", "-1", "-1", 1},
        {"REDUNDANT_UPS_OFF_DELAY=", "-99999999999", "-99999999999", 1},
        {"REDUNDANT_UPS_OFF_DELAY=", "0", nullptr, 0},
        {"REDUNDANT_UPS_OFF_DELAY=", "100", nullptr, 100},
        {"SNMP_PORT=", "0", "0", 161},
        {"SNMP_PORT=", "-161", "-161", 161},
        {"SNMP_PORT=", "65536", "65536", 161},
        {"SNMP_PORT=", "1", nullptr, 1},
        {"SNMP_PORT=", "65535", nullptr, 65535},
        {"SNMP_ENTERPRISE=", "-5", "-5", 4550},
        {"SNMP_ENTERPRISE=", "0", nullptr, 0},
        // Port 0 lets the system pick a port, and a larger number was cut to its low 16 bits
        // (65536 listened on a port nobody chose): no card could reach the agent.
        {"PORT=", "0", "0", 7006},
        {"PORT=", "65536", "65536", 7006},
        {"PORT=", "70000", "70000", 7006},
        {"PORT=", "-7006", "-7006", 7006},
        {"PORT=", "99999999999", "99999999999", 7006},
        {"PORT=", "1", nullptr, 1},
        {"PORT=", "65535", nullptr, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + c.value);
        const auto* key = &keys[0];
        while (std::strcmp(key->key, c.key) != 0) ++key;
        const std::string path =
            writeFile(std::string(c.key) + key->earlier + "\n" + c.key + c.value + "\n");
        AgentSettings s = startValues();
        ConfigurationReport report;
        EXPECT_EQ(loadConfiguration(s, path, &report), "");
        std::remove(path.c_str());

        EXPECT_EQ(stored(s, c.key), c.expected);
        // Nothing but the key's own setting moved.
        AgentSettings others = s;
        AgentSettings reference = startValues();
        applyConfigurationLine(reference, (std::string(c.key) + c.value).c_str());
        EXPECT_EQ(render(others), render(reference));

        ASSERT_EQ(report.lines.size(), 2u);
        EXPECT_TRUE(report.lines[1].changedSetting);
        EXPECT_EQ(report.lines[1].fellBack, c.shown != nullptr);
        EXPECT_EQ(report.lines[1].unsoundValue, c.shown == nullptr ? "" : c.shown);
        // The row says what reports give as the range and the default.
        const ConfigKeyRow& row = configKeyRow(*report.lines[1].key);
        EXPECT_STREQ(row.soundRange->text, key->range);
        EXPECT_EQ(row.defaultText(), key->defaultText);
    }
}

// UTF-16 code units of ASCII text, with the byte-order mark in front, in either byte order;
// other characters are given as code units of their own.
std::string utf16(const std::vector<std::uint16_t>& units, bool little) {
    std::string out;
    for (std::uint16_t unit : units) {
        const char low = static_cast<char>(unit & 0xFF);
        const char high = static_cast<char>(unit >> 8);
        out += little ? low : high;
        out += little ? high : low;
    }
    return out;
}

std::vector<std::uint16_t> unitsOf(const std::string& ascii) {
    return std::vector<std::uint16_t>(ascii.begin(), ascii.end());
}

std::vector<std::uint16_t> operator+(std::vector<std::uint16_t> a,
                                     const std::vector<std::uint16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What Windows editors save: UTF-8 with a byte-order mark ("UTF-8" in Notepad) and UTF-16 with
// one ("Unicode", in either byte order), here with CR LF line ends. The mark is no part of the
// first line, and UTF-16 reads as the same text in UTF-8; a UTF-16 file that is not valid to its
// end changes nothing at all and says why, naming the encoding.
TEST_F(ConfigFileTest, ByteOrderMarksAndUtf16) {
    const std::vector<std::uint16_t> mark{0xFEFF};
    const std::vector<std::uint16_t> lines = unitsOf("PORT=24007\r\nREDUNDANT=ENABLE\r\n");
    // "# 設定 🔌" and a line end: a comment with characters beyond ASCII, one of them a pair.
    const std::vector<std::uint16_t> comment{'#', ' ', 0x8A2D, 0x5B9A, ' ', 0xD83D, 0xDD0C,
                                             '\r', '\n'};
    const auto set = [](AgentSettings& s) {
        s.listenPort = 24007;
        s.redundant = 1;
    };
    const struct {
        const char* name;
        std::string content;
        ConfigurationEncoding encoding;
        const char* problem;  // a piece of the reason; null: read
        std::function<void(AgentSettings&)> expect;
        std::vector<std::string> texts;  // the lines as the report gives them; empty: none
    } cases[] = {
        {"UTF-8 mark", "\xEF\xBB\xBFPORT=24007\r\nREDUNDANT=ENABLE\r\n",
         ConfigurationEncoding::Utf8WithMark, nullptr, set, {"PORT=24007", "REDUNDANT=ENABLE"}},
        {"UTF-16 little-endian", utf16(mark + lines + comment, true),
         ConfigurationEncoding::Utf16LittleEndian, nullptr, set,
         {"PORT=24007", "REDUNDANT=ENABLE", "# \xE8\xA8\xAD\xE5\xAE\x9A \xF0\x9F\x94\x8C"}},
        {"UTF-16 big-endian", utf16(mark + comment + lines, false),
         ConfigurationEncoding::Utf16BigEndian, nullptr, set,
         {"# \xE8\xA8\xAD\xE5\xAE\x9A \xF0\x9F\x94\x8C", "PORT=24007", "REDUNDANT=ENABLE"}},
        // Two bytes of a mark are no mark: they stay, and the line holds no key.
        {"not quite a mark", "\xEF\xBBPORT=24007\n", ConfigurationEncoding::Plain, nullptr,
         [](AgentSettings&) {}, {"\xEF\xBBPORT=24007"}},
        // A mark is skipped only at the very beginning.
        {"mark on a later line", "REDUNDANT=ENABLE\n\xEF\xBB\xBFPORT=24007\n",
         ConfigurationEncoding::Plain, nullptr, [](AgentSettings& s) { s.redundant = 1; },
         {"REDUNDANT=ENABLE", "\xEF\xBB\xBFPORT=24007"}},
        {"odd number of bytes", utf16(mark + lines, true) + "#",
         ConfigurationEncoding::Utf16LittleEndian,
         "saved as UTF-16 (little-endian), but it ends in the middle of a character",
         [](AgentSettings&) {}, {}},
        {"lone low surrogate", utf16(mark + lines + std::vector<std::uint16_t>{0xDC00}, false),
         ConfigurationEncoding::Utf16BigEndian,
         "saved as UTF-16 (big-endian), but it holds a broken character (a lone low surrogate) "
         "at byte 62",
         [](AgentSettings&) {}, {}},
        {"lone high surrogate", utf16(mark + lines + std::vector<std::uint16_t>{0xD800, 'x'}, true),
         ConfigurationEncoding::Utf16LittleEndian, "a lone high surrogate", [](AgentSettings&) {},
         {}},
        {"zero character", utf16(mark + lines + std::vector<std::uint16_t>{0}, true),
         ConfigurationEncoding::Utf16LittleEndian, "a zero character", [](AgentSettings&) {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile(c.content);
        AgentSettings s = startValues();
        ConfigurationReport report;
        const std::string problem = loadConfiguration(s, path, &report);
        std::remove(path.c_str());
        AgentSettings expected = startValues();
        c.expect(expected);
        EXPECT_EQ(render(s), render(expected));
        EXPECT_EQ(report.encoding, c.encoding);
        if (c.problem == nullptr) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
        std::vector<std::string> texts;
        for (const ConfigurationLine& line : report.lines) texts.push_back(line.text);
        EXPECT_EQ(texts, c.texts);
    }
}

// The loader reads from a file that another part of the program has opened, and leaves it open.
TEST(ConfigurationFromAnOpenFile, ReadsToTheEndAndLeavesTheFileToItsOwner) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string content = "\xEF\xBB\xBFPORT=24007\r\nIP_ADDR=10.0.0.9\r\n";
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
    std::rewind(file);
    AgentSettings s = startValues();
    ConfigurationReport report;
    EXPECT_EQ(loadConfigurationFrom(s, file, &report), "");
    EXPECT_EQ(s.listenPort, 24007);
    EXPECT_STREQ(s.nodeAddress, "10.0.0.9");
    EXPECT_EQ(report.lines.size(), 2u);
    EXPECT_EQ(std::fgetc(file), EOF) << "read to its end";
    EXPECT_EQ(std::fclose(file), 0) << "still open for its owner";
}

// Each key's row as reports use it, in the order lines are tested against the keys. A value
// written after the key must reach the setting that the row's show reads, and no other.
TEST(ConfigKeyRows, EachRowReadsAndShowsItsOwnSetting) {
    const struct {
        ConfigKey key;
        const char* name;
        ConfigKeyKind kind;
        const char* soundRange;  // null: every value is taken
        const char* cardRange;   // null: the cards take every value the key does
        const char* defaultText;
        const char* value;  // written after the key
        const char* shown;  // the setting after that line
    } rows[] = {
        {ConfigKey::Port, "PORT=", ConfigKeyKind::Number, "1 to 65535", nullptr, "7006", "8000",
         "8000"},
        {ConfigKey::IpAddr, "IP_ADDR=", ConfigKeyKind::Text, nullptr, nullptr, "0.0.0.0",
         "10.0.0.5", "10.0.0.5"},
        {ConfigKey::RedundantUps1, "REDUNDANT_UPS1=", ConfigKeyKind::Text, nullptr, nullptr,
         "(empty)", "10.0.0.1", "10.0.0.1"},
        {ConfigKey::Ups1Community, "UPS1_COMMUNITY=", ConfigKeyKind::Secret, nullptr, nullptr,
         "(empty)", "public", "(set, 6 characters)"},
        {ConfigKey::RedundantUps2, "REDUNDANT_UPS2=", ConfigKeyKind::Text, nullptr, nullptr,
         "(empty)", "10.0.0.2", "10.0.0.2"},
        {ConfigKey::Ups2Community, "UPS2_COMMUNITY=", ConfigKeyKind::Secret, nullptr, nullptr,
         "(empty)", "private", "(set, 7 characters)"},
        {ConfigKey::SnmpGetRetry, "SNMP_GET_RETRY=", ConfigKeyKind::Number, "1 or more attempts",
         nullptr, "2", "3", "3"},
        {ConfigKey::SnmpGetTimeout, "SNMP_GET_TIMEOUT=", ConfigKeyKind::Seconds,
         "1 to 2147483 seconds", nullptr, "5 s", "4", "4 s"},
        {ConfigKey::ScriptDelayTime, "SCRIPT_DELAY_TIME=", ConfigKeyKind::Seconds,
         "0 to 2147483 seconds", nullptr, "60 s", "120", "120 s"},
        {ConfigKey::RedundantUpsOffDelay, "REDUNDANT_UPS_OFF_DELAY=", ConfigKeyKind::Number,
         "0 or more minutes", "0 to 99 minutes", "1 min", "5", "5 min"},
        {ConfigKey::ForceShutdownTime, "FORCRE_SHUTDOWN_TIME=", ConfigKeyKind::Seconds,
         "0 to 2147483 seconds", nullptr, "60 s", "300", "300 s"},
        {ConfigKey::RedundantUpsOff, "REDUNDANT_UPS_OFF=", ConfigKeyKind::Flag, nullptr, nullptr,
         "ENABLE", "DISABLE", "off"},
        {ConfigKey::Redundant, "REDUNDANT=", ConfigKeyKind::Flag, nullptr, nullptr, "off",
         "ENABLE", "ENABLE"},
        {ConfigKey::UpsAutoRestart, "UPS_AUTO_RESTART=", ConfigKeyKind::Flag, nullptr, nullptr,
         "off", "ENABLE", "ENABLE"},
        {ConfigKey::AllowedSenders, "ALLOWED_SENDERS=", ConfigKeyKind::SenderList, nullptr,
         nullptr, "(not set: any address)", "127.0.0.2 10.0.0.0/8", "127.0.0.2, 10.0.0.0/8"},
        {ConfigKey::SnmpPort, "SNMP_PORT=", ConfigKeyKind::Number, "1 to 65535", nullptr, "161",
         "1161", "1161"},
        {ConfigKey::SnmpEnterprise, "SNMP_ENTERPRISE=", ConfigKeyKind::Number, "0 or more",
         nullptr, "4550", "9999", "9999"},
    };
    ASSERT_EQ(std::size(rows), kConfigKeyCount);
    for (std::size_t index = 0; index < kConfigKeyCount; ++index) {
        const auto& expected = rows[index];
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(static_cast<std::size_t>(expected.key), index);
        const ConfigKeyRow& row = configKeyRow(expected.key);
        EXPECT_EQ(row.key, expected.key);
        EXPECT_STREQ(row.name, expected.name);
        EXPECT_EQ(row.kind, expected.kind);
        EXPECT_STREQ(row.soundRange ? row.soundRange->text : nullptr, expected.soundRange);
        EXPECT_STREQ(row.cardRange ? row.cardRange->text : nullptr, expected.cardRange);
        EXPECT_EQ(row.defaultText(), expected.defaultText);

        AgentSettings s = startValues();
        applyConfigurationLine(s, (std::string(expected.name) + expected.value).c_str());
        EXPECT_EQ(row.show(s), expected.shown);
        for (const auto& other : rows) {
            if (other.key == expected.key) continue;
            EXPECT_EQ(configKeyRow(other.key).show(s), other.defaultText) << other.name;
        }
    }
}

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
