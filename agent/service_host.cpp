#include "agent/service_host.h"

namespace vostrel {

using platform::ServiceControl;
using platform::ServiceState;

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
    worker_.closeHandle();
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

void ServiceController::handleControl(ServiceControl control) {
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
            break;
        case ServiceControl::Interrogate:
        case ServiceControl::Other:
            reportLastStateAgain();
            break;
    }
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

void WorkerThread::closeHandle() {
    thread_.detach();
}

}  // namespace vostrel
