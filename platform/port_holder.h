// Who listens on a local TCP port, as far as this process may see: the configuration check tells
// a port held by the running agent from one that another program took.
#pragma once

#include <cstdint>
#include <string>

namespace vostrel::platform {

enum class PortHolderKind {
    ThisProgram,   // a process that runs this program's own executable file
    OtherProgram,  // a process of another program
    Unknown,       // the holder could not be told; the reason says why
};

struct PortHolder {
    PortHolderKind kind = PortHolderKind::Unknown;
    std::uint32_t processId = 0;  // the holder's, where known
    std::string program;          // the holder's executable file, where known
    std::string reason;           // why the holder could not be told
};

// Finds the process that listens on the local IPv4 TCP port and compares its executable file
// with this program's (the file itself, not its name, so that another copy of the agent counts
// as another program). serviceName is the agent's service: where the holder's process cannot be
// opened, a holder that is that service's process is compared by the service's program instead.
PortHolder findPortHolder(std::uint16_t port, const std::string& serviceName);

}  // namespace vostrel::platform
