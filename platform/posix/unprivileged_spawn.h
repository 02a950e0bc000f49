// Starting a program from a root process as an unprivileged user: the privileged helper starts
// the command sender so, handing it the key file that only root may open.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/posix/privilege_drop.h"

namespace vostrel::platform {

// The descriptor on which the started program finds the file handed to it.
constexpr int kHandedFileDescriptor = 3;

struct UnprivilegedStart {
    UnprivilegedIdentity identity;  // whom the program runs as
    // A file opened for reading while the child is still root, and handed to the program on
    // kHandedFileDescriptor; empty: no file. A file that cannot be opened is not handed: the
    // program then opens the file itself with its own rights, and says why it cannot.
    std::string handedFile;
    // The environment variable that names the descriptor of a handed file. Taken out of the
    // environment the program inherits, and set only when a file is handed.
    const char* handedVariable = nullptr;
};

// Starts programPath (a program, not a script) with the arguments (each one argument, argv[0]
// the path) as spawnChild starts a program: in workingDirectory, in a session of its own, with
// an empty signal mask and default dispositions but for pause and continue, which stay ignored.
// The program and the folder are looked up as root; then the child gives up root as
// dropPrivileges() does, keeps only the standard streams and the handed file, and execs the
// program, which the user must be allowed to execute. Returns 0 with the child's pid once the
// program runs, else the error number of the failed step (dropped then names a failed step of
// the drop, else it is Done). Safe to call from any thread: between its fork and exec the child
// makes system calls only.
int spawnUnprivileged(const std::string& programPath, const std::vector<std::string>& arguments,
                      const std::string& workingDirectory, const UnprivilegedStart& start,
                      pid_t& pid, DropOutcome& dropped);

}  // namespace vostrel::platform
