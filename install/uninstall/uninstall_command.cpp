#include "install/uninstall/uninstall_command.h"

#include <cstring>

namespace vostrel {
namespace {

// The usage shows "/s", which is not accepted; only the two words are.
constexpr const char* kUsage =
    "USAGE:\n"
    "    uninstall /s\n"
    "      remove----------Remove a service.(from the registry).\n";

}  // namespace

UninstallAction selectUninstallAction(int argc, const char* const* argv) {
    UninstallAction action = UninstallAction::None;
    for (int index = 1; index < argc; ++index) {
        if (std::strncmp(argv[index], "remove", 6) == 0) {
            action = UninstallAction::Remove;
        } else if (std::strncmp(argv[index], "stop", 4) == 0) {
            action = UninstallAction::Stop;
        }
    }
    return action;
}

int runUninstall(int argc, const char* const* argv, InstallHost& host) {
    switch (selectUninstallAction(argc, argv)) {
        case UninstallAction::Remove:
            // The word is printed as the tool has always printed it.
            printMessage(host.streams, "Rmove VostrelSrv...\n");
            stopAndDeleteService(host, AfterFailedStop::Delete);
            removeEventSource(host);
            return 0;
        case UninstallAction::Stop:
            printMessage(host.streams, "Stop VostrelSrv...\n");
            stopService(host);
            return 0;
        case UninstallAction::None:
            break;
    }
    printMessage(host.streams, kUsage);
    return -1;
}

}  // namespace vostrel
