// The Windows service control manager's numbers behind the portable service states, status
// records and control requests. The agent's dispatcher and the installation tools' service
// administration both use them, so they live apart from either (service_status.cpp).
#pragma once

#include <windows.h>

#include <optional>

#include "platform/service_admin.h"
#include "platform/service_dispatch.h"
#include "platform/service_state.h"

namespace vostrel::platform {

// The manager's number for each state, both ways.
DWORD serviceStateCode(ServiceState state);
// Empty for a number that names no state.
std::optional<ServiceState> serviceStateOf(DWORD code);

// A status that the manager reported, in the service's own terms: the service-specific exit
// code counts only when the exit code is ERROR_SERVICE_SPECIFIC_ERROR.
ServiceStatus serviceStatusOf(const SERVICE_STATUS& reported);

// The manager's record of one report: an own-process service that, when it accepts controls,
// takes stop, pause and continue, and shutdown. A service-specific exit code goes with
// ERROR_SERVICE_SPECIFIC_ERROR, which tells the manager to read it.
SERVICE_STATUS toServiceStatus(const ServiceStatusRecord& record);

// The request of one SERVICE_CONTROL_* value; a value without a request of its own (a user
// code, a device or session event) is ServiceControl::Other.
ServiceControl toServiceControl(DWORD control);

}  // namespace vostrel::platform
