#include "install/installer/package_steps.h"

#include <iterator>

#include "agent/config_loader.h"
#include "install/common/install_names.h"
#include "install/shipped_configuration.h"
#include "install/installer/sender_list.h"
#include "install/installer/tools_command.h"
#include "platform/firewall.h"

namespace vostrel {
namespace {

// Without its own folder a step would act on the files of whatever folder it was started in.
bool folderKnown(InstallHost& host, const char* what) {
    const std::string problem = installFolderProblem(host.programDirectory);
    if (problem.empty()) return true;
    printErrorLine(host.streams, "tools: " + problem + "; " + what);
    return false;
}

// Says what a firewall change gave back; true when it changed the rules.
bool firewallChanged(InstallHost& host, const platform::FirewallOutcome& outcome) {
    if (!outcome.ran) {
        const std::string message = "ERROR in CreateProcess (" + outcome.command + ")\n";
        reportError(host.streams, message.c_str(), kInstallerErrorLabel, outcome.error);
        return false;
    }
    if (outcome.exitCode != 0) {
        printErrorLine(host.streams, "tools: " + outcome.command + " ended with exit code " +
                                         std::to_string(outcome.exitCode));
        return false;
    }
    return true;
}

}  // namespace

int runSenderListStep(InstallHost& host, const std::string& text) {
    if (!folderKnown(host, "no sender list was written")) return kPackageStepFailed;
    AllowedSenders list;
    const std::string problem = readGivenSenderList(text, list);
    if (!problem.empty()) {
        printErrorLine(host.streams, "tools: " + problem + "; no sender list was written");
        return kPackageStepFailed;
    }
    const std::string value = describeAllowedSenders(list);
    const std::string path = host.programDirectory + kConfigurationFileName;
    // The package runs this step only for the Vostrel.conf that it lays out. Windows Installer
    // leaves an administrator's file in place and runs nothing for it; a file that is no longer
    // the shipped one (Wine's installer runs the step all the same) stays as it is too.
    std::string current;
    if (readWholeFile(path, current) &&
        current != std::string(std::begin(kShippedConfiguration),
                               std::end(kShippedConfiguration))) {
        printMessage(host.streams, std::string(kConfigurationFileName) +
                                       " is not the shipped one: it stays as it is, without "
                                       "ALLOWED_SENDERS=" + value + ".\n");
        return 0;
    }
    const std::string failure = writeSenderList(path, value);
    if (!failure.empty()) {
        printErrorLine(host.streams, "tools: " + path + " " + failure);
        return kPackageStepFailed;
    }
    printMessage(host.streams, std::string(kConfigurationFileName) + ": ALLOWED_SENDERS=" +
                                   value + " written.\n");
    return 0;
}

int runFirewallAddStep(InstallHost& host, const std::string& text) {
    if (!folderKnown(host, "no firewall rule was added")) return kPackageStepFailed;
    std::string addresses;
    if (!text.empty()) {
        AllowedSenders list;
        const std::string problem = readGivenSenderList(text, list);
        if (!problem.empty()) {
            printErrorLine(host.streams, "tools: " + problem + "; no firewall rule was added");
            return kPackageStepFailed;
        }
        addresses = firewallAddressList(list);
    } else {
        // An upgrade or a repair keeps the administrator's list: the rule follows it. A list
        // that names nobody leaves the rule open, since the agent refuses everyone anyway and a
        // list set later then needs no change of the rule.
        addresses = firewallAddressList(configuredSenders(host));
    }
    const std::string program = host.programDirectory + kAgentFileName;
    // A rule of an earlier installation goes first, so that a repair leaves one rule, not two.
    host.firewall.deleteInboundRules(kFirewallRuleName, program);
    if (!firewallChanged(host, host.firewall.addInboundRule(kFirewallRuleName, program,
                                                            addresses))) {
        return kPackageStepFailed;
    }
    printMessage(host.streams, std::string("Firewall rule \"") + kFirewallRuleName +
                                   "\" added: TCP to " + program + " from " +
                                   (addresses.empty() ? std::string("any address") : addresses) +
                                   ".\n");
    return 0;
}

int runFirewallDeleteStep(InstallHost& host) {
    if (!folderKnown(host, "no firewall rule was deleted")) return kPackageStepFailed;
    const std::string program = host.programDirectory + kAgentFileName;
    if (!firewallChanged(host, host.firewall.deleteInboundRules(kFirewallRuleName, program))) {
        return kPackageStepFailed;
    }
    printMessage(host.streams,
                 std::string("Firewall rule \"") + kFirewallRuleName + "\" deleted.\n");
    return 0;
}

int runRecoveryStep(InstallHost& host) {
    return configureRecovery(host) ? 0 : kPackageStepFailed;
}

}  // namespace vostrel
