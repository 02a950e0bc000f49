/*
 * Configuration texts go through the real loader here, and the warnings derived from the result
 * are compared with exact strings. Each text passes through load(), which starts from the default
 * settings and lets the loader fill in both the settings and a report; settingsWarningLines() and
 * findSettingsProblems() then work from that pair. The first test pins the log lines and their
 * order, the second ties each finding's own text to the log line made from it. Each load builds a
 * fresh pair, so cases do not affect one another, but the line numbers in the expected strings
 * depend on how many lines the shared prefixes contribute.
 */
#include "agent/settings_findings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/config_loader.h"

namespace vostrel {
namespace {

// Keeps the two results of one load together: both functions under test take the pair, and a
// report from another text would not match the settings.
struct Loaded {
    AgentSettings settings;
    ConfigurationReport report;
};

// The settings and the report as the agent would have them from a file with this text.
Loaded load(const std::string& text) {
    Loaded loaded;
    // The start values go in before the file is read, so a key that the text leaves out still has
    // a defined value. The case that sets only SNMP_GET_RETRY=1000 relies on this: its expected
    // line names SNMP_GET_TIMEOUT=5 s as the default.
    setStartValues(loaded.settings, AgentOptions{});
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    // EXPECT_NE records the failure but carries on, and the ASSERT forms cannot be used in a
    // function that returns a value, so this return keeps a null stream away from fwrite.
    if (file == nullptr) return loaded;
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
    EXPECT_EQ(loadConfigurationFrom(loaded.settings, file, &loaded.report), "");
    std::fclose(file);
    return loaded;
}

// One entry per line makes a mismatch between long strings readable. It is used only behind <<,
// which the test macro evaluates just when the comparison fails.
std::string listed(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

const std::string kSendersSet = "ALLOWED_SENDERS=127.0.0.2 127.0.0.3\n";
const std::string kTwoCards =
    "REDUNDANT=ENABLE\nREDUNDANT_UPS1=127.0.0.2\nREDUNDANT_UPS2=127.0.0.3\n" + kSendersSet;

// What the agent writes at start: each warning and problem that -check finds without asking the
// cards, in the check's words, with the file's name in front.
TEST(SettingsWarningLines, EachProblemTheCheckFindsInTheSettingsIsWrittenAtStart) {
    const struct {
        const char* name;
        std::string conf;
        std::vector<std::string> lines;
    } cases[] = {
        {"nothing wrong but the open list", "",
         {"Vostrel.conf: ALLOWED_SENDERS= is not set: shutdown commands are accepted from any "
          "address"}},
        {"nothing wrong", kTwoCards + "SNMP_GET_RETRY=9\nSNMP_GET_TIMEOUT=5\n", {}},
        {"lines that are ignored or misread",
         kSendersSet + "port=7100\nPORT 23463\nREDUNDANT=enable\nSNMP_GET_TIMEOUT=5s\n"
                       "# a comment\nsome words\nUPS3_COMMUNITY=secret\nPORT=7100 # note\n",
         {"Vostrel.conf line 2 \"port=7100\": the key is written PORT= in upper case; the line "
          "is ignored",
          "Vostrel.conf line 3 \"PORT 23463\": the key must be followed directly by \"=\" "
          "(PORT=); the line is ignored",
          "Vostrel.conf line 4 \"REDUNDANT=enable\": \"enable\" is neither ENABLE nor DISABLE: "
          "REDUNDANT= is off",
          "Vostrel.conf line 5 \"SNMP_GET_TIMEOUT=5s\": the characters \"s\" right after the "
          "number are ignored; SNMP_GET_TIMEOUT= is 5 s",
          "Vostrel.conf line 7 \"some words\": no key; the line is ignored",
          "Vostrel.conf line 8 \"UPS3_COMMUNITY=(hidden)\": no such key in Vostrel.conf; the line "
          "is ignored"}},
        {"a port no card could reach", kSendersSet + "PORT=65536\n",
         {"Vostrel.conf line 2 \"PORT=65536\": PORT= takes 1 to 65535: the agent ignores 65536 "
          "and uses the default 7006"}},
        // Only the line that decides a setting is a problem; one that a later line replaces is
        // still named, as a warning, without what the agent uses.
        {"values outside their range",
         kSendersSet + "SNMP_GET_TIMEOUT=-1\nSNMP_GET_TIMEOUT=3\nFORCRE_SHUTDOWN_TIME=45\n"
                       "FORCRE_SHUTDOWN_TIME=-45\nSNMP_GET_RETRY=0\nSNMP_GET_RETRY=\n",
         {"Vostrel.conf line 2 \"SNMP_GET_TIMEOUT=-1\": SNMP_GET_TIMEOUT= takes 1 to 2147483 "
          "seconds",
          "Vostrel.conf line 5 \"FORCRE_SHUTDOWN_TIME=-45\": FORCRE_SHUTDOWN_TIME= takes 0 to "
          "2147483 seconds: the agent ignores -45 and uses the default 60 s",
          "Vostrel.conf line 6 \"SNMP_GET_RETRY=0\": SNMP_GET_RETRY= takes 1 or more attempts: "
          "the agent ignores 0 and uses the default 2",
          "Vostrel.conf line 7 \"SNMP_GET_RETRY=\": no value: the line is ignored and "
          "SNMP_GET_RETRY= stays 2 (Vostrel.conf line 6)"}},
        {"the cards' addresses",
         "REDUNDANT=ENABLE\nREDUNDANT_UPS1=127.000.000.002\nREDUNDANT_UPS2=card2\n"
         "ALLOWED_SENDERS=127.0.0.3\n",
         {"Vostrel.conf: REDUNDANT_UPS1=127.000.000.002 is not among the allowed senders: that "
          "card's commands would be refused",
          "Vostrel.conf: REDUNDANT_UPS1=127.000.000.002 (Vostrel.conf line 2) is read as "
          "127.0.0.2 (each number decimal); write it so, without leading zeros",
          "Vostrel.conf: REDUNDANT_UPS2=card2 (Vostrel.conf line 3) is not an IPv4 address in "
          "dotted decimal form: that card's commands would take the path of a single UPS, and "
          "it would never be asked or told to switch off"}},
        {"a card left out", "REDUNDANT=ENABLE\nREDUNDANT_UPS1=127.0.0.2\n" + kSendersSet,
         {"Vostrel.conf: REDUNDANT_UPS2= is not set: that card's commands would take the path of "
          "a single UPS"}},
        {"a command could wait past the limit on a silent partner",
         kTwoCards + "SNMP_GET_RETRY=1000\n",
         {"Vostrel.conf: SNMP_GET_RETRY=1000 (Vostrel.conf line 5) attempts of "
          "SNMP_GET_TIMEOUT=5 s (default) could keep a command waiting up to 10000 s on a silent "
          "partner: the agent stops asking 90 s after the command arrives, and a partner not "
          "heard by then counts as not feeding"}},
        {"just past the limit", kTwoCards + "SNMP_GET_RETRY=3\nSNMP_GET_TIMEOUT=16\n",
         {"Vostrel.conf: SNMP_GET_RETRY=3 (Vostrel.conf line 5) attempts of SNMP_GET_TIMEOUT=16 s "
          "(Vostrel.conf line 6) could keep a command waiting up to 96 s on a silent partner: "
          "the agent stops asking 90 s after the command arrives, and a partner not heard by "
          "then counts as not feeding"}},
        // Without redundant mode the partner is never asked.
        {"a long wait without redundant mode", kSendersSet + "SNMP_GET_RETRY=1000\n", {}},
        {"sender entries that cannot be read", "ALLOWED_SENDERS=127.0.0.999 \x1b[2J\n",
         {"Vostrel.conf line 1: entry \"127.0.0.999\" is left out: not an IPv4 address in dotted "
          "decimal form (such as 192.0.2.7 or 192.0.2.0/24)",
          // File text reaches the log escaped, never as a terminal control sequence.
          "Vostrel.conf line 1: entry \"\\x1B[2J\" is left out: not an IPv4 address in dotted "
          "decimal form (such as 192.0.2.7 or 192.0.2.0/24)",
          "Vostrel.conf line 1: no valid entry: shutdown commands from every address would be "
          "refused"}},
    };
    for (const auto& c : cases) {
        // Declared before load() so that a failure inside the helper also carries the case's name.
        SCOPED_TRACE(c.name);
        const Loaded loaded = load(c.conf);
        const std::vector<std::string> lines = settingsWarningLines(loaded.settings, loaded.report);
        // Comparing whole vectors makes a missing line, an extra line and a changed order all
        // fail.
        EXPECT_EQ(lines, c.lines) << listed(lines);
    }
}

// The check shows the same findings in its sections, with every level; each log line is the
// finding's text placed in the file.
TEST(SettingsFindings, EachFindingIsTheChecksItemAndALineThatNamesTheFile) {
    const Loaded loaded = load(kTwoCards + "PORT=0\nIP_ADDR=10.0.0.9\nSNMP_GET_RETRY=99\nx\n");
    const std::vector<SettingsFinding> findings =
        findSettingsProblems(loaded.settings, loaded.report);
    // Indexed by the numeric value of the section, so the size has to grow along with
    // FindingSection.
    bool sawEachSection[4] = {};
    for (const SettingsFinding& finding : findings) {
        SCOPED_TRACE(finding.text);
        sawEachSection[static_cast<int>(finding.section)] = true;
        const bool placedByLine = finding.line == "Vostrel.conf " + finding.text;
        const bool placedBySetting = finding.line == "Vostrel.conf: " + finding.text;
        // Searching backwards from position 0 can match only at the start, so this is a test for a
        // prefix.
        const bool placesItself = finding.line == finding.text &&
                                  finding.text.rfind("Vostrel.conf line ", 0) == 0;
        EXPECT_TRUE(placedByLine || placedBySetting || placesItself) << finding.line;
        if (finding.section == FindingSection::ConfigurationFile &&
            finding.text.rfind("line ", 0) == 0) {
            EXPECT_TRUE(placedByLine);
        }
    }
    // Without this the test would also pass on an empty list of findings, because the loop above
    // would check nothing.
    for (bool saw : sawEachSection) EXPECT_TRUE(saw);
}

}  // namespace
}  // namespace vostrel
