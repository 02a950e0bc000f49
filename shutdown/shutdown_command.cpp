/*
 * Turns the command line into ShutdownOptions and makes one of two calls from them: the delayed
 * shutdown by default, or the exit-windows call with "/EXITWIN". The options of both modes are
 * read into one structure, and those of the mode not chosen have no effect. Parsing ends before
 * the first system call, so a bad argument changes nothing on the computer.
 */
#include "shutdown/shutdown_command.h"

#include <cstring>

#include "codec/text_readings.h"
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

// Applies one argument. Returns false when it is no option. Each is compared with the options
// in this order; all but "/T:" must match the whole argument, letter case included.
bool applyOption(const std::string& argument, ShutdownOptions& options) {
    // This comes before the "/T:" test, which looks at a prefix only and would otherwise accept an
    // argument of any length.
    if (argument.size() > kLongestArgument) {
        return false;
    }
    const char* text = argument.c_str();
    // Accepted without clearing reboot, so "/R /S" still reboots.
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
    // "/T:30" hands "30" to the reader and sets the delay to 30; "/T:" alone leaves it at 10, or
    // at what an earlier "/T:" set. Either way the argument counts as an option.
    if (std::strncmp(text, "/T:", 3) == 0) {
        // Without a number the delay keeps its previous value.
        readDecimalLikeScanf(text + 3, options.delaySeconds);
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
        // The action bits add up and the starting shutdown bit stays: "/POWEROFF" gives 1 | 8 = 9,
        // and "/POWEROFF /REBOOT" gives 11.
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
        // Leaves exitActionGiven alone, because forcing is no action of its own: "/LOGOFF
        // /EWXFORCE" must still count as a plain logoff.
        options.exitFlags |= kExitForce;
        return true;
    }
    // These two are accepted and ignored; anything else, an empty argument included, is refused.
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
        // "/LOGOFF" alone gives 1 & ~1 = 0, which is kExitLogoff; with "/EWXFORCE" it gives 5 & ~1
        // = 4. Beside an action option "/LOGOFF" changes nothing.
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
    // The size test must come first: begin() + 1 is not valid on an empty vector.
    if (commandLine.size() < 2 ||
        !parseShutdownOptions(std::vector<std::string>(commandLine.begin() + 1, commandLine.end()),
                              options)) {
        // Nothing has been touched yet.
        boxes.show(kUsageCaption, shutdownUsageText());
        return -1;
    }

    std::uint32_t error = 0;
    // A failed enabling skips both shutdown calls, so at most one error box appears in a run.
    if (!calls.setShutdownPrivilege(true, error)) {
        boxes.show(errorBoxCaption(kEnablePrivilegeStep, error), kErrorBoxText);
    } else if (options.exitMode) {
        // The delay, "/C" and "/R" are not used here. In the other branch the exit flags are not
        // used, so "/REBOOT" without "/EXITWIN" asks for a shutdown, not a reboot.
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
