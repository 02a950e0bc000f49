// The service manager's record of recovery actions, made from the portable ones.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/service_admin.h"

namespace vostrel::platform {

// SERVICE_FAILURE_ACTIONSA for ChangeServiceConfig2A, with the array of SC_ACTION that it points
// to; the reboot message and the command stay as they are (null).
class FailureActionsRecord {
public:
    FailureActionsRecord(const std::vector<RecoveryAction>& actions,
                         std::uint32_t resetPeriodSeconds);
    FailureActionsRecord(const FailureActionsRecord&) = delete;
    FailureActionsRecord& operator=(const FailureActionsRecord&) = delete;

    SERVICE_FAILURE_ACTIONSA* get() { return &record_; }

private:
    std::vector<SC_ACTION> actions_;
    SERVICE_FAILURE_ACTIONSA record_{};
};

}  // namespace vostrel::platform
