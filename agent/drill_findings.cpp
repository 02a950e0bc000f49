#include "agent/drill_findings.h"

#include <utility>

#include "agent/config_loader.h"

namespace vostrel {

namespace {

constexpr const char* kScriptSection = "Shutdown script";

}  // namespace

std::vector<DrillFinding> drillConfigurationFindings(CheckHost host, const AgentSettings& inForce) {
    host.sockets = nullptr;
    host.queryOutputSource = nullptr;
    const CheckReport report = checkConfiguration(host);
    std::vector<DrillFinding> findings;
    for (const CheckSection& section : report.sections) {
        if (section.title.compare(0, std::string(kScriptSection).size(), kScriptSection) == 0) {
            continue;
        }
        for (const CheckItem& item : section.items) {
            if (item.level == CheckLevel::Warning || item.level == CheckLevel::Problem) {
                findings.push_back({item.level, section.title + ": " + item.text});
            }
        }
    }
    if (host.programDirectory.empty()) return findings;

    // The file as it reads now against the settings read at start. A file that cannot be read
    // is reported by the check above.
    // A FIFO or a device in place of the file could keep the drill waiting in the open.
    const std::string path = host.programDirectory + kConfigurationFileName;
    const platform::FileFacts facts = host.inspectFile(path);
    if (facts.exists && !facts.regularFile) return findings;
    AgentSettings inFile;
    setStartValues(inFile, host.options);
    if (!loadConfiguration(inFile, path).empty()) return findings;
    for (std::size_t index = 0; index < kConfigKeyCount; ++index) {
        const ConfigKeyRow& row = configKeyRow(static_cast<ConfigKey>(index));
        const std::string now = row.show(inFile);
        const std::string used = row.show(inForce);
        if (now != used) {
            findings.push_back(
                {CheckLevel::Warning, std::string(kConfigurationFileName) +
                                          " has changed since the agent started: " + row.name +
                                          " is " + now + " in the file and " + used +
                                          " in force; restart the agent to apply it"});
        }
    }
    return findings;
}

}  // namespace vostrel
