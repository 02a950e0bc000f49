/*
 * Joins the folder and each file name as they are, so the folder must already end with its
 * separator.
 */
#include "agent/agent_files.h"

#include "platform/process.h"

namespace vostrel {

AgentFiles agentFilesIn(const std::string& directory) {
    return AgentFiles{directory, directory + platform::shutdownScriptName(),
                      directory + platform::drillScriptName(),
                      directory + platform::senderProgramName()};
}

}  // namespace vostrel
