// The shutdown utility: reads its options, then shuts down or reboots the computer after a
// delay, or in exit mode logs off, shuts down, reboots or powers off at once, with the
// shutdown privilege enabled for the call only. It speaks through message boxes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vostrel {

namespace platform {
class MessageBoxes;
class ShutdownCalls;
}  // namespace platform

// The exit-mode flags.
constexpr std::uint32_t kExitLogoff = 0;
constexpr std::uint32_t kExitShutdown = 1;
constexpr std::uint32_t kExitReboot = 2;
constexpr std::uint32_t kExitForce = 4;
constexpr std::uint32_t kExitPowerOff = 8;

// The longest argument, in bytes of the ANSI code page, that can be an option: the arguments
// are read into buffers of 256 bytes with their terminator.
constexpr std::size_t kLongestArgument = 255;

struct ShutdownOptions {
    bool reboot = false;           // "/R", default mode
    bool forceAppsClosed = false;  // "/C", default mode
    std::int32_t delaySeconds = 10;  // "/T:nn", default mode
    bool exitMode = false;         // "/EXITWIN"
    std::uint32_t exitFlags = kExitShutdown;  // the bits that the exit-mode options add
    bool logoff = false;           // "/LOGOFF"
    bool exitActionGiven = false;  // "/POWEROFF", "/REBOOT" or "/SHUTDOWN"
};

// Reads the arguments that follow the program's name into options, left to right. Returns
// false at the first argument that is no option.
bool parseShutdownOptions(const std::vector<std::string>& arguments, ShutdownOptions& options);

// The flags for the exit-mode call. "/LOGOFF" without one of "/POWEROFF", "/REBOOT" and
// "/SHUTDOWN" drops the starting shutdown bit.
std::uint32_t exitWindowsFlags(const ShutdownOptions& options);

// The usage box's text, eighteen lines each ended by a line feed.
std::string shutdownUsageText();

// The error box's caption: the step that failed and the error code.
std::string errorBoxCaption(const std::string& step, std::uint32_t code);

// Runs the utility on its command line (the program's name first). Returns -1 after the usage
// box (no arguments, or one that is no option) and 0 in every other case, also when the
// shutdown request failed, which an error box reports.
int runShutdown(const std::vector<std::string>& commandLine, platform::ShutdownCalls& calls,
                platform::MessageBoxes& boxes);

}  // namespace vostrel
