// The Windows Firewall's rules, changed with its own command-line tool netsh, which every
// Windows since Vista carries and which a 32-bit program finds in its own system folder.
#include "platform/firewall.h"

#include <windows.h>

#include <vector>

#include "platform/win32/netsh_commands.h"

namespace vostrel::platform {

std::string netshAddRuleCommand(const std::string& netshPath, const std::string& name,
                                const std::string& programPath,
                                const std::string& remoteAddresses) {
    std::string command = "\"" + netshPath + "\" advfirewall firewall add rule name=\"" + name +
                          "\" dir=in action=allow program=\"" + programPath +
                          "\" protocol=TCP enable=yes profile=any";
    if (!remoteAddresses.empty()) command += " remoteip=" + remoteAddresses;
    return command;
}

std::string netshDeleteRuleCommand(const std::string& netshPath, const std::string& name,
                                   const std::string& programPath) {
    return "\"" + netshPath + "\" advfirewall firewall delete rule name=\"" + name +
           "\" dir=in program=\"" + programPath + "\"";
}

namespace {

// netsh answers within a second or two; a firewall service that hangs must not hold up the
// installation for ever.
constexpr DWORD kNetshWaitMilliseconds = 60000;

std::string netshPath() {
    char folder[MAX_PATH];
    const UINT length = GetSystemDirectoryA(folder, sizeof folder);
    if (length == 0 || length >= sizeof folder) return "netsh.exe";
    return std::string(folder, length) + "\\netsh.exe";
}

// Runs the command line as it stands (CreateProcess does not quote it again), without a window,
// and waits for its end.
FirewallOutcome run(const std::string& commandLine) {
    FirewallOutcome outcome;
    outcome.command = commandLine;
    std::vector<char> writable(commandLine.begin(), commandLine.end());
    writable.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, writable.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
        outcome.error = GetLastError();
        return outcome;
    }
    CloseHandle(process.hThread);
    const DWORD waited = WaitForSingleObject(process.hProcess, kNetshWaitMilliseconds);
    DWORD exitCode = 0;
    if (waited == WAIT_OBJECT_0 && GetExitCodeProcess(process.hProcess, &exitCode)) {
        outcome.ran = true;
        outcome.exitCode = static_cast<int>(exitCode);
    } else {
        outcome.error = waited == WAIT_TIMEOUT ? WAIT_TIMEOUT : GetLastError();
    }
    CloseHandle(process.hProcess);
    return outcome;
}

class NetshFirewall final : public Firewall {
public:
    FirewallOutcome addInboundRule(const std::string& name, const std::string& programPath,
                                   const std::string& remoteAddresses) override {
        return run(netshAddRuleCommand(netshPath(), name, programPath, remoteAddresses));
    }

    FirewallOutcome deleteInboundRules(const std::string& name,
                                       const std::string& programPath) override {
        return run(netshDeleteRuleCommand(netshPath(), name, programPath));
    }
};

}  // namespace

Firewall& systemFirewall() {
    static NetshFirewall firewall;
    return firewall;
}

}  // namespace vostrel::platform
