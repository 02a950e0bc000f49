// The configuration file "Vostrel.conf" beside the agent.
#pragma once

#include <string>
#include <vector>

#include "agent/agent_settings.h"

namespace vostrel {

constexpr const char* kConfigurationFileName = "Vostrel.conf";

// One read takes at most this many characters; a longer line arrives in pieces.
constexpr int kConfigurationLineLimit = 259;

// How the value after a key was read. The loader sets the same values whatever the reading; the
// reading only says what it left out.
enum class ValueReading {
    Whole,           // the value was taken as written
    FollowedByText,  // the value, then a blank and more text, which is ignored
    StrayText,       // a number directly followed by other characters, which are ignored
    OutOfRange,      // a number whose stored form does not fit 32 bits; the nearest limit is kept
    Cut,             // a text longer than 16 characters, of which the first 16 are kept
    Missing,         // no value: numbers and texts keep what they held, flags become off
    NotAFlagWord,    // a flag value that neither begins with ENABLE nor is DISABLE: off
};

// What the loader did with one piece of the file. Pieces are lines, except that a line longer
// than the limit arrives in several pieces, each handled as a line of its own.
struct ConfigurationLine {
    int number = 0;             // the line's number in the file, from 1
    bool continuation = false;  // a later piece of a line longer than the limit
    bool lineGoesOn = false;    // the line goes on beyond this piece
    std::string text;           // the piece without its line end
    int key = -1;               // index of the key (configurationKeyName), -1 for none
    bool changedSetting = false;
    ValueReading reading = ValueReading::Whole;
    std::string ignoredText;  // what the reading left out (StrayText, FollowedByText, Cut)
    // The number lies outside the key's sound range (configurationSoundRange), so the setting
    // took its default instead; unsoundValue is the number as written.
    bool fellBack = false;
    std::string unsoundValue;
};

// What a load found, for reports; the settings themselves come out the same without it.
struct ConfigurationReport {
    bool opened = false;
    std::vector<ConfigurationLine> lines;
};

// The number of keys and each one's name with its "=", in the order they are tested.
int configurationKeyCount();
const char* configurationKeyName(int key);
// The setting that the key writes, as a report shows it (communities only by their length).
std::string configurationValueText(const AgentSettings& settings, int key);
// The values a numeric key takes, such as "1 to 2147483 seconds", for the keys whose other
// values fall back to the default; null for every other key.
const char* configurationSoundRange(int key);
// The key's default, as configurationValueText shows it.
std::string configurationDefaultText(int key);

// Per key: the index into report.lines of the line that decided its setting (the last line
// that changed it), or -1 where the default stands.
std::vector<int> decidingLines(const ConfigurationReport& report);

// One warning line for each setting whose deciding line held a value outside the key's sound
// range, in the order of the lines, which the agent writes at start; for instance
// "Vostrel.conf line 3: SNMP_GET_TIMEOUT=-1 is ignored: the key takes 1 to 2147483 seconds;
// the default 5 s is used".
std::vector<std::string> fallbackWarnings(const ConfigurationReport& report);

// Why a line without a key might have been meant as one.
enum class IgnoredLineKind {
    Blank,
    Comment,           // begins with "#" or ";"
    KeyAfterBlanks,    // a key with blanks in front of it
    KeyLetterCase,     // a key in other letter case
    KeyWithoutEquals,  // a key not followed directly by "="
    MisspelledKey,     // FORCE_SHUTDOWN_TIME=, which is not how the key is spelled
    UnknownKey,        // some other NAME=
    Text,              // anything else
};

struct IgnoredLine {
    IgnoredLineKind kind = IgnoredLineKind::Text;
    int key = -1;  // the key the line resembles, where there is one
};

// Tells why a line that matched no key may have been meant as one.
IgnoredLine classifyIgnoredLine(const char* line);

// Applies one line (without its line end) to the settings; lines without a key change nothing.
void applyConfigurationLine(AgentSettings& settings, const char* line);

// Reads the file at path line by line and applies each line. Returns an empty text when the file
// was read to its end or does not exist (the start values then stand); otherwise why it could
// not be read, for instance a file without read access, a folder in its place or a link whose
// target is missing. Lines read before a failure keep their effect. With a report, records what
// each line did.
std::string loadConfiguration(AgentSettings& settings, const std::string& path,
                              ConfigurationReport* report = nullptr);

// File text made safe to show on one line: bytes outside printable ASCII as \xNN.
std::string printableConfigurationText(const std::string& text);

}  // namespace vostrel
