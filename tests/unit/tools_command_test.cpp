// The installer's command flow over simulated service manager, registry and file rights.
#include "install/installer/tools_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "fakes/fake_install_platform.h"
#include "platform/console.h"

namespace vostrel {
namespace {

using fakes::InstallRig;
using platform::ServiceState;

// A registry message as standard error carries it: in code page 932 on Windows.
std::string onConsole(const std::string& utf8) {
    return platform::toConsoleEncoding(utf8);
}

int runTools(InstallRig& rig, std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "tools");
    return runInstaller(static_cast<int>(arguments.size()), arguments.data(), rig.host);
}

long countOf(const fakes::CallLog& log, const std::string& call) {
    return std::count(log.begin(), log.end(), call);
}

const std::string kKeyFilesLimited =
    "Key file Vostrel.keys limited to SYSTEM and Administrators.\n"
    "Key file Vostrelcmd.keys limited to SYSTEM and Administrators.\n";

TEST(InstallerTest, AnythingButTheWordInstallPrintsTheUsageAndChangesNothing) {
    const std::vector<std::vector<const char*>> commandLines = {
        {}, {"Install"}, {"remove"}, {"install", "x"}, {"install "}, {""}};
    for (const auto& arguments : commandLines) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        InstallRig rig;
        EXPECT_EQ(runTools(rig, arguments), -1);
        EXPECT_EQ(rig.console.text(), fakes::kToolsUsageText);
        EXPECT_EQ(rig.log, fakes::CallLog{});
    }
}

TEST(InstallerTest, FirstInstallationCreatesStartsAndRegisters) {
    InstallRig rig;
    EXPECT_EQ(runTools(rig, {"install"}), 0);

    EXPECT_EQ(rig.console.text(),
              "Install VostrelSrv...\n" + kKeyFilesLimited +
                  "Service was installed.\n"
                  "Service START....");
    EXPECT_EQ(rig.log,
              (fakes::CallLog{
                  "SetNamedSecurityInfo C:\\Program Files\\Vostrel\\Vostrel.keys",
                  "SetNamedSecurityInfo C:\\Program Files\\Vostrel\\Vostrelcmd.keys",
                  "OpenSCManager",
                  "CreateService VostrelSrv VostrelSrv "
                  "\"C:\\Program Files\\Vostrel\\Vostrel.exe\" -t:10 -p:5769",
                  "CloseServiceHandle service",
                  "CloseServiceHandle manager",
                  "OpenSCManager",
                  "OpenService VostrelSrv",
                  "QueryServiceStatus",
                  // Recovery like systemd's Restart=on-failure, set before the start.
                  "ChangeServiceConfig2 FAILURE_ACTIONS reset 86400 restart/60000 restart/60000 "
                  "none/0",
                  "ChangeServiceConfig2 FAILURE_ACTIONS_FLAG 1",
                  // The new service is stopped: one refused stop request ends the loop.
                  "Sleep 500",
                  "ControlService stop",
                  "StartService",
                  // The started service is watched until it has been seen running long enough.
                  "Sleep 250", "QueryServiceStatus", "Sleep 250", "QueryServiceStatus",
                  "Sleep 250", "QueryServiceStatus", "Sleep 250", "QueryServiceStatus",
                  "Sleep 250", "QueryServiceStatus", "Sleep 250", "QueryServiceStatus",
                  "Sleep 250", "QueryServiceStatus", "Sleep 250", "QueryServiceStatus",
                  "Sleep 250", "QueryServiceStatus", "Sleep 250", "QueryServiceStatus",
                  "Sleep 250", "QueryServiceStatus", "Sleep 250", "QueryServiceStatus",
                  "Sleep 250", "QueryServiceStatus", "Sleep 250", "QueryServiceStatus",
                  "Sleep 250", "QueryServiceStatus", "Sleep 250", "QueryServiceStatus",
                  "Sleep 250", "QueryServiceStatus", "Sleep 250", "QueryServiceStatus",
                  "Sleep 250", "QueryServiceStatus", "Sleep 250", "QueryServiceStatus",
                  "CloseServiceHandle service",
                  "CloseServiceHandle manager",
                  "RegCreateKeyEx SYSTEM\\CurrentControlSet\\Services\\Eventlog\\System\\Vostrel",
                  "RegSetValueEx EventMessageFile REG_EXPAND_SZ "
                  "C:\\Program Files\\Vostrel\\Vostrel.exe",
                  "RegSetValueEx TypesSupported REG_DWORD 7",
                  "RegCloseKey",
                  // The sender list is read last, for its warning.
                  "load C:\\Program Files\\Vostrel\\Vostrel.conf",
              }));
    EXPECT_EQ(rig.services.state, ServiceState::Running);
    EXPECT_EQ(rig.services.recoveryActions,
              (std::vector<std::string>{"restart/60000", "restart/60000", "none/0"}));
    EXPECT_EQ(rig.services.recoveryResetSeconds, 86400u);
    EXPECT_EQ(rig.services.recoveryOnNonCrashFailures, true);
    EXPECT_EQ(rig.registry.keys[InstallRig::kSourceKey],
              (std::map<std::string, std::string>{
                  {"EventMessageFile", "REG_EXPAND_SZ C:\\Program Files\\Vostrel\\Vostrel.exe"},
                  {"TypesSupported", "REG_DWORD 7"}}));
    EXPECT_EQ(rig.fileRights.limited, rig.fileRights.files);
    EXPECT_EQ(rig.services.openHandles, 0);
    EXPECT_EQ(rig.registry.openKeys, 0);
}

TEST(InstallerTest, SecondInstallationRestartsTheRunningAgentAndRepairsTheSource) {
    InstallRig rig;
    rig.services.installRunning();
    rig.services.stopRequestsWhileStopping = 2;
    rig.registry.keys[InstallRig::kSourceKey] = {{"EventMessageFile", "REG_EXPAND_SZ C:\\old"}};
    EXPECT_EQ(runTools(rig, {"install"}), 0);

    EXPECT_EQ(rig.console.text(),
              "Install VostrelSrv...\n" + kKeyFilesLimited +
                  "ERROR in CreateService\n"
                  "\n"
                  "ERROR:1073\n"
                  "Service was allredy installed.\n");
    // Accepted, refused while stopping, refused once stopped; then started again.
    const fakes::CallLog restart(std::find(rig.log.begin(), rig.log.end(), "QueryServiceStatus"),
                                 std::find(rig.log.begin(), rig.log.end(), "StartService") + 1);
    EXPECT_EQ(restart, (fakes::CallLog{"QueryServiceStatus",
                                       "ChangeServiceConfig2 FAILURE_ACTIONS reset 86400 "
                                       "restart/60000 restart/60000 none/0",
                                       "ChangeServiceConfig2 FAILURE_ACTIONS_FLAG 1", "Sleep 500",
                                       "ControlService stop", "Sleep 500", "ControlService stop",
                                       "Sleep 500", "ControlService stop", "StartService"}));
    // A service installed before gets the recovery too.
    EXPECT_EQ(rig.services.recoveryOnNonCrashFailures, true);
    EXPECT_EQ(rig.services.recoveryActions.size(), 3u);
    EXPECT_EQ(rig.services.state, ServiceState::Running);
    EXPECT_EQ(rig.services.commandLine, "\"C:\\old\\Vostrel.exe\" -t:10 -p:5769");
    EXPECT_EQ(rig.registry.keys[InstallRig::kSourceKey]["EventMessageFile"],
              "REG_EXPAND_SZ C:\\Program Files\\Vostrel\\Vostrel.exe");
    EXPECT_EQ(rig.services.openHandles, 0);
}

TEST(InstallerTest, WithoutAdministratorRightsEveryStepReportsAndTheRunStillEndsWithZero) {
    InstallRig rig;
    rig.services.failures["OpenSCManager"] = fakes::kAccessDenied;
    rig.registry.failures["RegCreateKeyEx"] = fakes::kAccessDenied;
    for (const auto& file : rig.fileRights.files) rig.fileRights.failures[file] = fakes::kAccessDenied;
    EXPECT_EQ(runTools(rig, {"install"}), 0);

    // Standard output is flushed before the registry message reaches standard error.
    EXPECT_EQ(rig.console.text(),
              "Install VostrelSrv...\n"
              "ERROR in SetNamedSecurityInfo (Vostrel.keys)\n\nERROR:5\n"
              "ERROR in SetNamedSecurityInfo (Vostrelcmd.keys)\n\nERROR:5\n"
              "ERROR in OpenScManager\n\nERROR:5\n"
              "ERROR in OpenScManager\n\nERROR:5\n"
              "[stderr] " +
                  onConsole("キーを作成エラー") + "\n");
    EXPECT_FALSE(rig.services.exists);
}

TEST(InstallerTest, RestartGivesUpAfterTwentySecondsOfStopRequestsAndStillStarts) {
    struct Case {
        const char* name;
        int stopRequestsWhileStopping;
        bool stopRequestsDenied;
    };
    const Case cases[] = {
        {"service stays stop-pending", -1, false},
        {"every stop request denied without a status", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRig rig;
        rig.services.installRunning();
        rig.services.stopRequestsWhileStopping = c.stopRequestsWhileStopping;
        if (c.stopRequestsDenied) rig.services.failures["ControlService stop"] = fakes::kAccessDenied;
        EXPECT_EQ(runTools(rig, {"install"}), 0);

        EXPECT_EQ(countOf(rig.log, "ControlService stop"), kRestartStopRounds);
        EXPECT_EQ(countOf(rig.log, "Sleep 500"), kRestartStopRounds);
        // The start is refused (the service still runs), so there is no start to watch.
        EXPECT_EQ(countOf(rig.log, "Sleep 250"), 0);
        const auto start = std::find(rig.log.begin(), rig.log.end(), "StartService");
        ASSERT_NE(start, rig.log.end());
        EXPECT_EQ(*(start - 1), "ControlService stop");
        const std::string screen = rig.console.text();
        EXPECT_NE(screen.find("Service was allredy installed.\n"
                              "VostrelSrv did not stop within 20 seconds.\n"),
                  std::string::npos)
            << screen;
        // The event source is still registered.
        EXPECT_EQ(rig.registry.keys[InstallRig::kSourceKey].size(), 2u);
        EXPECT_EQ(rig.services.openHandles, 0);
    }
}

TEST(InstallerTest, RestartStopsAtTheFirstStepThatFailsAndRegistrationFollows) {
    struct Case {
        const char* call;
        std::uint32_t error;
        const char* printed;
    };
    const Case cases[] = {
        {"OpenService", fakes::kAccessDenied, "ERROR in OpenService\n\nERROR:5\n"},
        {"QueryServiceStatus", 6, "ERROR in QueryServiceStatus\n\nERROR:6\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        InstallRig rig;
        rig.services.failures[c.call] = c.error;
        EXPECT_EQ(runTools(rig, {"install"}), 0);
        EXPECT_EQ(rig.console.text(), "Install VostrelSrv...\n" + kKeyFilesLimited +
                                          "Service was installed.\n"
                                          "Service START...." +
                                          c.printed);
        EXPECT_EQ(countOf(rig.log, "ControlService stop"), 0);
        EXPECT_EQ(countOf(rig.log, "StartService"), 0);
        EXPECT_EQ(rig.registry.keys[InstallRig::kSourceKey].size(), 2u);
        EXPECT_EQ(rig.services.openHandles, 0);
    }
}

TEST(InstallerTest, RegistryFailuresAreReportedOnStandardErrorAfterTheOutput) {
    struct Case {
        const char* call;
        const char* printed;
        std::size_t valuesWritten;
    };
    const Case cases[] = {
        {"RegCreateKeyEx", "キーを作成エラー", 0},
        {"RegSetValueEx EventMessageFile", "キーに追加エラー1", 0},
        {"RegSetValueEx TypesSupported", "値をキーに追加エラー2", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        InstallRig rig;
        rig.registry.failures[c.call] = 5;
        EXPECT_EQ(runTools(rig, {"install"}), 0);
        EXPECT_EQ(rig.console.text(), "Install VostrelSrv...\n" + kKeyFilesLimited +
                                          "Service was installed.\n"
                                          "Service START....[stderr] " +
                                          onConsole(c.printed) + "\n");
        EXPECT_EQ(rig.registry.keys[InstallRig::kSourceKey].size(), c.valuesWritten);
        EXPECT_EQ(rig.registry.openKeys, 0);
        EXPECT_EQ(rig.services.state, ServiceState::Running);
    }
}

TEST(InstallerTest, RecoveryThatCannotBeSetIsReportedAndTheServiceStillStarts) {
    // Wine's service manager takes the actions but refuses the flag (87); a service manager
    // that refuses both must not keep the agent from starting either.
    struct Case {
        const char* name;
        std::vector<const char*> failing;
        const char* printed;
    };
    const Case cases[] = {
        {"flag refused", {"ChangeServiceConfig2 FAILURE_ACTIONS_FLAG"},
         "ERROR in ChangeServiceConfig2 (SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)\n\nERROR:87\n"},
        {"both refused",
         {"ChangeServiceConfig2 FAILURE_ACTIONS", "ChangeServiceConfig2 FAILURE_ACTIONS_FLAG"},
         "ERROR in ChangeServiceConfig2 (SERVICE_CONFIG_FAILURE_ACTIONS)\n\nERROR:87\n"
         "ERROR in ChangeServiceConfig2 (SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)\n\nERROR:87\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRig rig;
        for (const char* call : c.failing) rig.services.failures[call] = 87;
        EXPECT_EQ(runTools(rig, {"install"}), 0);
        EXPECT_EQ(rig.console.text(), "Install VostrelSrv...\n" + kKeyFilesLimited +
                                          "Service was installed.\n"
                                          "Service START...." +
                                          c.printed);
        EXPECT_EQ(rig.services.state, ServiceState::Running);
        EXPECT_EQ(rig.registry.keys[InstallRig::kSourceKey].size(), 2u);
    }
}

TEST(InstallerTest, ASenderListThatIsNotSetOrNamesNobodyIsToldLast) {
    struct Case {
        const char* name;
        std::optional<std::string> senders;
        std::string problem;
        std::vector<std::string> lines;
    };
    const std::string notSet =
        "Vostrel.conf: ALLOWED_SENDERS= is not set: shutdown commands are accepted from any "
        "address";
    const Case cases[] = {
        {"a list", std::string("192.0.2.10, 198.51.100.0/24"), "", {}},
        {"not set", std::nullopt, "", {notSet}},
        {"empty",
         std::string(""),
         "",
         {"Vostrel.conf line 1: no valid entry: shutdown commands from every address would be "
          "refused"}},
        {"an entry left out",
         std::string("192.0.2.10 card2"),
         "",
         {"Vostrel.conf line 1: entry \"card2\" is left out: not an IPv4 address in dotted "
          "decimal form (such as 192.0.2.7 or 192.0.2.0/24)"}},
        // The agent then keeps its defaults, and with them no list.
        {"unreadable file",
         std::nullopt,
         "cannot be read (Permission denied)",
         {"C:\\Program Files\\Vostrel\\Vostrel.conf: cannot be read (Permission denied); the "
          "default settings stay",
          notSet}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRig rig;
        rig.configuredSenders = c.senders;
        rig.configurationProblem = c.problem;
        EXPECT_EQ(runTools(rig, {"install"}), 0);
        // The described output stays as it is; the lines follow on standard error.
        std::string expected = "Install VostrelSrv...\n" + kKeyFilesLimited +
                               "Service was installed.\n"
                               "Service START....";
        for (const std::string& line : c.lines) expected += "[stderr] " + line + "\n";
        EXPECT_EQ(rig.console.text(), expected);
        EXPECT_EQ(rig.services.state, ServiceState::Running);
    }
}

TEST(InstallerTest, KeyFileProblemsAreReportedAndTheInstallationGoesOn) {
    InstallRig rig;
    rig.fileRights.files.erase("C:\\Program Files\\Vostrel\\Vostrelcmd.keys");
    rig.fileRights.failures["C:\\Program Files\\Vostrel\\Vostrel.keys"] = 1307;
    EXPECT_EQ(runTools(rig, {"install"}), 0);
    EXPECT_EQ(rig.console.text(),
              "Install VostrelSrv...\n"
              "ERROR in SetNamedSecurityInfo (Vostrel.keys)\n\nERROR:1307\n"
              "Key file Vostrelcmd.keys not found.\n"
              "Service was installed.\n"
              "Service START....");
    EXPECT_EQ(rig.services.state, ServiceState::Running);
    EXPECT_EQ(rig.registry.keys[InstallRig::kSourceKey].size(), 2u);
}

// A folder path of the given length, ending with the separator.
std::string folderOfLength(std::size_t length) {
    std::string folder = "C:\\Vostrel";
    while (folder.size() + 1 < length) folder += folder.size() % 40 == 0 ? '\\' : 'x';
    return folder + "\\";
}

TEST(InstallerTest, WithoutAUsableFolderTheInstallerRefusesAndTouchesNothing) {
    const std::string tooLong = folderOfLength(245);
    const struct {
        const char* name;
        std::string folder;
        std::string line;
    } cases[] = {
        {"folder unknown", "",
         "tools: cannot determine the folder that holds tools.exe (its path is longer than "
         "Windows allows or has characters outside the system's code page); nothing was "
         "installed"},
        // Vostrelcmd.keys in it would need a path of 260 characters.
        {"folder one character too long", tooLong,
         "tools: the folder " + tooLong +
             " is 245 characters long; Windows starts the agent and opens its files only from a "
             "folder of at most 244 characters (move it to a shorter path); nothing was "
             "installed"},
        {"folder far too long", folderOfLength(300), "is 300 characters long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRig rig;
        rig.host.programDirectory = c.folder;
        // Key files by a bare name would be those of the folder the installer was started in.
        rig.fileRights.files.insert("Vostrel.keys");
        rig.fileRights.files.insert("Vostrelcmd.keys");
        rig.fileRights.files.insert(c.folder + "Vostrel.keys");
        EXPECT_EQ(runTools(rig, {"install"}), 1);

        const std::string screen = rig.console.text();
        EXPECT_EQ(screen.rfind("[stderr] tools: ", 0), 0u) << screen;
        EXPECT_NE(screen.find(c.line), std::string::npos) << screen;
        const std::string end = "; nothing was installed\n";
        ASSERT_GE(screen.size(), end.size());
        EXPECT_EQ(screen.substr(screen.size() - end.size()), end);
        EXPECT_EQ(rig.log, fakes::CallLog{});
        EXPECT_FALSE(rig.services.exists);
        EXPECT_EQ(rig.registry.keys.count(InstallRig::kSourceKey), 0u);
        EXPECT_TRUE(rig.fileRights.limited.empty());
    }
}

TEST(InstallerTest, TheLongestUsableFolderIsInstalledByItsFullPath) {
    InstallRig rig;
    rig.host.programDirectory = folderOfLength(244);
    EXPECT_EQ(runTools(rig, {"install"}), 0);
    EXPECT_EQ(rig.services.commandLine,
              "\"" + rig.host.programDirectory + "Vostrel.exe\" -t:10 -p:5769");
    EXPECT_EQ(countOf(rig.log, "SetNamedSecurityInfo " + rig.host.programDirectory +
                                   "Vostrelcmd.keys"),
              1);
}

platform::ServiceStatus reported(ServiceState state, std::uint32_t exitCode = 0,
                                 std::optional<std::uint32_t> serviceExitCode = std::nullopt) {
    platform::ServiceStatus status;
    status.state = state;
    status.exitCode = exitCode;
    status.serviceExitCode = serviceExitCode;
    return status;
}

TEST(InstallerTest, AServiceThatStopsAtOnceIsToldOnTheErrorStreamWithItsExitCodes) {
    constexpr std::uint32_t kServiceSpecific = 1066;
    constexpr std::uint32_t kBindFailed = 0x10000003;
    const std::string pointer =
        "; see the System event log (source Vostrel) and run \"Vostrel.exe -check\".\n";
    struct Case {
        const char* name;
        std::vector<platform::ServiceStatus> statuses;
        const char* line;  // after "VostrelSrv stopped at once (", or null: no line
        long polls;
    };
    const Case cases[] = {
        {"listener set-up fails while starting",
         {reported(ServiceState::StartPending), reported(ServiceState::StartPending),
          reported(ServiceState::Stopped, kServiceSpecific, kBindFailed)},
         "exit code 1066, service-specific code 0x10000003)",
         3},
        // The agent reports that it runs before it opens its listener.
        {"reports running, then stops with its own code",
         {reported(ServiceState::Running), reported(ServiceState::Running),
          reported(ServiceState::StopPending),
          reported(ServiceState::Stopped, kServiceSpecific, 0xC0000101)},
         "exit code 1066, service-specific code 0xC0000101)",
         4},
        // A service-specific code is shown only when the manager has one (with 1066 only; the
        // platform's mapping reads it).
        {"plain system code", {reported(ServiceState::Stopped, 1067)}, "exit code 1067)", 1},
        {"stopped without a code", {reported(ServiceState::Stopped)}, "exit code 0)", 1},
        {"comes up", {}, nullptr, kStartSettlePolls},
        // Pending and running looks do not add up to a settled service.
        {"comes up after a pending look",
         {reported(ServiceState::Running), reported(ServiceState::StartPending),
          reported(ServiceState::Running)},
         nullptr,
         2 + kStartSettlePolls},
        {"stays start-pending past the bound", {reported(ServiceState::StartPending)}, nullptr,
         kStartWatchPolls},
    };
    for (const bool installedBefore : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (installedBefore ? ", installed before" : ""));
            InstallRig rig;
            if (installedBefore) rig.services.installRunning();
            rig.services.statusesAfterStart = c.statuses;
            EXPECT_EQ(runTools(rig, {"install"}), 0);

            // The described lines stay as they are; the one line follows them on standard error.
            std::string expected = "Install VostrelSrv...\n" + kKeyFilesLimited +
                                   (installedBefore ? "ERROR in CreateService\n\nERROR:1073\n"
                                                      "Service was allredy installed.\n"
                                                    : "Service was installed.\n"
                                                      "Service START....");
            if (c.line != nullptr) {
                expected += "[stderr] VostrelSrv stopped at once (" + std::string(c.line) + pointer;
            }
            EXPECT_EQ(rig.console.text(), expected);
            const auto start = std::find(rig.log.begin(), rig.log.end(), "StartService");
            ASSERT_NE(start, rig.log.end());
            EXPECT_EQ(std::count(start, rig.log.end(), "QueryServiceStatus"), c.polls);
            EXPECT_EQ(std::count(start, rig.log.end(), "Sleep 250"), c.polls);
            // The event source is registered whatever the service did.
            EXPECT_EQ(rig.registry.keys[InstallRig::kSourceKey].size(), 2u);
            EXPECT_EQ(rig.services.openHandles, 0);
        }
    }
}

}  // namespace
}  // namespace vostrel
