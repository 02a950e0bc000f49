/*
 * Checks how command-line arguments become AgentOptions and how those options, together with fixed
 * start values, fill an AgentSettings record. A table of argument lists drives parseAgentOptions
 * through defaults, malformed numbers and limits, and two further tests pin which part of argv it
 * looks at. The start value tests then call setStartValues on a record and read its fields back.
 * The last test chains the two calls, so that a parsed number is followed all the way into the
 * settings.
 */
#include "agent/agent_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace vostrel {
namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

// The arguments leave out the program's path because the test puts one in front. The two expected
// values are always given, so a case about the port also shows that the period stayed as it was.
struct OptionCase {
    const char* name;
    std::vector<const char*> arguments;  // after the program's path
    std::int32_t nodePortValue;
    std::int32_t nodeIntervalValue;
};

class AgentOptionsTest : public testing::TestWithParam<OptionCase> {};

TEST_P(AgentOptionsTest, ReadsPortAndPeriod) {
    const OptionCase& c = GetParam();
    std::vector<const char*> argv{"C:\\Program Files\\Vostrel\\Vostrel.exe"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // Counted before the closing null is added, so that argc covers the path and the arguments
    // only: "-t:10" and "-p:5769" give 3, while argv then holds 4 pointers.
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    const AgentOptions options = parseAgentOptions(argc, argv.data());

    EXPECT_EQ(options.nodePortValue, c.nodePortValue);
    EXPECT_EQ(options.nodeIntervalValue, c.nodeIntervalValue);
}

// 5769 and 0 are what remains when no option supplies a number. A number ends at the first
// character that is no digit, so "123abc" gives 123. An option without digits leaves the value
// reached so far, not the default: "-p:80" followed by "-p:" stays 80. Numbers outside 32 bits
// stop at the nearest limit instead of wrapping.
const OptionCase kOptionCases[] = {
    {"NoOptions", {}, 5769, 0},
    {"InstalledCommandLine", {"-t:10", "-p:5769"}, 5769, 10},
    {"PortWithoutNumberKeepsDefault", {"-p:"}, 5769, 0},
    {"PortWithLettersOnlyKeepsDefault", {"-p:abc"}, 5769, 0},
    {"DigitsBeforeLettersCount", {"-p:123abc"}, 123, 0},
    {"LaterPeriodWins", {"-t:10", "-t:20"}, 5769, 20},
    {"LaterPortWithoutNumberKeepsEarlier", {"-p:80", "-p:"}, 80, 0},
    {"CapitalLetterIgnored", {"-P:80", "-T:30"}, 5769, 0},
    {"OptionMustStartTheArgument", {" -p:80", "x-t:30", "--p:1"}, 5769, 0},
    {"ColonRequired", {"-p80", "-t=30"}, 5769, 0},
    {"LeadingBlankAndSign", {"-p: 42", "-t:+15"}, 42, 15},
    {"NegativeNumbersAsRead", {"-p:-1", "-t:-30"}, -1, -30},
    {"SignWithoutDigitsKeepsValue", {"-t:5", "-t:-", "-p:+"}, 5769, 5},
    {"HugeNumbersSaturate", {"-p:99999999999", "-t:-99999999999"}, kInt32Max, kInt32Min},
    {"Int32LimitsExact", {"-p:2147483647", "-t:-2147483648"}, kInt32Max, kInt32Min},
    {"UnrelatedArgumentsIgnored", {"install", "-x:1", "-p:6000", "start"}, 6000, 0},
};

INSTANTIATE_TEST_SUITE_P(Options, AgentOptionsTest, testing::ValuesIn(kOptionCases),
                         [](const testing::TestParamInfo<OptionCase>& info) {
                             // GoogleTest builds the test's name from this, so each case name must
                             // be unique and hold only letters, digits or underscores; a blank or
                             // hyphen would be rejected.
                             return std::string(info.param.name);
                         });

TEST(AgentOptionsProgramPath, OwnPathIsLookedAtToo) {
    const char* argv[] = {"-p:77", "-t:3", nullptr};
    const AgentOptions options = parseAgentOptions(2, argv);
    EXPECT_EQ(options.nodePortValue, 77);
    EXPECT_EQ(options.nodeIntervalValue, 3);
}

// The count ends the scan, not the null pointer: with argc 2 the "-p:2" at index 2 goes unseen,
// though as the later option it would otherwise win. A count of 0 leaves the default port.
TEST(AgentOptionsProgramPath, OnlyArgcArgumentsAreRead) {
    const char* argv[] = {"vostrel", "-p:1", "-p:2", nullptr};
    EXPECT_EQ(parseAgentOptions(2, argv).nodePortValue, 1);
    EXPECT_EQ(parseAgentOptions(0, argv).nodePortValue, 5769);
}

// A record full of leftovers shows that every field is set, not only those that differ from
// zero-initialised memory.
AgentSettings settingsWithLeftovers() {
    AgentSettings s;
    s.listenPort = 1;
    std::strcpy(s.nodeAddress, "9.9.9.9");
    s.nodePort = 1;
    s.nodeInterval = 99;
    std::strcpy(s.ups1Address, "1.1.1.1");
    std::strcpy(s.ups2Address, "2.2.2.2");
    std::strcpy(s.ups1Community, "secret1");
    std::strcpy(s.ups2Community, "secret2");
    s.redundantUpsOffDelay = 42;
    s.snmpGetRetry = 42;
    s.snmpGetTimeout = 42;
    s.scriptDelayTime = 42;
    s.forceShutdownTime = 42;
    s.redundant = 1;
    s.upsAutoRestart = 1;
    // Set to 0 because its start value is 1, the reverse of the two flags above. A leftover equal
    // to the start value would hide a field that setStartValues skipped, so a new field needs a
    // differing value here too.
    s.redundantUpsOff = 0;
    s.snmpPort = 42;
    s.snmpEnterprise = 42;
    return s;
}

TEST(AgentStartValues, EveryFieldGetsItsStartValue) {
    AgentSettings s = settingsWithLeftovers();
    AgentOptions options;
    options.nodePortValue = 5769;
    options.nodeIntervalValue = 10;

    setStartValues(s, options);

    EXPECT_EQ(s.listenPort, 7006);
    EXPECT_STREQ(s.nodeAddress, "0.0.0.0");
    EXPECT_EQ(s.nodePort, 5769);
    EXPECT_EQ(s.nodeInterval, 10);
    EXPECT_STREQ(s.ups1Address, "");
    EXPECT_STREQ(s.ups2Address, "");
    EXPECT_STREQ(s.ups1Community, "");
    EXPECT_STREQ(s.ups2Community, "");
    EXPECT_EQ(s.redundantUpsOffDelay, 1);
    EXPECT_EQ(s.snmpGetRetry, 2u);
    EXPECT_EQ(s.snmpGetTimeout, 5000);
    EXPECT_EQ(s.scriptDelayTime, 60000);
    EXPECT_EQ(s.forceShutdownTime, 60000);
    EXPECT_EQ(s.redundant, 0);
    EXPECT_EQ(s.upsAutoRestart, 0);
    EXPECT_EQ(s.redundantUpsOff, 1);
    EXPECT_EQ(s.snmpPort, 161);
    EXPECT_EQ(s.snmpEnterprise, kDefaultSnmpEnterprise);
}

// The option's number passes through unchanged, negative values included; nothing limits it to a
// port range at this step. Comparing as text exposes a change of type: in an unsigned 16-bit
// field, -1 would print as 65535.
TEST(AgentStartValues, NodePortIsTheDecimalTextOfTheOption) {
    const struct {
        std::int32_t value;
        const char* text;
    } cases[] = {{5769, "5769"}, {0, "0"}, {-1, "-1"}, {kInt32Min, "-2147483648"}};
    for (const auto& c : cases) {
        AgentSettings s;
        AgentOptions options;
        options.nodePortValue = c.value;
        setStartValues(s, options);
        EXPECT_EQ(std::to_string(s.nodePort), c.text) << "value " << c.value;
    }
}

TEST(AgentStartValues, OptionsFromTheCommandLineReachTheSettings) {
    const char* argv[] = {"vostrel", "-t:10", "-p:123abc", nullptr};
    AgentSettings s;
    setStartValues(s, parseAgentOptions(3, argv));
    EXPECT_EQ(s.nodePort, 123);
    EXPECT_EQ(s.nodeInterval, 10);
}

}  // namespace
}  // namespace vostrel
