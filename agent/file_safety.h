// The files whose content decides what the agent does with an administrator's rights: its
// folder, the configuration file and the shutdown script. Only the administrators may change
// them; anyone else who can could run commands as the agent or decide who may shut the
// computer down.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/agent_files.h"
#include "platform/file_info.h"

namespace vostrel {

enum class GuardedFile {
    Folder,         // the agent's folder, where every other file can be replaced
    Configuration,  // Vostrel.conf
    Script,         // the shutdown script
};

// Whether an account of this kind may change the agent's files: the system (root, SYSTEM),
// TrustedInstaller, the Administrators group and its members, and on Linux the user the agent
// runs as.
bool mayChangeAgentFiles(platform::AccountKind kind);

// The accounts other than those that may change the file, as a report names them ("group staff,
// everyone"); empty when there are none or its rights are not known.
std::string othersWhoCanChange(const platform::FileFacts& facts);

// The finding for a file that others can change, without its path: for instance "users other
// than the administrators can change it (everyone): they could run commands as the agent".
// Empty when only those who may can change it.
std::string changeableByOthers(GuardedFile file, const platform::FileFacts& facts);

// The folder of a directory path that ends with its separator, without that separator, as a
// host names a folder; a drive's root ("C:\\") and "/" keep it.
std::string folderOf(const std::string& directory);

struct InspectedFile {
    GuardedFile file;
    std::string path;
    platform::FileFacts facts;
};

// The agent's guarded files among its files: its folder, Vostrel.conf and the shutdown script,
// with their facts not yet looked at.
std::vector<InspectedFile> guardedFiles(const AgentFiles& files);

// The guarded files that exist, each with its facts as inspect gives them (none without it).
std::vector<InspectedFile> inspectGuardedFiles(
    const AgentFiles& files, const std::function<platform::FileFacts(const std::string&)>& inspect);

// The warning lines the agent writes at start, one for each file that others can change, each
// beginning with the file's path.
std::vector<std::string> fileSafetyWarnings(const std::vector<InspectedFile>& files);

}  // namespace vostrel
