/*
 * Works out how the agent would fare with its present files, port and cards, and reports it as
 * text and an exit code. runConfigurationCheck fills a CheckHost from the platform and calls
 * checkConfiguration, which loads the settings once and passes that result along a chain of add
 * functions. Each of these appends a titled section of levelled items to the shared CheckReport,
 * so the order of the calls is the order of the printout. Sockets, file facts and card queries are
 * reached through the host, so a caller of checkConfiguration can supply its own.
 */
#include "agent/config_check.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "agent/allowed_senders.h"
#include "agent/config_loader.h"
#include "agent/file_safety.h"
#include "agent/node_watch.h"
#include "agent/output_source_query.h"
#include "agent/redundancy.h"
#include "agent/settings_findings.h"
#include "codec/key_file.h"
#include "install/common/install_names.h"
#include "platform/process.h"
#include "platform/system.h"
#include "service_options.h"

namespace vostrel {

namespace {

// What the agent would read at start, and where each value came from.
struct LoadedConfiguration {
    std::string path;
    AgentSettings settings;
    ConfigurationReport report;
    std::string problem;  // why the file could not be read; empty when it could
    // Built from report by load; settingOrigin takes both to say where a setting's value came
    // from.
    DecidingLines deciding;
    // The findings for several sections in one list; addFindings picks out those of one section.
    std::vector<SettingsFinding> findings;
};

LoadedConfiguration load(const CheckHost& host) {
    LoadedConfiguration loaded;
    loaded.path = host.programDirectory + kConfigurationFileName;
    // Start values go in first because the load below may be skipped or fail, and the report then
    // still has defaults to show.
    setStartValues(loaded.settings, host.options);
    // A FIFO or a device in place of the file could keep the check waiting in the open.
    const platform::FileFacts facts = host.inspectFile(loaded.path);
    if (facts.exists && !facts.regularFile) {
        loaded.problem = "not a regular file";
    } else {
        loaded.problem = loadConfiguration(loaded.settings, loaded.path, &loaded.report);
    }
    // This and the findings are drawn from the report, so they have to wait until the load has
    // filled it.
    loaded.deciding = DecidingLines(loaded.report);
    loaded.findings = findSettingsProblems(loaded.settings, loaded.report);
    return loaded;
}

std::string keyName(ConfigKey key) {
    return configKeyRow(key).name;
}

// Adds a plain "s" for every count but 1, zero included, so word must be one that forms its plural
// that way.
std::string plural(int count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

std::string where(const LoadedConfiguration& loaded, ConfigKey key) {
    return settingOrigin(loaded.report, loaded.deciding, key);
}

// Text that already fills the column still gets one blank, so two columns cannot run together: at
// width 9, "ok" gains seven blanks and a nine-letter text gains one.
std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

void addSettings(CheckReport& report, const CheckHost& host, const LoadedConfiguration& loaded) {
    CheckSection& section = report.addSection("Settings");
    // Each index is cast to a ConfigKey, so the keys must be numbered from 0 to kConfigKeyCount -
    // 1 without gaps.
    for (std::size_t index = 0; index < kConfigKeyCount; ++index) {
        const ConfigKeyRow& row = configKeyRow(static_cast<ConfigKey>(index));
        section.add(CheckLevel::Info, padded(row.name, 26) + padded(row.show(loaded.settings), 30) +
                                          where(loaded, row.key));
    }
    // When takeCheckOptions assumes the service's options it replaces both values but leaves both
    // given flags false. The assumption is therefore tested first; otherwise those values would be
    // labelled as defaults.
    const auto origin = [&host](bool given) {
        if (host.serviceOptionsAssumed) return "the service's options";
        return given ? "command line" : "default";
    };
    section.add(CheckLevel::Info, padded("-p: (watched node's port)", 26) +
                                      padded(std::to_string(loaded.settings.nodePort), 30) +
                                      origin(host.options.nodePortGiven));
    section.add(CheckLevel::Info,
                padded("-t: (node-watch period)", 26) +
                    padded(std::to_string(loaded.settings.nodeInterval) + " s", 30) +
                    origin(host.options.nodeIntervalGiven));
}

// A file's rights, and a problem when users other than the administrators can change it.
void addRights(CheckSection& section, GuardedFile file, const platform::FileFacts& facts) {
    // Unknown rights add nothing here; a caller that wants them mentioned has to do it itself, as
    // addProgramFolder does.
    if (!facts.rightsKnown) return;
    section.add(CheckLevel::Info, facts.rights);
    const std::string others = changeableByOthers(file, facts);
    if (!others.empty()) section.add(CheckLevel::Problem, others);
}

// The agent's folder: whoever may change its entries may replace every file in it.
void addProgramFolder(CheckReport& report, const CheckHost& host) {
    const std::string folder = folderOf(host.programDirectory);
    CheckSection& section = report.addSection("Program folder " + folder);
    const platform::FileFacts facts = host.inspectFile(folder);
    if (!facts.rightsKnown) {
        section.add(CheckLevel::Note, "its rights could not be read");
        return;
    }
    addRights(section, GuardedFile::Folder, facts);
    // Reached only when the rights are known, so the ok does not rest on rights that could not be
    // read.
    if (othersWhoCanChange(facts).empty()) {
        section.add(CheckLevel::Ok, "only the administrators can change what it holds");
    }
}

// The findings of one section, as its items.
void addFindings(CheckSection& section, const LoadedConfiguration& loaded,
                 FindingSection which) {
    // Matching findings keep the order in which load stored them. When none match, nothing is
    // added and the section may show its title alone.
    for (const SettingsFinding& finding : loaded.findings) {
        if (finding.section == which) section.add(finding.level, finding.text);
    }
}

void addConfigurationFile(CheckReport& report, const CheckHost& host,
                          const LoadedConfiguration& loaded) {
    CheckSection& section = report.addSection("Configuration file " + loaded.path);
    const platform::FileFacts facts = host.inspectFile(loaded.path);
    const bool utf16 = loaded.report.encoding == ConfigurationEncoding::Utf16LittleEndian ||
                       loaded.report.encoding == ConfigurationEncoding::Utf16BigEndian;
    if (!loaded.report.opened || !loaded.problem.empty()) {
        // load sets a problem text for this case too, so it is tested first; further down it would
        // be reported as a file that the user cannot read.
        if (facts.exists && !facts.regularFile) {
            section.add(CheckLevel::Problem,
                        "not a regular file: the agent would run with the default values");
        } else if (loaded.report.opened && utf16) {
            // Refused whole: the reason names the encoding and what is wrong with it.
            section.add(CheckLevel::Problem,
                        loaded.problem + ": the agent would run with the default values; save "
                                         "it again as UTF-16 or as UTF-8");
        } else if (!loaded.problem.empty() && facts.exists) {
            // The result holds for the account that runs the check, which may have other rights
            // than the service's account, so the user is named.
            section.add(CheckLevel::Problem, "cannot be read by " + host.userName + " (" +
                                                 loaded.problem +
                                                 "): the agent would run with the default values");
        } else if (!loaded.problem.empty()) {
            // The load gave a reason although the inspection found nothing at the path, which is
            // taken as a link whose target is gone. A file that is simply absent comes without a
            // reason and gets the milder branch below.
            section.add(CheckLevel::Problem, "a link to nothing (" + loaded.problem +
                                                 "): the agent would run with the default values");
        } else if (!facts.exists) {
            // A warning and not a problem, since the agent can run on its defaults: a missing
            // configuration file alone leaves the exit code at 0.
            section.add(CheckLevel::Warning, "not found: every setting has its default value");
        } else {
            section.add(CheckLevel::Problem, "cannot be read by " + host.userName +
                                                 ": the agent would run with the default values");
        }
        // On this path the rights are shown but not judged, and the return skips the findings
        // about the file.
        if (facts.rightsKnown) section.add(CheckLevel::Info, facts.rights);
        return;
    }
    // A line held in several pieces counts once, through its first piece: three entries of which
    // two are continuations give 1.
    int pieces = 0;
    for (const ConfigurationLine& line : loaded.report.lines) {
        if (!line.continuation) ++pieces;
    }
    section.add(CheckLevel::Ok, "found and readable, " + std::to_string(pieces) + " lines");
    if (loaded.report.encoding == ConfigurationEncoding::Utf8WithMark) {
        section.add(CheckLevel::Note, "saved as UTF-8 with a byte-order mark, which is skipped");
    } else if (utf16) {
        section.add(CheckLevel::Note, std::string("saved as ") +
                                          encodingName(loaded.report.encoding) +
                                          ": read as the same text in UTF-8");
    }
    addRights(section, GuardedFile::Configuration, facts);
    addFindings(section, loaded, FindingSection::ConfigurationFile);
}

void addKeyFile(CheckReport& report, const CheckHost& host) {
    const std::string path = host.programDirectory + kAgentKeyFileName;
    CheckSection& section = report.addSection("Key file " + path);
    SecureKeyTable table{};
    std::string problem;
    // The table is loaded to learn the status and, for a malformed file, the reason; the table
    // itself is not reported and goes away on return.
    const KeyFileStatus status = loadSecureKeyTable(path, table, problem);
    const platform::FileFacts facts = host.inspectFile(path);
    const std::string consequence =
        ": secure shutdown commands would be answered CMD_ERROR (plain ones still work)";
    if (status == KeyFileStatus::Loaded) {
        section.add(CheckLevel::Ok, "found, readable and well formed");
    } else if (!facts.exists) {
        section.add(CheckLevel::Problem, "not found" + consequence);
    } else if (status == KeyFileStatus::Missing || !facts.readable) {
        // A status of Missing for a file that does exist is taken as lack of access, so the user
        // is named. That leaves the last branch for a file that could be read but has the wrong
        // form.
        section.add(CheckLevel::Problem, "cannot be read by " + host.userName + consequence);
    } else {
        section.add(CheckLevel::Problem, "not well formed (" + problem + ")" + consequence);
    }
    // addRights is not used here because it would raise a Problem, while other users' access to
    // the keys counts as a Warning and leaves the exit code alone. Reading is looked at as well as
    // changing, since a key that others can read is no longer secret.
    if (facts.exists && facts.rightsKnown) {
        section.add(CheckLevel::Info, facts.rights);
        if (facts.readableByOthers) {
            section.add(CheckLevel::Warning,
                        "other users can read the keys; " + platform::keyFileRightsAdvice());
        }
        if (!othersWhoCanChange(facts).empty()) {
            section.add(CheckLevel::Warning, "other users can change the keys");
        }
    }
}

void addScript(CheckReport& report, const CheckHost& host) {
    const std::string path = host.programDirectory + host.scriptName;
    CheckSection& section = report.addSection("Shutdown script " + path);
    // An empty answer means that the script can be started. The host is asked for a reason instead
    // of trying the script, because a trial run would shut the computer down.
    const std::string problem = host.scriptStartProblem(path);
    if (!problem.empty()) {
        section.add(CheckLevel::Problem,
                    problem +
                        ": a shutdown command would be answered CMD_ERROR and nothing "
                        "would shut the computer down");
    } else {
        section.add(CheckLevel::Ok, "present and can be started (it is not run by the check)");
    }
    const platform::FileFacts facts = host.inspectFile(path);
    // The rights are looked at even when the script cannot be started, as long as the file exists.
    if (facts.exists) addRights(section, GuardedFile::Script, facts);
}

// Who holds a port that could not be bound. The running agent is the usual holder when the
// check runs beside the service, and no problem; another program, or one that cannot be told,
// would keep the agent from listening.
void addPortHolder(CheckSection& section, const CheckHost& host, std::uint16_t port) {
    platform::PortHolder holder;
    // This reason stands only when the host has no finder; a finder's answer replaces the whole
    // holder, its reason included.
    holder.reason = "it was not looked for";
    if (host.findPortHolder) holder = host.findPortHolder(port);
    const std::string process =
        " (process " + std::to_string(holder.processId) + ", " + holder.program + ")";
    switch (holder.kind) {
        case platform::PortHolderKind::ThisProgram:
            // Only a note, so a check that runs beside the working service can still end with exit
            // code 0.
            section.add(CheckLevel::Note, "port " + std::to_string(port) +
                                              " is held by the running agent" + process +
                                              ": it listens as configured");
            return;
        case platform::PortHolderKind::OtherProgram:
            section.add(CheckLevel::Problem, "port " + std::to_string(port) +
                                                 " is taken by another program" + process +
                                                 ": the agent could not listen on it");
            return;
        case platform::PortHolderKind::Unknown:
            break;
    }
    // The two known holders have returned by now. An unknown one counts as a problem because it
    // may be another program, and holder.reason says why it could not be told.
    section.add(CheckLevel::Problem,
                "port " + std::to_string(port) +
                    " is taken: another program listens on it, or the agent already runs (stop it "
                    "to test the port); which one cannot be told: " +
                    holder.reason);
}

// Binds and listens as the agent's listening set-up does, then lets the port go again.
void addPort(CheckReport& report, const CheckHost& host, const LoadedConfiguration& loaded) {
    const std::int32_t port = loaded.settings.listenPort;
    // The title shows the configured number while bind takes 16 bits; for 1 to 65535 the two are
    // the same.
    const std::uint16_t used = static_cast<std::uint16_t>(port & 0xFFFF);
    CheckSection& section = report.addSection("Listening port " + std::to_string(port));
    // The loader keeps the port within its row's sound range (1 to 65535): a port outside falls
    // back to the default, which the file's section reports with the line.
    platform::SocketApi& sockets = *host.sockets;
    if (!sockets.startup()) {
        section.add(CheckLevel::Problem, "the socket library cannot be started");
        return;
    }
    std::shared_ptr<platform::ListenSocket> socket = sockets.createListenSocket();
    if (!socket) {
        section.add(CheckLevel::Problem, "no socket can be created");
    } else if (!socket->bind(used) || !socket->listen(1)) {
        // Either failure leads here, as listen is tried only after bind has worked. A backlog of 1
        // is enough, since no connection is accepted.
        addPortHolder(section, host, used);
    } else {
        section.add(CheckLevel::Ok, "port " + std::to_string(used) + " is free");
    }
    // The socket is closed while the library is still up, which also frees the port for an agent
    // started afterwards. cleanup pairs with the startup that succeeded, so the early return above
    // rightly passes it by.
    if (socket) socket->close();
    sockets.cleanup();
}

void addAllowedSenders(CheckReport& report, const LoadedConfiguration& loaded) {
    addFindings(report.addSection("Allowed senders"), loaded, FindingSection::AllowedSenders);
}

// The query's wait in whole seconds, as SNMP_GET_TIMEOUT= gives it (never below 1).
std::string waitSeconds(std::int32_t timeoutMs) {
    // Integer division drops the rest: 2000 ms gives "2 s".
    return std::to_string(timeoutMs / 1000) + " s";
}

// One output-source query of each card whose address can be used, with the same address, port,
// community, wait and object as the agent's partner query, but a single attempt. It is a read:
// an SNMP GetRequest, never a command.
void askCards(CheckSection& section, const CheckHost& host, const LoadedConfiguration& loaded) {
    const AgentSettings& s = loaded.settings;
    // An address that cannot be used comes back as an empty text, and that alone decides below
    // whether a card is asked.
    const std::string addresses[2] = {cardAddress(s, Card::One), cardAddress(s, Card::Two)};
    if (addresses[0].empty() && addresses[1].empty()) return;
    // One attempt waits as the agent's would, and never past the agent's limit for a command.
    const std::int32_t wait = static_cast<std::uint32_t>(s.snmpGetTimeout) < kPartnerWaitLimitMs
                                  ? s.snmpGetTimeout
                                  : static_cast<std::int32_t>(kPartnerWaitLimitMs);
    // wait now lies between 0 and the limit. A negative timeout turns huge when cast to unsigned
    // (-1 becomes 4294967295), so it was replaced by kPartnerWaitLimitMs too.
    section.add(CheckLevel::Info,
                "each card is asked once for its UPS's output source: SNMP port " +
                    std::to_string(s.snmpPort) + ", enterprise " +
                    std::to_string(s.snmpEnterprise) + ", at most " + waitSeconds(wait));
    // A changed copy, so the loaded settings stay as the other sections show them. One attempt
    // keeps a silent card from holding up the check through all the configured retries.
    AgentSettings once = s;
    once.snmpGetRetry = 1;
    once.snmpGetTimeout = wait;
    // The query function type has no place for the enterprise number, so it is added here. host
    // and s are captured by reference, so query must not outlive this call.
    const OutputSourceQueryFunction query = [&host, &s](const char* address, const char* port,
                                                        const char* community,
                                                        std::int32_t timeoutMs) {
        return host.queryOutputSource(address, port, community, timeoutMs, s.snmpEnterprise);
    };
    // A host without a clock gets the platform's; runConfigurationCheck sets none and so takes
    // this way.
    const std::function<std::uint32_t()> tick =
        host.tickCount ? host.tickCount : [] { return platform::tickCount(); };
    // cards, keys, written and addresses share one index, so all four must keep card one before
    // card two; 1 - index then picks the other card.
    const Card cards[2] = {Card::One, Card::Two};
    const ConfigKey keys[2] = {ConfigKey::RedundantUps1, ConfigKey::RedundantUps2};
    const char* written[2] = {s.ups1Address, s.ups2Address};
    for (std::size_t index = 0; index < 2; ++index) {
        if (addresses[index].empty()) continue;
        // Made inside the loop so that each card has the full limit from its own start. One
        // deadline for both would let a slow first card use up the second one's time.
        const PartnerDeadline deadline{tick, tick(), kPartnerWaitLimitMs};
        const OutputSourceResult answer = checkPartner(once, cards[index], query, deadline);
        const std::string head = keyName(keys[index]) +
                                 printableConfigurationText(written[index]) +
                                 " output source: " + resultInWords(answer, wait);
        if (answer.is(kOutputSourceNormal)) {
            section.add(CheckLevel::Ok, head);
        } else if (answer.is(kOutputSourceBattery)) {
            // A warning only, because a UPS on battery still counts as feeding.
            section.add(CheckLevel::Warning, head + ": that UPS runs on its battery now");
        } else {
            // The arbitration counts only normal and battery as feeding; anything else lets
            // the other card's command shut the computer down without waiting for this one.
            const std::string& other = addresses[1 - index];
            // Only this card's address is known to be filled, so the sentence needs words for the
            // case that the other one is empty.
            const std::string commander = other.empty() ? std::string("the other card") : other;
            section.add(CheckLevel::Problem,
                        head +
                            ": the agent would count that UPS as not feeding, and a shutdown "
                            "command from " +
                            commander + " would shut the computer down at once");
        }
    }
}

void addRedundantMode(CheckReport& report, const CheckHost& host,
                      const LoadedConfiguration& loaded) {
    CheckSection& section = report.addSection("Redundant mode");
    addFindings(section, loaded, FindingSection::RedundantMode);
    // Without redundant mode no card is queried, even when card addresses stand in the settings.
    if (loaded.settings.redundant) askCards(section, host, loaded);
}

void addNodeWatch(CheckReport& report, const LoadedConfiguration& loaded) {
    addFindings(report.addSection("Node watch"), loaded, FindingSection::NodeWatch);
}

const char* levelLabel(CheckLevel level) {
    // Without a default label, a compiler can warn when a new level is not handled. Problem leaves
    // the switch by break and shares the final return, which also covers a value outside the
    // enumeration.
    switch (level) {
        case CheckLevel::Info:
            return "";
        case CheckLevel::Ok:
            return "ok";
        case CheckLevel::Note:
            return "note";
        case CheckLevel::Warning:
            return "warning";
        case CheckLevel::Problem:
            break;
    }
    return "PROBLEM";
}

}  // namespace

// The reference points into sections, which grows with the next call. Each add function is done
// with its section before another is added, and new ones should keep to that.
CheckSection& CheckReport::addSection(const std::string& title) {
    sections.push_back(CheckSection{title, {}});
    return sections.back();
}

// Counted afresh on each call, so the closing line and the exit code agree as long as the report
// is unchanged between them.
int CheckReport::count(CheckLevel level) const {
    int total = 0;
    for (const CheckSection& section : sections) {
        for (const CheckItem& item : section.items) {
            if (item.level == level) ++total;
        }
    }
    return total;
}

// The search starts at 1, unlike parseAgentOptions, which also reads argv[0]. The option must
// match as a whole argument; a null argv gives false and null entries are skipped.
bool wantsConfigurationCheck(int argc, const char* const* argv) {
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], kCheckOption) == 0) return true;
    }
    return false;
}

// With a program folder set, host.sockets, inspectFile and scriptStartProblem are used without a
// test, so they must be filled in. queryOutputSource is needed once redundant mode is on with a
// usable card address, while findPortHolder and tickCount may stay empty.
CheckReport checkConfiguration(const CheckHost& host) {
    CheckReport report;
    report.programDirectory = host.programDirectory;
    report.userName = host.userName;
    // Every file lies beside the agent. Without its folder a bare name would be looked up in the
    // working directory, so nothing is read; the agent refuses to start in that case too.
    if (host.programDirectory.empty()) {
        // This one problem is enough to make the exit code 1, although the other sections are left
        // out.
        report.addSection("Program folder")
            .add(CheckLevel::Problem,
                 "the folder that holds the agent cannot be determined (its path is longer than "
                 "the system allows or has characters outside the system's code page): the "
                 "agent would not start, and its files were not checked");
        return report;
    }
    // Loaded once for all sections, so the settings they describe come from the same reading even
    // if the file changes during the check.
    const LoadedConfiguration loaded = load(host);
    addSettings(report, host, loaded);
    addProgramFolder(report, host);
    addConfigurationFile(report, host, loaded);
    addKeyFile(report, host);
    addScript(report, host);
    addPort(report, host, loaded);
    addAllowedSenders(report, loaded);
    addRedundantMode(report, host, loaded);
    addNodeWatch(report, loaded);
    return report;
}

std::vector<std::string> renderCheckReport(const CheckReport& report) {
    std::vector<std::string> lines;
    lines.push_back(
        "Vostrel configuration check: nothing is started or run, and no command is sent");
    lines.push_back("Program folder: " + (report.programDirectory.empty()
                                              ? std::string("(unknown)")
                                              : report.programDirectory));
    lines.push_back("Checked as: " + report.userName);
    for (const CheckSection& section : report.sections) {
        lines.push_back("");
        lines.push_back(section.title);
        for (const CheckItem& item : section.items) {
            // An Info item has an empty label, which becomes nine blanks, so the item texts line
            // up whatever their level.
            lines.push_back("  " + padded(levelLabel(item.level), 9) + item.text);
        }
    }
    lines.push_back("");
    const int problems = report.count(CheckLevel::Problem);
    const int warnings = report.count(CheckLevel::Warning);
    // Problems alone choose the closing words. One problem without warnings gives "Result: 1
    // problem, 0 warnings: the agent would not work as configured", while three warnings without a
    // problem still end in "would work as configured".
    lines.push_back("Result: " + plural(problems, "problem") + ", " + plural(warnings, "warning") +
                    (problems == 0 ? ": the agent would work as configured"
                                   : ": the agent would not work as configured"));
    return lines;
}

// Warnings do not count here: 0 means no problem was found, and 1 stands for one problem or
// several.
int checkExitCode(const CheckReport& report) {
    return report.count(CheckLevel::Problem) == 0 ? 0 : 1;
}

void takeCheckOptions(CheckHost& host, int argc, const char* const* argv) {
    host.options = parseAgentOptions(argc, argv);
    // One option that was read is enough to keep the service's values out: with "-p:7000" alone,
    // the period stays at the bare default of 0. An option whose number cannot be read leaves its
    // flag false and counts as not given.
    host.serviceOptionsAssumed = !host.options.nodeIntervalGiven && !host.options.nodePortGiven;
    // Checked by hand without options, the installation is checked as the service runs it,
    // not with the bare defaults that no installed service uses.
    if (host.serviceOptionsAssumed) {
        host.options.nodeIntervalValue = kServiceNodeInterval;
        host.options.nodePortValue = kServiceNodePort;
    }
}

int runConfigurationCheck(int argc, const char* const* argv, platform::Console& console,
                          const CardQuery& query) {
    CheckHost host;
    host.programDirectory = platform::programDirectory();
    takeCheckOptions(host, argc, argv);
    host.scriptName = platform::shutdownScriptName();
    host.userName = platform::currentUserName();
    host.sockets = &platform::systemSocketApi(platform::NetworkRole::Agent);
    host.inspectFile = platform::inspectFile;
    host.scriptStartProblem = platform::scriptStartProblem;
    host.queryOutputSource = query;
    // The host's finder takes a port alone, so the service's name is supplied here.
    host.findPortHolder = [](std::uint16_t port) {
        return platform::findPortHolder(port, kServiceName);
    };
    // The report is finished before its first line is printed, so nothing appears until the cards
    // have answered or their wait is over.
    const CheckReport report = checkConfiguration(host);
    for (const std::string& line : renderCheckReport(report)) console.outputLine(line);
    return checkExitCode(report);
}

}  // namespace vostrel
