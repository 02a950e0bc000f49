#include "agent/config_loader.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vostrel {

namespace {

// One read takes at most 259 characters; a longer line arrives in pieces, each handled alone.
constexpr int kLineBufferSize = 260;

// Text values keep at most this many characters, whatever the field's width.
constexpr std::size_t kMaxTextValue = 16;

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

const char* skipBlanks(const char* text) {
    while (*text != '\0' && isBlank(*text)) {
        ++text;
    }
    return text;
}

std::int32_t saturate(std::int64_t value) {
    if (value > kInt32Max) {
        return static_cast<std::int32_t>(kInt32Max);
    }
    if (value < kInt32Min) {
        return static_cast<std::int32_t>(kInt32Min);
    }
    return static_cast<std::int32_t>(value);
}

void applyNumber(const char* value, std::int32_t& field) {
    readScannedNumber(value, field);
}

// The file gives times in seconds; the agent holds milliseconds. A time whose millisecond form
// does not fit 32 bits (over 2147483 seconds) saturates as well.
void applySeconds(const char* value, std::int32_t& field) {
    std::int32_t seconds = 0;
    if (readScannedNumber(value, seconds)) {
        field = saturate(static_cast<std::int64_t>(seconds) * 1000);
    }
}

// Takes the run of non-blank characters after the key, at most 16 of them; with no value the
// field keeps what it holds.
template <std::size_t N>
void applyText(const char* value, char (&field)[N]) {
    static_assert(N > kMaxTextValue, "a text field holds 16 characters and the terminator");
    const char* start = skipBlanks(value);
    std::size_t length = 0;
    while (length < kMaxTextValue && start[length] != '\0' && !isBlank(start[length])) {
        ++length;
    }
    if (length == 0) {
        return;
    }
    std::memcpy(field, start, length);
    field[length] = '\0';
}

// A flag is on when its value begins with "ENABLE" (so ENABLED counts too) and off otherwise,
// also when no value follows the key. The six letters are not blanks, so comparing them
// directly stays within the value's run.
void applyFlag(const char* value, std::int32_t& field) {
    field = std::strncmp(skipBlanks(value), "ENABLE", 6) == 0 ? 1 : 0;
}

struct ConfigurationKey {
    const char* key;
    void (*apply)(AgentSettings& settings, const char* value);
};

// Tested in this order on every line. Each key ends with "=" and none is the beginning of
// another, so a line matches at most one of them. "FORCRE_SHUTDOWN_TIME=" is the key as installed
// files spell it; a line with "FORCE_SHUTDOWN_TIME=" is not a key and is ignored.
const ConfigurationKey kKeys[] = {
    // A "PORT=" line without a number leaves the port as it was, like every other numeric key;
    // setting port 0 there would leave an agent that no card can reach.
    {"PORT=", [](AgentSettings& s, const char* v) { applyNumber(v, s.listenPort); }},
    {"IP_ADDR=", [](AgentSettings& s, const char* v) { applyText(v, s.nodeAddress); }},
    {"REDUNDANT_UPS1=", [](AgentSettings& s, const char* v) { applyText(v, s.ups1Address); }},
    {"UPS1_COMMUNITY=", [](AgentSettings& s, const char* v) { applyText(v, s.ups1Community); }},
    {"REDUNDANT_UPS2=", [](AgentSettings& s, const char* v) { applyText(v, s.ups2Address); }},
    {"UPS2_COMMUNITY=", [](AgentSettings& s, const char* v) { applyText(v, s.ups2Community); }},
    {"SNMP_GET_RETRY=",
     [](AgentSettings& s, const char* v) {
         // Stored as read and used unsigned, so a negative count becomes a very large one.
         std::int32_t retry = 0;
         if (readScannedNumber(v, retry)) {
             s.snmpGetRetry = static_cast<std::uint32_t>(retry);
         }
     }},
    {"SNMP_GET_TIMEOUT=",
     [](AgentSettings& s, const char* v) { applySeconds(v, s.snmpGetTimeout); }},
    {"SCRIPT_DELAY_TIME=",
     [](AgentSettings& s, const char* v) { applySeconds(v, s.scriptDelayTime); }},
    {"REDUNDANT_UPS_OFF_DELAY=",
     [](AgentSettings& s, const char* v) { applyNumber(v, s.redundantUpsOffDelay); }},
    {"FORCRE_SHUTDOWN_TIME=",
     [](AgentSettings& s, const char* v) { applySeconds(v, s.forceShutdownTime); }},
    {"REDUNDANT_UPS_OFF=",
     [](AgentSettings& s, const char* v) { applyFlag(v, s.redundantUpsOff); }},
    {"REDUNDANT=", [](AgentSettings& s, const char* v) { applyFlag(v, s.redundant); }},
    {"UPS_AUTO_RESTART=", [](AgentSettings& s, const char* v) { applyFlag(v, s.upsAutoRestart); }},
    // Two keys for cards that differ from the usual ones; they change nothing unless present.
    {"SNMP_PORT=", [](AgentSettings& s, const char* v) { applyNumber(v, s.snmpPort); }},
    {"SNMP_ENTERPRISE=",
     [](AgentSettings& s, const char* v) {
         // Enterprise numbers are never negative; such a value leaves the setting alone.
         std::int32_t number = 0;
         if (readScannedNumber(v, number) && number >= 0) {
             s.snmpEnterprise = static_cast<std::uint32_t>(number);
         }
     }},
};

}  // namespace

void applyConfigurationLine(AgentSettings& settings, const char* line) {
    if (line == nullptr) {
        return;
    }
    // Keys count only at the very beginning of the line and with their exact letter case.
    for (const ConfigurationKey& entry : kKeys) {
        const std::size_t keyLength = std::strlen(entry.key);
        if (std::strncmp(line, entry.key, keyLength) == 0) {
            entry.apply(settings, line + keyLength);
        }
    }
}

void loadConfiguration(AgentSettings& settings, const std::string& path) {
    // Text mode: on Windows a CR LF pair arrives as one LF. On Linux the CR stays in front of the
    // LF after the one-character strip below; it is a blank, so every value ends before it and
    // such files read the same as LF files.
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return;
    }
    char line[kLineBufferSize];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        const std::size_t length = std::strlen(line);
        if (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
            line[length - 1] = '\0';
        }
        applyConfigurationLine(settings, line);
    }
    std::fclose(file);
}

}  // namespace vostrel
