/*
 * Moves the sender list between the command line, Vostrel.conf and the firewall rule. A given list
 * passes through readGivenSenderList first, because writeSenderList puts its value into the file
 * unchecked. The reading side goes through host.loadConfiguration, so the tools see the settings
 * as the agent does, while writing works on the raw bytes to keep the other lines intact. Failures
 * come back as text for the caller to print, an empty string meaning success.
 */
#include "install/installer/sender_list.h"

#include <fstream>
#include <iterator>

#include "agent/agent_settings.h"
#include "agent/config_loader.h"
#include "agent/settings_findings.h"

namespace vostrel {
namespace {

constexpr const char* kSenderKey = "ALLOWED_SENDERS=";

}  // namespace

std::vector<std::string> configuredSenderWarnings(const InstallHost& host) {
    const std::string path = host.programDirectory + kConfigurationFileName;
    AgentSettings settings;
    ConfigurationReport report;
    std::vector<std::string> lines;
    const std::string problem = host.loadConfiguration(settings, path, &report);
    if (!problem.empty()) {
        lines.push_back(path + ": " + problem + "; the default settings stay");
    }
    // What the agent itself would warn of at start about who may command a shutdown.
    for (const SettingsFinding& finding : findSettingsProblems(settings, report)) {
        if (finding.section == FindingSection::AllowedSenders &&
            (finding.level == CheckLevel::Warning || finding.level == CheckLevel::Problem)) {
            lines.push_back(finding.line);
        }
    }
    return lines;
}

AllowedSenders configuredSenders(const InstallHost& host) {
    AgentSettings settings;
    // After a failed load the settings are not used, even if some lines had already been taken
    // into them.
    if (!host.loadConfiguration(settings, host.programDirectory + kConfigurationFileName, nullptr)
             .empty()) {
        return AllowedSenders{};
    }
    return settings.allowedSenders;
}

std::string readGivenSenderList(const std::string& text, AllowedSenders& list) {
    list = AllowedSenders{};
    for (char c : text) {
        // The value becomes one line of the file: a line break would add lines of its own.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return "ALLOWED_SENDERS holds a control character";
        }
    }
    // The agent reads at most one line's worth; what lies beyond would be read as lines of
    // their own.
    const std::size_t room = kConfigurationLineLimit - std::char_traits<char>::length(kSenderKey);
    if (text.size() > room) {
        return "ALLOWED_SENDERS is " + std::to_string(text.size()) +
               " characters long; Vostrel.conf's line leaves room for " + std::to_string(room);
    }
    // Callers use the list only when the returned text is empty. Of several bad entries, the first
    // alone is reported.
    const std::vector<SenderListProblem> problems = parseSenderList(text.c_str(), false, list);
    if (!problems.empty()) {
        return "ALLOWED_SENDERS entry \"" + printableConfigurationText(problems.front().entry) +
               "\" cannot be used: " + problems.front().reason;
    }
    if (list.count == 0) {
        return "ALLOWED_SENDERS names no sender";
    }
    return std::string();
}

// A list with count 0 gives an empty string, which runFirewallAddStep reports as "any address".
std::string firewallAddressList(const AllowedSenders& list) {
    std::string text;
    for (std::int32_t i = 0; i < list.count; ++i) {
        if (i > 0) text += ",";
        text += describeSenderRange(list.ranges[i]);
    }
    return text;
}

bool readWholeFile(const std::string& path, std::string& content) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

std::string writeSenderList(const std::string& path, const std::string& value) {
    std::string content;
    {
        // A missing file leaves content empty and is no error here. The block closes this stream
        // before the file is opened again for writing.
        std::ifstream file(path, std::ios::binary);
        if (file && !readWholeFile(path, content)) return "cannot be read";
    }
    // The file's own line end, CR LF for the shipped one.
    const std::size_t firstBreak = content.find('\n');
    const std::string lineEnd =
        firstBreak != std::string::npos && firstBreak > 0 && content[firstBreak - 1] == '\r'
            ? "\r\n"
            : (firstBreak != std::string::npos ? "\n" : "\r\n");
    const std::string line = std::string(kSenderKey) + value;

    // The last line that begins with the key counts for the agent, so that is the one replaced.
    std::size_t replaceAt = std::string::npos;
    std::size_t replaceLength = 0;
    // For "A=1\r\nALLOWED_SENDERS=x\r\n" the second line starts at 5 and its text ends at 22, so
    // 17 characters are replaced and the CR LF after them stays. An indented or commented key does
    // not match.
    for (std::size_t start = 0; start < content.size();) {
        std::size_t end = content.find('\n', start);
        const std::size_t next = end == std::string::npos ? content.size() : end + 1;
        std::size_t lineEndAt = end == std::string::npos ? content.size() : end;
        if (lineEndAt > start && content[lineEndAt - 1] == '\r') --lineEndAt;
        if (content.compare(start, std::char_traits<char>::length(kSenderKey), kSenderKey) == 0) {
            replaceAt = start;
            replaceLength = lineEndAt - start;
        }
        start = next;
    }
    if (replaceAt != std::string::npos) {
        content.replace(replaceAt, replaceLength, line);
    } else {
        // An unterminated last line is ended first, or the key would be joined to it.
        if (!content.empty() && content.back() != '\n') content += lineEnd;
        content += line + lineEnd;
    }

    // Opening empties the file, so the whole content must be in memory by now. Binary mode keeps
    // the line ends as they were read.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return "cannot be opened for writing";
    file << content;
    // Brings out errors of buffered output before the check below; the destructor would drop them.
    file.flush();
    if (!file) return "cannot be written";
    return std::string();
}

}  // namespace vostrel
