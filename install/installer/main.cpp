// The installer: run "tools install" from the folder that holds the agent.
#include "install/common/system_install_host.h"
#include "install/installer/tools_command_line.h"

int main(int argc, char** argv) {
    vostrel::InstallHost host = vostrel::systemInstallHost();
    return vostrel::runTools(argc, argv, host);
}
