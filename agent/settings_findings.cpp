/*
 * Turns the loaded settings and the loader's report into a list of findings, each with a level, a
 * text for its section and a one-line form for the log. findSettingsProblems builds one Findings
 * object, which refers to both inputs and knows which line decided each key, and hands it in turn
 * to the functions that judge the file's lines, the senders, redundant mode and the node watch.
 * They append to the same vector, so the order of the calls is the order of the findings.
 * settingsWarningLines runs the same collection and keeps the log lines of warnings and problems.
 */
#include "agent/settings_findings.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "agent/allowed_senders.h"
#include "agent/node_watch.h"
#include "agent/redundancy.h"

namespace vostrel {

namespace {

// Quotes of file lines are kept short; the line number says where the rest is.
constexpr std::size_t kQuoteLimit = 60;

// Callers that show a setting put its value straight after this name, with no separator of their
// own.
std::string keyName(ConfigKey key) {
    return configKeyRow(key).name;
}

// The "s" goes on the end of the whole phrase, so "comment line" gives "1 comment line", "2
// comment lines" and "0 comment lines".
std::string plural(long long count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// A community is a password of sorts, so a line that sets one is quoted without its value.
bool hidesValue(const std::optional<ConfigKey>& key) {
    // False for a line without a key, which is why judgeIgnoredLine adds its own test for unknown
    // keys.
    return key && configKeyRow(*key).kind == ConfigKeyKind::Secret;
}

// The line as it stands, made printable and short. A community is a password of sorts, so a
// line that sets one is quoted without its value, and so is a line with an unknown key, which
// may be a community key misspelled.
std::string quote(const ConfigurationLine& line, bool hideValue) {
    std::string text = line.text;
    // Trailing blanks and the carriage return of a CRLF file go first, so that they neither show
    // in the quote nor count towards its limit.
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    if (hideValue) {
        // Everything up to and including the first "=" stays. Without one, the cut comes after the
        // first blank that follows the first word, so "word rest" becomes "word (hidden)". The
        // inner search skips leading blanks, which would otherwise end the quote before the word.
        std::size_t end = text.find('=');
        if (end == std::string::npos) {
            end = text.find_first_of(" \t", text.find_first_not_of(" \t"));
        }
        text = text.substr(0, end == std::string::npos ? text.size() : end + 1) + "(hidden)";
    }
    // The limit counts characters of the line itself, before any are made printable: 60 characters
    // are quoted whole, 61 are cut to 60 and followed by the dots. With a hidden value it is the
    // shortened text that is measured.
    std::string shown = printableConfigurationText(text.substr(0, kQuoteLimit));
    if (text.size() > kQuoteLimit) shown += "...";
    return "\"" + shown + "\"";
}

// Collects the findings, each with its log line: a finding about a line of the file is placed
// by the file's name in front of its text; one about a setting by the file's name and a colon,
// unless its text names the file itself.
class Findings {
  public:
    // Both arguments are held by reference and must outlive this object. The deciding lines are
    // worked out once here, and every later question about a key's origin uses them.
    Findings(const AgentSettings& settings, const ConfigurationReport& report)
        : settings(settings), report(report), deciding(report) {}

    void aboutLine(CheckLevel level, const std::string& text) {
        add(FindingSection::ConfigurationFile, level, text,
            std::string(kConfigurationFileName) + " " + text);
    }
    void aboutSetting(FindingSection section, CheckLevel level, const std::string& text) {
        add(section, level, text, std::string(kConfigurationFileName) + ": " + text);
    }
    // For a text that begins with where it comes from ("Vostrel.conf line 3: ...").
    void placed(FindingSection section, CheckLevel level, const std::string& text) {
        add(section, level, text, text);
    }

    std::string where(ConfigKey key) const { return settingOrigin(report, deciding, key); }

    const AgentSettings& settings;
    const ConfigurationReport& report;
    const DecidingLines deciding;
    // In the order of the calls that added them; nothing sorts them later.
    std::vector<SettingsFinding> found;

  private:
    void add(FindingSection section, CheckLevel level, const std::string& text,
             const std::string& line) {
        found.push_back(SettingsFinding{section, level, text, line});
    }
};

// A line with a key, as the check weighs it.
struct KeyLine {
    const ConfigurationLine& line;
    const ConfigKeyRow& row;
    std::string head;  // the line's name and quote, with which each finding begins
    bool decides;      // the line decided the key's setting
    // The level for a value that was lost or cannot be used. Findings that are mere notes set
    // their own level.
    CheckLevel weight;
};

// What the reading of the line's value left out.
void judgeReading(Findings& findings, const KeyLine& judged) {
    const ConfigurationLine& line = judged.line;
    const std::string key = judged.row.name;
    const std::string& head = judged.head;
    const CheckLevel weight = judged.weight;
    // This is the setting in force after the whole file was read, not what this line says. For a
    // line that does not decide the key it belongs to another line or to the default, so the cases
    // below add "is ..." only when the line decides.
    const std::string value = judged.row.show(findings.settings);
    // The allowed senders take the whole rest of the line, and say themselves what an empty
    // list does.
    const bool senderList = judged.row.kind == ConfigKeyKind::SenderList;

    switch (line.reading) {
        case ValueReading::Whole:
            break;
        case ValueReading::FollowedByText:
            if (!senderList) {
                findings.aboutLine(CheckLevel::Note, head + "the text after the value is ignored");
            }
            break;
        // The number in front of the stray characters still counts. For a line that does not
        // decide, the sentence stops at "ignored", because the value in force came from elsewhere.
        case ValueReading::StrayText:
            findings.aboutLine(weight, head + "the characters \"" +
                                           printableConfigurationText(line.ignoredText) +
                                           "\" right after the number are ignored" +
                                           (judged.decides ? "; " + key + " is " + value
                                                           : std::string()));
            break;
        case ValueReading::OutOfRange:
            findings.aboutLine(weight, head + "the number is out of range" +
                                           (judged.decides ? "; " + key + " is " + value
                                                           : std::string()));
            break;
        case ValueReading::Cut:
            findings.aboutLine(weight,
                               head + "longer than 16 characters; only the first 16 are used");
            break;
        case ValueReading::Missing:
            if (senderList) break;
            // For a flag, a missing value is itself a setting: off. Any other key keeps what it
            // had, so the text gives the value in force together with the line or default it comes
            // from.
            if (judged.row.kind == ConfigKeyKind::Flag) {
                findings.aboutLine(weight, head + "no value: " + key + " is off");
            } else {
                findings.aboutLine(weight, head + "no value: the line is ignored and " + key +
                                               " stays " + value + " (" +
                                               findings.where(judged.row.key) + ")");
            }
            break;
        case ValueReading::NotAFlagWord:
            findings.aboutLine(weight, head + "\"" + printableConfigurationText(line.ignoredText) +
                                           "\" is neither ENABLE nor DISABLE: " + key + " is off");
            break;
    }
}

// What a line with a key left out, or a value it set that cannot work.
void judgeKeyLine(Findings& findings, std::size_t index) {
    const ConfigurationLine& line = findings.report.lines[index];
    const ConfigKeyRow& row = configKeyRow(*line.key);
    const int deciding = findings.deciding[row.key];
    const bool decides = deciding == static_cast<int>(index);
    // A line that a later one replaces has no effect, so what it leaves out weighs less.
    const bool replaced = deciding > static_cast<int>(index);
    const KeyLine judged{line, row,
                         configurationLineName(line) + " " + quote(line, hidesValue(line.key)) +
                             ": ",
                         decides, replaced ? CheckLevel::Warning : CheckLevel::Problem};
    judgeReading(findings, judged);

    // A value outside the key's sound range: the agent takes the default instead.
    if (line.fellBack) {
        findings.aboutLine(judged.weight,
                           judged.head + row.name + " takes " + row.soundRange->text +
                               (decides ? ": the agent ignores " + line.unsoundValue +
                                              " and uses the default " + row.defaultText()
                                        : std::string()));
    }

    // The line did set something, but another had the last word. The cast needs a deciding index
    // of 0 or more, so this relies on a line that changed a setting leaving its key with a
    // deciding line.
    if (line.changedSetting && !decides) {
        findings.aboutLine(CheckLevel::Note,
                           judged.head + "replaced by " +
                               configurationLineName(
                                   findings.report.lines[static_cast<std::size_t>(deciding)]));
    }
    // From here on the setting in force is this line's own, so the cards' limit is reported
    // against the line that caused it, and once for each key.
    if (!decides) return;

    // A value that is read as written but that the cards do not take.
    if (row.cardRange && row.number(findings.settings) > row.cardRange->high) {
        findings.aboutLine(CheckLevel::Warning, judged.head + "the cards take " +
                                                    row.cardRange->text + "; " +
                                                    std::to_string(row.cardRange->high) +
                                                    " would be sent");
    }
}

// Why a line without a key was probably meant as one.
void judgeIgnoredLine(Findings& findings, const ConfigurationLine& line, int& comments,
                      int& blanks) {
    const IgnoredLine ignored = classifyIgnoredLine(line.text.c_str());
    // Empty when the classification names no key. The cases for letter case, a missing "=" and a
    // misspelling put it into their text, so they count on it being there.
    const std::string key = ignored.key ? keyName(*ignored.key) : "";
    // A line with an unknown key may be a community key misspelled.
    const bool hideValue = hidesValue(ignored.key) || ignored.kind == IgnoredLineKind::UnknownKey;
    const std::string head = configurationLineName(line) + " " + quote(line, hideValue) + ": ";
    switch (ignored.kind) {
        case IgnoredLineKind::Blank:
            // A blank continuation is the tail of a long line, not a blank line of the file, so it
            // is left out of the count.
            if (!line.continuation) ++blanks;
            return;
        case IgnoredLineKind::Comment:
            ++comments;
            return;
        case IgnoredLineKind::KeyAfterBlanks:
            findings.aboutLine(CheckLevel::Problem,
                               head +
                                   "the key must stand at the very beginning of the line; the "
                                   "line is ignored");
            return;
        case IgnoredLineKind::KeyLetterCase:
            findings.aboutLine(CheckLevel::Problem, head + "the key is written " + key +
                                                        " in upper case; the line is ignored");
            return;
        case IgnoredLineKind::KeyWithoutEquals:
            findings.aboutLine(CheckLevel::Problem,
                               head + "the key must be followed directly by \"=\" (" + key +
                                   "); the line is ignored");
            return;
        case IgnoredLineKind::MisspelledKey:
            findings.aboutLine(CheckLevel::Problem,
                               head + "the key is spelled " + key + "; the line is ignored");
            return;
        case IgnoredLineKind::UnknownKey:
            findings.aboutLine(CheckLevel::Problem, head + "no such key in " +
                                                        kConfigurationFileName +
                                                        "; the line is ignored");
            return;
        case IgnoredLineKind::Text:
            // The tail of a long line was already announced by the piece before it, so here it is
            // only a note; a stray line of its own is more likely a mistake.
            findings.aboutLine(line.continuation ? CheckLevel::Note : CheckLevel::Warning,
                               head + "no key; the line is ignored");
            return;
    }
}

void findInLines(Findings& findings) {
    const ConfigurationReport& report = findings.report;
    int comments = 0;
    int blanks = 0;
    for (std::size_t index = 0; index < report.lines.size(); ++index) {
        const ConfigurationLine& line = report.lines[index];
        // Comes before the judgement of the same piece, so the reader learns of the split before
        // meeting findings about the rest. It weighs more on a line with a key, whose value may be
        // what was split.
        if (line.lineGoesOn) {
            findings.aboutLine(line.key ? CheckLevel::Warning : CheckLevel::Note,
                               configurationLineName(line) + " is longer than " +
                                   std::to_string(kConfigurationLineLimit) +
                                   " characters: the rest is read as a line of its own");
        }
        if (line.key) {
            judgeKeyLine(findings, index);
        } else {
            judgeIgnoredLine(findings, line, comments, blanks);
        }
    }
    // Dropped only when both counts are zero; otherwise a zero is written out, as in "2 comment
    // lines and 0 blank lines".
    if (comments > 0 || blanks > 0) {
        // Not about one line: placed like a setting, though nothing is wrong with it.
        findings.aboutSetting(FindingSection::ConfigurationFile, CheckLevel::Note,
                              plural(comments, "comment line") + " and " +
                                  plural(blanks, "blank line"));
    }
}

// The two cards of redundant mode and the keys that give their addresses.
struct CardEntry {
    Card card;
    ConfigKey key;
    // Points into the settings, so an entry must not outlive them.
    const char* text;          // as written
    CardAddressSpelling spelling;
    std::string address;       // as the agent uses it; empty when unusable
};

std::array<CardEntry, 2> cardEntries(const AgentSettings& s) {
    std::array<CardEntry, 2> cards{CardEntry{Card::One, ConfigKey::RedundantUps1, s.ups1Address,
                                             CardAddressSpelling::NotSet, {}},
                                   CardEntry{Card::Two, ConfigKey::RedundantUps2, s.ups2Address,
                                             CardAddressSpelling::NotSet, {}}};
    // One call fills both remaining fields: the address is returned, and the spelling is written
    // through the pointer in place of NotSet.
    for (CardEntry& card : cards) card.address = cardAddress(s, card.card, &card.spelling);
    return cards;
}

// Tells apart what was written (configured) from what can be used (count). Nothing written leaves
// the agent open to any address, a warning. Entries written but none usable shuts everyone out, a
// problem. With a mix, the usable ones are listed as Ok and each rejected one follows as a
// problem.
void findInAllowedSenders(Findings& findings) {
    const FindingSection section = FindingSection::AllowedSenders;
    const AllowedSenders& list = findings.settings.allowedSenders;
    if (list.configured == 0) {
        findings.aboutSetting(section, CheckLevel::Warning,
                              keyName(ConfigKey::AllowedSenders) +
                                  " is not set: shutdown commands are accepted from any address");
        return;
    }
    // An origin taken from a line already names the file, so the texts that begin with it go
    // through placed(); aboutSetting would put the file's name in front a second time.
    const std::string origin = findings.where(ConfigKey::AllowedSenders);
    if (list.count > 0) {
        findings.aboutSetting(section, CheckLevel::Ok,
                              "shutdown commands are accepted only from " +
                                  describeAllowedSenders(list) + " (" + origin + ")");
    }
    for (const SenderListProblem& problem : senderListProblems(list)) {
        findings.placed(section, CheckLevel::Problem,
                        origin + ": entry \"" + printableConfigurationText(problem.entry) +
                            "\" is left out: " + problem.reason);
    }
    if (list.count == 0) {
        findings.placed(section, CheckLevel::Problem,
                        origin +
                            ": no valid entry: shutdown commands from every address would be "
                            "refused");
    }
    // The cards' addresses are compared with the list in redundant mode only; addresses left in
    // the file while the mode is off raise nothing here.
    if (!findings.settings.redundant) return;
    for (const CardEntry& card : cardEntries(findings.settings)) {
        // A card without a usable address is a problem of its own (redundant mode).
        if (!card.address.empty() && !isAllowedSender(list, card.address)) {
            findings.aboutSetting(section, CheckLevel::Problem,
                                  keyName(card.key) + printableConfigurationText(card.text) +
                                      " is not among the allowed senders: that card's commands "
                                      "would be refused");
        }
    }
}

// Whole seconds, rounded down: 2500 ms gives "2 s" and 999 ms gives "0 s".
std::string secondsText(std::uint64_t milliseconds) {
    return std::to_string(milliseconds / 1000) + " s";
}

void findInRedundantMode(Findings& findings) {
    const FindingSection section = FindingSection::RedundantMode;
    const AgentSettings& s = findings.settings;
    if (!s.redundant) {
        findings.aboutSetting(section, CheckLevel::Info,
                              "off: a shutdown command from any card starts the script");
        return;
    }
    findings.aboutSetting(section, CheckLevel::Info,
                          "on (" + findings.where(ConfigKey::Redundant) + ")");
    for (const CardEntry& card : cardEntries(s)) {
        const std::string key = keyName(card.key);
        // Made printable because this text is also used for a value that is no address and may
        // hold any characters.
        const std::string written = key + printableConfigurationText(card.text) + " (" +
                                    findings.where(card.key) + ")";
        switch (card.spelling) {
            case CardAddressSpelling::NotSet:
                findings.aboutSetting(section, CheckLevel::Problem,
                                      key +
                                          " is not set: that card's commands would take the "
                                          "path of a single UPS");
                break;
            case CardAddressSpelling::NotAnAddress:
                findings.aboutSetting(section, CheckLevel::Problem,
                                      written +
                                          " is not an IPv4 address in dotted decimal form: that "
                                          "card's commands would take the path of a single UPS, "
                                          "and it would never be asked or told to switch off");
                break;
            // For example, a part written 010 counts as 10 here, where an octal reading gives 8.
            // The message shows both the spelling and the address that results.
            case CardAddressSpelling::WithZeros:
                // Read as decimal, as a card's packets carry it; some tools would read a leading
                // zero as octal and reach another host, so the spelling is worth changing.
                findings.aboutSetting(section, CheckLevel::Warning,
                                      written + " is read as " + card.address +
                                          " (each number decimal); write it so, without "
                                          "leading zeros");
                break;
            case CardAddressSpelling::Plain:
                findings.aboutSetting(section, CheckLevel::Ok, key + card.text + " (" +
                                                                   findings.where(card.key) +
                                                                   ")");
                break;
        }
    }
    // The wait that the retry and timeout settings would allow without the agent's own limit. A
    // wait equal to the limit passes; only a longer one is reported, since the later attempts
    // would then not be made. Both settings are named with their origins, as either can be
    // lowered.
    const std::uint64_t unlimited = unlimitedPartnerWaitMs(s);
    if (unlimited > kPartnerWaitLimitMs) {
        findings.aboutSetting(
            section, CheckLevel::Problem,
            keyName(ConfigKey::SnmpGetRetry) + std::to_string(s.snmpGetRetry) + " (" +
                findings.where(ConfigKey::SnmpGetRetry) + ") attempts of " +
                keyName(ConfigKey::SnmpGetTimeout) + secondsText(static_cast<std::uint64_t>(
                                                         s.snmpGetTimeout)) +
                " (" + findings.where(ConfigKey::SnmpGetTimeout) +
                ") could keep a command waiting up to " + secondsText(unlimited) +
                " on a silent partner: the agent stops asking " +
                secondsText(kPartnerWaitLimitMs) +
                " after the command arrives, and a partner not heard by then counts as not "
                "feeding");
    }
}

void findInNodeWatch(Findings& findings) {
    const FindingSection section = FindingSection::NodeWatch;
    const AgentSettings& s = findings.settings;
    // Only the first character is looked at, so any text that begins with 0 means off and is not
    // checked as an address.
    if (s.nodeAddress[0] == '0') {
        findings.aboutSetting(section, CheckLevel::Info, "off");
        return;
    }
    // The parsed number is not used further; the call serves to check the spelling. A failed check
    // returns early, so the line that says what is watched appears only for a well-formed address.
    std::uint32_t address = 0;
    if (!parseDottedAddress(s.nodeAddress, std::strlen(s.nodeAddress), address)) {
        findings.aboutSetting(section, CheckLevel::Warning,
                              keyName(ConfigKey::IpAddr) +
                                  printableConfigurationText(s.nodeAddress) + " (" +
                                  findings.where(ConfigKey::IpAddr) +
                                  ") is not written as four decimal numbers without leading "
                                  "zeros");
        return;
    }
    // The period the watch uses: below 1 second it probes once a second.
    const std::int32_t period = nodeWatchPeriodSeconds(s.nodeInterval);
    // The remark in brackets appears only when the period differs from the setting: an interval of
    // 0 gives "every 1 s (-t:0 is taken as 1)", one of 30 just "every 30 s".
    findings.aboutSetting(
        section, CheckLevel::Info,
        std::string("watches ") + s.nodeAddress + " port " + std::to_string(s.nodePort) + " every " +
            std::to_string(period) + " s" +
            (period != s.nodeInterval ? " (-t:" + std::to_string(s.nodeInterval) +
                                            " is taken as " + std::to_string(period) + ")"
                                      : std::string()));
}

}  // namespace

std::string settingOrigin(const ConfigurationReport& report, const DecidingLines& deciding,
                          ConfigKey key) {
    // The index points into the lines of the report, so deciding must have been built from this
    // same report.
    const int index = deciding[key];
    if (index < 0) return "default";
    return std::string(kConfigurationFileName) + " " +
           configurationLineName(report.lines[static_cast<std::size_t>(index)]);
}

std::string configurationLineName(const ConfigurationLine& line) {
    std::string name = "line " + std::to_string(line.number);
    // Tells the rest of a long line from its beginning, which has the same number. The suffix does
    // not count pieces, so a third piece is named like the second.
    if (line.continuation) {
        name += " (past character " + std::to_string(kConfigurationLineLimit) + ")";
    }
    return name;
}

std::vector<SettingsFinding> findSettingsProblems(const AgentSettings& settings,
                                                  const ConfigurationReport& report) {
    Findings findings(settings, report);
    findInLines(findings);
    findInAllowedSenders(findings);
    findInRedundantMode(findings);
    findInNodeWatch(findings);
    return findings.found;
}

std::vector<std::string> settingsWarningLines(const AgentSettings& settings,
                                              const ConfigurationReport& report) {
    std::vector<std::string> lines;
    // Collects everything afresh on each call and takes the log form of each finding, which names
    // the file, rather than its report text.
    for (const SettingsFinding& finding : findSettingsProblems(settings, report)) {
        if (finding.level == CheckLevel::Warning || finding.level == CheckLevel::Problem) {
            lines.push_back(finding.line);
        }
    }
    return lines;
}

}  // namespace vostrel
