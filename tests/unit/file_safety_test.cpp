/*
 * Checks who counts as an outsider able to change the agent's files, and the warning lines that
 * follow from it. changeableBy builds the facts about a file in memory, so the Linux and Windows
 * cases run on either host. othersWhoCanChange reduces those facts to a list of names, and
 * fileSafetyWarnings puts such names into a sentence that depends on the kind of file. folderOf is
 * checked on its own, with paths of both styles.
 */
#include "agent/file_safety.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vostrel {
namespace {

using platform::AccountKind;
using platform::Changer;
using platform::FileFacts;

// Describes a file that exists and whose rights were read. Both flags matter to the tests: with
// rightsKnown left false, othersWhoCanChange would name nobody and the cases that expect names
// would fail.
FileFacts changeableBy(std::vector<Changer> changers) {
    FileFacts facts;
    facts.exists = true;
    facts.rightsKnown = true;
    facts.changers = std::move(changers);
    return facts;
}

// The accounts as each host's platform layer reports them: on Linux the owner (root, the user
// the agent runs as, or another) and the group and everyone when their write bits are set; on
// Windows the owner and each entry of the access list that grants a change.
TEST(FileSafetyTest, OnlyTheSystemAndTheAdministratorsMayChangeTheAgentsFiles) {
    // The account's kind decides and its name is only printed: "group root" is reported because
    // its kind is Other. The expected names stand in the order of the changers, joined by a comma
    // and a space, and are empty when no changer is Other.
    const struct {
        const char* name;
        std::vector<Changer> changers;
        const char* others;
    } cases[] = {
        {"Linux: root's file, mode 0644", {{"owner root", AccountKind::System}}, ""},
        {"Linux: the running user's own file", {{"owner ups", AccountKind::RunningUser}}, ""},
        {"Linux: mode 0666",
         {{"owner root", AccountKind::System}, {"group root", AccountKind::Other},
          {"everyone", AccountKind::Other}},
         "group root, everyone"},
        {"Linux: another user's file", {{"owner alice", AccountKind::Other}}, "owner alice"},
        {"Windows: as tools install leaves a key file",
         {{"owner BUILTIN\\Administrators", AccountKind::Administrators},
          {"NT AUTHORITY\\SYSTEM", AccountKind::System},
          {"BUILTIN\\Administrators", AccountKind::Administrators}},
         ""},
        {"Windows: under Program Files, owned by an administrator",
         {{"owner PC\\admin", AccountKind::Administrator},
          {"NT SERVICE\\TrustedInstaller", AccountKind::TrustedInstaller},
          {"NT AUTHORITY\\SYSTEM", AccountKind::System},
          {"BUILTIN\\Administrators", AccountKind::Administrators}},
         ""},
        {"Windows: Users may modify",
         {{"owner BUILTIN\\Administrators", AccountKind::Administrators},
          {"BUILTIN\\Users", AccountKind::Other}, {"NT AUTHORITY\\Authenticated Users",
                                                    AccountKind::Other}},
         "BUILTIN\\Users, NT AUTHORITY\\Authenticated Users"},
        {"Windows: owned by a user who is no administrator",
         {{"owner PC\\guest", AccountKind::Other}, {"NT AUTHORITY\\SYSTEM", AccountKind::System}},
         "owner PC\\guest"},
        {"Windows: no access list at all",
         {{"owner PC\\admin", AccountKind::Administrator},
          {"everyone (no access control list)", AccountKind::Other}},
         "everyone (no access control list)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(othersWhoCanChange(changeableBy(c.changers)), c.others);
    }
    // Rights that could not be read name nobody; the check says so otherwise.
    FileFacts unknown = changeableBy({{"everyone", AccountKind::Other}});
    // Only the flag changes and everyone stays in the list, so the empty answer comes from the
    // flag alone. An empty answer therefore does not prove that a file is closed to others;
    // rightsKnown has to be looked at too.
    unknown.rightsKnown = false;
    EXPECT_EQ(othersWhoCanChange(unknown), "");
}

TEST(FileSafetyTest, EachFileSaysWhatOthersCouldDoWithIt) {
    const FileFacts open = changeableBy({{"owner root", AccountKind::System},
                                         {"everyone", AccountKind::Other}});
    const FileFacts closed = changeableBy({{"owner root", AccountKind::System}});
    // Four files give three lines, in the order passed in: the closed configuration gives none,
    // while the open one shows the wording for its kind. The owner root is missing from the
    // parentheses because its kind is System.
    const std::vector<std::string> lines = fileSafetyWarnings({
        {GuardedFile::Folder, "/opt/vostrel", open},
        {GuardedFile::Configuration, "/opt/vostrel/Vostrel.conf", closed},
        {GuardedFile::Configuration, "/etc/vostrel/Vostrel.conf", open},
        {GuardedFile::Script, "/opt/vostrel/doshutdown.sh", open},
    });
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "/opt/vostrel: users other than the administrators can change it (everyone): "
                  "they could replace the agent's files, its shutdown script and configuration "
                  "among them",
                  "/etc/vostrel/Vostrel.conf: users other than the administrators can change it "
                  "(everyone): they could decide who may command a shutdown and how two UPS "
                  "units are judged",
                  "/opt/vostrel/doshutdown.sh: users other than the administrators can change it "
                  "(everyone): they could run commands as the agent"}));
}

// One trailing separator of either style is dropped, except where it is the root itself. Without
// it "C:\" would become "C:", which on Windows means the current directory of that drive, and "/"
// would become an empty path.
TEST(FileSafetyTest, AFolderIsNamedWithoutItsSeparator) {
    EXPECT_EQ(folderOf("/opt/vostrel/"), "/opt/vostrel");
    EXPECT_EQ(folderOf("C:\\Program Files\\Vostrel\\"), "C:\\Program Files\\Vostrel");
    EXPECT_EQ(folderOf("C:\\"), "C:\\");
    EXPECT_EQ(folderOf("/"), "/");
}

}  // namespace
}  // namespace vostrel
