// The configuration file "Vostrel.conf" beside the agent.
#pragma once

#include <string>

#include "agent/agent_settings.h"

namespace vostrel {

constexpr const char* kConfigurationFileName = "Vostrel.conf";

// Applies one line (without its line end) to the settings; lines without a key change nothing.
void applyConfigurationLine(AgentSettings& settings, const char* line);

// Reads the file at path line by line and applies each line. A missing or unreadable file
// changes nothing and is not reported.
void loadConfiguration(AgentSettings& settings, const std::string& path);

}  // namespace vostrel
