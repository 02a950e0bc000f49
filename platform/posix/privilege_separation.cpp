// The split of the agent's process on Linux: the helper is forked while the process is still
// root and has a single thread, then the process gives up root for good, so that every thread
// it starts later runs without privileges.
#include "platform/privilege_separation.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_info.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/privilege_drop.h"
#include "platform/posix/privilege_client.h"
#include "platform/posix/privileged_helper.h"
#include "platform/posix/service_notifications.h"

namespace vostrel::platform {
namespace {

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

bool lookUp(const std::string& name, Account& account) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return false;
    }
    account.name = name;
    account.uid = found->pw_uid;
    account.gid = found->pw_gid;
    return true;
}

// The threads of this process, from its task folder; 0 when it cannot be read.
int threadCount() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(tasks);
    return count;
}

// A standard stream that the starter left closed would otherwise be taken by the next
// descriptor opened, the channel for instance, and every line written there.
bool openStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) continue;
        const int null = ::open("/dev/null", O_RDWR);
        if (null != fd) return false;
    }
    return true;
}

std::string failedStep(const char* step) {
    return std::string(step) + ": " + std::strerror(errno);
}

Separation failed(Console& console, const std::string& why) {
    console.errorLine("Vostrel: " + why + "; the agent does not start");
    Separation separation;
    separation.result = SeparationResult::Failed;
    return separation;
}

}  // namespace

Separation separatePrivileges(const SeparationPlan& plan, Console& console) {
    if (::geteuid() != 0) {
        console.warningLine("Vostrel runs as user " + currentUserName() +
                            ", not as root: in one process, and the shutdown script runs with "
                            "this user's rights");
        return {};
    }
    const std::string wanted = plan.user.empty() ? kDefaultServiceUser : plan.user;
    Account account;
    if (!lookUp(wanted, account)) {
        if (!lookUp(kFallbackServiceUser, account)) {
            return failed(console, "neither the user " + wanted + " nor the user " +
                                       kFallbackServiceUser +
                                       " exists for the network side to run as");
        }
        console.warningLine("The user " + wanted + " does not exist: the network side runs as " +
                            kFallbackServiceUser + " instead; create the system user " + wanted +
                            " for it (the Debian package does)");
    }
    if (account.uid == 0 || account.gid == 0) {
        return failed(console, "the network side must not run as root, and the user " +
                                   account.name + " is root or in its group");
    }
    // Capabilities and no_new_privs belong to each thread: given up in one of several, they
    // would stay in the others.
    if (threadCount() != 1) {
        return failed(console, "the process runs more than one thread before giving up root");
    }
    if (!openStandardStreams()) return failed(console, failedStep("opening /dev/null"));
    // Nothing inherited stays open in either side.
    closeDescriptorsFrom(3);
    prepareServiceNotifications();

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return failed(console, failedStep("socketpair"));
    }
    const pid_t helper = ::fork();
    if (helper < 0) return failed(console, failedStep("fork"));
    if (helper == 0) {
        ::close(pair[0]);
        privsep::runPrivilegedHelper(pair[1], plan, {account.uid, account.gid});
    }
    ::close(pair[1]);
    // Should anything below fail, this process ends, and the helper with the channel's close.
    const DropOutcome dropped = dropPrivileges({account.uid, account.gid});
    if (dropped.step != DropStep::Done) {
        return failed(console,
                      "the network side cannot give up root (" + dropStepText(dropped) + ")");
    }

    Separation separation;
    separation.helper = privsep::makeHelperSide(pair[0], plan, console);
    if (!separation.helper) return failed(console, "the channel's reader thread cannot start");
    separation.result = SeparationResult::Separated;
    return separation;
}

}  // namespace vostrel::platform
