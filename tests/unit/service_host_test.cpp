#include "agent/service_host.h"

#include <gtest/gtest.h>

#include "fakes/fake_agent_platform.h"

namespace vostrel {
namespace {

class FakeWorkerHost : public WorkerHost {
public:
    explicit FakeWorkerHost(ControlState& control) : control_(control) {}
    bool startWorker() override {
        calls.push_back("start");
        if (!startSucceeds) return false;
        control_.running = 1;
        return true;
    }
    void pause() override { calls.push_back("pause"); }
    void resume() override { calls.push_back("resume"); }
    void waitForEnd() override { calls.push_back("wait"); }
    void closeHandle() override { calls.push_back("close"); }
    std::uint32_t lastError() override { return 8; }
    std::uint32_t endCode() override { return workerEndCode; }

    std::vector<std::string> calls;
    bool startSucceeds = true;
    std::uint32_t workerEndCode = 0;

private:
    ControlState& control_;
};

struct Report {
    std::uint32_t state;
    std::uint32_t checkPoint;
    std::uint32_t waitHint;
    std::uint32_t win32ExitCode;
    bool operator==(const Report& o) const {
        return state == o.state && checkPoint == o.checkPoint && waitHint == o.waitHint &&
               win32ExitCode == o.win32ExitCode;
    }
};

std::ostream& operator<<(std::ostream& out, const Report& r) {
    return out << "{state " << r.state << ", cp " << r.checkPoint << ", hint " << r.waitHint
               << ", exit " << r.win32ExitCode << "}";
}

std::vector<Report> reports(fakes::FakeStatusChannel& channel) {
    std::vector<Report> out;
    for (const auto& r : channel.snapshot()) {
        out.push_back(Report{r.currentState, r.checkPoint, r.waitHint, r.win32ExitCode});
    }
    return out;
}

TEST(StatusRecordTest, MembersFollowTheState) {
    const auto pending = makeStatusRecord(kServiceStartPending, 0, 0, 2, 6000);
    EXPECT_EQ(pending.serviceType, 16u);
    EXPECT_EQ(pending.controlsAccepted, 0u);
    EXPECT_EQ(pending.checkPoint, 2u);
    EXPECT_EQ(pending.waitHint, 6000u);
    for (std::uint32_t state : {kServiceRunning, kServicePaused, kServiceStopPending, kServiceStopped}) {
        EXPECT_EQ(makeStatusRecord(state, 0, 0, 0, 0).controlsAccepted, 7u) << state;
    }
    EXPECT_EQ(makeStatusRecord(kServiceStopped, 5, 0, 0, 0).win32ExitCode, 5u);
    const auto specific = makeStatusRecord(kServiceStopped, 5, 42, 0, 0);
    EXPECT_EQ(specific.win32ExitCode, 1066u);
    EXPECT_EQ(specific.serviceSpecificExitCode, 42u);
}

TEST(ServiceMainTest, ReportsStartUpRunningAndStoppedAroundTheWorker) {
    ControlState control;
    FakeWorkerHost worker(control);
    ServiceController controller(control, worker);
    fakes::FakeStatusChannel channel;
    controller.serviceMain(channel);

    EXPECT_EQ(reports(channel), (std::vector<Report>{{kServiceStartPending, 1, 6000, 0},
                                                     {kServiceStartPending, 2, 6000, 0},
                                                     {kServiceStartPending, 3, 6000, 0},
                                                     {kServiceRunning, 4, 0, 0},
                                                     {kServiceStopped, 0, 0, 0}}));
    EXPECT_EQ(worker.calls, (std::vector<std::string>{"start", "wait", "close"}));
}

TEST(ServiceMainTest, AWorkerThatCouldNotListenEndsTheServiceWithItsCode) {
    // Reported as a clean stop, a failed listener would leave the service manager's recovery
    // actions idle and the computer unguarded.
    const std::uint32_t codes[] = {kListenStartupFailed, kListenSocketFailed, kListenBindFailed,
                                   kListenListenFailed};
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
        EXPECT_EQ(records.back().currentState, kServiceStopped);
        EXPECT_EQ(records.back().win32ExitCode, 1066u);
        EXPECT_EQ(records.back().serviceSpecificExitCode, code);
        EXPECT_EQ(records[records.size() - 2].currentState, kServiceRunning);
    }
}

TEST(ServiceMainTest, EveryReportedStateIsPassedOn) {
    ControlState control;
    FakeWorkerHost worker(control);
    std::vector<std::uint32_t> seen;
    ServiceController controller(control, worker, [&](std::uint32_t state) { seen.push_back(state); });
    fakes::FakeStatusChannel channel;
    channel.failAtReport = 3;  // the running report fails, and is still passed on
    controller.serviceMain(channel);
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{kServiceStartPending, kServiceStartPending,
                                                kServiceStartPending, kServiceRunning,
                                                kServiceStopped}));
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
    const Case cases[] = {
        {"handler not registered", false, -1, true, {}, {}},
        {"second start-up report fails", true, 1, true,
         {{kServiceStartPending, 1, 6000, 0}, {kServiceStartPending, 2, 6000, 0},
          {kServiceStopped, 0, 0, 1234}},
         {"close"}},
        {"worker thread not created", true, -1, false,
         {{kServiceStartPending, 1, 6000, 0}, {kServiceStartPending, 2, 6000, 0},
          {kServiceStartPending, 3, 6000, 0}, {kServiceStopped, 0, 0, 8}},
         {"start", "close"}},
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
        std::uint32_t lastState;
        int running;
        int paused;
        std::uint32_t control;
        std::vector<Report> expected;
        std::vector<std::string> calls;
        int runningAfter;
        int pausedAfter;
    };
    const Case cases[] = {
        {"stop while running", kServiceRunning, 1, 0, kControlStop,
         {{kServiceStopPending, 1, 5000, 0}}, {}, 0, 0},
        {"stop while paused lets go first", kServicePaused, 1, 1, kControlStop,
         {{kServiceRunning, 0, 0, 0}, {kServiceStopPending, 1, 5000, 0}}, {"resume"}, 0, 0},
        {"stop when not running", kServiceRunning, 0, 0, kControlStop,
         {{kServiceStopPending, 1, 5000, 0}}, {}, 0, 0},
        {"pause while running", kServiceRunning, 1, 0, kControlPause,
         {{kServicePausePending, 1, 1000, 0}, {kServicePaused, 0, 0, 0}}, {"pause"}, 1, 1},
        {"pause while paused", kServicePaused, 1, 1, kControlPause, {{kServicePaused, 0, 0, 0}}, {},
         1, 1},
        {"pause while stopping", kServiceStopPending, 0, 0, kControlPause,
         {{kServiceStopPending, 0, 0, 0}}, {}, 0, 0},
        {"continue while paused", kServicePaused, 1, 1, kControlContinue,
         {{kServiceContinuePending, 1, 1000, 0}, {kServiceRunning, 0, 0, 0}}, {"resume"}, 1, 0},
        {"continue while running", kServiceRunning, 1, 0, kControlContinue,
         {{kServiceRunning, 0, 0, 0}}, {}, 1, 0},
        {"interrogate while paused", kServicePaused, 1, 1, kControlInterrogate,
         {{kServicePaused, 0, 0, 0}}, {}, 1, 1},
        {"shutdown does nothing", kServiceRunning, 1, 0, kControlShutdown, {}, {}, 1, 0},
        {"unknown control", kServiceRunning, 1, 0, 200, {{kServiceRunning, 0, 0, 0}}, {}, 1, 0},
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
        controller.reportStatus(c.lastState, 0, 0, 0, 0);
        channel.records.clear();
        control.running = c.running;
        control.paused = c.paused;

        controller.handleControl(c.control);
        EXPECT_EQ(reports(channel), c.expected);
        EXPECT_EQ(worker.calls, c.calls);
        EXPECT_EQ(control.running.load(), c.runningAfter);
        EXPECT_EQ(control.paused.load(), c.pausedAfter);
    }
}

TEST(ControlHandlerTest, FailedLaterReportRequestsAStop) {
    ControlState control;
    FakeWorkerHost worker(control);
    ServiceController controller(control, worker);
    fakes::FakeStatusChannel channel;
    controller.serviceMain(channel);
    channel.failAtReport = static_cast<int>(channel.records.size());
    control.running = 1;
    controller.handleControl(kControlInterrogate);
    EXPECT_EQ(control.running.load(), 0);
}

}  // namespace
}  // namespace vostrel
