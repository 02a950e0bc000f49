// File facts from stat(2) and a trial open; names from the user and group databases.
#include "platform/file_info.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace vostrel::platform {
namespace {

// The shell the launcher starts the script with.
constexpr const char* kShell = "/bin/sh";

std::string userName(uid_t uid) {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return "uid " + std::to_string(uid);
}

std::string groupName(gid_t gid) {
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return "gid " + std::to_string(gid);
}

// Opening is the only test that sees everything that decides (rights, ACLs, mandatory access
// control); access(2) would judge by the real instead of the effective user. O_NONBLOCK keeps a
// FIFO put in the file's place from blocking the check.
bool canOpenForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

FileFacts inspectFile(const std::string& path) {
    FileFacts facts;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return facts;
    facts.exists = true;
    facts.regularFile = S_ISREG(status.st_mode);
    facts.readable = canOpenForReading(path);
    facts.rightsKnown = true;
    facts.readableByOthers = (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
    // The owner may always change the mode, and with it the file. An access control list that
    // grants a named user or group writing shows in the group bits, which are its mask.
    const AccountKind ownerKind = status.st_uid == 0              ? AccountKind::System
                                  : status.st_uid == ::geteuid() ? AccountKind::RunningUser
                                                                 : AccountKind::Other;
    facts.changers.push_back(Changer{"owner " + userName(status.st_uid), ownerKind});
    if ((status.st_mode & S_IWGRP) != 0) {
        facts.changers.push_back(Changer{"group " + groupName(status.st_gid), AccountKind::Other});
    }
    if ((status.st_mode & S_IWOTH) != 0) {
        facts.changers.push_back(Changer{"everyone", AccountKind::Other});
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    facts.rights = std::string("mode ") + mode + ", owner " + userName(status.st_uid) + ", group " +
                   groupName(status.st_gid);
    return facts;
}

std::string scriptStartProblem(const std::string& path) {
    // The same conditions as the launcher's: a readable file, run by the shell, which needs no
    // execute right on the script.
    const FileFacts facts = inspectFile(path);
    if (!facts.exists) return "not found";
    if (!facts.regularFile) return "not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return "cannot be read";
    if (::access(kShell, X_OK) != 0) return std::string(kShell) + " cannot be run";
    return {};
}

std::string currentUserName() {
    return userName(::geteuid());
}

std::string keyFileRightsAdvice() { return "restrict the file to its owner"; }

}  // namespace vostrel::platform
