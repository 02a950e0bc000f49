// The remover `Skarvel`: with one argument it stops and deletes the agent's service and
// removes its event source. It gives up when the service refuses to stop.
#pragma once

#include "install/common/service_operations.h"

namespace vostrel {

// Runs the remover on its command line. The one argument is required but not examined: the
// service is always the agent's. Returns 0 after a run, whatever its outcome, and -1 after
// printing the usage text.
int runStopper(int argc, const char* const* argv, InstallHost& host);

}  // namespace vostrel
