// The service control manager as the installation tools use it: create, open, query, stop,
// start, configure the recovery of and delete one service. Windows only; the tools are not built for other hosts.
//
// Failed calls hand back the system's error code (as GetLastError gives it on Windows), because
// the tools print it for the administrator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_state.h"

namespace vostrel::platform {

// A service's status as the manager reports it: its state and the codes that a service which
// has stopped left behind.
struct ServiceStatus {
    // Empty for a state that the manager reports but has no name for here.
    std::optional<ServiceState> state;
    // The exit code in the host's numbering, as the manager reports it.
    std::uint32_t exitCode = 0;
    // The service's own exit code, when exitCode says that the service stopped with one; empty
    // otherwise, whatever else the manager keeps.
    std::optional<std::uint32_t> serviceExitCode;
};

// What one stop request gave back.
struct StopRequestOutcome {
    bool ok = false;
    std::uint32_t error = 0;      // the system's code when the request failed
    bool statusReported = false;  // whether the manager reported the service's state with it
    std::optional<ServiceState> state;  // that state, when reported and named
};

// One recovery action of the service manager: what it does at a failure of the service.
struct RecoveryAction {
    enum class Kind { None, Restart };
    Kind kind = Kind::None;
    std::uint32_t delayMilliseconds = 0;  // the wait before the action
};

// An open service. Destroying it closes the handle.
class ServiceHandle {
public:
    virtual ~ServiceHandle() = default;
    // Reads the current status. Returns false with the error code on failure.
    virtual bool queryStatus(ServiceStatus& status, std::uint32_t& error) = 0;
    // Sends the stop control once, without waiting for the service to stop.
    virtual StopRequestOutcome requestStop() = 0;
    // Starts the service with no arguments. Returns false with the error code on failure.
    virtual bool start(std::uint32_t& error) = 0;
    // Deletes the service (the manager removes it once it has stopped). Returns false with the
    // error code on failure.
    virtual bool remove(std::uint32_t& error) = 0;
    // Sets the recovery actions: the first for the first failure, and so on, the last one for
    // every later failure too; the count of failures starts again after resetPeriodSeconds
    // without one. Returns false with the error code on failure.
    virtual bool setRecoveryActions(const std::vector<RecoveryAction>& actions,
                                    std::uint32_t resetPeriodSeconds, std::uint32_t& error) = 0;
    // Whether the recovery actions also answer a stop with an exit code other than 0 (a
    // failure that the service reports itself), not only the end of its process without a
    // stop. Returns false with the error code on failure.
    virtual bool setRecoveryOnNonCrashFailures(bool enabled, std::uint32_t& error) = 0;
};

// An open connection to the service control manager of the local computer. Destroying it
// closes the handle.
class ServiceManagerHandle {
public:
    virtual ~ServiceManagerHandle() = default;
    // Creates an own-process service that starts automatically at boot, with normal error
    // control, under the local system account, and opens it with all access. commandLine is
    // the program's path (quoted where it holds blanks) and its arguments. Returns null with
    // the error code on failure, an existing service included.
    virtual std::unique_ptr<ServiceHandle> createService(const std::string& name,
                                                         const std::string& displayName,
                                                         const std::string& commandLine,
                                                         std::uint32_t& error) = 0;
    // Opens an existing service with all access. Returns null with the error code on failure.
    virtual std::unique_ptr<ServiceHandle> openService(const std::string& name,
                                                       std::uint32_t& error) = 0;
};

class ServiceAdmin {
public:
    virtual ~ServiceAdmin() = default;
    // Opens the local service control manager with the right to create services. Returns null
    // with the error code on failure.
    virtual std::unique_ptr<ServiceManagerHandle> openManager(std::uint32_t& error) = 0;
};

// The host's service control manager.
ServiceAdmin& systemServiceAdmin();

}  // namespace vostrel::platform
