// What a drill reports of the configuration: the problems and warnings that "-check" finds in the
// files beside the agent, and the settings whose value in the file differs from the one in force.
// One function, so that the findings can come from wherever the check keeps them.
#pragma once

#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "agent/config_check.h"

namespace vostrel {

// One finding: its weight, and its text with the part of the check it comes from
// ("Key file /opt/vostrel/Vostrel.keys: other users can read the keys; ...").
struct DrillFinding {
    CheckLevel level;
    std::string text;
};

// The warnings and problems of the configuration check run on host, without its port probe
// (the agent holds the port), without asking the cards (the drill asks them itself) and
// without the shutdown script's part (the drill reports the script as a step of its own). Then
// one warning for each key whose setting in the file differs from inForce, the settings the
// agent read at its start: a change that waits for a restart.
std::vector<DrillFinding> drillConfigurationFindings(CheckHost host, const AgentSettings& inForce);

}  // namespace vostrel
