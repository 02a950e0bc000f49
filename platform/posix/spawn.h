// How the agent starts every child: shared by its launcher and by the privileged helper, which
// starts the script and the sender when the agent runs split in two.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace vostrel::platform {

// Spawns file with args (args[0] included) in workingDirectory, in a session of its own, with
// an empty signal mask and default signal dispositions except for pause and continue, which
// stay ignored (control_signals.h): the agent blocks its control signals and ignores SIGPIPE,
// and both would otherwise be inherited through exec, while a pause sent to the whole unit must
// not end a running script. Returns 0 with the child's pid, or the error number; glibc's
// posix_spawn reports a failed chdir or exec as its result.
int spawnChild(const std::string& file, const std::vector<std::string>& args,
               const std::string& workingDirectory, pid_t& pid);

// How a child ended, from the status waitpid() gave: its exit code, or 128 plus the signal that
// ended it, as the shell reports it; not known for any other status.
ProcessEnd processEndOf(int waitStatus);

// Whether path is a regular file that this process may read (errno says why not, where the
// system said).
bool isReadableRegularFile(const std::string& path);

// Starts the shutdown script at scriptPath with /bin/sh, as spawnChild does. The shell would
// start even without the script and only then fail, so a script that is not a readable regular
// file is not started (ENOENT, or the error that stat or access gave).
int spawnScript(const std::string& scriptPath, const std::string& workingDirectory, pid_t& pid);

// Starts programPath with the arguments, each passed as one argument, as spawnChild does.
int spawnProgram(const std::string& programPath, const std::vector<std::string>& arguments,
                 const std::string& workingDirectory, pid_t& pid);

}  // namespace vostrel::platform
