// The remover: "uninstall remove" stops and deletes the agent's service; "uninstall stop" only
// stops it.
#include "install/common/system_install_host.h"
#include "install/uninstall/uninstall_command.h"

int main(int argc, char** argv) {
    vostrel::InstallHost host = vostrel::systemInstallHost();
    return vostrel::runUninstall(argc, argv, host);
}
