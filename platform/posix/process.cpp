// Starting the shutdown script and the command sender with posix_spawn.
#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/posix/control_signals.h"
#include "platform/posix/spawn.h"
#include "platform/system.h"
#include "program_names.h"

extern char** environ;

namespace vostrel::platform {
namespace {

// Stack of the thread that reaps a child nobody waited for; it only blocks in waitpid().
constexpr std::size_t kReaperStack = 64 * 1024;

class PosixChildProcess final : public ChildProcess {
public:
    explicit PosixChildProcess(pid_t pid) : pid_(pid) {}
    PosixChildProcess(const PosixChildProcess&) = delete;
    PosixChildProcess& operator=(const PosixChildProcess&) = delete;

    // A child that has not been waited for stays a zombie until someone reaps it. Dropping the
    // object must not wait (the agent stops without waiting for a running script), so a
    // detached thread takes over the blocking waitpid() for it.
    ~PosixChildProcess() override {
        if (reaped_ || reapWithoutWaiting()) {
            return;
        }
        pid_t pid = pid_;
        startDetachedThread(
            [pid] {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            },
            kReaperStack);
    }

    void wait() override {
        while (!reaped_) {
            int status = 0;
            const pid_t result = ::waitpid(pid_, &status, 0);
            if (result == pid_) {
                noteStatus(status);
            } else if (errno != EINTR) {
                // ECHILD and the like: there is nothing left to wait for.
                reaped_ = true;
            }
        }
    }

    ProcessEnd end() const override { return end_; }

    bool waitFor(int milliseconds) override {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        // Polling keeps the wait free of SIGCHLD handling, which would disturb other waiters;
        // a 20 ms step is far below any bound the agent uses.
        for (;;) {
            if (reaped_ || reapWithoutWaiting()) {
                return true;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }

private:
    // Returns true when the child has ended and has been reaped now or before.
    bool reapWithoutWaiting() {
        for (;;) {
            int status = 0;
            pid_t result = ::waitpid(pid_, &status, WNOHANG);
            if (result == 0) {
                return false;
            }
            if (result < 0 && errno == EINTR) {
                continue;
            }
            if (result == pid_) {
                noteStatus(status);
            }
            reaped_ = true;
            return true;
        }
    }

    void noteStatus(int status) {
        reaped_ = true;
        end_ = processEndOf(status);
    }

    const pid_t pid_;
    bool reaped_ = false;
    ProcessEnd end_;
};

}  // namespace

ProcessEnd processEndOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return ProcessEnd{true, WEXITSTATUS(waitStatus), false};
    if (WIFSIGNALED(waitStatus)) return ProcessEnd{true, 128 + WTERMSIG(waitStatus), true};
    return ProcessEnd{};
}

int spawnChild(const std::string& file, const std::vector<std::string>& args,
               const std::string& workingDirectory, pid_t& pid) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    int error = posix_spawnattr_init(&attributes);
    if (error != 0) {
        return error;
    }
    posix_spawn_file_actions_t actions;
    error = posix_spawn_file_actions_init(&actions);
    if (error != 0) {
        posix_spawnattr_destroy(&attributes);
        return error;
    }

    sigset_t resetSignals;
    sigfillset(&resetSignals);
    const sigset_t keptIgnored = pauseContinueSignals();
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&keptIgnored, signal) == 1) sigdelset(&resetSignals, signal);
    }
    sigset_t noSignals;
    sigemptyset(&noSignals);
    error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                                      POSIX_SPAWN_SETSIGMASK);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &resetSignals);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &noSignals);
    if (error == 0 && !workingDirectory.empty()) {
        error = posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    }
    if (error == 0) {
        error = posix_spawn(&pid, file.c_str(), &actions, &attributes, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error;
}

bool isReadableRegularFile(const std::string& path) {
    struct stat status {};
    errno = 0;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), R_OK) == 0;
}

int spawnScript(const std::string& scriptPath, const std::string& workingDirectory, pid_t& pid) {
    if (!isReadableRegularFile(scriptPath)) {
        return errno != 0 ? errno : ENOENT;
    }
    // The path is one argument of /bin/sh, never part of a command string, so blanks or shell
    // characters in the folder name cannot run anything else.
    return spawnChild("/bin/sh", {"/bin/sh", scriptPath}, workingDirectory, pid);
}

int spawnProgram(const std::string& programPath, const std::vector<std::string>& arguments,
                 const std::string& workingDirectory, pid_t& pid) {
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(programPath);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return spawnChild(programPath, argv, workingDirectory, pid);
}

namespace {

class PosixProcessLauncher final : public ProcessLauncher {
public:
    std::unique_ptr<ChildProcess> startScript(ScriptKind, const std::string& scriptPath,
                                              const std::string& workingDirectory) override {
        pid_t pid = -1;
        if (spawnScript(scriptPath, workingDirectory, pid) != 0) return nullptr;
        return std::make_unique<PosixChildProcess>(pid);
    }

    std::unique_ptr<ChildProcess> startProgram(const std::string& programPath,
                                               const std::vector<std::string>& arguments,
                                               const std::string& workingDirectory) override {
        pid_t pid = -1;
        if (spawnProgram(programPath, arguments, workingDirectory, pid) != 0) return nullptr;
        return std::make_unique<PosixChildProcess>(pid);
    }
};

}  // namespace

ProcessLauncher& systemProcessLauncher() {
    // Never destroyed: the agent's detached threads may still use it while the process ends.
    static PosixProcessLauncher* const launcher = new PosixProcessLauncher();
    return *launcher;
}

const char* shutdownScriptName() {
    return "doshutdown.sh";
}

const char* drillScriptName() {
    return "dodrill.sh";
}

const char* scriptFileName(ScriptKind kind) {
    return kind == ScriptKind::Drill ? drillScriptName() : shutdownScriptName();
}

const char* senderProgramName() {
    return VOSTREL_SENDER_START_NAME;
}

}  // namespace vostrel::platform
