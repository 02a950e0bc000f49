// The Windows calls that end a session.
#include "platform/shutdown_calls.h"

#include <windows.h>

namespace vostrel::platform {
namespace {

class Win32ShutdownCalls final : public ShutdownCalls {
public:
    bool setShutdownPrivilege(bool enabled, std::uint32_t& error) override {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                              &token)) {
            error = GetLastError();
            return false;
        }
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        if (!LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid)) {
            error = GetLastError();
            CloseHandle(token);
            return false;
        }
        privileges.Privileges[0].Attributes = enabled ? SE_PRIVILEGE_ENABLED : 0;
        // AdjustTokenPrivileges returns TRUE also when it assigned nothing because the account
        // lacks the privilege; only the error code it leaves (ERROR_NOT_ALL_ASSIGNED) tells.
        // It is read before CloseHandle can overwrite it.
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
        error = GetLastError();
        CloseHandle(token);
        return error == ERROR_SUCCESS;
    }

    bool initiateShutdown(std::uint32_t delaySeconds, bool forceAppsClosed, bool reboot,
                          std::uint32_t& error) override {
        if (!InitiateSystemShutdownA(nullptr, nullptr, delaySeconds, forceAppsClosed ? TRUE : FALSE,
                                     reboot ? TRUE : FALSE)) {
            error = GetLastError();
            return false;
        }
        return true;
    }

    bool exitWindows(std::uint32_t flags, std::uint32_t& error) override {
        if (!ExitWindowsEx(flags, 0)) {
            error = GetLastError();
            return false;
        }
        return true;
    }
};

}  // namespace

ShutdownCalls& systemShutdownCalls() {
    static Win32ShutdownCalls calls;
    return calls;
}

}  // namespace vostrel::platform
