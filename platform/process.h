// Starting the programs that the agent runs: the administrator's scripts (the shutdown script,
// and the drill script that a drill request runs) and, in redundant mode, the command sender.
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

// The administrator's scripts that the agent starts, each from a fixed file beside the agent.
// Nothing a peer sends names a script or its path; a request only chooses one of these kinds.
enum class ScriptKind {
    Shutdown,  // doshutdown.bat / doshutdown.sh, for a shutdown command
    Drill,     // dodrill.bat / dodrill.sh, for a drill request; it must shut nothing down
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // Starts the script of the given kind, at scriptPath (the agent's own file of that kind), in
    // a console (Windows) or session (POSIX) of its own, with workingDirectory as its current
    // directory. The path is passed as one argument, never parsed by a shell. Returns null when
    // the script cannot be started (for instance when it does not exist).
    virtual std::unique_ptr<ChildProcess> startScript(ScriptKind kind,
                                                      const std::string& scriptPath,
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

// File name of the drill script ("dodrill.bat" on Windows, "dodrill.sh" elsewhere).
const char* drillScriptName();

// File name of the script of that kind on this host.
const char* scriptFileName(ScriptKind kind);

// File name of the command sender that the agent starts beside itself in redundant mode
// ("vostrelcmd.exe" on Windows, "vostrelcmd" elsewhere).
const char* senderProgramName();

}  // namespace vostrel::platform
