#include "agent/config_keys.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

#include "agent/allowed_senders.h"
#include "agent/config_loader.h"

namespace vostrel {

namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// The longest time in seconds whose millisecond form fits a signed 32-bit number is the upper end
// of every time's range.
constexpr std::int64_t kMaxSeconds = kInt32Max / 1000;

constexpr SoundRange secondsFrom(std::int64_t low, const char* text) {
    return SoundRange{low, kMaxSeconds, text};
}

// Port 0 would let the system pick a port, and a number above 65535 would be cut to its low 16
// bits: either leaves a port where no card listens or answers.
constexpr SoundRange kPortRange{1, 65535, "1 to 65535"};

constexpr std::optional<SoundRange> kEveryValue;
constexpr std::optional<CardRange> kNotPassedOn;

constexpr StartValue startNumber(std::int64_t number) {
    return StartValue{number, nullptr};
}
constexpr StartValue startText(const char* text) {
    return StartValue{0, text};
}
constexpr StartValue kOn = startNumber(1);
constexpr StartValue kOff = startNumber(0);
constexpr StartValue kNotSet{0, nullptr};

// Tested in this order on every line. Each key ends with "=" and none is the beginning of
// another, so a line matches at most one of them. "FORCRE_SHUTDOWN_TIME=" is the key as installed
// files spell it; a line with "FORCE_SHUTDOWN_TIME=" is not a key and is ignored.
//
// key, name, kind, field, sound range, start value, unit, card range, ignored spelling
constexpr ConfigKeyRow kRows[] = {
    // A "PORT=" line without a number leaves the port as it was, like every other numeric key.
    // A port that no card could reach gives the start value.
    {ConfigKey::Port, "PORT=", ConfigKeyKind::Number, &AgentSettings::listenPort, kPortRange,
     startNumber(kDefaultListenPort)},
    // A node address that begins with "0" turns the node watch off.
    {ConfigKey::IpAddr, "IP_ADDR=", ConfigKeyKind::Text, &AgentSettings::nodeAddress, kEveryValue,
     startText("0.0.0.0")},
    {ConfigKey::RedundantUps1, "REDUNDANT_UPS1=", ConfigKeyKind::Text, &AgentSettings::ups1Address,
     kEveryValue, startText("")},
    {ConfigKey::Ups1Community, "UPS1_COMMUNITY=", ConfigKeyKind::Secret,
     &AgentSettings::ups1Community, kEveryValue, startText("")},
    {ConfigKey::RedundantUps2, "REDUNDANT_UPS2=", ConfigKeyKind::Text, &AgentSettings::ups2Address,
     kEveryValue, startText("")},
    {ConfigKey::Ups2Community, "UPS2_COMMUNITY=", ConfigKeyKind::Secret,
     &AgentSettings::ups2Community, kEveryValue, startText("")},
    // No value of a redundant-mode setting may let one card's command shut the computer down
    // while the partner UPS still feeds it, nor let the wait for the partner or the script delay
    // run for weeks.
    //
    // With no attempt the partner card is never asked, and the arbitration counts a partner it
    // has not heard as not feeding; a negative count, used unsigned, would ask a silent partner
    // for ever while every other command waits.
    {ConfigKey::SnmpGetRetry, "SNMP_GET_RETRY=", ConfigKeyKind::Number,
     &AgentSettings::snmpGetRetry, SoundRange{1, kInt32Max, "1 or more attempts"}, startNumber(2)},
    // A wait of 0 hears no partner at all, as a negative one did when it counted as 0.
    {ConfigKey::SnmpGetTimeout, "SNMP_GET_TIMEOUT=", ConfigKeyKind::Seconds,
     &AgentSettings::snmpGetTimeout, secondsFrom(1, "1 to 2147483 seconds"), startNumber(5)},
    // Compared unsigned: a negative delay would ignore every command for about 49 days after a
    // shutdown.
    {ConfigKey::ScriptDelayTime, "SCRIPT_DELAY_TIME=", ConfigKeyKind::Seconds,
     &AgentSettings::scriptDelayTime, secondsFrom(0, "0 to 2147483 seconds"), startNumber(60)},
    // The sender sends a negative delay as 0 (or -1 as the card's own default): the UPS units
    // would switch off while the computer is still shutting down. The cards take at most 99
    // minutes, and the sender sends any longer delay as 99.
    {ConfigKey::RedundantUpsOffDelay, "REDUNDANT_UPS_OFF_DELAY=", ConfigKeyKind::Number,
     &AgentSettings::redundantUpsOffDelay, SoundRange{0, kInt32Max, "0 or more minutes"},
     startNumber(1), " min", CardRange{99, "0 to 99 minutes"}},
    // Compared unsigned: a negative time would count a lone command weeks after the other card's
    // as "both cards commanded" and shut down without asking the partner.
    {ConfigKey::ForceShutdownTime, "FORCRE_SHUTDOWN_TIME=", ConfigKeyKind::Seconds,
     &AgentSettings::forceShutdownTime, secondsFrom(0, "0 to 2147483 seconds"), startNumber(60), "",
     kNotPassedOn, "FORCE_SHUTDOWN_TIME="},
    {ConfigKey::RedundantUpsOff, "REDUNDANT_UPS_OFF=", ConfigKeyKind::Flag,
     &AgentSettings::redundantUpsOff, kEveryValue, kOn},
    {ConfigKey::Redundant, "REDUNDANT=", ConfigKeyKind::Flag, &AgentSettings::redundant,
     kEveryValue, kOff},
    {ConfigKey::UpsAutoRestart, "UPS_AUTO_RESTART=", ConfigKeyKind::Flag,
     &AgentSettings::upsAutoRestart, kEveryValue, kOff},
    // Not set (every address accepted) unless the key stands in the file.
    {ConfigKey::AllowedSenders, "ALLOWED_SENDERS=", ConfigKeyKind::SenderList,
     &AgentSettings::allowedSenders, kEveryValue, kNotSet},
    // Two keys for cards that differ from the usual ones; they change nothing unless present.
    // A port outside 1 to 65535 would send the query where no card answers.
    {ConfigKey::SnmpPort, "SNMP_PORT=", ConfigKeyKind::Number, &AgentSettings::snmpPort, kPortRange,
     startNumber(kDefaultSnmpPort)},
    // Enterprise numbers are never negative.
    {ConfigKey::SnmpEnterprise, "SNMP_ENTERPRISE=", ConfigKeyKind::Number,
     &AgentSettings::snmpEnterprise, SoundRange{0, kInt32Max, "0 or more"},
     startNumber(kDefaultSnmpEnterprise)},
};

static_assert(std::size(kRows) == kConfigKeyCount, "one row per key");

// configKeyRow finds a key's row by its place in the table.
constexpr bool rowsInKeyOrder() {
    for (std::size_t index = 0; index < kConfigKeyCount; ++index) {
        if (kRows[index].key != static_cast<ConfigKey>(index)) return false;
    }
    return true;
}
static_assert(rowsInKeyOrder(), "the rows stand in the order of the keys");

template <typename T>
constexpr bool fieldIs(const ConfigKeyRow& row) {
    return std::holds_alternative<T AgentSettings::*>(row.field);
}

// The loader and the reports reach a field through its kind.
constexpr bool fieldSuitsKind(const ConfigKeyRow& row) {
    switch (row.kind) {
        case ConfigKeyKind::Number:
            return fieldIs<std::int32_t>(row) || fieldIs<std::uint32_t>(row);
        case ConfigKeyKind::Seconds:
            return fieldIs<std::int32_t>(row);
        case ConfigKeyKind::Text:
        case ConfigKeyKind::Secret:
            return fieldIs<AddressText>(row) || fieldIs<CommunityText>(row);
        case ConfigKeyKind::Flag:
            return fieldIs<bool>(row);
        case ConfigKeyKind::SenderList:
            return fieldIs<AllowedSenders>(row);
    }
    return false;
}

constexpr std::size_t textLength(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

constexpr bool isNumeric(ConfigKeyKind kind) {
    return kind == ConfigKeyKind::Number || kind == ConfigKeyKind::Seconds;
}

constexpr bool isText(ConfigKeyKind kind) {
    return kind == ConfigKeyKind::Text || kind == ConfigKeyKind::Secret;
}

// A number falls back to its start value, so that value lies within the sound range; a text's
// start value fits what the loader keeps of a text; only numbers have ranges and units, and only
// a number passed on to the cards a card range.
constexpr bool startValueSuitsKind(const ConfigKeyRow& row) {
    if (isNumeric(row.kind) != row.soundRange.has_value()) return false;
    if (isNumeric(row.kind) && (row.startValue.number < row.soundRange->low ||
                                row.startValue.number > row.soundRange->high)) {
        return false;
    }
    if (isText(row.kind) != (row.startValue.text != nullptr)) return false;
    if (isText(row.kind) && textLength(row.startValue.text) > kMaxTextValue) return false;
    if (row.kind == ConfigKeyKind::Flag && row.startValue.number != 0 &&
        row.startValue.number != 1) {
        return false;
    }
    if (row.kind != ConfigKeyKind::Number && (row.cardRange || textLength(row.unit) > 0)) {
        return false;
    }
    return true;
}

// Both a key and its ignored spelling end with "=".
constexpr bool endsWithEquals(const char* name) {
    const std::size_t length = textLength(name);
    return length > 1 && name[length - 1] == '=';
}

constexpr bool beginsWith(const char* text, const char* start) {
    for (std::size_t index = 0; start[index] != '\0'; ++index) {
        if (text[index] != start[index]) return false;
    }
    return true;
}

constexpr bool everyRowSound() {
    for (const ConfigKeyRow& row : kRows) {
        if (!fieldSuitsKind(row) || !startValueSuitsKind(row) || !endsWithEquals(row.name)) {
            return false;
        }
        if (row.ignoredAlias != nullptr && !endsWithEquals(row.ignoredAlias)) return false;
        for (const ConfigKeyRow& other : kRows) {
            if (&other != &row && beginsWith(row.name, other.name)) return false;
            // A spelling that the agent ignores must not be read as a key.
            if (row.ignoredAlias != nullptr && beginsWith(row.ignoredAlias, other.name)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(everyRowSound(),
              "each row's field, start value, range and names suit its kind, and a line matches "
              "at most one key");

static_assert(sizeof(AddressText) > kMaxTextValue && sizeof(CommunityText) > kMaxTextValue,
              "a text field holds 16 characters and the terminator");

// Held in milliseconds, given in seconds: every time the loader stores is a whole number of
// seconds.
std::string showSeconds(std::int64_t milliseconds) {
    return std::to_string(milliseconds / 1000) + " s";
}

std::string showText(const char* text) {
    return text[0] == '\0' ? "(empty)" : printableConfigurationText(text);
}

// A community is a password of sorts for the card's SNMP agent, so reports give its length only.
std::string showCommunity(const char* text) {
    const std::size_t length = std::strlen(text);
    return length == 0 ? "(empty)" : "(set, " + std::to_string(length) + " characters)";
}

std::string showFlag(bool flag) {
    return flag ? "ENABLE" : "off";
}

std::string showSenders(const AllowedSenders& list) {
    if (list.configured == 0) return "(not set: any address)";
    if (list.count == 0) return "(no valid entry: no address)";
    return describeAllowedSenders(list);
}

void applyStartValue(const ConfigKeyRow& row, AgentSettings& settings) {
    switch (row.kind) {
        case ConfigKeyKind::Number:
            row.setNumber(settings, row.startValue.number);
            return;
        case ConfigKeyKind::Seconds:
            row.setNumber(settings, row.startValue.number * 1000);
            return;
        case ConfigKeyKind::Text:
        case ConfigKeyKind::Secret:
            std::snprintf(row.text(settings), kMaxTextValue + 1, "%s", row.startValue.text);
            return;
        case ConfigKeyKind::Flag:
            row.setting<bool>(settings) = row.startValue.number != 0;
            return;
        case ConfigKeyKind::SenderList:
            row.setting<AllowedSenders>(settings) = AllowedSenders{};
            return;
    }
}

}  // namespace

std::string ConfigKeyRow::show(const AgentSettings& settings) const {
    switch (kind) {
        case ConfigKeyKind::Number:
            return std::to_string(number(settings)) + unit;
        case ConfigKeyKind::Seconds:
            return showSeconds(number(settings));
        case ConfigKeyKind::Text:
            return showText(text(settings));
        case ConfigKeyKind::Secret:
            return showCommunity(text(settings));
        case ConfigKeyKind::Flag:
            return showFlag(setting<bool>(settings));
        case ConfigKeyKind::SenderList:
            break;
    }
    return showSenders(setting<AllowedSenders>(settings));
}

std::string ConfigKeyRow::defaultText() const {
    AgentSettings defaults;
    setStartValues(defaults, AgentOptions{});
    return show(defaults);
}

std::int64_t ConfigKeyRow::number(const AgentSettings& settings) const {
    if (const auto* unsignedField = std::get_if<std::uint32_t AgentSettings::*>(&field)) {
        return settings.*(*unsignedField);
    }
    return setting<std::int32_t>(settings);
}

void ConfigKeyRow::setNumber(AgentSettings& settings, std::int64_t value) const {
    if (const auto* unsignedField = std::get_if<std::uint32_t AgentSettings::*>(&field)) {
        settings.*(*unsignedField) = static_cast<std::uint32_t>(value);
    } else {
        setting<std::int32_t>(settings) = static_cast<std::int32_t>(value);
    }
}

char* ConfigKeyRow::text(AgentSettings& settings) const {
    if (const auto* address = std::get_if<AddressText AgentSettings::*>(&field)) {
        return settings.*(*address);
    }
    return setting<CommunityText>(settings);
}

const char* ConfigKeyRow::text(const AgentSettings& settings) const {
    if (const auto* address = std::get_if<AddressText AgentSettings::*>(&field)) {
        return settings.*(*address);
    }
    return setting<CommunityText>(settings);
}

const ConfigKeyRow& configKeyRow(ConfigKey key) {
    return kRows[static_cast<std::size_t>(key)];
}

void applyKeyStartValues(AgentSettings& settings) {
    for (const ConfigKeyRow& row : kRows) applyStartValue(row, settings);
}

}  // namespace vostrel
