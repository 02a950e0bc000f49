// The command lines of the Windows Firewall's own tool for the agent's rule, in the form that
// its documentation gives and administrators type: name="..." program="..." with the quotes
// inside the argument. The README gives the same line for an installation by hand.
#pragma once

#include <string>

namespace vostrel::platform {

// "netsh.exe advfirewall firewall add rule name="NAME" dir=in action=allow
// program="PATH" protocol=TCP enable=yes profile=any" and " remoteip=LIST" when LIST is not
// empty, with netsh named by netshPath.
std::string netshAddRuleCommand(const std::string& netshPath, const std::string& name,
                                const std::string& programPath,
                                const std::string& remoteAddresses);

// "netsh.exe advfirewall firewall delete rule name="NAME" dir=in program="PATH"".
std::string netshDeleteRuleCommand(const std::string& netshPath, const std::string& name,
                                   const std::string& programPath);

}  // namespace vostrel::platform
