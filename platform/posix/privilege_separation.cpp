// The split of the agent's process on Linux: the helper is forked while the process is still
// root and has a single thread, then the process gives up root for good, so that every thread
// it starts later runs without privileges.
#include "platform/privilege_separation.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_info.h"
#include "platform/posix/descriptors.h"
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

bool capabilitySets(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

// Gives up root for good: supplementary groups, group and user (real, effective and saved),
// every capability (bounding set where the process may change it, ambient, inheritable,
// permitted and effective), and the right to gain any by exec. Returns the failed step, or
// empty when all is done and checked.
std::string dropPrivileges(const Account& account) {
    // The bounding set can only be lowered while CAP_SETPCAP is held, so before the user
    // changes. A container may withhold CAP_SETPCAP; the set then stays as it is, which is
    // harmless once no capability is permitted and none can be gained by exec.
    for (int capability = 0; capability <= 63; ++capability) {
        if (::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) < 0) break;  // past the last one
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    }
    // Older kernels have no ambient set (EINVAL): then there is nothing to clear.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        return failedStep("clearing the ambient capabilities");
    }
    if (::setgroups(0, nullptr) != 0) return failedStep("setgroups");
    if (::setresgid(account.gid, account.gid, account.gid) != 0) return failedStep("setresgid");
    if (::setresuid(account.uid, account.uid, account.uid) != 0) return failedStep("setresuid");
    // Leaving root cleared the permitted and effective sets; the inheritable one is cleared here.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (::syscall(SYS_capset, &header, none) != 0) return failedStep("capset");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failedStep("PR_SET_NO_NEW_PRIVS");

    // Checked, not assumed: every identity is the account's, root cannot be had back, and no
    // capability is left.
    uid_t uids[3];
    gid_t gids[3];
    if (::getresuid(&uids[0], &uids[1], &uids[2]) != 0 ||
        ::getresgid(&gids[0], &gids[1], &gids[2]) != 0) {
        return failedStep("reading the identities");
    }
    for (int i = 0; i < 3; ++i) {
        if (uids[i] != account.uid || gids[i] != account.gid) return "an identity stayed";
    }
    if (::getgroups(0, nullptr) != 0) return "supplementary groups stayed";
    if (::setuid(0) == 0 || ::setgid(0) == 0 || ::seteuid(0) == 0) return "root could be regained";
    __user_cap_data_struct left[2] = {};
    if (!capabilitySets(left)) return failedStep("capget");
    for (const __user_cap_data_struct& set : left) {
        if (set.effective != 0 || set.permitted != 0 || set.inheritable != 0) {
            return "capabilities stayed";
        }
    }
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return "no_new_privs is not set";
    return {};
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
        privsep::runPrivilegedHelper(pair[1], plan);
    }
    ::close(pair[1]);
    // Should anything below fail, this process ends, and the helper with the channel's close.
    const std::string step = dropPrivileges(account);
    if (!step.empty()) return failed(console, "the network side cannot give up root (" + step + ")");

    Separation separation;
    separation.helper = privsep::makeHelperSide(pair[0], plan, console);
    if (!separation.helper) return failed(console, "the channel's reader thread cannot start");
    separation.result = SeparationResult::Separated;
    return separation;
}

}  // namespace vostrel::platform
