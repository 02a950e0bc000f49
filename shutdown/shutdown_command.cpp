#include "shutdown/shutdown_command.h"

#include <cctype>
#include <cstring>
#include <limits>

#include "platform/message_box.h"
#include "platform/shutdown_calls.h"
#include "program_versions.h"

namespace vostrel {
namespace {

constexpr const char* kUsageCaption = "Usage";
constexpr const char* kErrorBoxText = "ERROR";
constexpr const char* kEnablePrivilegeStep = "EnablePrivilegeでエラーが発生";
constexpr const char* kExitWindowsStep = "ExitWindowsExでエラーが発生";
constexpr const char* kInitiateShutdownStep = "InitiateSystemShutdownでエラーが発生";

// Reads a number as the scan format "%d" does: blanks, an optional sign, then at least one
// digit; what follows the digits is ignored. Values beyond the 32-bit range, which the format
// leaves undefined, are held at its ends. Returns false when no digit follows.
bool scanDecimal(const char* text, std::int32_t& value) {
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    if (!std::isdigit(static_cast<unsigned char>(*text))) {
        return false;
    }
    const std::int64_t limit =
        negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                 : std::numeric_limits<std::int32_t>::max();
    std::int64_t magnitude = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > limit) {
            magnitude = limit;
        }
    }
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}

// Applies one argument. Returns false when it is no option. Each is compared with the options
// in this order; all but "/T:" must match the whole argument, letter case included.
bool applyOption(const std::string& argument, ShutdownOptions& options) {
    if (argument.size() > kLongestArgument) {
        return false;
    }
    const char* text = argument.c_str();
    if (argument == "/S") {
        return true;
    }
    if (argument == "/R") {
        options.reboot = true;
        return true;
    }
    if (argument == "/C") {
        options.forceAppsClosed = true;
        return true;
    }
    if (std::strncmp(text, "/T:", 3) == 0) {
        // Without a number the delay keeps its previous value.
        scanDecimal(text + 3, options.delaySeconds);
        return true;
    }
    if (argument == "/EXITWIN") {
        options.exitMode = true;
        return true;
    }
    if (argument == "/LOGOFF") {
        options.logoff = true;
        return true;
    }
    if (argument == "/POWEROFF") {
        options.exitFlags |= kExitPowerOff;
        options.exitActionGiven = true;
        return true;
    }
    if (argument == "/REBOOT") {
        options.exitFlags |= kExitReboot;
        options.exitActionGiven = true;
        return true;
    }
    if (argument == "/SHUTDOWN") {
        options.exitFlags |= kExitShutdown;
        options.exitActionGiven = true;
        return true;
    }
    if (argument == "/EWXFORCE") {
        options.exitFlags |= kExitForce;
        return true;
    }
    return argument == "/L" || argument == "/Y";
}

}  // namespace

bool parseShutdownOptions(const std::vector<std::string>& arguments, ShutdownOptions& options) {
    for (const std::string& argument : arguments) {
        if (!applyOption(argument, options)) {
            return false;
        }
    }
    return true;
}

std::uint32_t exitWindowsFlags(const ShutdownOptions& options) {
    if (options.logoff && !options.exitActionGiven) {
        return options.exitFlags & ~kExitShutdown;
    }
    return options.exitFlags;
}

std::string shutdownUsageText() {
    return "shutdown " VOSTREL_SHUTDOWN_VERSION_TEXT "\n"
           "Usage:shutdown [/S|/R] [/T:nn] [/C]\n"
           "Options:\n"
           "/S      shutdown OS [default].\n"
           "/R      reboot OS.\n"
           "/T:nn   shutdown delay time [sec].\n"
           "/C      force application quit.\n"
           "/L      not used.\n"
           "/Y      not used.\n"
           "\n"
           "Usage:shutdown /EXITWIN [/LOGOFF | /POWEROFF | /REBOOT | /SHUTDOWN] [/EWXFORCE]\n"
           "Options:\n"
           "/EXITWIN         use ExitWindowsEx API.\n"
           "/LOGOFF         logs the user off.\n"
           "/POWEROFF     system and turns off the power.\n"
           "/REBOOT         restarts the system.\n"
           "/SHUTDOWN     point at which it is safe to turn off the power[default].\n"
           "/EWXFORCE     force application quit.\n";
}

std::string errorBoxCaption(const std::string& step, std::uint32_t code) {
    // The code is shown as a signed number, as the format "%d" shows it.
    return step + ", エラー番号: [" + std::to_string(static_cast<std::int32_t>(code)) + "]";
}

int runShutdown(const std::vector<std::string>& commandLine, platform::ShutdownCalls& calls,
                platform::MessageBoxes& boxes) {
    ShutdownOptions options;
    if (commandLine.size() < 2 ||
        !parseShutdownOptions(std::vector<std::string>(commandLine.begin() + 1, commandLine.end()),
                              options)) {
        // Nothing has been touched yet.
        boxes.show(kUsageCaption, shutdownUsageText());
        return -1;
    }

    std::uint32_t error = 0;
    if (!calls.setShutdownPrivilege(true, error)) {
        boxes.show(errorBoxCaption(kEnablePrivilegeStep, error), kErrorBoxText);
    } else if (options.exitMode) {
        if (!calls.exitWindows(exitWindowsFlags(options), error)) {
            boxes.show(errorBoxCaption(kExitWindowsStep, error), kErrorBoxText);
        }
    } else if (!calls.initiateShutdown(static_cast<std::uint32_t>(options.delaySeconds),
                                       options.forceAppsClosed, options.reboot, error)) {
        boxes.show(errorBoxCaption(kInitiateShutdownStep, error), kErrorBoxText);
    }
    // Also after a failed enabling: no path leaves the privilege enabled. The outcome does not
    // change anything that follows.
    std::uint32_t ignored = 0;
    calls.setShutdownPrivilege(false, ignored);
    return 0;
}

}  // namespace vostrel
