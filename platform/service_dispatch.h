// The host side of running the agent as a service: the Windows service control manager, or on
// other hosts a signal-driven stand-in (SIGTERM and SIGINT stop, SIGUSR1 pauses, SIGUSR2
// continues, SIGHUP asks for the settings to be read again). The host only delivers the
// requests; what each does is the service's to decide.
#pragma once

#include <cstdint>
#include <string>

#include "platform/service_state.h"

namespace vostrel::platform {

// The control requests that a host sends a service. Other stands for any request the service
// has no use for; it is answered like an interrogation.
enum class ServiceControl {
    Stop,
    Pause,
    Continue,
    Interrogate,
    // The system is shutting down (Windows only; systemd stops the service instead).
    Shutdown,
    // Read the settings again. Only the signal stand-in sends it (SIGHUP): the Windows service
    // manager sends its counterpart only to services that ask for it, and this one does not.
    Reload,
    Other,
};

// What a service made of one control request, besides the status reports it made. The Windows
// service manager shows a request's effect by the reported state alone; a signal's sender sees
// nothing, so the stand-in tells the administrator in the journal when a request was declined.
struct ControlAnswer {
    // Empty when the service took the request; otherwise why it declined it, in words for the
    // administrator.
    std::string declined;
};

// One status report, in the service's own terms; each host translates it into its manager's.
struct ServiceStatusRecord {
    ServiceState state = ServiceState::StartPending;
    // Whether the service takes the stop, pause, continue and shutdown requests.
    bool acceptsControls = false;
    // The host's error code of a failure that kept the service from running; 0 when none.
    std::uint32_t hostErrorCode = 0;
    // The service's own exit code; 0 when none. When set, it names the failure instead of
    // hostErrorCode.
    std::uint32_t serviceExitCode = 0;
    // The progress of a pending state, and how long in milliseconds until the next report.
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
};

// The channel from a running service to its manager.
class ServiceStatusChannel {
public:
    virtual ~ServiceStatusChannel() = default;
    // Registers the control handler under the dispatch name. Returns false on failure.
    virtual bool registerControlHandler() = 0;
    // Passes one status record to the manager. Returns false on failure.
    virtual bool setStatus(const ServiceStatusRecord& record) = 0;
    // The host's error code of the last failed call.
    virtual std::uint32_t lastError() = 0;
};

// What the agent gives the dispatcher.
class ServiceApplication {
public:
    virtual ~ServiceApplication() = default;
    // The service main; runs on a thread that the host provides and returns when the service
    // has stopped.
    virtual void serviceMain(ServiceStatusChannel& channel) = 0;
    // One control request; runs on the dispatcher's thread, one request at a time.
    virtual ControlAnswer handleControl(ServiceControl control) = 0;
};

// What a service tells its host's service manager besides its states: when it has begun to do
// its job, and one line of text for the administrator. A manager that takes neither (the
// Windows service control manager knows only states and exit codes) ignores both.
class ServiceAnnouncer {
public:
    virtual ~ServiceAnnouncer() = default;
    // The service now serves; statusText is its status line from then on.
    virtual void ready(const std::string& statusText) = 0;
    // A new status line.
    virtual void status(const std::string& statusText) = 0;
};

// The announcer of the manager that runs this process.
ServiceAnnouncer& systemServiceAnnouncer();

// The exit status of the program once the dispatcher has returned. On Windows 0: the service
// manager keeps the exit codes of the stopped state's report. Elsewhere the process's exit
// status is all a service manager sees, so it is 0 only when that report carried no exit code.
int serviceExitStatus();

// Holds back the host's control requests until the dispatcher takes them. The agent calls it
// first thing in main; where controls arrive as signals, a control that came earlier would
// otherwise end the process by the signal's default action. Does nothing on Windows, where
// the service manager delivers controls only through the dispatcher.
void holdControlRequests();

// Undoes holdControlRequests() for a run of the program that is no service (the configuration
// check, run by hand): where controls arrive as signals, an interrupt (Ctrl-C) and a stop
// request then end the process at once again, as they end any other command, and a request
// that came earlier and was held ends it now. Call it before any other thread starts. Does
// nothing on Windows, where Ctrl-C ends a console program that sets no handler of its own.
void releaseControlRequests();

// Runs the service dispatcher on the calling thread under the dispatch name. Returns 0 after
// the service has stopped, or the host's error code when the dispatcher could not be started
// (on Windows, when the program was not started by the service control manager).
std::uint32_t runServiceDispatcher(const char* dispatchName, ServiceApplication& application);

}  // namespace vostrel::platform
