// The installer `tools`: "install" limits the agent's key files, registers the agent as a
// service with its recovery actions, starts it and registers its event source, and then says
// when Vostrel.conf lets the agent take commands from any address, or from none.
#pragma once

#include <string>

#include "install/common/service_operations.h"

namespace vostrel {

// Runs the installer on its command line. Returns 0 after an "install" run, whatever its
// outcome, -1 after printing the usage text, and 1 when it refused to install because its own
// folder is unknown or too long (then it has changed nothing).
int runInstaller(int argc, const char* const* argv, InstallHost& host);

// Why the agent cannot be installed from this folder (unknown, or too long for the system's
// path limit), or empty when it can.
std::string installFolderProblem(const std::string& folder);

}  // namespace vostrel
