// The Windows service control manager's numbers for the service's status reports and control
// requests.
#pragma once

#include <windows.h>

#include <optional>

#include "platform/service_dispatch.h"
#include "platform/service_state.h"

namespace vostrel::platform {

// The manager's number for each state, both ways.
DWORD serviceStateCode(ServiceState state);
// Empty for a number that names no state.
std::optional<ServiceState> serviceStateOf(DWORD code);

// The manager's record of one report: an own-process service that, when it accepts controls,
// takes stop, pause and continue, and shutdown. A service-specific exit code goes with
// ERROR_SERVICE_SPECIFIC_ERROR, which tells the manager to read it.
SERVICE_STATUS toServiceStatus(const ServiceStatusRecord& record);

// The request of one SERVICE_CONTROL_* value; a value without a request of its own (a user
// code, a device or session event) is ServiceControl::Other.
ServiceControl toServiceControl(DWORD control);

}  // namespace vostrel::platform
