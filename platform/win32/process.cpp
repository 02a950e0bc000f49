// Process creation with CreateProcessA: each started program gets a console of its own.
#include "platform/process.h"

#include <windows.h>

#include "program_names.h"

namespace vostrel::platform {
namespace {

class Win32ChildProcess final : public ChildProcess {
public:
    explicit Win32ChildProcess(const PROCESS_INFORMATION& info) : info_(info) {}
    ~Win32ChildProcess() override {
        CloseHandle(info_.hThread);
        CloseHandle(info_.hProcess);
    }

    Win32ChildProcess(const Win32ChildProcess&) = delete;
    Win32ChildProcess& operator=(const Win32ChildProcess&) = delete;

    void wait() override {
        if (WaitForSingleObject(info_.hProcess, INFINITE) == WAIT_OBJECT_0) noteExitCode();
    }

    bool waitFor(int milliseconds) override {
        DWORD limit = milliseconds < 0 ? 0 : static_cast<DWORD>(milliseconds);
        if (WaitForSingleObject(info_.hProcess, limit) != WAIT_OBJECT_0) return false;
        noteExitCode();
        return true;
    }

    ProcessEnd end() const override { return end_; }

private:
    void noteExitCode() {
        DWORD code = 0;
        if (GetExitCodeProcess(info_.hProcess, &code)) {
            end_ = ProcessEnd{true, static_cast<int>(code), false};
        }
    }

    PROCESS_INFORMATION info_;
    ProcessEnd end_;
};

// Appends one argument so that CommandLineToArgvW and the C runtime give it back unchanged:
// backslashes are literal except in front of a quotation mark, where 2n backslashes stand for
// n and 2n+1 backslashes for n and a literal quotation mark.
void appendQuotedArgument(std::string& commandLine, const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        commandLine += argument;
        return;
    }
    commandLine += '"';
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            commandLine.append(backslashes * 2 + 1, '\\');
        } else {
            commandLine.append(backslashes, '\\');
        }
        backslashes = 0;
        commandLine += c;
    }
    // Backslashes before the closing quotation mark are doubled so that it still closes.
    commandLine.append(backslashes * 2, '\\');
    commandLine += '"';
}

std::unique_ptr<ChildProcess> createWithNewConsole(std::string commandLine,
                                                   const std::string& workingDirectory) {
    STARTUPINFOA startup;
    GetStartupInfoA(&startup);
    PROCESS_INFORMATION info{};
    // CreateProcessA may write into the command line, so it gets a writable copy.
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                        nullptr, workingDirectory.empty() ? nullptr : workingDirectory.c_str(),
                        &startup, &info)) {
        return nullptr;
    }
    return std::make_unique<Win32ChildProcess>(info);
}

class Win32ProcessLauncher final : public ProcessLauncher {
public:
    std::unique_ptr<ChildProcess> startScript(ScriptKind, const std::string& scriptPath,
                                              const std::string& workingDirectory) override {
        // The quotation marks keep a blank in the folder name from making the system try
        // "C:\Program" as the program to run.
        return createWithNewConsole("\"" + scriptPath + "\"", workingDirectory);
    }

    std::unique_ptr<ChildProcess> startProgram(const std::string& programPath,
                                               const std::vector<std::string>& arguments,
                                               const std::string& workingDirectory) override {
        // The program name is parsed by simpler rules than the arguments (no backslash
        // escapes), and a Windows path cannot hold a quotation mark, so it is always quoted
        // as it stands.
        std::string commandLine = "\"" + programPath + "\"";
        for (const std::string& argument : arguments) {
            commandLine += ' ';
            appendQuotedArgument(commandLine, argument);
        }
        return createWithNewConsole(commandLine, workingDirectory);
    }
};

}  // namespace

ProcessLauncher& systemProcessLauncher() {
    // Never destroyed: the agent's detached threads may still use it while the process ends.
    static Win32ProcessLauncher* const launcher = new Win32ProcessLauncher();
    return *launcher;
}

const char* shutdownScriptName() {
    return "doshutdown.bat";
}

const char* drillScriptName() {
    return "dodrill.bat";
}

const char* scriptFileName(ScriptKind kind) {
    return kind == ScriptKind::Drill ? drillScriptName() : shutdownScriptName();
}

const char* senderProgramName() {
    return VOSTREL_SENDER_START_NAME;
}

}  // namespace vostrel::platform
