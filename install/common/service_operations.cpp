#include "install/common/service_operations.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/key_file.h"
#include "install/common/install_names.h"
#include "platform/file_rights.h"
#include "platform/registry.h"
#include "platform/service_admin.h"

namespace vostrel {
namespace {

using platform::ServiceHandle;
using platform::ServiceManagerHandle;
using platform::ServiceState;

constexpr std::uint32_t kStopPollMilliseconds = 500;

std::string agentPath(const InstallHost& host) {
    return host.programDirectory + kAgentFileName;
}

std::string eventSourceKey() {
    return std::string(kEventLogParentKey) + "\\" + kEventSourceName;
}

// The manager and the service opened through it, with the state read at opening. The members
// are destroyed in reverse order, so the service is closed before the manager.
struct OpenedService {
    std::unique_ptr<ServiceManagerHandle> manager;
    std::unique_ptr<ServiceHandle> service;
    std::optional<ServiceState> state;  // empty for a state without a name

    void close() {
        service.reset();
        manager.reset();
    }
};

// The first three steps that every service operation shares: open the manager, open the
// service, read its state. Returns false after reporting the step that failed.
bool openService(InstallHost& host, const char* label, OpenedService& opened) {
    std::uint32_t error = 0;
    opened.manager = host.services.openManager(error);
    if (!opened.manager) {
        reportError(host.streams, "ERROR in OpenScManager\n", label, error);
        return false;
    }
    opened.service = opened.manager->openService(kServiceName, error);
    if (!opened.service) {
        reportError(host.streams, "ERROR in OpenService\n", label, error);
        return false;
    }
    platform::ServiceStatus status;
    if (!opened.service->queryStatus(status, error)) {
        reportError(host.streams, "ERROR in QueryServiceStatus\n", label, error);
        return false;
    }
    opened.state = status.state;
    return true;
}

std::string hexadecimal(std::uint32_t value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

// Watches a service that has just been started, and tells the administrator on the error
// stream when it stops at once. A service may report that it runs before it has found out that
// it cannot work (the agent does so before it opens its listener), so a running service is
// watched a while longer before it counts as up. A service that stays pending, or whose status
// can no longer be read, is left alone.
void watchStart(InstallHost& host, OpenedService& opened) {
    int settledPolls = 0;
    for (int poll = 0; poll < kStartWatchPolls; ++poll) {
        host.sleep(kStartWatchPollMilliseconds);
        platform::ServiceStatus status;
        std::uint32_t error = 0;
        if (!opened.service->queryStatus(status, error)) {
            return;
        }
        if (status.state == ServiceState::Stopped) {
            std::string codes = "exit code " + std::to_string(status.exitCode);
            if (status.serviceExitCode) {
                codes += ", service-specific code " + hexadecimal(*status.serviceExitCode);
            }
            printErrorLine(host.streams,
                           std::string(kServiceName) + " stopped at once (" + codes +
                               "); see the System event log (source " + kEventSourceName +
                               ") and run \"" + kAgentFileName + " -check\".");
            return;
        }
        if (status.state == ServiceState::Running || status.state == ServiceState::Paused) {
            if (++settledPolls == kStartSettlePolls) return;
        } else {
            settledPolls = 0;
        }
    }
}

// Sets the recovery actions and the flag on an opened service, each reported when it fails.
bool applyRecovery(InstallHost& host, OpenedService& opened, const char* label) {
    std::vector<platform::RecoveryAction> actions;
    for (int restart = 0; restart < kRecoveryRestarts; ++restart) {
        actions.push_back({platform::RecoveryAction::Kind::Restart,
                           kRecoveryRestartDelayMilliseconds});
    }
    // The last action answers every later failure too.
    actions.push_back({platform::RecoveryAction::Kind::None, 0});
    std::uint32_t error = 0;
    bool set = true;
    if (!opened.service->setRecoveryActions(actions, kRecoveryResetSeconds, error)) {
        reportError(host.streams, "ERROR in ChangeServiceConfig2 (SERVICE_CONFIG_FAILURE_ACTIONS)\n",
                    label, error);
        set = false;
    }
    if (!opened.service->setRecoveryOnNonCrashFailures(true, error)) {
        reportError(host.streams,
                    "ERROR in ChangeServiceConfig2 (SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)\n",
                    label, error);
        set = false;
    }
    return set;
}

// Sends one stop request to a service that is not stopped. Returns false when the request
// failed; it has then been reported and followed by a pause.
bool stopOnce(InstallHost& host, OpenedService& opened) {
    printMessage(host.streams, std::string("Stop ") + kServiceName + "...\n");
    const platform::StopRequestOutcome outcome = opened.service->requestStop();
    if (!outcome.ok) {
        reportError(host.streams, "ERROR in ControlService\n", kRemoverErrorLabel, outcome.error);
        host.sleep(kStopPollMilliseconds);
        return false;
    }
    return true;
}

}  // namespace

void installService(InstallHost& host) {
    const std::string commandLine = "\"" + agentPath(host) + "\"" + kServiceArguments;
    std::uint32_t error = 0;
    std::unique_ptr<ServiceManagerHandle> manager = host.services.openManager(error);
    if (!manager) {
        reportError(host.streams, "ERROR in OpenScManager\n", kInstallerErrorLabel, error);
        return;
    }
    std::unique_ptr<ServiceHandle> service =
        manager->createService(kServiceName, kServiceName, commandLine, error);
    if (!service) {
        // Whatever the reason; an existing service (1073) is the usual one.
        reportError(host.streams, "ERROR in CreateService\n", kInstallerErrorLabel, error);
        printMessage(host.streams, "Service was allredy installed.\n");
        return;
    }
    printMessage(host.streams, "Service was installed.\n");
    printMessage(host.streams, "Service START....");
    service.reset();
    manager.reset();
}

void restartService(InstallHost& host) {
    OpenedService opened;
    if (!openService(host, kInstallerErrorLabel, opened)) {
        return;
    }
    // Before the start below, so that a start that fails at once is already retried. A service
    // installed before, by an older installer or by hand, gets them too.
    applyRecovery(host, opened, kInstallerErrorLabel);
    // The state read before the loop stands while no stop request reports a newer one. The
    // loop runs at least once, so a stopped service gets one request, which the manager
    // refuses while reporting the stopped state.
    std::optional<ServiceState> state = opened.state;
    bool stopped = false;
    for (int round = 0; round < kRestartStopRounds && !stopped; ++round) {
        host.sleep(kStopPollMilliseconds);
        const platform::StopRequestOutcome outcome = opened.service->requestStop();
        if (outcome.statusReported) {
            state = outcome.state;
        }
        stopped = state == ServiceState::Stopped;
    }
    if (!stopped) {
        printMessage(host.streams,
                     std::string(kServiceName) + " did not stop within " +
                         std::to_string(kRestartStopRounds * kStopPollMilliseconds / 1000) +
                         " seconds.\n");
    }
    // A refused start is not reported: the service may still be running. A started one is
    // watched until it is seen to be up or to have stopped.
    std::uint32_t error = 0;
    if (opened.service->start(error)) {
        watchStart(host, opened);
    }
}

bool configureRecovery(InstallHost& host) {
    OpenedService opened;
    if (!openService(host, kInstallerErrorLabel, opened)) {
        return false;
    }
    return applyRecovery(host, opened, kInstallerErrorLabel);
}

bool registerEventSource(InstallHost& host) {
    std::uint32_t error = 0;
    std::unique_ptr<platform::RegistryKey> key =
        host.registry.createLocalMachineKey(eventSourceKey(), error);
    if (!key) {
        printErrorLine(host.streams, "キーを作成エラー");
        return false;
    }
    // Existing values are overwritten, so that a second installation repairs them.
    if (!key->setExpandableString(kEventMessageFileValue, agentPath(host), error)) {
        printErrorLine(host.streams, "キーに追加エラー1");
        return false;
    }
    if (!key->setNumber(kTypesSupportedValue, kTypesSupported, error)) {
        printErrorLine(host.streams, "値をキーに追加エラー2");
        return false;
    }
    return true;
}

bool limitKeyFileRights(InstallHost& host) {
    bool allLimited = true;
    for (const char* name : {kAgentKeyFileName, kSenderKeyFileName}) {
        std::uint32_t error = 0;
        switch (host.fileRights.limitToSystemAndAdministrators(host.programDirectory + name,
                                                               error)) {
            case platform::FileRightsResult::Limited:
                printMessage(host.streams, std::string("Key file ") + name +
                                               " limited to SYSTEM and Administrators.\n");
                break;
            case platform::FileRightsResult::Missing:
                printMessage(host.streams, std::string("Key file ") + name + " not found.\n");
                allLimited = false;
                break;
            case platform::FileRightsResult::Failed: {
                const std::string message =
                    std::string("ERROR in SetNamedSecurityInfo (") + name + ")\n";
                reportError(host.streams, message.c_str(), kInstallerErrorLabel, error);
                allLimited = false;
                break;
            }
        }
    }
    return allLimited;
}

void stopAndDeleteService(InstallHost& host, AfterFailedStop afterFailedStop) {
    OpenedService opened;
    if (!openService(host, kRemoverErrorLabel, opened)) {
        return;
    }
    // A stop request that succeeds is not waited for: the manager removes a deleted service
    // once it has stopped.
    if (opened.state != ServiceState::Stopped) {
        const bool stopRequested = stopOnce(host, opened);
        if (!stopRequested && afterFailedStop == AfterFailedStop::GiveUp) {
            return;
        }
    }
    std::uint32_t error = 0;
    if (!opened.service->remove(error)) {
        reportError(host.streams, "ERROR in DeleteService\n", kRemoverErrorLabel, error);
        return;
    }
    printMessage(host.streams, std::string(kServiceName) + " was deleted.\n");
    opened.close();
    printMessage(host.streams, "End...");
}

void stopService(InstallHost& host) {
    OpenedService opened;
    if (!openService(host, kRemoverErrorLabel, opened)) {
        return;
    }
    if (opened.state != ServiceState::Stopped) {
        stopOnce(host, opened);
    }
}

bool removeEventSource(InstallHost& host) {
    std::uint32_t error = 0;
    std::unique_ptr<platform::RegistryKey> parent =
        host.registry.openLocalMachineKey(kEventLogParentKey, error);
    if (!parent) {
        printErrorLine(host.streams, "キーのオープンエラー");
        return false;
    }
    if (!parent->deleteSubkey(kEventSourceName, error)) {
        printErrorLine(host.streams, "Key削除エラー");
        return false;
    }
    return true;
}

}  // namespace vostrel
