// The steps that the Windows Installer package runs with the installed tools.exe, each a word of
// its own on the tools' command line and none of them in its usage text: the package lays out
// the files and registers the service and the event source from its own tables, and leaves to
// the tools' own code what those tables cannot say.
//
//   tools senders LIST      write ALLOWED_SENDERS=LIST into the new Vostrel.conf beside tools
//   tools firewall add [LIST]
//                           add the inbound rule for the agent, from LIST or, when LIST is
//                           empty, from the senders of Vostrel.conf (any address without them)
//   tools firewall delete   delete that rule
//   tools recovery          set the service's recovery actions
//
// Each ends with 0 when it did its work and with kPackageStepFailed after printing why not; the
// package fails its installation on that status where the step must not be skipped.
#pragma once

#include <string>

#include "install/common/service_operations.h"

namespace vostrel {

constexpr int kPackageStepFailed = 1;

// The name of the agent's inbound rule in the Windows Firewall.
constexpr const char* kFirewallRuleName = "Vostrel agent";

int runSenderListStep(InstallHost& host, const std::string& list);
int runFirewallAddStep(InstallHost& host, const std::string& list);
int runFirewallDeleteStep(InstallHost& host);
int runRecoveryStep(InstallHost& host);

}  // namespace vostrel
