// The command line of `tools`: "install" runs the whole installation, "keys" only its first
// step. The Windows Installer package lays out the files and registers the service and the
// event source from its own tables; it runs "tools keys" from the installed folder to limit the
// key files with the same code that "tools install" uses, and its other steps with the words of
// install/installer/package_steps.h.
#pragma once

#include "install/common/service_operations.h"

namespace vostrel {

// Exit status of "tools keys" when a key file is missing or its rights could not be changed.
// The installer package treats any status but 0 as a failed installation and rolls it back.
constexpr int kKeyFilesNotLimited = 1;

// Limits the key files beside the program and prints what "tools install" prints for that step.
// Returns 0 when both files were limited, else kKeyFilesNotLimited.
int runKeyFilesStep(InstallHost& host);

// Runs `tools` on its command line: exactly the one argument "keys" runs the key-file step,
// the package's other words (package_steps.h) their steps, and everything else goes to the
// installer unchanged (usage text included).
int runTools(int argc, const char* const* argv, InstallHost& host);

}  // namespace vostrel
