// The Windows service control manager for the installation tools.
#include "platform/service_admin.h"

#include <windows.h>

#include "platform/win32/service_recovery.h"
#include "platform/win32/service_status.h"

namespace vostrel::platform {

// Drives the service control manager through a chain of owning handles: the admin object opens the
// manager, the manager creates or opens a service, and the service object queries, starts, stops,
// configures or deletes it. Each wrapper closes its handle when destroyed. Failures come back as a
// false or null result with the GetLastError code, while a stop request returns a fuller outcome.
// The record built here turns portable recovery actions into the structure that the service object
// passes to the manager.
FailureActionsRecord::FailureActionsRecord(const std::vector<RecoveryAction>& actions,
                                           std::uint32_t resetPeriodSeconds) {
    for (const RecoveryAction& action : actions) {
        SC_ACTION entry{};
        // Every kind other than Restart becomes SC_ACTION_NONE. Delays are in milliseconds but the
        // reset period is in seconds: a restart after 5000 with a reset period of 60 means five
        // seconds and one minute.
        entry.Type = action.kind == RecoveryAction::Kind::Restart ? SC_ACTION_RESTART
                                                                  : SC_ACTION_NONE;
        entry.Delay = action.delayMilliseconds;
        actions_.push_back(entry);
    }
    record_.dwResetPeriod = resetPeriodSeconds;
    record_.lpRebootMsg = nullptr;
    record_.lpCommand = nullptr;
    record_.cActions = static_cast<DWORD>(actions_.size());
    // The pointer is taken only after the loop, because push_back may move the array. It points
    // into this object's own vector, which is why the record cannot be copied.
    record_.lpsaActions = actions_.empty() ? nullptr : actions_.data();
}

namespace {

class Win32Service final : public ServiceHandle {
public:
    explicit Win32Service(SC_HANDLE handle) : handle_(handle) {}
    ~Win32Service() override { CloseServiceHandle(handle_); }
    // Two owners of one SC_HANDLE would close it twice.
    Win32Service(const Win32Service&) = delete;
    Win32Service& operator=(const Win32Service&) = delete;

    // Fills status only on success and error only on failure.
    bool queryStatus(ServiceStatus& status, std::uint32_t& error) override {
        SERVICE_STATUS reported{};
        if (!QueryServiceStatus(handle_, &reported)) {
            error = GetLastError();
            return false;
        }
        status = serviceStatusOf(reported);
        return true;
    }

    // Asks for the stop without waiting for it to finish: success may come with StopPending, and
    // queryStatus shows the later progress. For a service that is already stopped, ControlService
    // fails with ERROR_SERVICE_NOT_ACTIVE (1062), so ok is false, yet statusReported is true and
    // the state is Stopped.
    StopRequestOutcome requestStop() override {
        SERVICE_STATUS status{};
        StopRequestOutcome outcome;
        outcome.ok = ControlService(handle_, SERVICE_CONTROL_STOP, &status) != FALSE;
        // GetLastError has to be read before any other system call can overwrite it.
        outcome.error = outcome.ok ? 0 : GetLastError();
        // ControlService fills the status on success and also when it refuses the control for
        // a reason that the service's state explains; after any other failure the record is
        // not written and must not be read.
        outcome.statusReported = outcome.ok || outcome.error == ERROR_INVALID_SERVICE_CONTROL ||
                                 outcome.error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL ||
                                 outcome.error == ERROR_SERVICE_NOT_ACTIVE;
        if (outcome.statusReported) {
            outcome.state = serviceStateOf(status.dwCurrentState);
        }
        return outcome;
    }

    // Success means that the manager has accepted the start, not that the service has reached
    // Running; queryStatus tells that. A service that already runs makes this fail with
    // ERROR_SERVICE_ALREADY_RUNNING.
    bool start(std::uint32_t& error) override {
        if (!StartServiceA(handle_, 0, nullptr)) {
            error = GetLastError();
            return false;
        }
        return true;
    }

    // DeleteService only marks the service for deletion. Its entry disappears once the service has
    // stopped and all open handles to it are closed, including the one held here.
    bool remove(std::uint32_t& error) override {
        if (!DeleteService(handle_)) {
            error = GetLastError();
            return false;
        }
        return true;
    }

    // A restart action needs SERVICE_START on the handle, which all access includes.
    bool setRecoveryActions(const std::vector<RecoveryAction>& actions,
                            std::uint32_t resetPeriodSeconds, std::uint32_t& error) override {
        // The record must live until the call returns, since get() gives a pointer into it.
        FailureActionsRecord record(actions, resetPeriodSeconds);
        if (!ChangeServiceConfig2A(handle_, SERVICE_CONFIG_FAILURE_ACTIONS, record.get())) {
            error = GetLastError();
            return false;
        }
        return true;
    }

    // The flag exists since Windows Vista; Wine's service manager refuses it (87).
    bool setRecoveryOnNonCrashFailures(bool enabled, std::uint32_t& error) override {
        // Without the flag, the recovery actions run only when the process ends without having
        // reported SERVICE_STOPPED. With it, they also run when the service stops with a nonzero
        // exit code.
        SERVICE_FAILURE_ACTIONS_FLAG flag{};
        flag.fFailureActionsOnNonCrashFailures = enabled ? TRUE : FALSE;
        if (!ChangeServiceConfig2A(handle_, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
            error = GetLastError();
            return false;
        }
        return true;
    }

private:
    SC_HANDLE handle_;
};

class Win32ServiceManager final : public ServiceManagerHandle {
public:
    explicit Win32ServiceManager(SC_HANDLE handle) : handle_(handle) {}
    ~Win32ServiceManager() override { CloseServiceHandle(handle_); }
    Win32ServiceManager(const Win32ServiceManager&) = delete;
    Win32ServiceManager& operator=(const Win32ServiceManager&) = delete;

    // The command line reaches the manager as given, so a program path with blanks must already
    // have its quotation marks. The service starts with the system, but is not started here. A
    // name that is already taken makes the call fail.
    std::unique_ptr<ServiceHandle> createService(const std::string& name,
                                                 const std::string& displayName,
                                                 const std::string& commandLine,
                                                 std::uint32_t& error) override {
        // No account name and no password: the service runs as LocalSystem.
        SC_HANDLE service = CreateServiceA(handle_, name.c_str(), displayName.c_str(),
                                           SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                           commandLine.c_str(), nullptr, nullptr, nullptr,
                                           nullptr, nullptr);
        if (service == nullptr) {
            error = GetLastError();
            return nullptr;
        }
        return std::make_unique<Win32Service>(service);
    }

    std::unique_ptr<ServiceHandle> openService(const std::string& name,
                                               std::uint32_t& error) override {
        // Full access covers every operation of Win32Service, so a caller who may only query the
        // service is refused here already.
        SC_HANDLE service = OpenServiceA(handle_, name.c_str(), SERVICE_ALL_ACCESS);
        if (service == nullptr) {
            error = GetLastError();
            return nullptr;
        }
        return std::make_unique<Win32Service>(service);
    }

private:
    SC_HANDLE handle_;
};

class Win32ServiceAdmin final : public ServiceAdmin {
public:
    std::unique_ptr<ServiceManagerHandle> openManager(std::uint32_t& error) override {
        // The right to connect, which opening a service needs, comes with every manager handle.
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
        if (manager == nullptr) {
            error = GetLastError();
            return nullptr;
        }
        return std::make_unique<Win32ServiceManager>(manager);
    }
};

}  // namespace

ServiceAdmin& systemServiceAdmin() {
    // The object has no state, so all callers can share it.
    static Win32ServiceAdmin admin;
    return admin;
}

}  // namespace vostrel::platform
