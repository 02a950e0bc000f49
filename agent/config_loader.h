// The configuration file "Vostrel.conf" beside the agent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "agent/config_keys.h"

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
    int number = 0;                // the line's number in the file, from 1
    bool continuation = false;     // a later piece of a line longer than the limit
    bool lineGoesOn = false;       // the line goes on beyond this piece
    std::string text;              // the piece without its line end
    std::optional<ConfigKey> key;  // none for a line without a key
    bool changedSetting = false;
    ValueReading reading = ValueReading::Whole;
    std::string ignoredText;  // what the reading left out (StrayText, FollowedByText, Cut)
    // The number lies outside the key's sound range (ConfigKeyRow::soundRange), so the setting
    // took its start value instead; unsoundValue is the number as written.
    bool fellBack = false;
    std::string unsoundValue;
};

// How the file's text is stored, as its first bytes tell.
enum class ConfigurationEncoding {
    Plain,              // 8-bit text (ASCII, the system's code page or UTF-8) without a mark
    Utf8WithMark,       // UTF-8 after a byte-order mark, which is skipped
    Utf16LittleEndian,  // UTF-16 after its byte-order mark, read as the same text in UTF-8
    Utf16BigEndian,
};

// The encoding in words, such as "UTF-16 (little-endian)".
const char* encodingName(ConfigurationEncoding encoding);

// What a load found, for reports; the settings themselves come out the same without it.
struct ConfigurationReport {
    bool opened = false;
    ConfigurationEncoding encoding = ConfigurationEncoding::Plain;
    std::vector<ConfigurationLine> lines;
};

// Per key, the index into report.lines of the line that decided its setting (the last line that
// changed it), or -1 where the default stands.
class DecidingLines {
  public:
    // No line decides anything: every default stands.
    DecidingLines() { lines_.fill(-1); }
    explicit DecidingLines(const ConfigurationReport& report);
    int operator[](ConfigKey key) const { return lines_[static_cast<std::size_t>(key)]; }

  private:
    std::array<int, kConfigKeyCount> lines_;
};

// Why a line without a key might have been meant as one.
enum class IgnoredLineKind {
    Blank,
    Comment,           // begins with "#" or ";"
    KeyAfterBlanks,    // a key with blanks in front of it
    KeyLetterCase,     // a key in other letter case
    KeyWithoutEquals,  // a key not followed directly by "="
    MisspelledKey,     // a key's ignored spelling (ConfigKeyRow::ignoredAlias)
    UnknownKey,        // some other NAME=
    Text,              // anything else
};

struct IgnoredLine {
    IgnoredLineKind kind = IgnoredLineKind::Text;
    std::optional<ConfigKey> key;  // the key the line resembles, where there is one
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

// The same from a file that the caller has opened for reading in binary mode and closes
// afterwards. A UTF-8 byte-order mark is skipped. A file that begins with a UTF-16 byte-order
// mark (either order) is read as the same text in UTF-8; one that is not valid UTF-16 to its end
// is refused whole, before any line is applied, and the reason returned names the encoding.
// Lines end at LF or CR LF on every host.
std::string loadConfigurationFrom(AgentSettings& settings, std::FILE* file,
                                  ConfigurationReport* report = nullptr);

// File text made safe to show on one line: bytes outside printable ASCII as \xNN.
std::string printableConfigurationText(const std::string& text);

}  // namespace vostrel
