// "tools keys", the key-file step alone, and how `tools` tells it from the installation, over
// the simulated service manager, registry and file rights.
#include "install/installer/key_files_command.h"
#include "install/installer/tools_command_line.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_install_platform.h"

namespace vostrel {
namespace {

using fakes::InstallRig;

// Full paths, as the fakes record them; the console texts show the bare file names only.
const std::string kAgentKeys = "C:\\Program Files\\Vostrel\\Vostrel.keys";
const std::string kSenderKeys = "C:\\Program Files\\Vostrel\\Vostrelcmd.keys";

// runTools gets an argument list like main's, with the program name first. The vector is taken by
// value, so the insertion leaves the caller's list alone.
int runToolsWith(InstallRig& rig, std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "tools");
    return runTools(static_cast<int>(arguments.size()), arguments.data(), rig.host);
}

TEST(KeyFilesCommandTest, KeysLimitsBothFilesAndTouchesNeitherServiceNorRegistry) {
    InstallRig rig;
    EXPECT_EQ(runToolsWith(rig, {"keys"}), 0);
    EXPECT_EQ(rig.console.text(),
              "Key file Vostrel.keys limited to SYSTEM and Administrators.\n"
              "Key file Vostrelcmd.keys limited to SYSTEM and Administrators.\n");
    // Comparing the whole log, not searching it, fixes the order (agent's file, then sender's) and
    // rules out any further logged call.
    EXPECT_EQ(rig.log, (fakes::CallLog{"SetNamedSecurityInfo " + kAgentKeys,
                                       "SetNamedSecurityInfo " + kSenderKeys}));
    EXPECT_EQ(rig.fileRights.limited, (std::set<std::string>{kAgentKeys, kSenderKeys}));
    EXPECT_FALSE(rig.services.exists);
    EXPECT_EQ(rig.registry.keys.count(InstallRig::kSourceKey), 0u);
}

TEST(KeyFilesCommandTest, AnUnknownFolderLimitsNothing) {
    // Bare names would be another folder's files: the working directory's.
    InstallRig rig;
    // With no program directory the command cannot form a full path, so it has to stop before the
    // first file.
    rig.host.programDirectory.clear();
    EXPECT_NE(runToolsWith(rig, {"keys"}), 0);
    EXPECT_TRUE(rig.log.empty());
    EXPECT_TRUE(rig.fileRights.limited.empty());
    EXPECT_NE(rig.console.text().find("no key file was limited"), std::string::npos)
        << rig.console.text();
}

// The package's custom action fails the installation on any status but 0, so every file that
// is not limited must make the status non-zero, and the other file is still limited.
TEST(KeyFilesCommandTest, AFileThatIsNotLimitedIsReportedAndMakesTheStatusNonZero) {
    struct Case {
        const char* name;
        bool agentMissing;
        std::uint32_t senderFailure;  // 0: none
        std::string screen;
        std::set<std::string> limited;
    };
    // The printed number follows the code that the call returned: 5 for kAccessDenied, 1307 in the
    // last case. A missing file has no code and gets its own sentence.
    const std::vector<Case> cases = {
        {"agent's file missing", true, 0,
         "Key file Vostrel.keys not found.\n"
         "Key file Vostrelcmd.keys limited to SYSTEM and Administrators.\n",
         {kSenderKeys}},
        {"sender's file refused", false, fakes::kAccessDenied,
         "Key file Vostrel.keys limited to SYSTEM and Administrators.\n"
         "ERROR in SetNamedSecurityInfo (Vostrelcmd.keys)\n\nERROR:5\n",
         {kAgentKeys}},
        {"both", true, 1307,
         "Key file Vostrel.keys not found.\n"
         "ERROR in SetNamedSecurityInfo (Vostrelcmd.keys)\n\nERROR:1307\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRig rig;
        // Erasing the path makes the file missing to the fake, while an entry in failures leaves
        // it present and makes limiting it fail with that code.
        if (c.agentMissing) rig.fileRights.files.erase(kAgentKeys);
        if (c.senderFailure != 0) rig.fileRights.failures[kSenderKeys] = c.senderFailure;
        const int status = runToolsWith(rig, {"keys"});
        // Checked apart from the constant, so that this still fails should kKeyFilesNotLimited
        // ever be set to 0.
        EXPECT_NE(status, 0);
        EXPECT_EQ(status, kKeyFilesNotLimited);
        EXPECT_EQ(rig.console.text(), c.screen);
        EXPECT_EQ(rig.fileRights.limited, c.limited);
    }
}

TEST(KeyFilesCommandTest, OnlyTheSingleWordKeysSelectsTheStepAndTheUsageTextStaysAsItWas) {
    // An extra word, another case, a trailing blank, a different first word and no word at all:
    // the comparison has to be exact and the argument count has to be right.
    const std::vector<std::vector<const char*>> commandLines = {
        {"keys", "x"}, {"Keys"}, {"keys "}, {"install", "keys"}, {}};
    for (const auto& arguments : commandLines) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        InstallRig rig;
        EXPECT_EQ(runToolsWith(rig, arguments), -1);
        EXPECT_EQ(rig.console.text(), fakes::kToolsUsageText);
        // An empty log shows that the command line was refused before any file was limited.
        EXPECT_EQ(rig.log, fakes::CallLog{});
    }
}

TEST(KeyFilesCommandTest, InstallStillRunsTheWholeInstallation) {
    InstallRig rig;
    EXPECT_EQ(runToolsWith(rig, {"install"}), 0);
    // The whole installation limits the same two files as the keys step, so installing needs no
    // second command.
    EXPECT_EQ(rig.fileRights.limited, (std::set<std::string>{kAgentKeys, kSenderKeys}));
    EXPECT_TRUE(rig.services.exists);
    EXPECT_EQ(rig.services.state, platform::ServiceState::Running);
    // The keys step leaves this registry key absent; the installation must leave exactly two items
    // under it.
    EXPECT_EQ(rig.registry.keys[InstallRig::kSourceKey].size(), 2u);
}

}  // namespace
}  // namespace vostrel
