// Giving up root for good, as the network side does when the agent splits and as the command
// sender does before its exec. Only system calls are made and nothing is allocated, so that the
// child of a fork in a process with threads may do it between fork and exec.
#pragma once

#include <sys/types.h>

#include <string>

namespace vostrel::platform {

// The unprivileged user and group the network side, and the sender with it, run as.
struct UnprivilegedIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Each step of the drop and of its check, named by dropStepText().
enum class DropStep : int {
    Done = 0,
    AmbientCapabilities,
    SupplementaryGroups,
    Group,
    User,
    InheritableCapabilities,
    NoNewPrivileges,
    ReadingIdentities,
    IdentityStayed,
    GroupsStayed,
    RootRegained,
    ReadingCapabilities,
    CapabilitiesStayed,
    NoNewPrivilegesUnset,
};

struct DropOutcome {
    DropStep step = DropStep::Done;
    int error = 0;  // the errno of a failed call; 0 for a check that found rights left
};

// Gives up root for the calling thread, which must be the process's only thread: supplementary
// groups, group and user (real, effective and saved), every capability (the bounding set where
// the process may change it, ambient, inheritable, permitted and effective) and the right to
// gain any by exec. Then checks, not assumes, that every identity is the given one, that root
// cannot be had back and that no capability is left. Returns the failed step, or Done.
DropOutcome dropPrivileges(const UnprivilegedIdentity& identity);

// The failed step as a line names it, such as "setresuid: Operation not permitted".
std::string dropStepText(const DropOutcome& outcome);

}  // namespace vostrel::platform
