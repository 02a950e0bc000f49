// The remover: "Skarvel <any word>" stops and deletes the agent's service.
#include "install/common/system_install_host.h"
#include "install/stopper/stopper_command.h"

int main(int argc, char** argv) {
    vostrel::InstallHost host = vostrel::systemInstallHost();
    return vostrel::runStopper(argc, argv, host);
}
