// The Windows service control manager's numbers for the portable service states, controls and
// status records, shared by the agent's dispatcher and the installation tools.
#include "platform/win32/service_status.h"

namespace vostrel::platform {
namespace {

// Translates between the portable service types and the Windows ones in both directions. One table
// pairs states with their codes and serves both lookups. Status records built for the manager take
// their code from it, and statuses read from the manager take their state from it. Control codes
// are mapped separately by a switch.
struct StateCode {
    ServiceState state;
    DWORD code;
};

// A new state needs its row here; without one it would be reported to the manager as stopped.
constexpr StateCode kStateCodes[] = {
    {ServiceState::Stopped, SERVICE_STOPPED},
    {ServiceState::StartPending, SERVICE_START_PENDING},
    {ServiceState::StopPending, SERVICE_STOP_PENDING},
    {ServiceState::Running, SERVICE_RUNNING},
    {ServiceState::ContinuePending, SERVICE_CONTINUE_PENDING},
    {ServiceState::PausePending, SERVICE_PAUSE_PENDING},
    {ServiceState::Paused, SERVICE_PAUSED},
};

}  // namespace

DWORD serviceStateCode(ServiceState state) {
    for (const StateCode& entry : kStateCodes) {
        if (entry.state == state) return entry.code;
    }
    return SERVICE_STOPPED;
}

// An unknown code gives no state instead of a guessed one, so callers must handle the empty
// result.
std::optional<ServiceState> serviceStateOf(DWORD code) {
    for (const StateCode& entry : kStateCodes) {
        if (entry.code == code) return entry.state;
    }
    return std::nullopt;
}

ServiceStatus serviceStatusOf(const SERVICE_STATUS& reported) {
    ServiceStatus status;
    status.state = serviceStateOf(reported.dwCurrentState);
    status.exitCode = reported.dwWin32ExitCode;
    // The service's own code has meaning only beside ERROR_SERVICE_SPECIFIC_ERROR; otherwise
    // serviceExitCode keeps its default.
    if (reported.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
        status.serviceExitCode = reported.dwServiceSpecificExitCode;
    }
    return status;
}

SERVICE_STATUS toServiceStatus(const ServiceStatusRecord& record) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = serviceStateCode(record.state);
    status.dwControlsAccepted =
        record.acceptsControls
            ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN
            : 0;
    // The service's own code takes precedence over the host error. With serviceExitCode 3 the
    // manager gets 1066 (ERROR_SERVICE_SPECIFIC_ERROR) and 3; with serviceExitCode 0 and
    // hostErrorCode 5 it gets 5 and 0.
    status.dwWin32ExitCode =
        record.serviceExitCode != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : record.hostErrorCode;
    status.dwServiceSpecificExitCode = record.serviceExitCode;
    status.dwCheckPoint = record.checkPoint;
    status.dwWaitHint = record.waitHint;
    return status;
}

ServiceControl toServiceControl(DWORD control) {
    // No request here is a Reload: the manager's SERVICE_CONTROL_PARAMCHANGE goes only to a
    // service that accepts it (SERVICE_ACCEPT_PARAMCHANGE), which this one does not.
    switch (control) {
        case SERVICE_CONTROL_STOP:
            return ServiceControl::Stop;
        case SERVICE_CONTROL_PAUSE:
            return ServiceControl::Pause;
        case SERVICE_CONTROL_CONTINUE:
            return ServiceControl::Continue;
        // The manager may send this request even while no controls are accepted.
        case SERVICE_CONTROL_INTERROGATE:
            return ServiceControl::Interrogate;
        case SERVICE_CONTROL_SHUTDOWN:
            return ServiceControl::Shutdown;
        default:
            return ServiceControl::Other;
    }
}

}  // namespace vostrel::platform
