// The host of the installation programs: the system's service manager, registry, file rights
// and firewall, the process's own folder and standard streams. Only the programs' mains include
// it.
#pragma once

#include <cstdio>
#include <iostream>

#include "agent/agent_settings.h"
#include "agent/config_loader.h"
#include "install/common/service_operations.h"
#include "platform/file_rights.h"
#include "platform/firewall.h"
#include "platform/registry.h"
#include "platform/service_admin.h"
#include "platform/system.h"

namespace vostrel {

inline InstallHost systemInstallHost() {
    // Standard error is unbuffered; standard output is flushed before each write to it.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return InstallHost{platform::systemServiceAdmin(),
                       platform::systemRegistry(),
                       platform::systemFileRights(),
                       platform::systemFirewall(),
                       [](std::uint32_t milliseconds) { platform::sleepMilliseconds(milliseconds); },
                       platform::programDirectory(),
                       ToolStreams{std::cout, std::cerr},
                       [](AgentSettings& settings, const std::string& path,
                          ConfigurationReport* report) {
                           return loadConfiguration(settings, path, report);
                       }};
}

}  // namespace vostrel
