// What the configuration check learns about a file without changing or running it.
#pragma once

#include <string>
#include <vector>

namespace vostrel::platform {

// What an account is to the host, as far as who may change the agent's files goes.
enum class AccountKind {
    System,            // root on Linux; SYSTEM on Windows
    Administrators,    // the Administrators group (Windows)
    TrustedInstaller,  // the service that installs Windows' own files
    Administrator,     // an account among the Administrators (Windows)
    RunningUser,       // the account this program runs as (Linux)
    Other,             // any other account or group, and everyone
};

// An account that may change a file or folder: write it or its entries, delete or replace it,
// or change its rights or its owner (which its owner always may).
struct Changer {
    std::string account;  // as the host names it, such as "group staff" or "BUILTIN\Users"
    AccountKind kind = AccountKind::Other;
};

struct FileFacts {
    bool exists = false;            // something is at the path (links followed)
    bool regularFile = false;       // it is a file, not a folder or a device
    bool readable = false;          // this process can open it for reading
    bool rightsKnown = false;       // readableByOthers, changers and rights were read
    bool readableByOthers = false;  // by others than its owner and the host's administrators
    std::vector<Changer> changers;  // every account that may change it, its owner first
    std::string rights;  // the host's own description, e.g. "mode 0600, owner root, group root"
};

// Looks at the file or folder at path.
FileFacts inspectFile(const std::string& path);

// Why this host could not start the shutdown script at path; empty when it could.
std::string scriptStartProblem(const std::string& path);

// The name of the account this process runs as.
std::string currentUserName();

// What to do about a key file that others can read, as the check advises it: on Windows the
// installer's rights (SYSTEM and Administrators), elsewhere the owner's alone.
std::string keyFileRightsAdvice();

}  // namespace vostrel::platform
