// The agent's one settings record and its command-line options.
#pragma once

#include <cstdint>
#include <string>

#include "agent/allowed_senders.h"
#include "codec/protocol.h"

namespace vostrel {

// A text setting: an address in dotted form, or a card's community. The file gives at most 16
// characters of either.
using AddressText = char[17];
using CommunityText = char[32];

// Written by the worker before any reader starts (start values, then the configuration file);
// read-only afterwards. The start values of the settings that the file sets stand in the rows of
// its keys (config_keys.cpp).
struct AgentSettings {
    std::int32_t listenPort = 0;
    AddressText nodeAddress = {};
    // The watched node's TCP port from "-p:"; only the low 16 bits are used.
    std::int32_t nodePort = 0;
    std::int32_t nodeInterval = 0;
    AddressText ups1Address = {};
    AddressText ups2Address = {};
    CommunityText ups1Community = {};
    CommunityText ups2Community = {};
    std::int32_t redundantUpsOffDelay = 0;
    std::uint32_t snmpGetRetry = 0;
    std::int32_t snmpGetTimeout = 0;
    std::int32_t scriptDelayTime = 0;
    std::int32_t forceShutdownTime = 0;
    bool redundant = false;
    bool upsAutoRestart = false;
    bool redundantUpsOff = false;
    // UDP port of the cards' SNMP agents; only the low 16 bits are used.
    std::int32_t snmpPort = 0;
    // The card maker's private enterprise number, under which the cards serve the UPS's
    // output source (1.3.6.1.4.1.<number>.1.1.4.1.0).
    std::uint32_t snmpEnterprise = 0;
    // Not set (every address accepted) unless "ALLOWED_SENDERS=" stands in the file.
    AllowedSenders allowedSenders;
};

// The port the agent listens on unless the configuration file says otherwise ("PORT="), and
// the one it falls back to when the file gives a port that no card could reach.
constexpr std::int32_t kDefaultListenPort = kCommandPort;

// The SNMP port and the enterprise number that the cards use unless the configuration file
// says otherwise ("SNMP_PORT=", "SNMP_ENTERPRISE=").
constexpr std::int32_t kDefaultSnmpPort = 161;
constexpr std::uint32_t kDefaultSnmpEnterprise = 4550;

// The values of "-p:" (probed port of the watched node) and "-t:" (node-watch period, seconds).
struct AgentOptions {
    std::int32_t nodePortValue = 5769;
    std::int32_t nodeIntervalValue = 0;
    bool nodePortGiven = false;  // an argument set the value
    bool nodeIntervalGiven = false;
    // The user that the network side runs as where the agent splits (Linux, started as root);
    // empty: the host's default.
    std::string serviceUser;
};

// Reads "-p:", "-t:" and "-u:" from every argument, the program's own path included; a later
// argument replaces an earlier one and an argument without a number leaves the value as it was.
AgentOptions parseAgentOptions(int argc, const char* const* argv);

// Gives every field its start value: each key's from its row, nodePort and nodeInterval from the
// options.
void setStartValues(AgentSettings& settings, const AgentOptions& options);

}  // namespace vostrel
