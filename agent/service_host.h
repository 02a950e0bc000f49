// The agent's side of the service protocol: the service main, the status reports and what each
// control request does in each state (ServiceController::handleControl). The host (service
// control manager or signal stand-in) only delivers the requests and is behind
// platform::ServiceStatusChannel, the worker behind WorkerHost.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "agent/worker.h"
#include "platform/service_dispatch.h"
#include "platform/system.h"

namespace vostrel {

constexpr const char* kDispatchName = "VostrelCommand";

// The status record for one report. The service accepts controls in every state but the
// start-up's.
platform::ServiceStatusRecord makeStatusRecord(platform::ServiceState state,
                                               std::uint32_t hostErrorCode,
                                               std::uint32_t serviceExitCode,
                                               std::uint32_t checkPoint, std::uint32_t waitHint);

// The worker as the service host sees it.
class WorkerHost {
public:
    virtual ~WorkerHost() = default;
    // Raises the running flag and starts the worker thread; false (flag cleared) on failure.
    virtual bool startWorker() = 0;
    // Pauses the worker.
    virtual void pause() = 0;
    // Lets a paused worker continue.
    virtual void resume() = 0;
    // Waits without a time limit until the worker has ended.
    virtual void waitForEnd() = 0;
    // Detaches the worker thread: the service no longer waits for it, and a thread still
    // running ends with the process.
    virtual void detach() = 0;
    // The host's error code of the last failure.
    virtual std::uint32_t lastError() = 0;
    // The code the worker ended with, once it has ended: 0 after a stop request, else the
    // failure code of the listening set-up that kept it from serving.
    virtual std::uint32_t endCode() = 0;
};

// The worker on a thread of its own.
class WorkerThread : public WorkerHost {
public:
    WorkerThread(WorkerEnvironment& environment, AgentSettings& settings, ControlState& control)
        : environment_(environment), settings_(settings), control_(control) {}
    bool startWorker() override;
    void pause() override { gate_.pause(); }
    void resume() override { gate_.resume(); }
    void waitForEnd() override;
    void detach() override;
    std::uint32_t lastError() override { return lastError_; }
    std::uint32_t endCode() override { return endCode_.load(); }

private:
    WorkerEnvironment& environment_;
    AgentSettings& settings_;
    ControlState& control_;
    WorkerGate gate_;
    platform::JoinableThread thread_;
    std::uint32_t lastError_ = 0;
    std::atomic<std::uint32_t> endCode_{0};
};

class ServiceController : public platform::ServiceApplication {
public:
    // stateReported, when given, is told the state of every status report, after it is made.
    ServiceController(ControlState& control, WorkerHost& worker,
                      std::function<void(platform::ServiceState)> stateReported = {})
        : control_(control), worker_(worker), stateReported_(std::move(stateReported)) {}

    void serviceMain(platform::ServiceStatusChannel& channel) override;
    platform::ControlAnswer handleControl(platform::ServiceControl control) override;

    // Fills and passes one status record and remembers its state; on failure requests a stop.
    bool reportStatus(platform::ServiceState state, std::uint32_t hostErrorCode,
                      std::uint32_t serviceExitCode, std::uint32_t checkPoint,
                      std::uint32_t waitHint);

    platform::ServiceState lastReportedState() const { return lastState_.load(); }

private:
    void reportLastStateAgain();
    // Reports the stopped state with the two exit codes, after detaching the worker thread.
    void cleanUp(std::uint32_t hostErrorCode, std::uint32_t serviceExitCode = 0);

    ControlState& control_;
    WorkerHost& worker_;
    std::function<void(platform::ServiceState)> stateReported_;
    std::atomic<platform::ServiceStatusChannel*> channel_{nullptr};
    // The host holds a service as starting until its first report.
    std::atomic<platform::ServiceState> lastState_{platform::ServiceState::StartPending};
};

}  // namespace vostrel
