// The configuration file "Vostrel.conf" beside the agent.
#pragma once

#include <string>

#include "agent/agent_settings.h"

namespace vostrel {

constexpr const char* kConfigurationFileName = "Vostrel.conf";

// Applies one line (without its line end) to the settings; lines without a key change nothing.
void applyConfigurationLine(AgentSettings& settings, const char* line);

// Reads the file at path line by line and applies each line. Returns an empty text when the file
// was read to its end or does not exist (the start values then stand); otherwise why it could
// not be read, for instance a file without read access, a folder in its place or a link whose
// target is missing. Lines read before a failure keep their effect.
std::string loadConfiguration(AgentSettings& settings, const std::string& path);

}  // namespace vostrel
