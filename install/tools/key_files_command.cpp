#include "install/tools/key_files_command.h"

#include <cstring>
#include <string>

#include "install/tools/tools_command.h"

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

int runTools(int argc, const char* const* argv, InstallHost& host) {
    // "keys" stays out of the usage text: it is the package's word, not the administrator's.
    if (argc == 2 && std::strcmp(argv[1], "keys") == 0) {
        return runKeyFilesStep(host);
    }
    return runInstaller(argc, argv, host);
}

}  // namespace vostrel
