// The remover `uninstall`: "remove" stops and deletes the agent's service and removes its event
// source, deleting the service also when it refuses to stop; "stop" only stops it.
#pragma once

#include "install/common/service_operations.h"

namespace vostrel {

enum class UninstallAction {
    None,
    Remove,
    Stop,
};

// The action the arguments select: an argument that begins with "remove" selects removal, one
// that begins with "stop" stopping, any other changes nothing; the last that selects decides.
// Letter case counts.
UninstallAction selectUninstallAction(int argc, const char* const* argv);

// Runs the remover on its command line. Returns 0 when an action was selected, whatever its
// outcome, and -1 after printing the usage text.
int runUninstall(int argc, const char* const* argv, InstallHost& host);

}  // namespace vostrel
