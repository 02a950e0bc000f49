// The calls that end a Windows session: the shutdown privilege of the process's own token, a
// delayed shutdown or reboot, and the immediate exit (log off, shut down, reboot, power off).
// Windows only; the shutdown utility is not built for other hosts.
#pragma once

#include <cstdint>

namespace vostrel::platform {

class ShutdownCalls {
public:
    virtual ~ShutdownCalls() = default;
    // Enables or disables the shutdown privilege of the current process: opens its token for
    // adjusting and querying, looks the privilege up on the local system and adjusts that one
    // privilege. Succeeds only when the adjustment leaves the error code 0, so an account that
    // lacks the privilege fails with 1300. Returns false with the error code on failure.
    virtual bool setShutdownPrivilege(bool enabled, std::uint32_t& error) = 0;
    // Asks for a shutdown of the local computer after delaySeconds, without a message.
    // Returns false with the error code on failure.
    virtual bool initiateShutdown(std::uint32_t delaySeconds, bool forceAppsClosed, bool reboot,
                                  std::uint32_t& error) = 0;
    // Ends the session at once as the exit flags say (0 log off, 1 shut down, 2 reboot,
    // 4 force, 8 power off). Returns false with the error code on failure.
    virtual bool exitWindows(std::uint32_t flags, std::uint32_t& error) = 0;
};

// The host's shutdown calls.
ShutdownCalls& systemShutdownCalls();

}  // namespace vostrel::platform
