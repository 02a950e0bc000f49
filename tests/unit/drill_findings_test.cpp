/*
 * Checks the warnings and problems that drillConfigurationFindings reports about an agent's
 * settings and files. The configuration file is written to a folder of the test's own and read by
 * the real loader, while facts about files come from a map the test fills. SetUp ties the sources
 * to the fixture's members, and start() plays the agent's start before findings are asked for. A
 * test then alters the report, the facts or the file and asks again.
 */
#include "agent/drill_findings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/config_loader.h"
#include "agent/file_safety.h"

namespace vostrel {
namespace {

// An installation folder whose Vostrel.conf is read for real, as the agent read it at its start;
// the files' facts are the test's.
class DrillFindingsTest : public testing::Test {
protected:
    void SetUp() override {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        // The test's name keeps the folders of two tests apart. The slash at the end is needed
        // because file names are appended to the folder directly.
        folder = testing::TempDir() + "drill_findings_" + info->name() + "/";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        files = agentFilesIn(folder);
        sources.inForce = &settings;
        sources.startReport = &report;
        sources.files = files;
        sources.inspectFile = [this](const std::string& path) {
            const auto known = facts.find(path);
            return known != facts.end() ? known->second : platform::FileFacts{};
        };
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    void writeConfiguration(const std::string& content) {
        // The stream is a temporary that closes at the end of the statement, so the content is in
        // the file before a load opens it.
        std::ofstream(folder + kConfigurationFileName, std::ios::binary | std::ios::trunc)
            << content;
    }
    // The agent's start: the settings and what their load found.
    void start(const std::string& content) {
        writeConfiguration(content);
        // The start values are set before the load, so a key the file leaves out keeps its
        // default. An unknown key does not make the load fail; it shows up as a finding instead.
        setStartValues(settings, AgentOptions{});
        report = ConfigurationReport{};
        ASSERT_EQ(loadConfiguration(settings, folder + kConfigurationFileName, &report), "");
        platform::FileFacts there;
        there.exists = true;
        there.regularFile = true;
        facts[folder + kConfigurationFileName] = there;
    }
    static std::vector<std::string> textsAt(const std::vector<DrillFinding>& findings,
                                            CheckLevel level) {
        std::vector<std::string> texts;
        for (const DrillFinding& finding : findings) {
            if (finding.level == level) texts.push_back(finding.text);
        }
        return texts;
    }

    std::string folder;
    AgentFiles files;
    AgentSettings settings;
    ConfigurationReport report;
    std::map<std::string, platform::FileFacts> facts;
    DrillFindingSources sources;
};

TEST_F(DrillFindingsTest, TheSettingsFindingsOfTheStartAndTheFilesAsTheAgentSawThem) {
    start("PORT=7006\nNO_SUCH_KEY=1\n");
    const std::vector<DrillFinding> clean = drillConfigurationFindings(sources);
    for (const DrillFinding& finding : clean) {
        EXPECT_TRUE(finding.level == CheckLevel::Warning || finding.level == CheckLevel::Problem);
    }
    // The unknown key is the settings' own finding, in the words of the log line.
    const std::vector<std::string> problems = textsAt(clean, CheckLevel::Problem);
    ASSERT_EQ(problems.size(), 1u) << testing::PrintToString(problems);
    EXPECT_NE(problems[0].find("line 2"), std::string::npos) << problems[0];
    EXPECT_EQ(problems[0].find("NO_SUCH_KEY=1"), std::string::npos) << "a value shown";

    // A script that others can change, and a key table that could not be loaded.
    platform::FileFacts script;
    script.exists = true;
    script.regularFile = true;
    script.rightsKnown = true;
    script.changers = {{"root", platform::AccountKind::System},
                       {"everyone", platform::AccountKind::Other}};
    facts[files.script] = script;
    sources.keysLoaded = false;
    const std::vector<std::string> more =
        textsAt(drillConfigurationFindings(sources), CheckLevel::Problem);
    // The unknown key is still reported and comes first, so the script stands at index 1 and the
    // key table at index 2.
    ASSERT_EQ(more.size(), 3u) << testing::PrintToString(more);
    // The expected words come from changeableByOthers itself, so this checks that they follow the
    // path, not how they are phrased.
    EXPECT_EQ(more[1], files.script + ": " + changeableByOthers(GuardedFile::Script, script));
    EXPECT_EQ(more[2], folder + "Vostrel.keys: not loaded at the agent's start: secure shutdown "
                                "commands are answered CMD_ERROR (plain ones still work)");

    // A file that was there but could not be read at the start leaves the defaults in force.
    report.opened = false;
    // The key table and the script are put right again, while the configuration file's facts from
    // start() stay: the finding looked for speaks of a file that is there and yet was not read.
    sources.keysLoaded = true;
    facts.erase(files.script);
    const std::vector<std::string> unread =
        textsAt(drillConfigurationFindings(sources), CheckLevel::Problem);
    EXPECT_NE(std::find(unread.begin(), unread.end(),
                        folder + "Vostrel.conf: there, but not read at the agent's start: the "
                                 "default settings are in force"),
              unread.end())
        << testing::PrintToString(unread);
}

TEST_F(DrillFindingsTest, ASettingChangedInTheFileSinceTheStartIsAWarning) {
    start("PORT=7006\nSNMP_GET_RETRY=3\nUPS1_COMMUNITY=public\n");
    const std::string path = folder + kConfigurationFileName;
    int reads = 0;
    // Loads over the same start values as start() does, so a difference can only come from the
    // file's content.
    sources.readConfigurationNow = [&path, &reads](AgentSettings& now) {
        ++reads;
        setStartValues(now, AgentOptions{});
        return loadConfiguration(now, path);
    };
    for (const DrillFinding& finding : drillConfigurationFindings(sources)) {
        EXPECT_EQ(finding.text.find("has changed"), std::string::npos) << finding.text;
    }

    // A community that changed to one of another length is named by its length only.
    writeConfiguration("PORT=7007\nSNMP_GET_RETRY=3\nUPS1_COMMUNITY=private1\n");
    // PORT= goes from 7006 to 7007 and the community from 6 to 8 characters, while SNMP_GET_RETRY=
    // stays 3 and must not be named.
    std::vector<std::string> changes;
    for (const DrillFinding& finding : drillConfigurationFindings(sources)) {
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
    // One read for each of the two calls so far: a range-for evaluates its call once, however many
    // findings it walks.
    EXPECT_EQ(reads, 2);

    // Without a way to read the file now (a privilege-separated agent), nothing is compared.
    sources.readConfigurationNow = nullptr;
    // The file still says 7007 against 7006 in force, so silence here means the comparison was
    // skipped, not that it found no difference.
    for (const DrillFinding& finding : drillConfigurationFindings(sources)) {
        EXPECT_EQ(finding.text.find("has changed"), std::string::npos) << finding.text;
    }
}

}  // namespace
}  // namespace vostrel
