// A file that the program's starter opened for it and left open on a descriptor that an
// environment variable names. The agent's privileged helper hands the command sender its key
// file so: the sender runs as an unprivileged user, and the file is readable by root alone.
// Only Linux hands files on; on Windows no file is ever taken this way.
#pragma once

#include <cstdio>

namespace vostrel::platform {

// The variable that names the descriptor of the sender's key file.
constexpr const char* kSenderKeyDescriptorVariable = "VOSTRELCMD_KEY_FD";

enum class InheritedFileStatus {
    NotGiven,      // the variable is not set (always, on Windows): the program opens its own file
    Open,          // the file is open for reading, from its start
    NoDescriptor,  // the variable holds no descriptor number
    NotOpen,       // no descriptor of that number is open
    NotAFile,      // the descriptor is open on something other than a regular file
    NotReadable,   // the descriptor is not open for reading
};

struct InheritedFile {
    InheritedFileStatus status = InheritedFileStatus::NotGiven;
    int descriptor = -1;        // the number the variable gives, where it gives one
    std::FILE* file = nullptr;  // with Open; the caller reads and closes it
    int error = 0;              // the system's error number, where it gave one
    // With Open: the file's rights let users other than its owner read it.
    bool readableByOthers = false;
};

// Takes the file that the variable names. A descriptor is taken only when it is open for
// reading on a regular file; it is never opened anew by a path (which would check the file's
// rights again, and those are what the starter had and this program has not).
InheritedFile takeInheritedFile(const char* variable);

}  // namespace vostrel::platform
