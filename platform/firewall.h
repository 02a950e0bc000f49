// The Windows Firewall as the installer package uses it: one inbound rule that lets the cards
// reach the agent's program. Windows only; the tools are not built for other hosts.
#pragma once

#include <cstdint>
#include <string>

namespace vostrel::platform {

// What one change of the rules gave back.
struct FirewallOutcome {
    bool ran = false;         // the change was made to run and ended within its time
    std::uint32_t error = 0;  // the system's code when it could not be run
    int exitCode = 0;         // how it ended when it ran: 0 when the rules were changed
    std::string command;      // what was run, for the report
};

class Firewall {
public:
    virtual ~Firewall() = default;
    // Adds an inbound rule named name that allows TCP connections to the program at
    // programPath (on any port it listens on), from the addresses and networks in
    // remoteAddresses, separated by commas, or from any address when it is empty.
    virtual FirewallOutcome addInboundRule(const std::string& name,
                                           const std::string& programPath,
                                           const std::string& remoteAddresses) = 0;
    // Deletes the inbound rules named name for the program at programPath. Ends with a code
    // other than 0 when there was none.
    virtual FirewallOutcome deleteInboundRules(const std::string& name,
                                               const std::string& programPath) = 0;
};

// The host's firewall.
Firewall& systemFirewall();

}  // namespace vostrel::platform
