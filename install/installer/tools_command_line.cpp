/*
 * Matches the argument count and leading words against each step in turn and returns that step's
 * result; whatever matches none goes to runInstaller, which checks it itself.
 */
#include "install/installer/tools_command_line.h"

#include <cstring>

#include "install/installer/key_files_command.h"
#include "install/installer/package_steps.h"
#include "install/installer/tools_command.h"

namespace vostrel {

int runTools(int argc, const char* const* argv, InstallHost& host) {
    // The package's words stay out of the usage text: they are not the administrator's.
    const auto is = [&](int count, const char* first, const char* second = nullptr) {
        // The count is compared first, so argv[1] and argv[2] are read only when they exist.
        return argc == count && std::strcmp(argv[1], first) == 0 &&
               (second == nullptr || std::strcmp(argv[2], second) == 0);
    };
    if (is(2, "keys")) return runKeyFilesStep(host);
    if (is(3, "senders")) return runSenderListStep(host, argv[2]);
    // "tools firewall add X" has argc 4, so it falls to the next line, which passes X on
    // unexamined.
    if (is(3, "firewall", "add")) return runFirewallAddStep(host, "");
    if (is(4, "firewall", "add")) return runFirewallAddStep(host, argv[3]);
    if (is(3, "firewall", "delete")) return runFirewallDeleteStep(host);
    if (is(2, "recovery")) return runRecoveryStep(host);
    return runInstaller(argc, argv, host);
}

}  // namespace vostrel
