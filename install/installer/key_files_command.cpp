#include "install/installer/key_files_command.h"

#include <string>

#include "install/installer/tools_command.h"

namespace vostrel {

int runKeyFilesStep(InstallHost& host) {
    // Without its own folder the step would change the rights of whatever key files lie in the
    // folder it was started in.
    const std::string problem = installFolderProblem(host.programDirectory);
    if (!problem.empty()) {
        printErrorLine(host.streams, "tools: " + problem + "; no key file was limited");
        return kKeyFilesNotLimited;
    }
    return limitKeyFileRights(host) ? 0 : kKeyFilesNotLimited;
}

}  // namespace vostrel
