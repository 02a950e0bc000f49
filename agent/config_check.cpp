#include "agent/config_check.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "agent/allowed_senders.h"
#include "agent/config_loader.h"
#include "agent/node_watch.h"
#include "agent/output_source_query.h"
#include "agent/redundancy.h"
#include "codec/key_file.h"
#include "platform/process.h"
#include "platform/system.h"

namespace vostrel {

namespace {

// Quotes of file lines are kept short; the line number says where the rest is.
constexpr std::size_t kQuoteLimit = 60;

// What the agent would read at start, and where each value came from.
struct LoadedConfiguration {
    std::string path;
    AgentSettings settings;
    ConfigurationReport report;
    std::string problem;  // why the file could not be read; empty when it could
    DecidingLines deciding;
};

LoadedConfiguration load(const CheckHost& host) {
    LoadedConfiguration loaded;
    loaded.path = host.programDirectory + kConfigurationFileName;
    setStartValues(loaded.settings, host.options);
    // A FIFO or a device in place of the file could keep the check waiting in the open.
    const platform::FileFacts facts = host.inspectFile(loaded.path);
    if (facts.exists && !facts.regularFile) {
        loaded.problem = "not a regular file";
    } else {
        loaded.problem = loadConfiguration(loaded.settings, loaded.path, &loaded.report);
    }
    loaded.deciding = DecidingLines(loaded.report);
    return loaded;
}

std::string keyName(ConfigKey key) {
    return configKeyRow(key).name;
}

// A community is a password of sorts, so a line that sets one is quoted without its value.
bool hidesValue(const std::optional<ConfigKey>& key) {
    return key && configKeyRow(*key).kind == ConfigKeyKind::Secret;
}

std::string plural(int count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

std::string lineName(const ConfigurationLine& line) {
    std::string name = "line " + std::to_string(line.number);
    if (line.continuation) {
        name += " (past character " + std::to_string(kConfigurationLineLimit) + ")";
    }
    return name;
}

// The line as it stands, made printable and short. A community is a password of sorts, so a
// line that sets one is quoted without its value, and so is a line with an unknown key, which
// may be a community key misspelled.
std::string quote(const ConfigurationLine& line, bool hideValue) {
    std::string text = line.text;
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    if (hideValue) {
        std::size_t end = text.find('=');
        if (end == std::string::npos) {
            end = text.find_first_of(" \t", text.find_first_not_of(" \t"));
        }
        text = text.substr(0, end == std::string::npos ? text.size() : end + 1) + "(hidden)";
    }
    std::string shown = printableConfigurationText(text.substr(0, kQuoteLimit));
    if (text.size() > kQuoteLimit) shown += "...";
    return "\"" + shown + "\"";
}

std::string where(const LoadedConfiguration& loaded, ConfigKey key) {
    const int index = loaded.deciding[key];
    if (index < 0) return "default";
    return std::string(kConfigurationFileName) + " " +
           lineName(loaded.report.lines[static_cast<std::size_t>(index)]);
}

std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

void addSettings(CheckReport& report, const CheckHost& host, const LoadedConfiguration& loaded) {
    CheckSection& section = report.addSection("Settings");
    for (std::size_t index = 0; index < kConfigKeyCount; ++index) {
        const ConfigKeyRow& row = configKeyRow(static_cast<ConfigKey>(index));
        section.add(CheckLevel::Info, padded(row.name, 26) + padded(row.show(loaded.settings), 30) +
                                          where(loaded, row.key));
    }
    const auto origin = [&host](bool given) {
        if (host.serviceOptionsAssumed) return "the service's options";
        return given ? "command line" : "default";
    };
    section.add(CheckLevel::Info, padded("-p: (watched node's port)", 26) +
                                      padded(loaded.settings.nodePort, 30) +
                                      origin(host.options.nodePortGiven));
    section.add(CheckLevel::Info,
                padded("-t: (node-watch period)", 26) +
                    padded(std::to_string(loaded.settings.nodeInterval) + " s", 30) +
                    origin(host.options.nodeIntervalGiven));
}

// A line with a key, as the check weighs it.
struct KeyLine {
    const ConfigurationLine& line;
    const ConfigKeyRow& row;
    std::string head;  // the line's name and quote, with which each finding begins
    bool decides;      // the line decided the key's setting
    CheckLevel weight;
};

// What the reading of the line's value left out.
void judgeReading(CheckSection& section, const LoadedConfiguration& loaded, const KeyLine& judged) {
    const ConfigurationLine& line = judged.line;
    const std::string key = judged.row.name;
    const std::string& head = judged.head;
    const CheckLevel weight = judged.weight;
    const std::string value = judged.row.show(loaded.settings);
    // The allowed senders take the whole rest of the line, and say themselves what an empty
    // list does.
    const bool senderList = judged.row.kind == ConfigKeyKind::SenderList;

    switch (line.reading) {
        case ValueReading::Whole:
            break;
        case ValueReading::FollowedByText:
            if (!senderList) {
                section.add(CheckLevel::Note, head + "the text after the value is ignored");
            }
            break;
        case ValueReading::StrayText:
            section.add(weight, head + "the characters \"" +
                                    printableConfigurationText(line.ignoredText) +
                                    "\" right after the number are ignored" +
                                    (judged.decides ? "; " + key + " is " + value : std::string()));
            break;
        case ValueReading::OutOfRange:
            section.add(weight, head + "the number is out of range" +
                                    (judged.decides ? "; " + key + " is " + value : std::string()));
            break;
        case ValueReading::Cut:
            section.add(weight, head + "longer than 16 characters; only the first 16 are used");
            break;
        case ValueReading::Missing:
            if (senderList) break;
            if (judged.row.kind == ConfigKeyKind::Flag) {
                section.add(weight, head + "no value: " + key + " is off");
            } else {
                section.add(weight, head + "no value: the line is ignored and " + key + " stays " +
                                        value + " (" + where(loaded, judged.row.key) + ")");
            }
            break;
        case ValueReading::NotAFlagWord:
            section.add(weight, head + "\"" + printableConfigurationText(line.ignoredText) +
                                    "\" is neither ENABLE nor DISABLE: " + key + " is off");
            break;
    }
}

// What a line with a key left out, or a value it set that cannot work.
void judgeKeyLine(CheckSection& section, const LoadedConfiguration& loaded, std::size_t index) {
    const ConfigurationLine& line = loaded.report.lines[index];
    const ConfigKeyRow& row = configKeyRow(*line.key);
    const int deciding = loaded.deciding[row.key];
    const bool decides = deciding == static_cast<int>(index);
    // A line that a later one replaces has no effect, so what it leaves out weighs less.
    const bool replaced = deciding > static_cast<int>(index);
    const KeyLine judged{line, row, lineName(line) + " " + quote(line, hidesValue(line.key)) + ": ",
                         decides, replaced ? CheckLevel::Warning : CheckLevel::Problem};
    judgeReading(section, loaded, judged);

    // A value outside the key's sound range: the agent takes the default instead, and says
    // so at start.
    if (line.fellBack) {
        section.add(judged.weight, judged.head + row.name + " takes " + row.soundRange->text +
                                       (decides ? ": the agent ignores " + line.unsoundValue +
                                                      " and uses the default " + row.defaultText()
                                                : std::string()));
    }

    if (line.changedSetting && !decides) {
        section.add(CheckLevel::Note,
                    judged.head + "replaced by " +
                        lineName(loaded.report.lines[static_cast<std::size_t>(deciding)]));
    }
    if (!decides) return;

    // A value that is read as written but that the cards do not take.
    if (row.cardRange && row.cardRange->value(loaded.settings) > row.cardRange->high) {
        section.add(CheckLevel::Warning, judged.head + "the cards take " + row.cardRange->text +
                                             "; " + std::to_string(row.cardRange->high) +
                                             " would be sent");
    }
}

// Why a line without a key was probably meant as one.
void judgeIgnoredLine(CheckSection& section, const ConfigurationLine& line, int& comments,
                      int& blanks) {
    const IgnoredLine ignored = classifyIgnoredLine(line.text.c_str());
    const std::string key = ignored.key ? keyName(*ignored.key) : "";
    // A line with an unknown key may be a community key misspelled.
    const bool hideValue = hidesValue(ignored.key) || ignored.kind == IgnoredLineKind::UnknownKey;
    const std::string head = lineName(line) + " " + quote(line, hideValue) + ": ";
    switch (ignored.kind) {
        case IgnoredLineKind::Blank:
            if (!line.continuation) ++blanks;
            return;
        case IgnoredLineKind::Comment:
            ++comments;
            return;
        case IgnoredLineKind::KeyAfterBlanks:
            section.add(CheckLevel::Problem,
                        head +
                            "the key must stand at the very beginning of the line; the line "
                            "is ignored");
            return;
        case IgnoredLineKind::KeyLetterCase:
            section.add(CheckLevel::Problem,
                        head + "the key is written " + key + " in upper case; the line is ignored");
            return;
        case IgnoredLineKind::KeyWithoutEquals:
            section.add(CheckLevel::Problem, head + "the key must be followed directly by \"=\" (" +
                                                 key + "); the line is ignored");
            return;
        case IgnoredLineKind::MisspelledKey:
            section.add(CheckLevel::Problem,
                        head + "the key is spelled " + key + "; the line is ignored");
            return;
        case IgnoredLineKind::UnknownKey:
            section.add(CheckLevel::Problem, head + "no such key in " + kConfigurationFileName +
                                                 "; the line is ignored");
            return;
        case IgnoredLineKind::Text:
            section.add(line.continuation ? CheckLevel::Note : CheckLevel::Warning,
                        head + "no key; the line is ignored");
            return;
    }
}

void addConfigurationFile(CheckReport& report, const CheckHost& host,
                          const LoadedConfiguration& loaded) {
    CheckSection& section = report.addSection("Configuration file " + loaded.path);
    const platform::FileFacts facts = host.inspectFile(loaded.path);
    if (!loaded.report.opened || !loaded.problem.empty()) {
        if (facts.exists && !facts.regularFile) {
            section.add(CheckLevel::Problem,
                        "not a regular file: the agent would run with the default values");
        } else if (!loaded.problem.empty() && facts.exists) {
            section.add(CheckLevel::Problem, "cannot be read by " + host.userName + " (" +
                                                 loaded.problem +
                                                 "): the agent would run with the default values");
        } else if (!loaded.problem.empty()) {
            section.add(CheckLevel::Problem, "a link to nothing (" + loaded.problem +
                                                 "): the agent would run with the default values");
        } else if (!facts.exists) {
            section.add(CheckLevel::Warning, "not found: every setting has its default value");
        } else {
            section.add(CheckLevel::Problem, "cannot be read by " + host.userName +
                                                 ": the agent would run with the default values");
        }
        if (facts.rightsKnown) section.add(CheckLevel::Info, facts.rights);
        return;
    }
    int pieces = 0;
    for (const ConfigurationLine& line : loaded.report.lines) {
        if (!line.continuation) ++pieces;
    }
    section.add(CheckLevel::Ok, "found and readable, " + std::to_string(pieces) + " lines");
    if (facts.rightsKnown) {
        section.add(CheckLevel::Info, facts.rights);
        if (facts.writableByOthers) {
            section.add(CheckLevel::Warning,
                        "other users can change it, and with it who may command a shutdown");
        }
    }

    int comments = 0;
    int blanks = 0;
    for (std::size_t index = 0; index < loaded.report.lines.size(); ++index) {
        const ConfigurationLine& line = loaded.report.lines[index];
        if (line.lineGoesOn) {
            section.add(line.key ? CheckLevel::Warning : CheckLevel::Note,
                        lineName(line) + " is longer than " +
                            std::to_string(kConfigurationLineLimit) +
                            " characters: the rest is read as a line of its own");
        }
        if (line.key) {
            judgeKeyLine(section, loaded, index);
        } else {
            judgeIgnoredLine(section, line, comments, blanks);
        }
    }
    if (comments > 0 || blanks > 0) {
        section.add(CheckLevel::Note,
                    plural(comments, "comment line") + " and " + plural(blanks, "blank line"));
    }
}

void addKeyFile(CheckReport& report, const CheckHost& host) {
    const std::string path = host.programDirectory + kAgentKeyFileName;
    CheckSection& section = report.addSection("Key file " + path);
    SecureKeyTable table{};
    std::string problem;
    const KeyFileStatus status = loadSecureKeyTable(path, table, problem);
    const platform::FileFacts facts = host.inspectFile(path);
    const std::string consequence =
        ": secure shutdown commands would be answered CMD_ERROR (plain ones still work)";
    if (status == KeyFileStatus::Loaded) {
        section.add(CheckLevel::Ok, "found, readable and well formed");
    } else if (!facts.exists) {
        section.add(CheckLevel::Problem, "not found" + consequence);
    } else if (status == KeyFileStatus::Missing || !facts.readable) {
        section.add(CheckLevel::Problem, "cannot be read by " + host.userName + consequence);
    } else {
        section.add(CheckLevel::Problem, "not well formed (" + problem + ")" + consequence);
    }
    if (facts.exists && facts.rightsKnown) {
        section.add(CheckLevel::Info, facts.rights);
        if (facts.readableByOthers) {
            section.add(CheckLevel::Warning,
                        "other users can read the keys; " + platform::keyFileRightsAdvice());
        }
        if (facts.writableByOthers) {
            section.add(CheckLevel::Warning, "other users can change the keys");
        }
    }
}

void addScript(CheckReport& report, const CheckHost& host) {
    const std::string path = host.programDirectory + host.scriptName;
    CheckSection& section = report.addSection("Shutdown script " + path);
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
    if (facts.exists && facts.rightsKnown) {
        section.add(CheckLevel::Info, facts.rights);
        if (facts.writableByOthers) {
            section.add(CheckLevel::Warning,
                        "other users can change the script and so run commands as the agent");
        }
    }
}

// Binds and listens as the agent's listening set-up does, then lets the port go again.
void addPort(CheckReport& report, const CheckHost& host, const LoadedConfiguration& loaded) {
    const std::int32_t port = loaded.settings.listenPort;
    const std::uint16_t used = static_cast<std::uint16_t>(port & 0xFFFF);
    CheckSection& section = report.addSection("Listening port " + std::to_string(port));
    const std::string origin = where(loaded, ConfigKey::Port);
    if (used == 0) {
        section.add(CheckLevel::Problem,
                    "port " + std::to_string(port) + " (" + origin +
                        "): the agent would listen on a port that the system picks, which no "
                        "card knows");
        return;
    }
    if (port != used) {
        section.add(CheckLevel::Problem, "port " + std::to_string(port) + " (" + origin +
                                             ") is outside 1 to 65535: the agent would listen "
                                             "on port " +
                                             std::to_string(used));
    }
    // Without sockets (a drill, run by the agent that holds the port) the port is not probed.
    if (host.sockets == nullptr) return;
    platform::SocketApi& sockets = *host.sockets;
    if (!sockets.startup()) {
        section.add(CheckLevel::Problem, "the socket library cannot be started");
        return;
    }
    std::shared_ptr<platform::ListenSocket> socket = sockets.createListenSocket();
    if (!socket) {
        section.add(CheckLevel::Problem, "no socket can be created");
    } else if (!socket->bind(used) || !socket->listen(1)) {
        section.add(CheckLevel::Problem,
                    "port " + std::to_string(used) +
                        " is taken: another program listens on it, or the agent already runs "
                        "(stop it to test the port)");
    } else {
        section.add(CheckLevel::Ok, "port " + std::to_string(used) + " is free");
    }
    if (socket) socket->close();
    sockets.cleanup();
}

// The two cards of redundant mode and the keys that give their addresses.
struct CardEntry {
    Card card;
    ConfigKey key;
    const char* address;
};
using CardEntries = std::array<CardEntry, 2>;

CardEntries cardEntries(const AgentSettings& s) {
    return {CardEntry{Card::One, ConfigKey::RedundantUps1, s.ups1Address},
            CardEntry{Card::Two, ConfigKey::RedundantUps2, s.ups2Address}};
}

void addAllowedSenders(CheckReport& report, const LoadedConfiguration& loaded) {
    CheckSection& section = report.addSection("Allowed senders");
    const AllowedSenders& list = loaded.settings.allowedSenders;
    if (list.configured == 0) {
        section.add(CheckLevel::Warning,
                    keyName(ConfigKey::AllowedSenders) +
                        " is not set: shutdown commands are accepted from any address");
        return;
    }
    const std::string origin = where(loaded, ConfigKey::AllowedSenders);
    if (list.count > 0) {
        section.add(CheckLevel::Ok, "shutdown commands are accepted only from " +
                                        describeAllowedSenders(list) + " (" + origin + ")");
    }
    for (const SenderListProblem& problem : senderListProblems(list)) {
        section.add(CheckLevel::Problem, origin + ": entry \"" +
                                             printableConfigurationText(problem.entry) +
                                             "\" is left out: " + problem.reason);
    }
    if (list.count == 0) {
        section.add(CheckLevel::Problem, origin +
                                             ": no valid entry: shutdown commands from every "
                                             "address would be refused");
    }
    if (loaded.settings.redundant == 0) return;
    for (const CardEntry& card : cardEntries(loaded.settings)) {
        if (card.address[0] != '\0' && !isAllowedSender(list, card.address)) {
            section.add(CheckLevel::Problem,
                        keyName(card.key) + printableConfigurationText(card.address) +
                            " is not among the allowed senders: that card's commands would "
                            "be refused");
        }
    }
}

// The query's wait in whole seconds, as SNMP_GET_TIMEOUT= gives it (never below 1).
std::string waitSeconds(std::int32_t timeoutMs) {
    return std::to_string(timeoutMs / 1000) + " s";
}

}  // namespace

std::string answerInWords(std::int32_t answer, std::int32_t timeoutMs) {
    static const char* const kSourceNames[] = {"other",   "none",    "normal", "bypass",
                                               "battery", "booster", "reducer"};
    std::string words;
    if (answer >= 1 && answer <= 7) {
        words = kSourceNames[answer - 1];
    } else {
        switch (answer) {
            case 0:
                words = "an answer without a value";
                break;
            case kQueryStartupFailed:
                words = "the socket library could not be started";
                break;
            case kQuerySocketFailed:
                words = "no UDP socket could be created";
                break;
            case kQueryReadinessFailed:
                words = "the socket could not be prepared for the wait";
                break;
            case kQueryNoAnswer:
                words = "no answer within " + waitSeconds(timeoutMs);
                break;
            case kQueryEventsUnreadable:
                words = "the socket's events could not be read";
                break;
            case kQueryNoReadEvent:
                words = "woken without an answer to read";
                break;
            case kQueryReceiveFailed:
                words = "the receive failed (the card's host reports its SNMP port unreachable)";
                break;
            default:
                words = "a value that names no output source";
                break;
        }
    }
    return words + " (" + std::to_string(answer) + ")";
}

namespace {

// One output-source query of each card whose address is set, with the same address, port,
// community, wait and object as the agent's partner query, but a single attempt. It is a read:
// an SNMP GetRequest, never a command.
void askCards(CheckSection& section, const CheckHost& host, const LoadedConfiguration& loaded,
              const CardEntries& cards) {
    const AgentSettings& s = loaded.settings;
    // Without a query (a drill, which asks the cards itself) the cards are not asked.
    if (!host.queryOutputSource) return;
    if (cards[0].address[0] == '\0' && cards[1].address[0] == '\0') return;
    section.add(CheckLevel::Info,
                "each card is asked once for its UPS's output source: SNMP port " +
                    std::to_string(s.snmpPort) + ", enterprise " +
                    std::to_string(s.snmpEnterprise) + ", at most " +
                    waitSeconds(s.snmpGetTimeout));
    AgentSettings once = s;
    once.snmpGetRetry = 1;
    const OutputSourceQueryFunction query = [&host, &s](const char* address, const char* port,
                                                        const char* community,
                                                        std::int32_t timeoutMs) {
        return host.queryOutputSource(address, port, community, timeoutMs, s.snmpEnterprise);
    };
    for (std::size_t index = 0; index < 2; ++index) {
        const CardEntry& card = cards[index];
        const CardEntry& other = cards[1 - index];
        if (card.address[0] == '\0') continue;
        const std::int32_t answer = checkPartner(once, card.card, query);
        const std::string head = keyName(card.key) + printableConfigurationText(card.address) +
                                 " output source: " + answerInWords(answer, s.snmpGetTimeout);
        if (answer == kOutputSourceNormal) {
            section.add(CheckLevel::Ok, head);
        } else if (answer == kOutputSourceBattery) {
            section.add(CheckLevel::Warning, head + ": that UPS runs on its battery now");
        } else {
            // The arbitration counts only normal and battery as feeding; anything else lets
            // the other card's command shut the computer down without waiting for this one.
            const std::string commander = other.address[0] == '\0'
                                              ? std::string("the other card")
                                              : printableConfigurationText(other.address);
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
    const AgentSettings& s = loaded.settings;
    if (s.redundant == 0) {
        section.add(CheckLevel::Info, "off: a shutdown command from any card starts the script");
        return;
    }
    section.add(CheckLevel::Info, "on (" + where(loaded, ConfigKey::Redundant) + ")");
    const CardEntries cards = cardEntries(s);
    for (const CardEntry& card : cards) {
        const std::string key = keyName(card.key);
        const std::string origin = where(loaded, card.key);
        std::uint32_t address = 0;
        if (card.address[0] == '\0') {
            section.add(CheckLevel::Problem, key +
                                                 " is not set: that card's commands would take "
                                                 "the path of a single UPS");
        } else if (!parseDottedAddress(card.address, std::strlen(card.address), address)) {
            // Peers are compared as the system writes addresses: four decimal numbers without
            // leading zeros. Any other spelling never matches.
            section.add(CheckLevel::Problem,
                        key + printableConfigurationText(card.address) + " (" + origin +
                            ") is not written as four decimal numbers without leading zeros: "
                            "that card's commands would take the path of a single UPS");
        } else {
            section.add(CheckLevel::Ok, key + card.address + " (" + origin + ")");
        }
    }
    askCards(section, host, loaded, cards);
}

void addNodeWatch(CheckReport& report, const LoadedConfiguration& loaded) {
    CheckSection& section = report.addSection("Node watch");
    const AgentSettings& s = loaded.settings;
    if (s.nodeAddress[0] == '0') {
        section.add(CheckLevel::Info, "off");
        return;
    }
    std::uint32_t address = 0;
    if (!parseDottedAddress(s.nodeAddress, std::strlen(s.nodeAddress), address)) {
        section.add(CheckLevel::Warning,
                    keyName(ConfigKey::IpAddr) + printableConfigurationText(s.nodeAddress) + " (" +
                        where(loaded, ConfigKey::IpAddr) +
                        ") is not written as four decimal numbers without leading zeros");
        return;
    }
    // The period the watch uses: below 1 second it probes once a second.
    const std::int32_t period = nodeWatchPeriodSeconds(s.nodeInterval);
    section.add(CheckLevel::Info,
                std::string("watches ") + s.nodeAddress + " port " + s.nodePort + " every " +
                    std::to_string(period) + " s" +
                    (period != s.nodeInterval ? " (-t:" + std::to_string(s.nodeInterval) +
                                                    " is taken as " + std::to_string(period) + ")"
                                              : std::string()));
}

const char* levelLabel(CheckLevel level) {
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

CheckSection& CheckReport::addSection(const std::string& title) {
    sections.push_back(CheckSection{title, {}});
    return sections.back();
}

int CheckReport::count(CheckLevel level) const {
    int total = 0;
    for (const CheckSection& section : sections) {
        for (const CheckItem& item : section.items) {
            if (item.level == level) ++total;
        }
    }
    return total;
}

bool wantsConfigurationCheck(int argc, const char* const* argv) {
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], kCheckOption) == 0) return true;
    }
    return false;
}

CheckReport checkConfiguration(const CheckHost& host) {
    CheckReport report;
    report.programDirectory = host.programDirectory;
    report.userName = host.userName;
    // Every file lies beside the agent. Without its folder a bare name would be looked up in the
    // working directory, so nothing is read; the agent refuses to start in that case too.
    if (host.programDirectory.empty()) {
        report.addSection("Program folder")
            .add(CheckLevel::Problem,
                 "the folder that holds the agent cannot be determined (its path is longer than "
                 "the system allows or has characters outside the system's code page): the "
                 "agent would not start, and its files were not checked");
        return report;
    }
    const LoadedConfiguration loaded = load(host);
    addSettings(report, host, loaded);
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
            lines.push_back("  " + padded(levelLabel(item.level), 9) + item.text);
        }
    }
    lines.push_back("");
    const int problems = report.count(CheckLevel::Problem);
    const int warnings = report.count(CheckLevel::Warning);
    lines.push_back("Result: " + plural(problems, "problem") + ", " + plural(warnings, "warning") +
                    (problems == 0 ? ": the agent would work as configured"
                                   : ": the agent would not work as configured"));
    return lines;
}

int checkExitCode(const CheckReport& report) {
    return report.count(CheckLevel::Problem) == 0 ? 0 : 1;
}

void takeCheckOptions(CheckHost& host, int argc, const char* const* argv) {
    host.options = parseAgentOptions(argc, argv);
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
    const CheckReport report = checkConfiguration(host);
    for (const std::string& line : renderCheckReport(report)) console.outputLine(line);
    return checkExitCode(report);
}

}  // namespace vostrel
