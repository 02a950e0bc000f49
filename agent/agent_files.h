// The files that lie beside the agent, named once from the agent's folder.
#pragma once

#include <string>

namespace vostrel {

struct AgentFiles {
    std::string directory;  // the agent's folder, ending with the path separator
    std::string script;     // the shutdown script, started in the agent's folder
    std::string drillScript;  // the drill script, run by a drill request when it is there
    std::string sender;     // the command sender, which tells the cards to switch off
};

// The files in directory (which ends with the path separator).
AgentFiles agentFilesIn(const std::string& directory);

}  // namespace vostrel
