// The keys of the configuration file "Vostrel.conf" as one table: each key's name, kind, setting,
// range, start value and ignored spelling. The loader, the start values, the check and the drill
// all read the same rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent/agent_settings.h"

namespace vostrel {

// The keys of the file, in the order each line is tested against them (and the order in which
// reports list them).
enum class ConfigKey {
    Port,
    IpAddr,
    RedundantUps1,
    Ups1Community,
    RedundantUps2,
    Ups2Community,
    SnmpGetRetry,
    SnmpGetTimeout,
    ScriptDelayTime,
    RedundantUpsOffDelay,
    ForceShutdownTime,
    RedundantUpsOff,
    Redundant,
    UpsAutoRestart,
    AllowedSenders,
    SnmpPort,
    SnmpEnterprise,
};

constexpr std::size_t kConfigKeyCount = static_cast<std::size_t>(ConfigKey::SnmpEnterprise) + 1;

// What a key's value is, which decides how the loader reads it and how reports treat it.
enum class ConfigKeyKind {
    Number,      // a decimal number
    Seconds,     // a time given in seconds and held in milliseconds
    Text,        // the first 16 characters up to a blank
    Secret,      // a text that reports give only by its length: a card's community
    Flag,        // on when the value begins with ENABLE, else off
    SenderList,  // the whole rest of the line, a list of addresses and networks
};

// The values a numeric key takes; any other value falls back to the key's start value. Times
// count in seconds here.
struct SoundRange {
    std::int64_t low;
    std::int64_t high;
    const char* text;  // the range in words, such as "1 to 2147483 seconds"
};

// The values the cards themselves take for a setting that the agent passes on to them, where the
// key's own range is wider: a larger value reaches the cards as the highest they take.
struct CardRange {
    std::int64_t high;
    const char* text;  // such as "0 to 99 minutes"
};

// Text values keep at most this many characters, whatever the field's width.
constexpr std::size_t kMaxTextValue = 16;

// The setting that a key writes: one member of the settings, of the type its kind stores (a
// number signed or unsigned, a time in milliseconds, a text of either width, a flag, the list).
using SettingField = std::variant<std::int32_t AgentSettings::*, std::uint32_t AgentSettings::*,
                                  AddressText AgentSettings::*, CommunityText AgentSettings::*,
                                  bool AgentSettings::*, AllowedSenders AgentSettings::*>;

// A key's start value, which a number outside its sound range also falls back to. The allowed
// senders start as not set and have none.
struct StartValue {
    std::int64_t number;  // a number; a time in seconds; a flag, 1 for on
    const char* text;     // a text's value
};

// One key of the file. The loader reads a value by the row's kind into the row's field; reports
// show the field by the same kind.
struct ConfigKeyRow {
    ConfigKey key;
    const char* name;  // with its "="
    ConfigKeyKind kind;
    SettingField field;
    std::optional<SoundRange> soundRange;  // numbers and times only
    StartValue startValue;
    const char* unit = "";  // shown after a number, such as " min"
    std::optional<CardRange> cardRange = std::nullopt;
    // A spelling of the key, with its "=", that the agent does not take: its line is ignored,
    // and reports name it as the key misspelled.
    const char* ignoredAlias = nullptr;

    // The setting that the key writes, as a report shows it (communities only by their length).
    std::string show(const AgentSettings& settings) const;
    // The key's start value, as show gives it.
    std::string defaultText() const;

    // The member of settings that the field names; T is its type.
    template <typename T>
    T& setting(AgentSettings& settings) const {
        return settings.*std::get<T AgentSettings::*>(field);
    }
    template <typename T>
    const T& setting(const AgentSettings& settings) const {
        return settings.*std::get<T AgentSettings::*>(field);
    }
    // A Number or Seconds key's setting (a time in milliseconds), signed or unsigned.
    std::int64_t number(const AgentSettings& settings) const;
    void setNumber(AgentSettings& settings, std::int64_t value) const;
    // A Text or Secret key's setting, of either width; each holds kMaxTextValue characters and
    // the terminator.
    char* text(AgentSettings& settings) const;
    const char* text(const AgentSettings& settings) const;
};

const ConfigKeyRow& configKeyRow(ConfigKey key);

// Gives every setting that a key writes the key's start value.
void applyKeyStartValues(AgentSettings& settings);

}  // namespace vostrel
