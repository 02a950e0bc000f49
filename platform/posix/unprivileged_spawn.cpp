#include "platform/posix/unprivileged_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/control_signals.h"

extern char** environ;

namespace vostrel::platform {
namespace {

// What the child sends its parent through a close-on-exec pipe when it cannot exec; a pipe that
// closes without a record means the exec took place.
struct ChildFailure {
    int dropStep;  // a DropStep; Done when another step failed
    int error;
};

// Closes the descriptors from first to last, both included.
void closeRange(unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    // Before Linux 5.9: every number below the process's limit.
    rlimit limit{};
    rlim_t end = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        end = limit.rlim_cur;
    }
    for (rlim_t fd = first; fd <= last && fd < end; ++fd) ::close(static_cast<int>(fd));
}

// What the child needs, all made before the fork: the child may not allocate.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char** envp;
    std::size_t handedSlot;  // envp's entry that names the handed file
    const char* handedFile;  // null: none
    const char* workingDirectory;  // null: stay
    UnprivilegedIdentity identity;
    sigset_t keptIgnored;
};

[[noreturn]] void fail(int report, DropStep step, int error) {
    const ChildFailure failure{static_cast<int>(step), error};
    while (::write(report, &failure, sizeof failure) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The child's side, between fork and exec: system calls only.
[[noreturn]] void runChild(const ChildPlan& plan, int report) {
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&plan.keptIgnored, signal) == 1) continue;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(signal, &action, nullptr);  // fails, harmlessly, for those that cannot change
    }
    if (::setsid() < 0) fail(report, DropStep::Done, errno);

    // The report pipe moves above the handed file's number, so that neither the handed file
    // nor the closing below can take it (it sits at or below that number when the process was
    // started with a standard stream closed). A failed move is reported on the old number: a
    // child that ended without a record would pass for a started program.
    if (report <= kHandedFileDescriptor) {
        const int moved = ::fcntl(report, F_DUPFD_CLOEXEC, kHandedFileDescriptor + 1);
        if (moved < 0) fail(report, DropStep::Done, errno);
        ::close(report);
        report = moved;
    }

    // The file is opened as root, without waiting on a FIFO put in its place (the program then
    // finds no regular file on the descriptor and says so).
    bool handed = false;
    if (plan.handedFile != nullptr) {
        const int file =
            ::open(plan.handedFile, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (file >= 0) {
            // dup2() leaves the copy open across exec.
            if (file != kHandedFileDescriptor) {
                if (::dup2(file, kHandedFileDescriptor) < 0) fail(report, DropStep::Done, errno);
            } else if (::fcntl(file, F_SETFD, 0) < 0) {
                fail(report, DropStep::Done, errno);
            }
            handed = true;
        }
    }
    if (!handed) plan.envp[plan.handedSlot] = nullptr;
    const unsigned firstClosed = handed ? kHandedFileDescriptor + 1 : kHandedFileDescriptor;
    closeRange(firstClosed, static_cast<unsigned>(report) - 1);
    closeRange(static_cast<unsigned>(report) + 1, ~0U);

    // The program and its folder are found while the child is still root, as they were when
    // the program itself ran as root: the agent's folder may be one that only root may enter.
    // The exec from the descriptor then checks only that the user may execute the file. (It
    // takes a program, not a script: a script's interpreter would be given the descriptor's
    // name, which is closed by then.)
    const int program = ::open(plan.program, O_PATH | O_CLOEXEC);
    if (program < 0) fail(report, DropStep::Done, errno);
    if (plan.workingDirectory != nullptr && ::chdir(plan.workingDirectory) != 0) {
        fail(report, DropStep::Done, errno);
    }

    const DropOutcome dropped = dropPrivileges(plan.identity);
    if (dropped.step != DropStep::Done) fail(report, dropped.step, dropped.error);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::syscall(SYS_execveat, program, "", plan.argv, plan.envp, AT_EMPTY_PATH);
    fail(report, DropStep::Done, errno);
}

}  // namespace

int spawnUnprivileged(const std::string& programPath, const std::vector<std::string>& arguments,
                      const std::string& workingDirectory, const UnprivilegedStart& start,
                      pid_t& pid, DropOutcome& dropped) {
    dropped = {};
    std::vector<std::string> words;
    words.reserve(arguments.size() + 1);
    words.push_back(programPath);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // The environment as this process has it, less any naming of a handed file but the one
    // made here: the program must not take a descriptor that was not handed to it.
    const bool naming = start.handedVariable != nullptr;
    const bool handing = naming && !start.handedFile.empty();
    const std::string prefix = naming ? std::string(start.handedVariable) + "=" : std::string();
    std::string handedEntry = prefix + std::to_string(kHandedFileDescriptor);
    std::vector<char*> envp;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (naming && std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0) continue;
        envp.push_back(*entry);
    }
    const std::size_t handedSlot = envp.size();
    envp.push_back(handing ? handedEntry.data() : nullptr);
    envp.push_back(nullptr);

    ChildPlan plan{programPath.c_str(),
                   argv.data(),
                   envp.data(),
                   handedSlot,
                   handing ? start.handedFile.c_str() : nullptr,
                   workingDirectory.empty() ? nullptr : workingDirectory.c_str(),
                   start.identity,
                   pauseContinueSignals()};

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (pid == 0) {
        ::close(report[0]);
        runChild(plan, report[1]);
    }
    ::close(report[1]);
    ChildFailure failure{};
    std::size_t got = 0;
    while (got < sizeof failure) {
        const ssize_t count =
            ::read(report[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        got += static_cast<std::size_t>(count);
    }
    ::close(report[0]);
    if (got == 0) return 0;
    // The child ends at once; whoever reaps the process's children may have taken it already.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    if (got != sizeof failure) return EIO;
    dropped = {static_cast<DropStep>(failure.dropStep), failure.error};
    return failure.error != 0 ? failure.error : EPERM;
}

}  // namespace vostrel::platform
