// The configuration check ("-check"): reads the settings, files and port as the agent would at
// start and reports what it finds, without starting the service, running the shutdown script or
// sending a command to a card or an agent. In redundant mode it asks each card once for its
// UPS's output source, a read that changes nothing on the card.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "agent/output_source_query.h"
#include "agent/settings_findings.h"
#include "platform/console.h"
#include "platform/file_info.h"
#include "platform/net.h"
#include "platform/port_holder.h"

namespace vostrel {

constexpr const char* kCheckOption = "-check";

struct CheckItem {
    CheckLevel level;
    std::string text;
};

struct CheckSection {
    std::string title;
    std::vector<CheckItem> items;

    void add(CheckLevel level, const std::string& text) { items.push_back({level, text}); }
};

struct CheckReport {
    std::string programDirectory;
    std::string userName;
    std::vector<CheckSection> sections;

    // A new section at the end.
    CheckSection& addSection(const std::string& title);
    int count(CheckLevel level) const;
};

// Asks one card for its output source as the agent's partner query does: the card's address, the
// SNMP port as decimal text, the community, the wait in milliseconds and the enterprise number.
// Returns the value from the answer, or why there is none, as OutputSourceQuery does.
using CardQuery = std::function<OutputSourceResult(const char* address, const char* port,
                                                   const char* community, std::int32_t timeoutMs,
                                                   std::uint32_t enterprise)>;

// What the check needs from its host; the program passes the real ones.
struct CheckHost {
    std::string programDirectory;  // ends with the path separator
    AgentOptions options;
    // The options were not given and are the service's: shown as such.
    bool serviceOptionsAssumed = false;
    const char* scriptName = nullptr;
    std::string userName;
    platform::SocketApi* sockets = nullptr;
    std::function<platform::FileFacts(const std::string&)> inspectFile;
    std::function<std::string(const std::string&)> scriptStartProblem;
    // Used in redundant mode only, once for each card whose address is set.
    CardQuery queryOutputSource;
    // The millisecond tick counter that bounds a card's query (empty: the host's).
    std::function<std::uint32_t()> tickCount;
    // Who listens on a port that cannot be bound: the running agent, or another program (empty:
    // not looked for).
    std::function<platform::PortHolder(std::uint16_t port)> findPortHolder;
};

// True when an argument after the program's own path is exactly "-check".
bool wantsConfigurationCheck(int argc, const char* const* argv);

// Reads "-t:" and "-p:" from the check's command line into host. Without either, the check
// takes the options the service is installed with (-t:10 -p:5769) and says so.
void takeCheckOptions(CheckHost& host, int argc, const char* const* argv);

// Runs every check and returns the report.
CheckReport checkConfiguration(const CheckHost& host);

// The report as lines of text, ending with the verdict.
std::vector<std::string> renderCheckReport(const CheckReport& report);

// 0 when the report holds no problem, else 1.
int checkExitCode(const CheckReport& report);

// The check as the program runs it: real files, sockets and user, the cards asked through
// query, the report on standard output. Returns the exit code.
int runConfigurationCheck(int argc, const char* const* argv, platform::Console& console,
                          const CardQuery& query);

}  // namespace vostrel
