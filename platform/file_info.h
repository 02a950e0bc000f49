// What the configuration check learns about a file without changing or running it.
#pragma once

#include <string>

namespace vostrel::platform {

struct FileFacts {
    bool exists = false;            // something is at the path (links followed)
    bool regularFile = false;       // it is a file, not a folder or a device
    bool readable = false;          // this process can open it for reading
    bool rightsKnown = false;       // the two flags below and rights were read
    bool readableByOthers = false;  // by others than its owner and the host's administrators
    bool writableByOthers = false;
    std::string rights;  // the host's own description, e.g. "mode 0600, owner root, group root"
};

// Looks at the file at path.
FileFacts inspectFile(const std::string& path);

// Why this host could not start the shutdown script at path; empty when it could.
std::string scriptStartProblem(const std::string& path);

// The name of the account this process runs as.
std::string currentUserName();

// What to do about a key file that others can read, as the check advises it: on Windows the
// installer's rights (SYSTEM and Administrators), elsewhere the owner's alone.
std::string keyFileRightsAdvice();

}  // namespace vostrel::platform
