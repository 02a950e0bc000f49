// The configuration file "Vostrel.conf", whatever it holds. Checked against the key table of the
// README and the loader's comments: a line changes at most the one field that its key names and
// never writes past it; text fields stay zero-terminated within their width, with at most 16
// characters and no blank; flags are 0 or 1; times are whole seconds in milliseconds; the
// settings of redundant mode never leave their sound ranges (a value outside one gives the
// default); a long line is read in pieces of 259 characters, each handled alone; CR LF line
// ends read the same as LF; and the last line of a key decides, whatever came before it.
//
// Input: the file's content.
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "agent/config_loader.h"
#include "fuzz_support.h"

namespace {

using namespace vostrel;
using fuzz::printable;

enum class Kind { Number, Seconds, Text, Flag };

struct Field {
    const char* key;  // null for the fields that only the command line sets
    const char* name;
    std::size_t offset;
    std::size_t size;
    Kind kind;
};

#define FIELD(key, member, kind)                                                           \
    Field {                                                                                \
        key, #member, offsetof(AgentSettings, member), sizeof(AgentSettings::member), kind \
    }

// Every field of the record, with the key that sets it as the README lists them.
const Field kFields[] = {
    FIELD("PORT=", listenPort, Kind::Number),
    FIELD("IP_ADDR=", nodeAddress, Kind::Text),
    FIELD(nullptr, nodePort, Kind::Number),
    FIELD(nullptr, nodeInterval, Kind::Number),
    FIELD("REDUNDANT_UPS1=", ups1Address, Kind::Text),
    FIELD("REDUNDANT_UPS2=", ups2Address, Kind::Text),
    FIELD("UPS1_COMMUNITY=", ups1Community, Kind::Text),
    FIELD("UPS2_COMMUNITY=", ups2Community, Kind::Text),
    FIELD("REDUNDANT_UPS_OFF_DELAY=", redundantUpsOffDelay, Kind::Number),
    FIELD("SNMP_GET_RETRY=", snmpGetRetry, Kind::Number),
    FIELD("SNMP_GET_TIMEOUT=", snmpGetTimeout, Kind::Seconds),
    FIELD("SCRIPT_DELAY_TIME=", scriptDelayTime, Kind::Seconds),
    FIELD("FORCRE_SHUTDOWN_TIME=", forceShutdownTime, Kind::Seconds),
    FIELD("REDUNDANT=", redundant, Kind::Flag),
    FIELD("UPS_AUTO_RESTART=", upsAutoRestart, Kind::Flag),
    FIELD("REDUNDANT_UPS_OFF=", redundantUpsOff, Kind::Flag),
};

#undef FIELD

const char* bytesOf(const AgentSettings& settings, const Field& field) {
    return reinterpret_cast<const char*>(&settings) + field.offset;
}

// A number, or a flag's byte as it stands (a sound flag is 0 or 1).
std::int32_t int32Of(const AgentSettings& settings, const Field& field) {
    if (field.kind == Kind::Flag) {
        unsigned char flag;
        static_assert(sizeof(bool) == sizeof flag, "a flag is one byte");
        std::memcpy(&flag, bytesOf(settings, field), sizeof flag);
        return flag;
    }
    std::int32_t value;
    std::memcpy(&value, bytesOf(settings, field), sizeof value);
    return value;
}

bool sameField(const AgentSettings& a, const AgentSettings& b, const Field& field) {
    // A text is what lies before its terminator; bytes behind it may keep older characters.
    if (field.kind == Kind::Text) {
        return std::strncmp(bytesOf(a, field), bytesOf(b, field), field.size) == 0;
    }
    return std::memcmp(bytesOf(a, field), bytesOf(b, field), field.size) == 0;
}

std::string describe(const AgentSettings& settings) {
    std::string out;
    for (const Field& field : kFields) {
        out += std::string(field.name) + "=";
        if (field.kind != Kind::Text) {
            out += std::to_string(int32Of(settings, field));
        } else {
            out += "\"" +
                   printable(bytesOf(settings, field),
                             ::strnlen(bytesOf(settings, field), field.size)) +
                   "\"";
        }
        out += " ";
    }
    return out;
}

bool same(const AgentSettings& a, const AgentSettings& b) {
    for (const Field& field : kFields) {
        if (!sameField(a, b, field)) return false;
    }
    return true;
}

// The field whose key begins the line, if any.
const Field* fieldOfLine(const char* line) {
    for (const Field& field : kFields) {
        if (field.key != nullptr && std::strncmp(line, field.key, std::strlen(field.key)) == 0) {
            return &field;
        }
    }
    return nullptr;
}

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

AgentSettings startValues() {
    AgentSettings settings;
    AgentOptions options;
    options.nodeIntervalValue = 10;
    setStartValues(settings, options);
    return settings;
}

// No value lets one card's command shut the computer down while the partner still feeds: at
// least one attempt with a wait of at least a second, and no negative time or delay. No port
// lets the agent listen where no card can reach it.
void checkRanges(const AgentSettings& settings, const std::string& what) {
    FUZZ_REQUIRE(settings.snmpGetRetry >= 1 && settings.snmpGetRetry <= INT32_MAX, what);
    FUZZ_REQUIRE(settings.snmpGetTimeout >= 1000, what);
    FUZZ_REQUIRE(settings.scriptDelayTime >= 0 && settings.forceShutdownTime >= 0, what);
    FUZZ_REQUIRE(settings.redundantUpsOffDelay >= 0, what);
    FUZZ_REQUIRE(settings.snmpPort >= 1 && settings.snmpPort <= 65535, what);
    FUZZ_REQUIRE(settings.listenPort >= 1 && settings.listenPort <= 65535, what);
}

// Applies one line and checks what it may change: the field its key names, nothing else.
void applyChecked(AgentSettings& settings, const std::string& line) {
    const AgentSettings before = settings;
    applyConfigurationLine(settings, line.c_str());
    const char* text = line.c_str();  // the line as a C string: a zero byte ends it
    const Field* keyed = fieldOfLine(text);
    const auto what = [&] {
        return std::string("line \"" + printable(line) + "\"\n  before " + describe(before) +
                           "\n  after  " + describe(settings));
    };

    for (const Field& field : kFields) {
        if (&field != keyed)
            FUZZ_REQUIRE(sameField(before, settings, field), what() + "\n  field " + field.name);
        if (field.kind == Kind::Text) {
            FUZZ_REQUIRE(::strnlen(bytesOf(settings, field), field.size) < field.size, what());
        }
    }
    if (keyed == nullptr) return;

    const char* value = text + std::strlen(keyed->key);
    const char* start = value;
    while (*start != '\0' && isBlank(*start)) ++start;
    switch (keyed->kind) {
        case Kind::Text: {
            const std::string now(bytesOf(settings, *keyed),
                                  ::strnlen(bytesOf(settings, *keyed), keyed->size));
            if (!sameField(before, settings, *keyed)) {
                // The value's first characters, up to 16 and up to the first blank.
                FUZZ_REQUIRE(now.size() >= 1 && now.size() <= 16, what());
                FUZZ_REQUIRE(std::strncmp(start, now.c_str(), now.size()) == 0, what());
                for (char c : now) FUZZ_REQUIRE(!isBlank(c), what());
            }
            break;
        }
        case Kind::Flag: {
            const std::int32_t flag = int32Of(settings, *keyed);
            FUZZ_REQUIRE(flag == (std::strncmp(start, "ENABLE", 6) == 0 ? 1 : 0), what());
            break;
        }
        case Kind::Seconds: {
            const std::int32_t ms = int32Of(settings, *keyed);
            FUZZ_REQUIRE(ms % 1000 == 0, what());
            [[fallthrough]];
        }
        case Kind::Number: {
            // A number needs a digit after the blanks and an optional sign; without one the field
            // keeps its value (for "PORT=" too: port 0 would leave an agent no card can reach).
            const char* digits = start + ((*start == '+' || *start == '-') ? 1 : 0);
            if (!std::isdigit(static_cast<unsigned char>(*digits))) {
                FUZZ_REQUIRE(sameField(before, settings, *keyed), what());
            }
            break;
        }
    }
    checkRanges(settings, what());
}

// The text as the loader reads it: a UTF-8 byte-order mark at the beginning is skipped, and each
// CR LF pair is one LF.
std::string asRead(const std::string& content) {
    const std::string mark = "\xEF\xBB\xBF";
    const std::string text = content.compare(0, 3, mark) == 0 ? content.substr(3) : content;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// A UTF-16 byte-order mark: the file is converted whole, or refused whole.
bool beginsAsUtf16(const std::string& content) {
    return content.size() >= 2 && ((content[0] == '\xFF' && content[1] == '\xFE') ||
                                   (content[0] == '\xFE' && content[1] == '\xFF'));
}

// The pieces that the loader hands over from the text as read: each ends after a line feed or
// after 259 characters, and loses one closing line feed or carriage return.
std::vector<std::string> piecesOf(const std::string& content) {
    std::vector<std::string> pieces;
    std::size_t position = 0;
    while (position < content.size()) {
        std::size_t end = position;
        while (end < content.size() && end - position < 259) {
            if (content[end++] == '\n') break;
        }
        std::string piece = content.substr(position, end - position);
        position = end;
        // As C text: what follows a zero byte is not part of the line.
        piece.resize(::strnlen(piece.c_str(), piece.size()));
        if (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.pop_back();
        pieces.push_back(piece);
    }
    return pieces;
}

AgentSettings loadFile(const fuzz::ScratchFile& file, const std::string& content) {
    file.write(content);
    AgentSettings settings = startValues();
    loadConfiguration(settings, file.path());
    return settings;
}

std::string withCrLf(const std::string& content) {
    std::string out;
    for (char c : content) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::ScratchFile file("Vostrel.conf");
    const std::string content(reinterpret_cast<const char*>(data), size);

    if (beginsAsUtf16(content)) {
        // Read as the same text in UTF-8, or not at all: either way the settings stay sound.
        const AgentSettings loaded = loadFile(file, content);
        checkRanges(loaded, "UTF-16 file");
        return 0;
    }

    // Piece by piece, each checked on its own.
    AgentSettings expected = startValues();
    for (const std::string& piece : piecesOf(asRead(content))) applyChecked(expected, piece);

    const AgentSettings loaded = loadFile(file, content);
    FUZZ_REQUIRE(same(loaded, expected),
                 "file read otherwise than in pieces of 259 characters\n  loaded   " +
                     describe(loaded) + "\n  expected " + describe(expected));

    // A whole line of any length, given directly, is as safe as a piece.
    AgentSettings whole = startValues();
    for (const std::string& line : fuzz::splitAt(content, '\n')) applyChecked(whole, line);

    const AgentSettings crLf = loadFile(file, withCrLf(content));
    FUZZ_REQUIRE(same(crLf, loaded), "CR LF read otherwise than LF\n  LF    " + describe(loaded) +
                                         "\n  CR LF " + describe(crLf));

    // Whatever the file held before, the last line of each key decides.
    const AgentSettings last = loadFile(file, content +
                                                  "\nPORT=1234\n"
                                                  "IP_ADDR=10.1.2.3\n"
                                                  "REDUNDANT_UPS1=10.0.0.1\n"
                                                  "UPS1_COMMUNITY=public1\n"
                                                  "REDUNDANT_UPS2=10.0.0.2 comment\n"
                                                  "UPS2_COMMUNITY=\tpublic2\n"
                                                  "SNMP_GET_RETRY=3\n"
                                                  "SNMP_GET_TIMEOUT= 7\n"
                                                  "SCRIPT_DELAY_TIME=30s\n"
                                                  "REDUNDANT_UPS_OFF_DELAY=-4\n"
                                                  "FORCRE_SHUTDOWN_TIME=45\n"
                                                  "REDUNDANT_UPS_OFF=DISABLE\n"
                                                  "REDUNDANT=ENABLE\n"
                                                  "UPS_AUTO_RESTART=ENABLED\n");
    AgentSettings documented = startValues();
    documented.listenPort = 1234;
    std::strcpy(documented.nodeAddress, "10.1.2.3");
    std::strcpy(documented.ups1Address, "10.0.0.1");
    std::strcpy(documented.ups1Community, "public1");
    std::strcpy(documented.ups2Address, "10.0.0.2");
    std::strcpy(documented.ups2Community, "public2");
    documented.snmpGetRetry = 3;
    documented.snmpGetTimeout = 7000;
    documented.scriptDelayTime = 30000;
    // A negative delay falls back to the default.
    documented.redundantUpsOffDelay = 1;
    documented.forceShutdownTime = 45000;
    documented.redundantUpsOff = 0;
    documented.redundant = 1;
    documented.upsAutoRestart = 1;
    FUZZ_REQUIRE(same(last, documented), "the last lines did not decide\n  loaded     " +
                                             describe(last) + "\n  documented " +
                                             describe(documented));
    return 0;
}
