#include "install/tools/tools_command.h"

#include <cstring>

namespace vostrel {
namespace {

// The usage shows "remove" too, which this program does not accept; removal is the other
// tools' work.
constexpr const char* kUsage =
    "USAGE:\n"
    "    tools [install]\n"
    "    tools remove\n"
    "      install---------Install a service.(adds it to the registry).\n"
    "      remove----------Remove a service.(from the registry).\n";

}  // namespace

int runInstaller(int argc, const char* const* argv, InstallHost& host) {
    if (argc != 2 || std::strcmp(argv[1], "install") != 0) {
        printMessage(host.streams, kUsage);
        return -1;
    }
    printMessage(host.streams, "Install VostrelSrv...\n");
    // The key files are limited first, so that the agent never starts with them open to all.
    limitKeyFileRights(host);
    installService(host);
    restartService(host);
    registerEventSource(host);
    return 0;
}

}  // namespace vostrel
