#include "platform/posix/privilege_drop.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vostrel::platform {
namespace {

// The C library's wrappers of the identity calls act on every thread of the process, by a
// signal to each that they take locks for; in the child of a fork in a process with threads
// those locks may be held by threads that no longer exist. The kernel's calls act on the calling
// thread alone, which is all a single-threaded process has. 32-bit hosts name the calls with
// 32-bit identities apart.
#ifdef SYS_setresuid32
constexpr long kSetResUid = SYS_setresuid32;
constexpr long kSetResGid = SYS_setresgid32;
constexpr long kGetResUid = SYS_getresuid32;
constexpr long kGetResGid = SYS_getresgid32;
constexpr long kSetGroups = SYS_setgroups32;
constexpr long kGetGroups = SYS_getgroups32;
constexpr long kSetUid = SYS_setuid32;
constexpr long kSetGid = SYS_setgid32;
#else
constexpr long kSetResUid = SYS_setresuid;
constexpr long kSetResGid = SYS_setresgid;
constexpr long kGetResUid = SYS_getresuid;
constexpr long kGetResGid = SYS_getresgid;
constexpr long kSetGroups = SYS_setgroups;
constexpr long kGetGroups = SYS_getgroups;
constexpr long kSetUid = SYS_setuid;
constexpr long kSetGid = SYS_setgid;
#endif

DropOutcome failedAt(DropStep step) {
    return {step, errno};
}

DropOutcome foundAt(DropStep step) {
    return {step, 0};
}

// One row per step: its name in lines.
struct StepText {
    DropStep step;
    const char* text;
};
constexpr StepText kStepTexts[] = {
    {DropStep::AmbientCapabilities, "clearing the ambient capabilities"},
    {DropStep::SupplementaryGroups, "setgroups"},
    {DropStep::Group, "setresgid"},
    {DropStep::User, "setresuid"},
    {DropStep::InheritableCapabilities, "capset"},
    {DropStep::NoNewPrivileges, "PR_SET_NO_NEW_PRIVS"},
    {DropStep::ReadingIdentities, "reading the identities"},
    {DropStep::IdentityStayed, "an identity stayed"},
    {DropStep::GroupsStayed, "supplementary groups stayed"},
    {DropStep::RootRegained, "root could be regained"},
    {DropStep::ReadingCapabilities, "capget"},
    {DropStep::CapabilitiesStayed, "capabilities stayed"},
    {DropStep::NoNewPrivilegesUnset, "no_new_privs is not set"},
};

}  // namespace

DropOutcome dropPrivileges(const UnprivilegedIdentity& identity) {
    // The bounding set can only be lowered while CAP_SETPCAP is held, so before the user
    // changes. A container may withhold CAP_SETPCAP; the set then stays as it is, which is
    // harmless once no capability is permitted and none can be gained by exec.
    for (int capability = 0; capability <= 63; ++capability) {
        if (::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) < 0) break;  // past the last one
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    }
    // Older kernels have no ambient set (EINVAL): then there is nothing to clear.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        return failedAt(DropStep::AmbientCapabilities);
    }
    if (::syscall(kSetGroups, 0, nullptr) != 0) return failedAt(DropStep::SupplementaryGroups);
    if (::syscall(kSetResGid, identity.gid, identity.gid, identity.gid) != 0) {
        return failedAt(DropStep::Group);
    }
    if (::syscall(kSetResUid, identity.uid, identity.uid, identity.uid) != 0) {
        return failedAt(DropStep::User);
    }
    // Leaving root cleared the permitted and effective sets; the inheritable one is cleared here.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (::syscall(SYS_capset, &header, none) != 0) {
        return failedAt(DropStep::InheritableCapabilities);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failedAt(DropStep::NoNewPrivileges);

    uid_t uids[3];
    gid_t gids[3];
    if (::syscall(kGetResUid, &uids[0], &uids[1], &uids[2]) != 0 ||
        ::syscall(kGetResGid, &gids[0], &gids[1], &gids[2]) != 0) {
        return failedAt(DropStep::ReadingIdentities);
    }
    for (int i = 0; i < 3; ++i) {
        if (uids[i] != identity.uid || gids[i] != identity.gid) {
            return foundAt(DropStep::IdentityStayed);
        }
    }
    if (::syscall(kGetGroups, 0, nullptr) != 0) return foundAt(DropStep::GroupsStayed);
    if (::syscall(kSetUid, 0) == 0 || ::syscall(kSetGid, 0) == 0 ||
        ::syscall(kSetResUid, -1, 0, -1) == 0) {
        return foundAt(DropStep::RootRegained);
    }
    __user_cap_data_struct left[2] = {};
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header, left) != 0) return failedAt(DropStep::ReadingCapabilities);
    for (const __user_cap_data_struct& set : left) {
        if (set.effective != 0 || set.permitted != 0 || set.inheritable != 0) {
            return foundAt(DropStep::CapabilitiesStayed);
        }
    }
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) {
        return foundAt(DropStep::NoNewPrivilegesUnset);
    }
    return {};
}

std::string dropStepText(const DropOutcome& outcome) {
    for (const StepText& row : kStepTexts) {
        if (row.step != outcome.step) continue;
        std::string text = row.text;
        if (outcome.error != 0) text += std::string(": ") + std::strerror(outcome.error);
        return text;
    }
    return "step " + std::to_string(static_cast<int>(outcome.step));
}

}  // namespace vostrel::platform
