// The command line of `tools`: which words run which step. "install" runs the whole installation
// (tools_command.h), "keys" only its first step (key_files_command.h), and the words that the
// Windows Installer package uses run its steps (package_steps.h).
#pragma once

#include "install/common/service_operations.h"

namespace vostrel {

// Runs `tools` on its command line: exactly the one argument "keys" runs the key-file step,
// the package's other words (package_steps.h) their steps, and everything else goes to the
// installer unchanged (usage text included).
int runTools(int argc, const char* const* argv, InstallHost& host);

}  // namespace vostrel
