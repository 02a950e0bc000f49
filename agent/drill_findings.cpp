/*
 * Builds the drill's configuration findings in a fixed order: settings in force, configuration
 * file, guarded files, key table, then differences between the file and the settings in force.
 * Everything goes into one list, and the last stage can end early without losing what was already
 * found. Both inForce and startReport are dereferenced untested, so the caller must set them.
 */
#include "agent/drill_findings.h"

#include "agent/file_safety.h"
#include "codec/key_file.h"

namespace vostrel {

std::vector<DrillFinding> drillConfigurationFindings(const DrillFindingSources& sources) {
    std::vector<DrillFinding> findings;
    const AgentSettings& inForce = *sources.inForce;
    for (const SettingsFinding& finding :
         findSettingsProblems(inForce, *sources.startReport)) {
        // Findings of other levels are dropped here, so the list holds only what needs attention.
        if (finding.level == CheckLevel::Warning || finding.level == CheckLevel::Problem) {
            findings.push_back({finding.level, finding.line});
        }
    }
    // Calling an empty std::function would throw, so without inspectFile a default FileFacts
    // stands in.
    const auto facts = [&sources](const std::string& path) {
        return sources.inspectFile ? sources.inspectFile(path) : platform::FileFacts{};
    };

    const std::string configuration = sources.files.directory + kConfigurationFileName;
    const platform::FileFacts configurationFacts = facts(configuration);
    // An absent file gives no finding here; it must exist now and not have been opened at the
    // start.
    if (configurationFacts.exists && !sources.startReport->opened) {
        findings.push_back({CheckLevel::Problem,
                            configuration +
                                ": there, but not read at the agent's start: the default "
                                "settings are in force"});
    }
    for (const std::string& line :
         fileSafetyWarnings(inspectGuardedFiles(sources.files, sources.inspectFile))) {
        findings.push_back({CheckLevel::Problem, line});
    }

    const std::string keys = sources.files.directory + kAgentKeyFileName;
    if (!sources.keysLoaded) {
        findings.push_back({CheckLevel::Problem,
                            keys + ": not loaded at the agent's start: secure shutdown commands "
                                   "are answered CMD_ERROR (plain ones still work)"});
    } else if (facts(keys).readableByOthers) {
        findings.push_back(
            {CheckLevel::Warning, keys + ": other users can read the keys; restrict the file"});
    }

    if (!sources.readConfigurationNow) return findings;
    // The file as it reads now against the settings read at start. A file that cannot be read
    // now is not compared.
    AgentSettings inFile;
    // A separate AgentSettings takes the new reading, which leaves the settings in force
    // untouched.
    if (!sources.readConfigurationNow(inFile).empty()) return findings;
    for (std::size_t index = 0; index < kConfigKeyCount; ++index) {
        const ConfigKeyRow& row = configKeyRow(static_cast<ConfigKey>(index));
        const std::string now = row.show(inFile);
        const std::string used = row.show(inForce);
        // The shown texts are compared, not the raw values: "5" in the file against "3" in force
        // gives one warning, while values shown alike give none.
        if (now != used) {
            findings.push_back(
                {CheckLevel::Warning,
                 std::string(kConfigurationFileName) + " has changed since the agent started: " +
                     row.name + " is " + now + " in the file and " + used +
                     " in force; restart the agent to apply it"});
        }
    }
    return findings;
}

}  // namespace vostrel
