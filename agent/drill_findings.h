// What a drill reports of the configuration: the problems and warnings that "-check" finds in
// the settings in force and in the agent's files, found without asking the cards, binding the
// port or reading a file that the running agent may not read, and the settings whose value in
// the file differs from the one in force.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/agent_files.h"
#include "agent/agent_settings.h"
#include "agent/config_loader.h"
#include "agent/settings_findings.h"
#include "platform/file_info.h"

namespace vostrel {

// One finding: its weight, and its text as one line of the log, which names where it comes
// from ("Vostrel.conf line 3: ...", "/opt/vostrel/doshutdown.sh: users other than ...").
struct DrillFinding {
    CheckLevel level;
    std::string text;
};

// What the findings are made from; the agent passes what it read at its start.
struct DrillFindingSources {
    const AgentSettings* inForce = nullptr;  // the settings the agent read at its start
    // What that load found in Vostrel.conf, line by line.
    const ConfigurationReport* startReport = nullptr;
    AgentFiles files;
    // The facts of a file: the agent's folder, Vostrel.conf and the shutdown script as the
    // agent looked at them (a privilege-separated agent at its start, as root), others now.
    std::function<platform::FileFacts(const std::string&)> inspectFile;
    // The key table could be loaded at the start; without it secure commands fail.
    bool keysLoaded = true;
    // Reads Vostrel.conf as it is now into the settings given (start values set); returns
    // why it could not be read, empty when it was. Empty: the file is not read again (a
    // privilege-separated agent may not read it).
    std::function<std::string(AgentSettings&)> readConfigurationNow;
};

// The warnings and problems of the settings in force, as the configuration check finds them
// without asking the cards (findSettingsProblems), then: Vostrel.conf there but not read at the
// start, a guarded file that users other than the administrators can change (a problem, as in
// the check), the key table missing or readable by others, and one warning for each key whose
// setting in the file now differs from the one in force: a change that waits for a restart.
std::vector<DrillFinding> drillConfigurationFindings(const DrillFindingSources& sources);

}  // namespace vostrel
