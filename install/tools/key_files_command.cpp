#include "install/tools/key_files_command.h"

#include <cstring>

#include "install/tools/tools_command.h"

namespace vostrel {

int runKeyFilesStep(InstallHost& host) {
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
