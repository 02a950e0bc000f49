// Starting the programs that the agent runs: the administrator's shutdown script and, in
// redundant mode, the command sender.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vostrel::platform {

// How a process ended, as far as its host can tell.
struct ProcessEnd {
    // False when the process has not been seen to end, or its status could not be read.
    bool known = false;
    // Its exit code. A POSIX process ended by a signal counts as 128 plus the signal's number,
    // as the shell reports it, with bySignal set.
    int exitCode = 0;
    bool bySignal = false;
};

// A started process. Destroying it releases its handles without waiting.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // Waits without a time limit until the process has ended.
    virtual void wait() = 0;
    // Waits at most the given time. Returns true when the process has ended.
    virtual bool waitFor(int milliseconds) = 0;
    // How the process ended, once wait() or a waitFor() that returned true has seen it end;
    // before that, not known.
    virtual ProcessEnd end() const = 0;
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // Starts the shutdown script at scriptPath in a console (Windows) or session (POSIX) of its
    // own, with workingDirectory as its current directory. The path is passed as one argument,
    // never parsed by a shell. Returns null when the script cannot be started (for instance
    // when it does not exist).
    virtual std::unique_ptr<ChildProcess> startScript(const std::string& scriptPath,
                                                      const std::string& workingDirectory) = 0;
    // Starts programPath with the arguments given, each passed as one argument, in a console
    // or session of its own. Returns null when it cannot be started.
    virtual std::unique_ptr<ChildProcess> startProgram(const std::string& programPath,
                                                       const std::vector<std::string>& arguments,
                                                       const std::string& workingDirectory) = 0;
};

// The host's process launcher.
ProcessLauncher& systemProcessLauncher();

// File name of the shutdown script on this host ("doshutdown.bat" on Windows,
// "doshutdown.sh" elsewhere).
const char* shutdownScriptName();

// File name of the command sender that the agent starts beside itself in redundant mode
// ("vostrelcmd.exe" on Windows, "vostrelcmd" elsewhere).
const char* senderProgramName();

}  // namespace vostrel::platform
