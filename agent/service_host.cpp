#include "agent/service_host.h"

namespace vostrel {

using platform::ServiceControl;
using platform::ServiceState;

namespace {

// Why a request to read the settings again is declined.
constexpr const char* kReloadDeclined =
    "the settings are read at start only; restart the service to apply changed settings";

}  // namespace

platform::ServiceStatusRecord makeStatusRecord(ServiceState state, std::uint32_t hostErrorCode,
                                               std::uint32_t serviceExitCode,
                                               std::uint32_t checkPoint, std::uint32_t waitHint) {
    platform::ServiceStatusRecord record;
    record.state = state;
    record.acceptsControls = state != ServiceState::StartPending;
    record.hostErrorCode = hostErrorCode;
    record.serviceExitCode = serviceExitCode;
    record.checkPoint = checkPoint;
    record.waitHint = waitHint;
    return record;
}

bool ServiceController::reportStatus(ServiceState state, std::uint32_t hostErrorCode,
                                     std::uint32_t serviceExitCode, std::uint32_t checkPoint,
                                     std::uint32_t waitHint) {
    lastState_.store(state);
    platform::ServiceStatusChannel* channel = channel_.load();
    const bool reported =
        channel != nullptr &&
        channel->setStatus(
            makeStatusRecord(state, hostErrorCode, serviceExitCode, checkPoint, waitHint));
    if (stateReported_) stateReported_(state);
    if (!reported) {
        control_.running.store(0);
        return false;
    }
    return true;
}

void ServiceController::reportLastStateAgain() { reportStatus(lastState_.load(), 0, 0, 0, 0); }

void ServiceController::cleanUp(std::uint32_t hostErrorCode, std::uint32_t serviceExitCode) {
    worker_.detach();
    reportStatus(ServiceState::Stopped, hostErrorCode, serviceExitCode, 0, 0);
}

void ServiceController::serviceMain(platform::ServiceStatusChannel& channel) {
    // Published first: the handler may be called as soon as it is registered.
    channel_.store(&channel);
    if (!channel.registerControlHandler()) return;  // No status can be reported without it.

    for (std::uint32_t checkPoint = 1; checkPoint <= 3; ++checkPoint) {
        if (!reportStatus(ServiceState::StartPending, 0, 0, checkPoint, 6000)) {
            cleanUp(channel.lastError());
            return;
        }
    }
    if (!worker_.startWorker()) {
        cleanUp(worker_.lastError());
        return;
    }
    if (!reportStatus(ServiceState::Running, 0, 0, 4, 0)) {
        cleanUp(channel.lastError());
        return;
    }
    worker_.waitForEnd();
    // A worker that could not set up its listener ends the service as failed, with the set-up's
    // code as the service's own exit code, so that the service manager counts a failure and its
    // recovery actions can run.
    cleanUp(0, worker_.endCode());
}

platform::ControlAnswer ServiceController::handleControl(ServiceControl control) {
    const bool running = control_.running.load() != 0;
    const bool paused = control_.paused.load() != 0;
    switch (control) {
        case ServiceControl::Stop:
            if (running && paused) {
                control_.paused.store(0);
                worker_.resume();
                reportStatus(ServiceState::Running, 0, 0, 0, 0);
            }
            reportStatus(ServiceState::StopPending, 0, 0, 1, 5000);
            control_.running.store(0);
            break;
        case ServiceControl::Pause:
            if (running && !paused) {
                reportStatus(ServiceState::PausePending, 0, 0, 1, 1000);
                control_.paused.store(1);
                worker_.pause();
                reportStatus(ServiceState::Paused, 0, 0, 0, 0);
            } else {
                reportLastStateAgain();
            }
            break;
        case ServiceControl::Continue:
            if (running && paused) {
                reportStatus(ServiceState::ContinuePending, 0, 0, 1, 1000);
                control_.paused.store(0);
                worker_.resume();
                reportStatus(ServiceState::Running, 0, 0, 0, 0);
            } else {
                reportLastStateAgain();
            }
            break;
        case ServiceControl::Shutdown:
            // The agent keeps serving until the system ends its process: the shutdown under way
            // is often the one that its own script began, and a card's command that comes
            // meanwhile (with two UPS units, the second card's) must still be taken and
            // answered. It has nothing to save, since every event is written when it happens
            // and the settings are only read, so it stops nothing and reports nothing.
            break;
        case ServiceControl::Reload:
            // The settings are read once, each time the worker starts; there is no way to take
            // new ones while the agent serves, so a changed file counts from the next start.
            // Nothing changes, so nothing is reported.
            return {kReloadDeclined};
        case ServiceControl::Interrogate:
        case ServiceControl::Other:
            reportLastStateAgain();
            break;
    }
    return {};
}

}  // namespace vostrel

namespace vostrel {

bool WorkerThread::startWorker() {
    control_.running.store(1);
    // The host's own error code, so that the service manager gets a code of its kind.
    lastError_ = thread_.start([this] {
        endCode_.store(static_cast<std::uint32_t>(runWorker(environment_, settings_, control_, gate_)));
    });
    if (lastError_ != 0) {
        control_.running.store(0);
        return false;
    }
    return true;
}

void WorkerThread::waitForEnd() {
    thread_.join();
}

void WorkerThread::detach() {
    thread_.detach();
}

}  // namespace vostrel
