// The installer package's steps that run the installed tools: the sender list written into a new
// Vostrel.conf, the firewall rule for the agent, and the service's recovery, over the simulated
// service manager and firewall and a real configuration file in a scratch folder.
#include "install/installer/package_steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fakes/fake_install_platform.h"
#include "install/installer/key_files_command.h"
#include "install/installer/sender_list.h"
#include "install/installer/tools_command_line.h"

namespace vostrel {
namespace {

using fakes::InstallRig;

// Takes the vector by value, so putting the program name in front as argument 0 leaves the
// caller's own words unchanged. The count passed on includes that name: two words from a test
// reach runTools() as three.
int runToolsWith(InstallRig& rig, std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "tools");
    return runTools(static_cast<int>(arguments.size()), arguments.data(), rig.host);
}

// A scratch folder of the test's own, ending with the path separator.
std::string scratchFolder() {
    // The name of the running test keeps the folders of different tests apart. The cases of one
    // test share a folder, which is why each call starts by emptying it.
    const std::string folder = ::testing::TempDir() + "package_steps_" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                               "/";
    // Without this the Vostrel.conf of the case before would still be there, and the case that
    // needs no file at all would find one.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// Binary mode keeps "\r\n" as two characters on Windows, which the exact comparisons of line ends
// need. A file that cannot be opened reads as an empty string, so a step that writes nothing shows
// up as a difference in content.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The stream is a temporary that closes at the end of the statement, so the content is in the file
// before the step under test reads it.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The Vostrel.conf that the folder and the package ship.
std::string shippedConfiguration() {
    // Read from the source tree and not copied into the test, so an edit to the shipped file
    // reaches the expectations below without a change here.
    return readFile(std::string(VOSTREL_SOURCE_DIR) + "/dist/windows/Vostrel.conf");
}

TEST(PackageStepsTest, SendersWritesTheListIntoTheShippedConfigurationAlone) {
    const std::string shipped = shippedConfiguration();
    // The replacement further down counts on this line being there. Were it missing, find() would
    // give npos, npos + 2 would wrap round to 1, and the list would overwrite the start of the
    // file.
    ASSERT_NE(shipped.find("\r\nALLOWED_SENDERS=\r\n"), std::string::npos);
    std::string edited = shipped;
    // Both texts are 9 characters long, so one changed port is the only difference from the
    // shipped file. That is enough for the step to take the file as the administrator's.
    edited.replace(edited.find("PORT=7006"), 9, "PORT=7010");
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::string after;
        std::string screen;
    };
    const std::string listed = "ALLOWED_SENDERS=192.0.2.10, 192.0.2.11";
    std::string written = shipped;
    // The 2 skips the "\r\n" before the key and 16 is the length of "ALLOWED_SENDERS=". The line
    // end after the key stays, so the expected file differs from the shipped one in this line
    // only.
    written.replace(written.find("\r\nALLOWED_SENDERS=\r\n") + 2, 16, listed);
    const Case cases[] = {
        {"as shipped", shipped, written, "Vostrel.conf: " + listed + " written.\n"},
        {"the administrator's", edited, edited,
         "Vostrel.conf is not the shipped one: it stays as it is, without ALLOWED_SENDERS="
         "192.0.2.10, 192.0.2.11.\n"},
        {"none", std::nullopt, listed + "\r\n", "Vostrel.conf: " + listed + " written.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRig rig(scratchFolder());
        const std::string path = rig.host.programDirectory + "Vostrel.conf";
        if (c.before) writeFile(path, *c.before);
        // The list goes in separated by a space and is expected back separated by a comma and a
        // space. The status is 0 for the administrator's file too: leaving it alone is a success,
        // and only the screen text tells the difference.
        EXPECT_EQ(runToolsWith(rig, {"senders", "192.0.2.10 192.0.2.11"}), 0);
        EXPECT_EQ(readFile(path), c.after);
        EXPECT_EQ(rig.console.text(), c.screen);
        // Nothing else is touched.
        EXPECT_TRUE(rig.log.empty()) << ::testing::PrintToString(rig.log);
    }
}

// Calls writeSenderList() directly, because the step itself leaves a file alone that is not the
// shipped one and these contents would never reach the edit. An empty return value means that the
// list was written.
TEST(PackageStepsTest, TheListReplacesTheLineThatCountsAndKeepsEveryOtherLine) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const std::string listed = "ALLOWED_SENDERS=192.0.2.10, 192.0.2.11";
    // In the second case the file ends without a line end. One is put after PORT=7006 first, or
    // the key would run on from the port, and both new line ends are "\n" because the file uses
    // that.
    const Case cases[] = {
        {"the last of two lines, which is the one that counts",
         "ALLOWED_SENDERS=10.0.0.1\r\nPORT=1\r\nALLOWED_SENDERS=\r\n",
         "ALLOWED_SENDERS=10.0.0.1\r\nPORT=1\r\n" + listed + "\r\n"},
        {"a commented line is left alone and the key added, with the file's line ends",
         "#ALLOWED_SENDERS=192.0.2.1\nPORT=7006", "#ALLOWED_SENDERS=192.0.2.1\nPORT=7006\n" + listed + "\n"},
        {"a line without its line end", "PORT=7006\r\nALLOWED_SENDERS=",
         "PORT=7006\r\n" + listed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratchFolder() + "Vostrel.conf";
        writeFile(path, c.before);
        EXPECT_EQ(writeSenderList(path, "192.0.2.10, 192.0.2.11"), "");
        EXPECT_EQ(readFile(path), c.after);
    }
}

TEST(PackageStepsTest, AListThatTheAgentWouldShortenOrReadAsNobodyIsRefused) {
    // The value comes from msiexec's command line: refused, it fails the installation instead
    // of leaving a card refused or the agent open. A line break would add lines of its own.
    struct Case {
        const char* given;
        const char* reason;
    };
    // The line's 259 characters leave 243 for the list.
    std::string tooLong;
    // The first nine entries take 10 characters each with their space and the later ones 11, so
    // the loop stops after 23 entries at 90 + 14 * 11 = 244, one above the limit. Each entry is a
    // valid address, which leaves the length as the only reason to refuse.
    for (int i = 1; tooLong.size() <= 243; ++i) tooLong += "192.0.2." + std::to_string(i) + " ";
    const Case cases[] = {
        {"192.0.2.10 192.0.2.300", "entry \"192.0.2.300\" cannot be used"},
        {"card1", "entry \"card1\" cannot be used"},
        {"10.0.0.0/33", "entry \"10.0.0.0/33\" cannot be used"},
        {"", "names no sender"},
        {" , ", "names no sender"},
        {"192.0.2.10\r\nPORT=1", "control character"},
        {tooLong.c_str(), "leaves room for 243"},
    };
    for (const char* step : {"senders", "firewall"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(step) + ": " + c.given);
            // For the firewall step an empty list is no mistake but the request to use the one in
            // Vostrel.conf. The case " , " is not skipped: it has text but no sender, and both
            // steps refuse it.
            if (std::string(step) == "firewall" && c.given[0] == '\0') continue;  // the file's
            InstallRig rig(scratchFolder());
            const std::string path = rig.host.programDirectory + "Vostrel.conf";
            const std::string shipped = shippedConfiguration();
            writeFile(path, shipped);
            const int status = std::string(step) == "senders"
                                   ? runToolsWith(rig, {"senders", c.given})
                                   : runToolsWith(rig, {"firewall", "add", c.given});
            EXPECT_EQ(status, kPackageStepFailed);
            const std::string screen = rig.console.text();
            // rfind() with position 0 can match only at the start, so this checks that the message
            // begins with these words.
            EXPECT_EQ(screen.rfind("[stderr] tools: ALLOWED_SENDERS ", 0), 0u) << screen;
            EXPECT_NE(screen.find(std::string(step) == "senders" ? "; no sender list was written"
                                                                 : "; no firewall rule was added"),
                      std::string::npos)
                << screen;
            EXPECT_NE(screen.find(c.reason), std::string::npos) << screen;
            EXPECT_EQ(readFile(path), shipped);
            EXPECT_TRUE(rig.firewall.rules.empty());
            // An empty log together with the unchanged file shows that the list is checked before
            // the first change to the system.
            EXPECT_TRUE(rig.log.empty()) << ::testing::PrintToString(rig.log);
        }
    }
}

TEST(PackageStepsTest, TheFirewallRuleAdmitsTheGivenListElseTheConfigurationsElseAnyone) {
    const std::string agent = std::string(InstallRig::kFolder) + "Vostrel.exe";
    struct Case {
        const char* name;
        const char* given;
        std::optional<std::string> configured;
        std::string from;
    };
    // The given list must be usable as a whole, but the configured one is filtered: "card2" is
    // dropped and the two entries that are addresses make the rule. The expected text joins them
    // with commas and no spaces.
    const Case cases[] = {
        {"given", "192.0.2.10 192.0.2.11 198.51.100.0/24", std::string("203.0.113.9"),
         "192.0.2.10,192.0.2.11,198.51.100.0/24"},
        // An upgrade or a repair: the administrator's list stands.
        {"from Vostrel.conf", "", std::string("192.0.2.10, 203.0.113.0/24 card2"),
         "192.0.2.10,203.0.113.0/24"},
        {"Vostrel.conf without the key", "", std::nullopt, ""},
        // The agent refuses everyone; a list set later then needs no new rule.
        {"Vostrel.conf naming nobody", "", std::string(""), ""},
    };
    // The second round leaves out the list argument altogether. This must do the same as an empty
    // one, so the case with a given list has no place in it.
    for (const bool wordOnly : {false, true}) {
        for (const auto& c : cases) {
            if (wordOnly && c.given[0] != '\0') continue;
            SCOPED_TRACE(std::string(c.name) + (wordOnly ? ", without a list argument" : ""));
            InstallRig rig;
            // No value means that the key is missing and an empty string that it names nobody.
            // Both end in a rule for any address.
            rig.configuredSenders = c.configured;
            // A rule of an earlier installation, which must not stay beside the new one.
            rig.firewall.rules.insert({kFirewallRuleName, {agent, "192.0.2.99"}});
            const int status = wordOnly ? runToolsWith(rig, {"firewall", "add"})
                                        : runToolsWith(rig, {"firewall", "add", c.given});
            EXPECT_EQ(status, 0);
            ASSERT_EQ(rig.firewall.rules.size(), 1u);
            const auto& rule = *rig.firewall.rules.begin();
            EXPECT_EQ(rule.first, "Vostrel agent");
            EXPECT_EQ(rule.second.program, agent);
            EXPECT_EQ(rule.second.remoteAddresses, c.from);
            EXPECT_EQ(rig.console.text(),
                      "Firewall rule \"Vostrel agent\" added: TCP to " + agent + " from " +
                          (c.from.empty() ? "any address" : c.from) + ".\n");
            // The add must be the last call. With the old rule deleted after it instead, the new
            // rule of the same name and program would go as well.
            EXPECT_EQ(rig.log.back(), "netsh add Vostrel agent " + agent + " from " +
                                          (c.from.empty() ? "any" : c.from));
        }
    }
}

TEST(PackageStepsTest, AFirewallRuleThatCannotBeAddedFailsTheStepVisibly) {
    struct Case {
        const char* name;
        platform::FirewallOutcome outcome;
        std::string screen;
    };
    // The two outcomes differ in whether netsh ran. If it did, its exit code is reported, and if
    // not, the system error of the failed start.
    platform::FirewallOutcome refused;
    refused.ran = true;
    refused.exitCode = 1;
    platform::FirewallOutcome notStarted;
    notStarted.error = 2;
    const std::string add = "add Vostrel agent C:\\Program Files\\Vostrel\\Vostrel.exe from any";
    const Case cases[] = {
        // The firewall service is stopped, for instance.
        {"netsh refuses", refused, "[stderr] tools: " + add + " ended with exit code 1\n"},
        {"netsh cannot be started", notStarted,
         "ERROR in CreateProcess (" + add + ")\n\nERROR:2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRig rig;
        // With no list configured and an empty one given, the rule is for any address, as the text
        // expected in both messages says.
        rig.configuredSenders.reset();
        rig.firewall.failures["add"] = c.outcome;
        EXPECT_EQ(runToolsWith(rig, {"firewall", "add", ""}), kPackageStepFailed);
        EXPECT_EQ(rig.console.text(), c.screen);
        EXPECT_TRUE(rig.firewall.rules.empty());
    }
}

// A rule is matched by name and program together. The two rules here share the name, so a deletion
// by name alone would leave none and fail the count below.
TEST(PackageStepsTest, FirewallDeleteRemovesTheAgentsRuleOnly) {
    const std::string agent = std::string(InstallRig::kFolder) + "Vostrel.exe";
    InstallRig rig;
    rig.firewall.rules.insert({kFirewallRuleName, {agent, ""}});
    // The same name for another program is the administrator's own.
    rig.firewall.rules.insert({kFirewallRuleName, {"C:\\Other\\Vostrel.exe", ""}});
    EXPECT_EQ(runToolsWith(rig, {"firewall", "delete"}), 0);
    EXPECT_EQ(rig.console.text(), "Firewall rule \"Vostrel agent\" deleted.\n");
    ASSERT_EQ(rig.firewall.rules.size(), 1u);
    EXPECT_EQ(rig.firewall.rules.begin()->second.program, "C:\\Other\\Vostrel.exe");

    // Nothing left to delete: netsh says so with its status, and so does the step.
    EXPECT_EQ(runToolsWith(rig, {"firewall", "delete"}), kPackageStepFailed);
}

TEST(PackageStepsTest, RecoverySetsTheActionsAndTheFlagAndSaysWhatFailed) {
    struct Case {
        const char* name;
        const char* failing;  // null: none
        bool installed;
        int status;
        std::string screen;
    };
    const Case cases[] = {
        {"both set", nullptr, true, 0, ""},
        {"flag refused, as under Wine", "ChangeServiceConfig2 FAILURE_ACTIONS_FLAG", true,
         kPackageStepFailed,
         "ERROR in ChangeServiceConfig2 (SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)\n\nERROR:87\n"},
        {"no service", nullptr, false, kPackageStepFailed,
         "ERROR in OpenService\n\nERROR:1060\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRig rig;
        if (c.installed) rig.services.installRunning();
        // The key names the call that fails and the value is the error it fails with, which comes
        // back as ERROR:87 on the screen.
        if (c.failing != nullptr) rig.services.failures[c.failing] = 87;
        EXPECT_EQ(runToolsWith(rig, {"recovery"}), c.status);
        EXPECT_EQ(rig.console.text(), c.screen);
        if (!c.installed) continue;
        // Checked in the case of the refused flag too: the actions must be set even though the
        // step fails. They are two restarts, each after 60000 ms, and then nothing more, with the
        // failure count reset after 86400 s, one day.
        EXPECT_EQ(rig.services.recoveryActions,
                  (std::vector<std::string>{"restart/60000", "restart/60000", "none/0"}));
        EXPECT_EQ(rig.services.recoveryResetSeconds, 86400u);
        // Recovery changes nothing else: the running agent goes on.
        EXPECT_EQ(rig.services.state, platform::ServiceState::Running);
        // The handles must be closed on the failing path as well as on the good one.
        EXPECT_EQ(rig.services.openHandles, 0);
    }
}

TEST(PackageStepsTest, AnUnknownFolderChangesNothing) {
    for (const std::vector<const char*>& words :
         std::vector<std::vector<const char*>>{{"senders", "192.0.2.10"},
                                               {"firewall", "add", "192.0.2.10"},
                                               {"firewall", "delete"}}) {
        SCOPED_TRACE(words[0]);
        InstallRig rig;
        // An empty program directory stands for a folder that could not be found out. Both the
        // path of Vostrel.conf and the program of the firewall rule are built from it, so the
        // steps must stop before they use it.
        rig.host.programDirectory.clear();
        EXPECT_EQ(runToolsWith(rig, words), kPackageStepFailed);
        EXPECT_EQ(rig.console.text().rfind("[stderr] tools: cannot determine the folder", 0), 0u)
            << rig.console.text();
        EXPECT_TRUE(rig.log.empty());
    }
}

TEST(PackageStepsTest, ThePackagesWordsWithOtherArgumentsAreTheInstallersUsage) {
    // "senders" needs exactly one list, while "firewall add" may come without one, so only its
    // surplus argument is here. "Recovery" shows that the words are compared with their case.
    const std::vector<std::vector<const char*>> commandLines = {
        {"senders"},  {"senders", "192.0.2.10", "x"}, {"firewall"},
        {"firewall", "remove"}, {"firewall", "add", "192.0.2.10", "x"},
        {"firewall", "delete", "x"}, {"recovery", "x"}, {"Recovery"}};
    for (const auto& arguments : commandLines) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        InstallRig rig;
        EXPECT_EQ(runToolsWith(rig, arguments), -1);
        EXPECT_EQ(rig.console.text(), fakes::kToolsUsageText);
        EXPECT_TRUE(rig.log.empty());
    }
}

}  // namespace
}  // namespace vostrel
