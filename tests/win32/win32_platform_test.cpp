// The Windows numbers behind the service's states (as reported and as read back), controls and
// status reports, and the Winsock version that each program starts. The service manager and
// the programs' peers know only these numbers, so they are written out here rather than taken
// from the same headers.
#include <gtest/gtest.h>

#include "platform/win32/netsh_commands.h"
#include "platform/win32/service_recovery.h"
#include "platform/win32/access_rights.h"
#include "platform/win32/service_status.h"
#include "platform/win32/winsock_errors.h"
#include "platform/win32/winsock_startup.h"

namespace vostrel::platform {
namespace {

ServiceStatusRecord recordOf(ServiceState state) {
    ServiceStatusRecord record;
    record.state = state;
    return record;
}

TEST(ServiceStatusMappingTest, EachStateIsReportedUnderTheManagersNumber) {
    const struct {
        ServiceState state;
        DWORD code;
    } cases[] = {
        {ServiceState::Stopped, 1},         {ServiceState::StartPending, 2},
        {ServiceState::StopPending, 3},     {ServiceState::Running, 4},
        {ServiceState::ContinuePending, 5}, {ServiceState::PausePending, 6},
        {ServiceState::Paused, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(toServiceStatus(recordOf(c.state)).dwCurrentState, c.code);
        // The tools read the same number back as the same state.
        EXPECT_EQ(serviceStateOf(c.code), std::optional<ServiceState>(c.state));
    }
    // A number that names no state is read as none.
    for (DWORD unnamed : {0ul, 8ul, 0xFFFFFFFFul}) {
        SCOPED_TRACE(unnamed);
        EXPECT_EQ(serviceStateOf(unnamed), std::nullopt);
    }
}

TEST(ServiceStatusMappingTest, AnOwnProcessServiceThatTakesStopPauseContinueAndShutdown) {
    ServiceStatusRecord starting = recordOf(ServiceState::StartPending);
    starting.acceptsControls = false;
    ServiceStatusRecord running = recordOf(ServiceState::Running);
    running.acceptsControls = true;
    EXPECT_EQ(toServiceStatus(starting).dwControlsAccepted, 0u);
    EXPECT_EQ(toServiceStatus(running).dwControlsAccepted, 7u);
    EXPECT_EQ(toServiceStatus(starting).dwServiceType, 16u);
    EXPECT_EQ(toServiceStatus(running).dwServiceType, 16u);
}

TEST(ServiceStatusMappingTest, ExitCodesCheckPointAndWaitHint) {
    // A code of the service's own goes with 1066, which tells the manager to read it; the host
    // error code is then not reported.
    const struct {
        const char* name;
        std::uint32_t hostErrorCode;
        std::uint32_t serviceExitCode;
        DWORD win32ExitCode;
        DWORD specificExitCode;
    } cases[] = {
        {"clean stop", 0, 0, 0, 0},
        {"host error", 5, 0, 5, 0},
        {"own code", 0, 0x10000003, 1066, 0x10000003},
        {"own code over a host error", 5, 42, 1066, 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceStatusRecord record = recordOf(ServiceState::Stopped);
        record.hostErrorCode = c.hostErrorCode;
        record.serviceExitCode = c.serviceExitCode;
        record.checkPoint = 3;
        record.waitHint = 6000;
        const SERVICE_STATUS status = toServiceStatus(record);
        EXPECT_EQ(status.dwWin32ExitCode, c.win32ExitCode);
        EXPECT_EQ(status.dwServiceSpecificExitCode, c.specificExitCode);
        EXPECT_EQ(status.dwCheckPoint, 3u);
        EXPECT_EQ(status.dwWaitHint, 6000u);
    }
}

TEST(ServiceStatusMappingTest, TheToolsReadAServiceSpecificCodeOnlyWhenTheExitCodeSaysSo) {
    const struct {
        const char* name;
        DWORD win32ExitCode;
        DWORD specificExitCode;
        std::optional<std::uint32_t> serviceExitCode;
    } cases[] = {
        {"own code", 1066, 0x10000003, 0x10000003},
        {"own code 0, still named", 1066, 0, 0u},
        // A code left in the record beside another exit code is not the service's.
        {"host error", 1067, 7, std::nullopt},
        {"clean stop", 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SERVICE_STATUS reported{};
        reported.dwCurrentState = 1;
        reported.dwWin32ExitCode = c.win32ExitCode;
        reported.dwServiceSpecificExitCode = c.specificExitCode;
        const ServiceStatus status = serviceStatusOf(reported);
        EXPECT_EQ(status.state, std::optional<ServiceState>(ServiceState::Stopped));
        EXPECT_EQ(status.exitCode, c.win32ExitCode);
        EXPECT_EQ(status.serviceExitCode, c.serviceExitCode);
    }
}

TEST(ServiceControlMappingTest, EachControlCodeHasItsRequest) {
    const struct {
        DWORD code;
        ServiceControl control;
    } cases[] = {
        {1, ServiceControl::Stop},
        {2, ServiceControl::Pause},
        {3, ServiceControl::Continue},
        {4, ServiceControl::Interrogate},
        {5, ServiceControl::Shutdown},
        {6, ServiceControl::Other},    // the parameters changed
        {15, ServiceControl::Other},   // the system is shutting down, with more time (preshutdown)
        {128, ServiceControl::Other},  // the first user code
        {200, ServiceControl::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(static_cast<int>(toServiceControl(c.code)), static_cast<int>(c.control));
    }
}

TEST(WinsockStartupTest, TheAgentGetsVersionTwoAndTheSenderVersionOne) {
    const struct {
        const char* name;
        NetworkRole role;
        WORD version;
    } cases[] = {
        {"agent", NetworkRole::Agent, MAKEWORD(2, 0)},
        {"sender", NetworkRole::Sender, MAKEWORD(1, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WSADATA data{};
        ASSERT_EQ(startWinsock(c.role, data), 0);
        EXPECT_EQ(data.wVersion, c.version);
        EXPECT_EQ(WSACleanup(), 0);
    }
}

TEST(WinsockErrorsTest, AFailedConnectSaysWhy) {
    const struct {
        int error;
        ConnectOutcome outcome;
    } cases[] = {
        {10061, ConnectOutcome::Refused},      // WSAECONNREFUSED
        {10060, ConnectOutcome::TimedOut},     // WSAETIMEDOUT
        {10051, ConnectOutcome::Unreachable},  // WSAENETUNREACH
        {10065, ConnectOutcome::Unreachable},  // WSAEHOSTUNREACH
        {10050, ConnectOutcome::Unreachable},  // WSAENETDOWN
        {10064, ConnectOutcome::Unreachable},  // WSAEHOSTDOWN
        {10049, ConnectOutcome::Failed},       // WSAEADDRNOTAVAIL
        {10013, ConnectOutcome::Failed},       // WSAEACCES
        {0, ConnectOutcome::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(static_cast<int>(connectOutcomeOf(c.error)), static_cast<int>(c.outcome));
    }
}

TEST(ServiceRecoveryTest, RestartsAndNoneInTheManagersRecord) {
    const std::vector<RecoveryAction> actions = {
        {RecoveryAction::Kind::Restart, 60000},
        {RecoveryAction::Kind::Restart, 60000},
        {RecoveryAction::Kind::None, 0},
    };
    FailureActionsRecord record(actions, 86400);
    const SERVICE_FAILURE_ACTIONSA* written = record.get();
    EXPECT_EQ(written->dwResetPeriod, 86400u);
    // Null leaves the reboot message and the command as they are.
    EXPECT_EQ(written->lpRebootMsg, nullptr);
    EXPECT_EQ(written->lpCommand, nullptr);
    ASSERT_EQ(written->cActions, 3u);
    // SC_ACTION_RESTART is 1 and SC_ACTION_NONE 0 in the manager's numbering.
    EXPECT_EQ(static_cast<int>(written->lpsaActions[0].Type), 1);
    EXPECT_EQ(written->lpsaActions[0].Delay, 60000u);
    EXPECT_EQ(static_cast<int>(written->lpsaActions[1].Type), 1);
    EXPECT_EQ(static_cast<int>(written->lpsaActions[2].Type), 0);
    EXPECT_EQ(written->lpsaActions[2].Delay, 0u);
}

TEST(NetshCommandTest, TheRuleInTheFormThatTheFirewallsToolDocuments) {
    const std::string netsh = "C:\\Windows\\system32\\netsh.exe";
    const std::string agent = "C:\\Program Files (x86)\\Vostrel\\Vostrel.exe";
    EXPECT_EQ(netshAddRuleCommand(netsh, "Vostrel agent", agent, "192.0.2.10,198.51.100.0/24"),
              "\"C:\\Windows\\system32\\netsh.exe\" advfirewall firewall add rule "
              "name=\"Vostrel agent\" dir=in action=allow "
              "program=\"C:\\Program Files (x86)\\Vostrel\\Vostrel.exe\" protocol=TCP enable=yes "
              "profile=any remoteip=192.0.2.10,198.51.100.0/24");
    // Without addresses the rule admits any.
    EXPECT_EQ(netshAddRuleCommand(netsh, "Vostrel agent", agent, ""),
              "\"C:\\Windows\\system32\\netsh.exe\" advfirewall firewall add rule "
              "name=\"Vostrel agent\" dir=in action=allow "
              "program=\"C:\\Program Files (x86)\\Vostrel\\Vostrel.exe\" protocol=TCP enable=yes "
              "profile=any");
    EXPECT_EQ(netshDeleteRuleCommand(netsh, "Vostrel agent", agent),
              "\"C:\\Windows\\system32\\netsh.exe\" advfirewall firewall delete rule "
              "name=\"Vostrel agent\" dir=in "
              "program=\"C:\\Program Files (x86)\\Vostrel\\Vostrel.exe\"");
}

// The rights of an access-control entry as Windows' Security tab sets them, and single bits: an
// entry that lets its holder change the file or a folder's entries makes that holder one who
// can change what the agent runs.
TEST(AccessRightsTest, WritingDeletingAndChangingRightsOrOwnerChangeAFile) {
    const struct {
        const char* name;
        std::uint32_t mask;
        bool reads;
        bool changes;
    } cases[] = {
        {"Full control", 0x001F01FF, true, true},
        {"Modify", 0x001301BF, true, true},
        {"Read & execute", 0x001200A9, true, false},
        {"Read", 0x00120089, true, false},
        {"Write", 0x00100116, false, true},
        {"write data (add a file)", 0x00000002, false, true},
        {"append data (add a subfolder)", 0x00000004, false, true},
        {"delete a child", 0x00000040, false, true},
        {"delete", 0x00010000, false, true},
        {"change the rights", 0x00040000, false, true},
        {"take ownership", 0x00080000, false, true},
        {"GENERIC_WRITE", 0x40000000, false, true},
        {"GENERIC_ALL", 0x10000000, true, true},
        {"GENERIC_READ", 0x80000000, true, false},
        {"write attributes", 0x00000100, false, false},
        {"write extended attributes", 0x00000010, false, false},
        {"synchronize", 0x00100000, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(accessMaskReads(c.mask), c.reads);
        EXPECT_EQ(accessMaskChanges(c.mask), c.changes);
    }
}

}  // namespace
}  // namespace vostrel::platform
