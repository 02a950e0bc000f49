// What the settings as loaded would do otherwise than their file says, or cannot do at all, found
// from the settings and the loader's report alone: without asking the cards, binding the port or
// looking at any file. The configuration check shows the findings in its report; the agent
// writes each problem and warning as a warning line at start, so that what -check would say
// reaches the log of a running agent too.
#pragma once

#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "agent/config_loader.h"

namespace vostrel {

// How much a finding weighs. A problem is something that keeps the agent from doing what its
// files say, a shutdown among it; any problem makes the check end with 1.
enum class CheckLevel {
    Info,     // a fact, such as a setting's value
    Ok,       // a check that passed
    Note,     // something ignored on purpose, or without effect
    Warning,  // works, but deserves a look
    Problem,
};

// The part of the check's report that a finding belongs to.
enum class FindingSection {
    ConfigurationFile,  // the file's lines, each by its number
    AllowedSenders,
    RedundantMode,
    NodeWatch,
};

struct SettingsFinding {
    FindingSection section;
    CheckLevel level;
    std::string text;  // as the check's report shows it, in its section
    std::string line;  // the same as one line of the log, which names the file
};

// Where a key's setting came from: "default" or "Vostrel.conf line N".
std::string settingOrigin(const ConfigurationReport& report, const DecidingLines& deciding,
                          ConfigKey key);

// The name a report gives a piece of the file: "line 7", or "line 7 (past character 259)" for a
// later piece of a long line.
std::string configurationLineName(const ConfigurationLine& line);

// Every finding about the settings, in the order of the sections and, within the configuration
// file, of its lines: what each line left out or could not set, the allowed senders, the cards'
// addresses of redundant mode and the time a command may wait on the partner, the watched node.
// Facts and passed checks are findings too (Info, Ok), so that a report of the settings in
// force can show them beside the problems.
std::vector<SettingsFinding> findSettingsProblems(const AgentSettings& settings,
                                                  const ConfigurationReport& report);

// The lines the agent writes at start: one for each warning and problem among the findings.
std::vector<std::string> settingsWarningLines(const AgentSettings& settings,
                                              const ConfigurationReport& report);

}  // namespace vostrel
