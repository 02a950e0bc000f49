// The two removal tools' command flows over a simulated service manager and registry.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_install_platform.h"
#include "platform/console.h"
#include "install/stopper/stopper_command.h"
#include "install/uninstall/uninstall_command.h"

namespace vostrel {
namespace {

using fakes::InstallRig;
using platform::ServiceState;

// A registry message as standard error carries it: in code page 932 on Windows.
std::string onConsole(const std::string& utf8) {
    return platform::toConsoleEncoding(utf8);
}

enum class Tool { Skarvel, Uninstall };

// Builds the argv that the tool's entry point would receive and returns its exit code. The list is
// taken by value, so inserting the program name leaves the caller's table untouched; {"x"} becomes
// two entries and argc is 2. Console text, call log and simulated state all stay in the rig for
// the test to examine afterwards.
int run(Tool tool, InstallRig& rig, std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), tool == Tool::Skarvel ? "Skarvel" : "uninstall");
    const int argc = static_cast<int>(arguments.size());
    return tool == Tool::Skarvel ? runStopper(argc, arguments.data(), rig.host)
                                 : runUninstall(argc, arguments.data(), rig.host);
}

// A rig with the agent installed, running, and registered as event source.
struct InstalledRig : InstallRig {
    // Every test starts from this state and then changes only what its scenario needs, such as the
    // service state or a planned failure. Each case builds a new rig, so nothing leaks from one
    // case to the next.
    InstalledRig() {
        services.installRunning();
        registry.keys[kSourceKey] = {{"TypesSupported", "REG_DWORD 7"}};
    }
};

// Matches a whole log entry, arguments included, so "ControlService stop" is found but
// "ControlService" alone would not be.
bool called(const fakes::CallLog& log, const std::string& call) {
    return std::find(log.begin(), log.end(), call) != log.end();
}

// The full call order both tools must produce when nothing fails. The stop request comes before
// the delete, the service handle is closed before the manager handle, and the registry is opened
// only after both are closed. Tests compare the entire log, so an extra, missing or reordered call
// fails them.
const fakes::CallLog kRemovalOfRunningService = {
    "OpenSCManager",
    "OpenService VostrelSrv",
    "QueryServiceStatus",
    "ControlService stop",
    "DeleteService",
    "CloseServiceHandle service",
    "CloseServiceHandle manager",
    "RegOpenKeyEx SYSTEM\\CurrentControlSet\\Services\\Eventlog\\System",
    "RegDeleteKey Vostrel",
    "RegCloseKey",
};

TEST(RemovalUsageTest, WrongCommandLinesPrintTheUsageAndTouchNothing) {
    struct Case {
        Tool tool;
        std::vector<const char*> arguments;
        const char* usage;
    };
    const char* skarvelUsage =
        "USAGE:\n"
        "    Skarvel <service_name>\n"
        "      service_name----------service name\n";
    const char* uninstallUsage =
        "USAGE:\n"
        "    uninstall /s\n"
        "      remove----------Remove a service.(from the registry).\n";
    // Skarvel is rejected with no argument and with two, while the other tests run it with exactly
    // one. For uninstall the count does not decide: a lone argument that selects no action also
    // ends in the usage text.
    const Case cases[] = {
        {Tool::Skarvel, {}, skarvelUsage},
        {Tool::Skarvel, {"VostrelSrv", "x"}, skarvelUsage},
        {Tool::Uninstall, {}, uninstallUsage},
        {Tool::Uninstall, {"STOP"}, uninstallUsage},
        {Tool::Uninstall, {"removal"}, uninstallUsage},
        {Tool::Uninstall, {"/s"}, uninstallUsage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        InstalledRig rig;
        // The -1 is reserved here for command-line errors. Removals that fail later still return
        // 0, as the failure tests below check.
        EXPECT_EQ(run(c.tool, rig, c.arguments), -1);
        EXPECT_EQ(rig.console.text(), c.usage);
        EXPECT_EQ(rig.log, fakes::CallLog{});
    }
}

// Selection is case-sensitive and accepts longer words that begin with a keyword: "removeall"
// selects Remove, but "removal" and "sto" select nothing. A later match replaces an earlier one,
// and words that match nothing leave the choice alone, so {"x", "stop", "y"} still gives Stop.
TEST(RemovalUsageTest, UninstallTakesTheLastArgumentThatSelectsSomething) {
    struct Case {
        std::vector<const char*> arguments;
        UninstallAction expected;
    };
    const Case cases[] = {
        {{"remove"}, UninstallAction::Remove},
        {{"stop"}, UninstallAction::Stop},
        {{"remove", "stop"}, UninstallAction::Stop},
        {{"stop", "remove"}, UninstallAction::Remove},
        {{"removeall"}, UninstallAction::Remove},
        {{"stopped"}, UninstallAction::Stop},
        {{"x", "stop", "y"}, UninstallAction::Stop},
        {{"STOP"}, UninstallAction::None},
        {{"Remove"}, UninstallAction::None},
        {{"removal"}, UninstallAction::None},
        {{"sto"}, UninstallAction::None},
        {{"/s"}, UninstallAction::None},
        {{}, UninstallAction::None},
    };
    for (const auto& c : cases) {
        // The case is const, so the program name goes into a copy. An empty argument list
        // therefore reaches the selector with argc 1.
        std::vector<const char*> argv = c.arguments;
        argv.insert(argv.begin(), "uninstall");
        EXPECT_EQ(selectUninstallAction(static_cast<int>(argv.size()), argv.data()), c.expected)
            << ::testing::PrintToString(c.arguments);
    }
}

// Apart from the opening line, both tools must give identical output and calls. Skarvel is passed
// "x" here, and the expected log still opens VostrelSrv.
TEST(RemovalTest, RemovingTheRunningAgentStopsItOnceAndDeletesItAtOnce) {
    struct Case {
        Tool tool;
        std::vector<const char*> arguments;
        const char* firstLine;
    };
    const Case cases[] = {
        {Tool::Skarvel, {"x"}, "Stop Service...\n"},
        {Tool::Uninstall, {"remove"}, "Rmove VostrelSrv...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstLine);
        InstalledRig rig;
        EXPECT_EQ(run(c.tool, rig, c.arguments), 0);
        EXPECT_EQ(rig.console.text(), std::string(c.firstLine) +
                                          "Stop VostrelSrv...\n"
                                          "VostrelSrv was deleted.\n"
                                          "End...");
        EXPECT_EQ(rig.log, kRemovalOfRunningService);
        // Marked for deletion while it stops; gone once it has stopped.
        EXPECT_TRUE(rig.services.markedForDeletion);
        // Plays the moment when the service reaches its stopped state. It has to follow the check
        // of the deletion mark, because this step completes the deletion.
        rig.services.finishStopping();
        EXPECT_FALSE(rig.services.exists);
        EXPECT_EQ(rig.registry.keys.count(InstallRig::kSourceKey), 0u);
        EXPECT_EQ(rig.services.openHandles, 0);
        EXPECT_EQ(rig.registry.openKeys, 0);
    }
}

// With nothing running, the "Stop VostrelSrv..." line is absent too, and the service disappears
// during the run itself, without finishStopping().
TEST(RemovalTest, AStoppedServiceIsDeletedWithoutAStopRequest) {
    InstalledRig rig;
    rig.services.state = ServiceState::Stopped;
    EXPECT_EQ(run(Tool::Skarvel, rig, {"VostrelSrv"}), 0);
    EXPECT_EQ(rig.console.text(), "Stop Service...\nVostrelSrv was deleted.\nEnd...");
    EXPECT_FALSE(called(rig.log, "ControlService stop"));
    EXPECT_FALSE(rig.services.exists);
}

TEST(RemovalTest, FailuresAreReportedWithTheirCodesAndTheEventSourceIsStillRemoved) {
    struct Case {
        const char* name;
        const char* failingCall;  // null: the service does not exist
        // Unused in the missing-service row: the 1060 printed there comes from the simulated
        // manager, not from this table.
        std::uint32_t error;
        const char* printed;
    };
    // The first three rows fail before a stop is requested, so they print only the error.
    // DeleteService fails after the stop, which is why its expected text begins with the stop
    // line.
    const Case cases[] = {
        {"missing service", nullptr, 0, "ERROR in OpenService\n\nERR ID:1060\n"},
        {"manager refused", "OpenSCManager", 5, "ERROR in OpenScManager\n\nERR ID:5\n"},
        {"status unreadable", "QueryServiceStatus", 6, "ERROR in QueryServiceStatus\n\nERR ID:6\n"},
        {"delete refused", "DeleteService", 1072,
         "Stop VostrelSrv...\nERROR in DeleteService\n\nERR ID:1072\n"},
    };
    for (Tool tool : {Tool::Skarvel, Tool::Uninstall}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            InstalledRig rig;
            if (c.failingCall == nullptr) {
                rig.services.exists = false;
            } else {
                rig.services.failures[c.failingCall] = c.error;
            }
            EXPECT_EQ(run(tool, rig, {tool == Tool::Skarvel ? "x" : "remove"}), 0);
            const std::string screen = rig.console.text();
            // Drops the first line, the only one that differs between the tools, so a single
            // expected text serves both.
            EXPECT_EQ(screen.substr(screen.find('\n') + 1), c.printed);
            // The event source is gone even when the service manager could not be opened, so
            // registry cleanup must not depend on the service steps succeeding.
            EXPECT_EQ(rig.registry.keys.count(InstallRig::kSourceKey), 0u);
            EXPECT_EQ(rig.services.openHandles, 0);
        }
    }
}

TEST(RemovalTest, ASecondRemovalReportsTheMissingServiceAndTheMissingKey) {
    for (Tool tool : {Tool::Skarvel, Tool::Uninstall}) {
        InstalledRig rig;
        ASSERT_EQ(run(tool, rig, {"remove"}), 0);
        // Without this the service would still exist, marked for deletion, and the second run
        // would not meet a missing one.
        rig.services.finishStopping();
        // The console text accumulates over both runs; this length marks where the second run's
        // output begins.
        const std::size_t firstRun = rig.console.text().size();

        EXPECT_EQ(run(tool, rig, {"remove"}), 0);
        EXPECT_EQ(rig.console.text().substr(firstRun),
                  std::string(tool == Tool::Skarvel ? "Stop Service...\n" : "Rmove VostrelSrv...\n") +
                      "ERROR in OpenService\n\nERR ID:1060\n"
                      "[stderr] " + onConsole("Key削除エラー") + "\n");
    }
}

// Both the service manager and the registry refuse access. The registry message differs from the
// one for a missing key in the previous test, since here the failure comes at opening the parent,
// before any delete.
TEST(RemovalTest, WithoutAdministratorRightsTheParentKeyCannotBeOpened) {
    InstalledRig rig;
    rig.services.failures["OpenSCManager"] = fakes::kAccessDenied;
    rig.registry.failures["RegOpenKeyEx"] = fakes::kAccessDenied;
    EXPECT_EQ(run(Tool::Uninstall, rig, {"remove"}), 0);
    EXPECT_EQ(rig.console.text(),
              "Rmove VostrelSrv...\n"
              "ERROR in OpenScManager\n\nERR ID:5\n"
              "[stderr] " +
                  onConsole("キーのオープンエラー") + "\n");
    EXPECT_TRUE(rig.services.exists);
    EXPECT_EQ(rig.registry.keys.count(InstallRig::kSourceKey), 1u);
}

// After a refused stop both tools pause for 500 and then part ways: Skarvel skips the delete and
// prints no "End...", while uninstall goes on to delete. Both still remove the event source.
TEST(RemovalTest, ARefusedStopEndsSkarvelButUninstallDeletesAnyway) {
    const std::string refused =
        "Stop VostrelSrv...\n"
        "ERROR in ControlService\n\nERR ID:1052\n";
    {
        InstalledRig rig;
        rig.services.refusesStop = true;
        EXPECT_EQ(run(Tool::Skarvel, rig, {"x"}), 0);
        EXPECT_EQ(rig.console.text(), "Stop Service...\n" + refused);
        EXPECT_FALSE(called(rig.log, "DeleteService"));
        EXPECT_FALSE(rig.services.markedForDeletion);
        const auto pause = std::find(rig.log.begin(), rig.log.end(), "Sleep 500");
        // Ends the test if no pause was logged, since the next check looks at the entry just
        // before it.
        ASSERT_NE(pause, rig.log.end());
        EXPECT_EQ(*(pause - 1), "ControlService stop");
        EXPECT_EQ(rig.registry.keys.count(InstallRig::kSourceKey), 0u);
        EXPECT_EQ(rig.services.openHandles, 0);
    }
    {
        InstalledRig rig;
        rig.services.refusesStop = true;
        EXPECT_EQ(run(Tool::Uninstall, rig, {"remove"}), 0);
        EXPECT_EQ(rig.console.text(),
                  "Rmove VostrelSrv...\n" + refused + "VostrelSrv was deleted.\nEnd...");
        // The end of the range is exclusive, so the + 1 keeps DeleteService in the slice.
        // Comparing the slice proves that nothing else happens between the refused stop and the
        // delete.
        const fakes::CallLog tail(std::find(rig.log.begin(), rig.log.end(), "ControlService stop"),
                                  std::find(rig.log.begin(), rig.log.end(), "DeleteService") + 1);
        EXPECT_EQ(tail, (fakes::CallLog{"ControlService stop", "Sleep 500", "DeleteService"}));
        // The service never stopped, so it is only marked, not yet gone.
        EXPECT_TRUE(rig.services.markedForDeletion);
        EXPECT_EQ(rig.registry.keys.count(InstallRig::kSourceKey), 0u);
    }
}

TEST(RemovalTest, UninstallStopOnlyStopsAndLeavesEverythingInstalled) {
    struct Case {
        const char* name;
        ServiceState state;
        bool refusesStop;
        const char* printed;
        fakes::CallLog calls;
        ServiceState after;
    };
    // The stop line appears once for the command itself and again only when a stop is requested,
    // so a stopped service prints it once. The running case ends in StopPending because the test
    // never calls finishStopping(); the refusing case stays Running and adds the pause.
    const Case cases[] = {
        {"running", ServiceState::Running, false, "Stop VostrelSrv...\nStop VostrelSrv...\n",
         {"OpenSCManager", "OpenService VostrelSrv", "QueryServiceStatus", "ControlService stop",
          "CloseServiceHandle service", "CloseServiceHandle manager"},
         ServiceState::StopPending},
        {"stopped", ServiceState::Stopped, false, "Stop VostrelSrv...\n",
         {"OpenSCManager", "OpenService VostrelSrv", "QueryServiceStatus",
          "CloseServiceHandle service", "CloseServiceHandle manager"},
         ServiceState::Stopped},
        {"refusing", ServiceState::Running, true,
         "Stop VostrelSrv...\nStop VostrelSrv...\nERROR in ControlService\n\nERR ID:1052\n",
         {"OpenSCManager", "OpenService VostrelSrv", "QueryServiceStatus", "ControlService stop",
          "Sleep 500", "CloseServiceHandle service", "CloseServiceHandle manager"},
         ServiceState::Running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledRig rig;
        rig.services.state = c.state;
        rig.services.refusesStop = c.refusesStop;
        EXPECT_EQ(run(Tool::Uninstall, rig, {"stop"}), 0);
        EXPECT_EQ(rig.console.text(), c.printed);
        // The expected lists hold no registry calls and no DeleteService, so this comparison also
        // proves that stopping removes nothing.
        EXPECT_EQ(rig.log, c.calls);
        EXPECT_EQ(rig.services.state, c.after);
        EXPECT_TRUE(rig.services.exists);
        EXPECT_EQ(rig.registry.keys.count(InstallRig::kSourceKey), 1u);
    }
}

}  // namespace
}  // namespace vostrel
