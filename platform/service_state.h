// The states of a service, as a service reports them and as the tools read them back.
#pragma once

namespace vostrel::platform {

enum class ServiceState {
    Stopped,
    StartPending,
    StopPending,
    Running,
    ContinuePending,
    PausePending,
    Paused,
};

}  // namespace vostrel::platform
