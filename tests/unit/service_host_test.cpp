/*
 * Drives the service controller through its whole life with a fake worker and a fake status
 * channel, on the test's own thread. The main routine registers its handler, reports three
 * start-up steps, starts the worker, reports Running, waits, detaches and reports Stopped; the
 * tests compare the list of reports and the list of worker calls. Control requests act through the
 * shared running and paused flags, which the tests set beforehand and read afterwards. The fake's
 * wait returns at once, so one call of the main routine goes all the way to Stopped.
 */
#include "agent/service_host.h"

#include <gtest/gtest.h>

#include "fakes/fake_agent_platform.h"

namespace vostrel {
namespace platform {

// Names the states in the failure messages of the tests below.
void PrintTo(ServiceState state, std::ostream* out) {
    // Indexed by the numeric value of the state, so the names must follow the order of the
    // enumeration, and a new state needs its name at the same position. The function sits in the
    // namespace of the enumeration so that GoogleTest finds it by argument-dependent lookup.
    static const char* const kNames[] = {"Stopped", "StartPending",    "StopPending",
                                         "Running", "ContinuePending", "PausePending",
                                         "Paused"};
    *out << kNames[static_cast<int>(state)];
}

}  // namespace platform

namespace {

using platform::ServiceControl;
using platform::ServiceState;

// Records the order of the controller's calls and does no work. It keeps a reference to the
// control flags, so each test declares those before the worker.
class FakeWorkerHost : public WorkerHost {
public:
    explicit FakeWorkerHost(ControlState& control) : control_(control) {}
    bool startWorker() override {
        calls.push_back("start");
        // A refused start is still listed as a call but leaves running at 0, which the failure
        // cases check at the end.
        if (!startSucceeds) return false;
        control_.running = 1;
        return true;
    }
    void pause() override { calls.push_back("pause"); }
    void resume() override { calls.push_back("resume"); }
    void waitForEnd() override { calls.push_back("wait"); }
    void detach() override { calls.push_back("detach"); }
    // This value turns up as the host error of the Stopped report when the worker could not be
    // started.
    std::uint32_t lastError() override { return 8; }
    std::uint32_t endCode() override { return workerEndCode; }

    std::vector<std::string> calls;
    bool startSucceeds = true;
    std::uint32_t workerEndCode = 0;

private:
    ControlState& control_;
};

// Holds only the members that the expected lists spell out. The service's own exit code is not
// among them, so a test concerned with it has to read the channel's records directly.
struct Report {
    ServiceState state;
    std::uint32_t checkPoint;
    std::uint32_t waitHint;
    std::uint32_t hostErrorCode;
    bool operator==(const Report& o) const {
        return state == o.state && checkPoint == o.checkPoint && waitHint == o.waitHint &&
               hostErrorCode == o.hostErrorCode;
    }
};

std::ostream& operator<<(std::ostream& out, const Report& r) {
    out << "{state ";
    platform::PrintTo(r.state, &out);
    return out << ", cp " << r.checkPoint << ", hint " << r.waitHint << ", error "
               << r.hostErrorCode << "}";
}

std::vector<Report> reports(fakes::FakeStatusChannel& channel) {
    std::vector<Report> out;
    for (const auto& r : channel.snapshot()) {
        out.push_back(Report{r.state, r.checkPoint, r.waitHint, r.hostErrorCode});
    }
    return out;
}

TEST(StatusRecordTest, MembersFollowTheState) {
    // After the state come the host error, the service's own exit code, the check point and the
    // wait hint. StartPending is the one state in which no controls are accepted.
    const auto pending = makeStatusRecord(ServiceState::StartPending, 0, 0, 2, 6000);
    EXPECT_EQ(pending.state, ServiceState::StartPending);
    EXPECT_FALSE(pending.acceptsControls);
    EXPECT_EQ(pending.checkPoint, 2u);
    EXPECT_EQ(pending.waitHint, 6000u);
    for (ServiceState state :
         {ServiceState::Running, ServiceState::Paused, ServiceState::PausePending,
          ServiceState::ContinuePending, ServiceState::StopPending, ServiceState::Stopped}) {
        EXPECT_TRUE(makeStatusRecord(state, 0, 0, 0, 0).acceptsControls)
            << testing::PrintToString(state);
    }
    const auto failed = makeStatusRecord(ServiceState::Stopped, 5, 0, 0, 0);
    EXPECT_EQ(failed.hostErrorCode, 5u);
    EXPECT_EQ(failed.serviceExitCode, 0u);
    // Both codes are carried side by side; neither replaces the other.
    const auto specific = makeStatusRecord(ServiceState::Stopped, 5, 42, 0, 0);
    EXPECT_EQ(specific.hostErrorCode, 5u);
    EXPECT_EQ(specific.serviceExitCode, 42u);
}

TEST(ServiceMainTest, ReportsStartUpRunningAndStoppedAroundTheWorker) {
    ControlState control;
    FakeWorkerHost worker(control);
    ServiceController controller(control, worker);
    fakes::FakeStatusChannel channel;
    controller.serviceMain(channel);

    // The check point rises with each report of the start-up, up to 4 for Running, and returns to
    // 0 at the end. The 6000 hint goes with the pending reports only.
    EXPECT_EQ(reports(channel), (std::vector<Report>{{ServiceState::StartPending, 1, 6000, 0},
                                                     {ServiceState::StartPending, 2, 6000, 0},
                                                     {ServiceState::StartPending, 3, 6000, 0},
                                                     {ServiceState::Running, 4, 0, 0},
                                                     {ServiceState::Stopped, 0, 0, 0}}));
    EXPECT_EQ(worker.calls, (std::vector<std::string>{"start", "wait", "detach"}));
}

TEST(ServiceMainTest, AWorkerThatCouldNotListenEndsTheServiceWithItsCode) {
    // Reported as a clean stop, a failed listener would leave the service manager's recovery
    // actions idle and the computer unguarded.
    const std::uint32_t codes[] = {kListenStartupFailed, kListenSocketFailed, kListenBindFailed,
                                   kListenListenFailed, kListenAcceptThreadFailed};
    for (std::uint32_t code : codes) {
        SCOPED_TRACE(code);
        ControlState control;
        FakeWorkerHost worker(control);
        worker.workerEndCode = code;
        ServiceController controller(control, worker);
        fakes::FakeStatusChannel channel;
        controller.serviceMain(channel);
        const auto records = channel.snapshot();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().state, ServiceState::Stopped);
        // The worker's end code travels as the service's own exit code while the host error stays
        // 0; an error in starting the worker is reported the other way round.
        EXPECT_EQ(records.back().serviceExitCode, code);
        EXPECT_EQ(records.back().hostErrorCode, 0u);
        // The failure becomes known only when the wait is over, so the service has already been
        // reported as running by then.
        EXPECT_EQ(records[records.size() - 2].state, ServiceState::Running);
    }
}

TEST(ServiceMainTest, EveryReportedStateIsPassedOn) {
    ControlState control;
    FakeWorkerHost worker(control);
    std::vector<ServiceState> seen;
    // The callback collects states independently of the channel, which is how a report that the
    // channel refused can still be seen here.
    ServiceController controller(control, worker,
                                 [&](ServiceState state) { seen.push_back(state); });
    fakes::FakeStatusChannel channel;
    channel.failAtReport = 3;  // the running report fails, and is still passed on
    controller.serviceMain(channel);
    EXPECT_EQ(seen, (std::vector<ServiceState>{ServiceState::StartPending,
                                               ServiceState::StartPending,
                                               ServiceState::StartPending, ServiceState::Running,
                                               ServiceState::Stopped}));
}

TEST(ServiceMainTest, FailuresEndTheServiceMainEarly) {
    struct Case {
        const char* name;
        bool registerSucceeds;
        int failAtReport;
        bool workerStarts;
        std::vector<Report> expected;
        std::vector<std::string> calls;
    };
    // Reports are counted from zero and -1 means none fails, so 1 stands for the second. A failed
    // report is still listed by the fake. Without a registered handler there is no way to report
    // anything, and not even detach is called; the other two failures end with a Stopped report
    // carrying the error and with a detach. The worker is started only after the third start-up
    // report has gone through.
    const Case cases[] = {
        {"handler not registered", false, -1, true, {}, {}},
        {"second start-up report fails", true, 1, true,
         {{ServiceState::StartPending, 1, 6000, 0}, {ServiceState::StartPending, 2, 6000, 0},
          {ServiceState::Stopped, 0, 0, 1234}},
         {"detach"}},
        {"worker thread not created", true, -1, false,
         {{ServiceState::StartPending, 1, 6000, 0}, {ServiceState::StartPending, 2, 6000, 0},
          {ServiceState::StartPending, 3, 6000, 0}, {ServiceState::Stopped, 0, 0, 8}},
         {"start", "detach"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlState control;
        FakeWorkerHost worker(control);
        worker.startSucceeds = c.workerStarts;
        ServiceController controller(control, worker);
        fakes::FakeStatusChannel channel;
        channel.registerSucceeds = c.registerSucceeds;
        channel.failAtReport = c.failAtReport;
        controller.serviceMain(channel);
        EXPECT_EQ(reports(channel), c.expected);
        EXPECT_EQ(worker.calls, c.calls);
        EXPECT_EQ(control.running.load(), 0);
    }
}

TEST(ControlHandlerTest, ControlTable) {
    struct Case {
        const char* name;
        ServiceState lastState;
        int running;
        int paused;
        ServiceControl control;
        std::vector<Report> expected;
        std::vector<std::string> calls;
        int runningAfter;
        int pausedAfter;
    };
    // A request that changes nothing repeats the last state with check point and hint at 0, except
    // Shutdown and Reload, which report nothing. Stopping a paused worker first resumes it and
    // reports Running, since a worker held in its pause could not come to its end. Stop only
    // clears the flag and reports StopPending; Stopped is left to the main routine once its wait
    // is over.
    const Case cases[] = {
        {"stop while running", ServiceState::Running, 1, 0, ServiceControl::Stop,
         {{ServiceState::StopPending, 1, 5000, 0}}, {}, 0, 0},
        {"stop while paused lets go first", ServiceState::Paused, 1, 1, ServiceControl::Stop,
         {{ServiceState::Running, 0, 0, 0}, {ServiceState::StopPending, 1, 5000, 0}}, {"resume"}, 0, 0},
        {"stop when not running", ServiceState::Running, 0, 0, ServiceControl::Stop,
         {{ServiceState::StopPending, 1, 5000, 0}}, {}, 0, 0},
        {"pause while running", ServiceState::Running, 1, 0, ServiceControl::Pause,
         {{ServiceState::PausePending, 1, 1000, 0}, {ServiceState::Paused, 0, 0, 0}}, {"pause"}, 1, 1},
        {"pause while paused", ServiceState::Paused, 1, 1, ServiceControl::Pause, {{ServiceState::Paused, 0, 0, 0}}, {},
         1, 1},
        {"pause while stopping", ServiceState::StopPending, 0, 0, ServiceControl::Pause,
         {{ServiceState::StopPending, 0, 0, 0}}, {}, 0, 0},
        {"continue while paused", ServiceState::Paused, 1, 1, ServiceControl::Continue,
         {{ServiceState::ContinuePending, 1, 1000, 0}, {ServiceState::Running, 0, 0, 0}}, {"resume"}, 1, 0},
        {"continue while running", ServiceState::Running, 1, 0, ServiceControl::Continue,
         {{ServiceState::Running, 0, 0, 0}}, {}, 1, 0},
        {"interrogate while paused", ServiceState::Paused, 1, 1, ServiceControl::Interrogate,
         {{ServiceState::Paused, 0, 0, 0}}, {}, 1, 1},
        {"shutdown does nothing", ServiceState::Running, 1, 0, ServiceControl::Shutdown, {}, {}, 1, 0},
        {"reload changes nothing", ServiceState::Running, 1, 0, ServiceControl::Reload, {}, {}, 1, 0},
        {"reload while paused changes nothing", ServiceState::Paused, 1, 1, ServiceControl::Reload, {}, {}, 1, 1},
        {"unknown control", ServiceState::Running, 1, 0, ServiceControl::Other, {{ServiceState::Running, 0, 0, 0}}, {}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlState control;
        FakeWorkerHost worker(control);
        ServiceController controller(control, worker);
        // The real start-up attaches the channel; then the case's last reported state is set.
        fakes::FakeStatusChannel channel;
        controller.serviceMain(channel);
        worker.calls.clear();
        // The main routine has just ended with Stopped, so the case's own last state is put in its
        // place. The lists are cleared around this step to keep the start-up and this report out
        // of the comparison.
        controller.reportStatus(c.lastState, 0, 0, 0, 0);
        channel.records.clear();
        // The flags are set after the main routine because starting the fake worker sets running
        // to 1 itself.
        control.running = c.running;
        control.paused = c.paused;

        controller.handleControl(c.control);
        // Reports and worker calls are kept in separate lists, so the order between a report and a
        // call is not checked here.
        EXPECT_EQ(reports(channel), c.expected);
        EXPECT_EQ(worker.calls, c.calls);
        EXPECT_EQ(control.running.load(), c.runningAfter);
        EXPECT_EQ(control.paused.load(), c.pausedAfter);
    }
}

TEST(ControlHandlerTest, OnlyAReloadIsDeclinedAndTheAdministratorIsToldWhy) {
    const ServiceControl controls[] = {ServiceControl::Stop,        ServiceControl::Pause,
                                       ServiceControl::Continue,    ServiceControl::Interrogate,
                                       ServiceControl::Shutdown,    ServiceControl::Reload,
                                       ServiceControl::Other};
    for (const ServiceControl request : controls) {
        SCOPED_TRACE(static_cast<int>(request));
        // Each request gets a fresh controller, because a Stop or Pause would change the state the
        // next one meets.
        ControlState control;
        FakeWorkerHost worker(control);
        ServiceController controller(control, worker);
        fakes::FakeStatusChannel channel;
        controller.serviceMain(channel);
        control.running = 1;
        const platform::ControlAnswer answer = controller.handleControl(request);
        if (request == ServiceControl::Reload) {
            EXPECT_EQ(answer.declined,
                      "the settings are read at start only; restart the service to apply "
                      "changed settings");
        } else {
            // An empty text means the request was not declined, which also holds for an unknown
            // control.
            EXPECT_EQ(answer.declined, "");
        }
    }
}

TEST(ControlHandlerTest, FailedLaterReportRequestsAStop) {
    ControlState control;
    FakeWorkerHost worker(control);
    ServiceController controller(control, worker);
    fakes::FakeStatusChannel channel;
    controller.serviceMain(channel);
    // Counted from zero, the number of reports so far is the index of the next one, so the answer
    // to the request below is the one that fails.
    channel.failAtReport = static_cast<int>(channel.records.size());
    control.running = 1;
    controller.handleControl(ServiceControl::Interrogate);
    // Interrogate by itself leaves running untouched, as the table above shows, so the cleared
    // flag can only come from the failed report. A service that can no longer report its state
    // asks its worker to end.
    EXPECT_EQ(control.running.load(), 0);
}

}  // namespace
}  // namespace vostrel
