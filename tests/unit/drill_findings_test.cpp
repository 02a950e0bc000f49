#include "agent/drill_findings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/config_loader.h"
#include "fakes/fake_agent_platform.h"

namespace vostrel {
namespace {

// An installation folder with a configuration file, read for real; the check's sockets and card
// query are there only to show that the drill's findings never use them.
class DrillFindingsTest : public testing::Test {
  protected:
    void SetUp() override {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        folder = testing::TempDir() + "drill_findings_" + info->name() + "/";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(std::string(VOSTREL_SOURCE_DIR) + "/dist/Vostrel.keys",
                                   folder + "Vostrel.keys");
        host.programDirectory = folder;
        host.scriptName = "doshutdown.script";
        host.userName = "tester";
        host.sockets = &sockets;
        host.inspectFile = platform::inspectFile;
        host.scriptStartProblem = platform::scriptStartProblem;
        host.queryOutputSource = [this](const char*, const char*, const char*, std::int32_t,
                                        std::uint32_t) {
            ++cardQueries;
            return 3;
        };
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    void writeConfiguration(const std::string& content) {
        std::ofstream(folder + kConfigurationFileName, std::ios::binary | std::ios::trunc)
            << content;
    }
    // The settings the agent would have read from the file as it is now.
    AgentSettings loaded() {
        AgentSettings settings;
        setStartValues(settings, host.options);
        EXPECT_EQ(loadConfiguration(settings, folder + kConfigurationFileName), "");
        return settings;
    }

    std::string folder;
    fakes::FakeSocketApi sockets;
    int cardQueries = 0;
    CheckHost host;
};

TEST_F(DrillFindingsTest, TheChecksWarningsAndProblemsWithoutPortProbeCardsOrScript) {
    // No shutdown script, a key the file does not know, redundant mode with both cards: the
    // drill reports the script and asks the cards itself, and the agent holds the port.
    writeConfiguration(
        "PORT=7006\nREDUNDANT=ENABLE\nREDUNDANT_UPS1=192.0.2.10\n"
        "REDUNDANT_UPS2=192.0.2.11\nNO_SUCH_KEY=1\n");
    sockets.bindSucceeds = false;
    const std::vector<DrillFinding> findings = drillConfigurationFindings(host, loaded());
    EXPECT_EQ(sockets.startups, 0);
    EXPECT_EQ(cardQueries, 0);
    ASSERT_FALSE(findings.empty());
    bool unknownKey = false;
    for (const DrillFinding& finding : findings) {
        EXPECT_TRUE(finding.level == CheckLevel::Warning || finding.level == CheckLevel::Problem);
        EXPECT_EQ(finding.text.find("Shutdown script"), std::string::npos) << finding.text;
        EXPECT_EQ(finding.text.find("Listening port"), std::string::npos) << finding.text;
        if (finding.text == "Configuration file " + folder + kConfigurationFileName +
                                ": line 5 \"NO_SUCH_KEY=(hidden)\": no such key in Vostrel.conf; "
                                "the line is ignored") {
            unknownKey = finding.level == CheckLevel::Problem;
        }
    }
    EXPECT_TRUE(unknownKey) << "the unknown key is not reported as a problem";
}

TEST_F(DrillFindingsTest, ASettingChangedInTheFileSinceTheStartIsAWarning) {
    writeConfiguration("PORT=7006\nSNMP_GET_RETRY=3\nUPS1_COMMUNITY=public\n");
    const AgentSettings atStart = loaded();
    for (const DrillFinding& finding : drillConfigurationFindings(host, atStart)) {
        EXPECT_EQ(finding.text.find("has changed"), std::string::npos) << finding.text;
    }

    // A community that changed to one of another length is named by the key only.
    writeConfiguration("PORT=7007\nSNMP_GET_RETRY=3\nUPS1_COMMUNITY=private1\n");
    std::vector<std::string> changes;
    for (const DrillFinding& finding : drillConfigurationFindings(host, atStart)) {
        if (finding.text.find("has changed") != std::string::npos) {
            EXPECT_EQ(finding.level, CheckLevel::Warning);
            changes.push_back(finding.text);
        }
    }
    EXPECT_EQ(changes,
              (std::vector<std::string>{
                  "Vostrel.conf has changed since the agent started: PORT= is 7007 in the file "
                  "and 7006 in force; restart the agent to apply it",
                  "Vostrel.conf has changed since the agent started: UPS1_COMMUNITY= is (set, 8 "
                  "characters) in the file and (set, 6 characters) in force; restart the agent "
                  "to apply it"}));
}

}  // namespace
}  // namespace vostrel
