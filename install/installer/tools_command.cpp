#include "install/installer/tools_command.h"

#include <cstring>
#include <string>

#include "install/common/install_names.h"
#include "install/installer/sender_list.h"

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

// Without its own folder the
// installer could only register a bare "Vostrel.exe", which the service manager looks for
// elsewhere, and would limit the key files of whatever folder it was started in. A folder too
// long for the system's path limit would be registered, but the service manager could not
// start the agent (it reports "file not found"), nor could the agent open its files.
std::string installFolderProblem(const std::string& folder) {
    if (folder.empty()) {
        return "cannot determine the folder that holds " VOSTREL_TOOLS_WINDOWS_FILE " (its path is "
               "longer than Windows allows or has characters outside the system's code page)";
    }
    const std::size_t longest = folder.size() + std::strlen(kLongestFileName);
    if (longest > kLongestPath) {
        return "the folder " + folder + " is " + std::to_string(folder.size()) +
               " characters long; Windows starts the agent and opens its files only from a "
               "folder of at most " +
               std::to_string(kLongestPath - std::strlen(kLongestFileName)) +
               " characters (move it to a shorter path)";
    }
    return std::string();
}

int runInstaller(int argc, const char* const* argv, InstallHost& host) {
    if (argc != 2 || std::strcmp(argv[1], "install") != 0) {
        printMessage(host.streams, kUsage);
        return -1;
    }
    const std::string problem = installFolderProblem(host.programDirectory);
    if (!problem.empty()) {
        printErrorLine(host.streams, "tools: " + problem + "; nothing was installed");
        return 1;
    }
    printMessage(host.streams, "Install VostrelSrv...\n");
    // The key files are limited first, so that the agent never starts with them open to all.
    limitKeyFileRights(host);
    installService(host);
    restartService(host);
    registerEventSource(host);
    // Last, where the administrator sees it: an agent that takes commands from anyone, or from
    // no one, as the agent itself will say at every start.
    for (const std::string& line : configuredSenderWarnings(host)) {
        printErrorLine(host.streams, line);
    }
    return 0;
}

}  // namespace vostrel
