/*
 * Runs the removal steps in a fixed order and looks at none of their results.
 */
#include "install/stopper/stopper_command.h"

namespace vostrel {
namespace {

constexpr const char* kUsage =
    "USAGE:\n"
    "    Skarvel <service_name>\n"
    "      service_name----------service name\n";

}  // namespace

int runStopper(int argc, const char* const* /*argv*/, InstallHost& host) {
    // argc includes the program's name, so 2 means exactly one word.
    if (argc != 2) {
        printMessage(host.streams, kUsage);
        return -1;
    }
    printMessage(host.streams, "Stop Service...\n");
    stopAndDeleteService(host, AfterFailedStop::GiveUp);
    removeEventSource(host);
    return 0;
}

}  // namespace vostrel
