// The key-file step of `tools`: "tools keys" runs only the first step of "tools install". The
// Windows Installer package lays out the files and registers the service and the event source
// from its own tables; it runs "tools keys" from the installed folder to limit the key files
// with the same code that "tools install" uses, and its other steps with the words of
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

}  // namespace vostrel
