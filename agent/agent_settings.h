// The agent's one settings record and its command-line options.
#pragma once

#include <cstdint>
#include <string>

#include "agent/allowed_senders.h"
#include "codec/protocol.h"

namespace vostrel {

// Written by the worker before any reader starts (start values, then the configuration file);
// read-only afterwards.
struct AgentSettings {
    std::int32_t listenPort = 0;
    char nodeAddress[17] = {};
    char nodePort[16] = {};
    std::int32_t nodeInterval = 0;
    char ups1Address[17] = {};
    char ups2Address[17] = {};
    char ups1Community[32] = {};
    char ups2Community[32] = {};
    std::int32_t redundantUpsOffDelay = 0;
    std::uint32_t snmpGetRetry = 0;
    std::int32_t snmpGetTimeout = 0;
    std::int32_t scriptDelayTime = 0;
    std::int32_t forceShutdownTime = 0;
    std::int32_t redundant = 0;
    std::int32_t upsAutoRestart = 0;
    std::int32_t redundantUpsOff = 0;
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

// The start values of redundant mode, which a value outside its sound range in the
// configuration file falls back to.
constexpr std::uint32_t kDefaultSnmpGetRetry = 2;
constexpr std::int32_t kDefaultSnmpGetTimeoutMs = 5000;
constexpr std::int32_t kDefaultScriptDelayTimeMs = 60000;
constexpr std::int32_t kDefaultForceShutdownTimeMs = 60000;
constexpr std::int32_t kDefaultRedundantUpsOffDelay = 1;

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

// Gives every field its start value; nodePort and nodeInterval come from the options.
void setStartValues(AgentSettings& settings, const AgentOptions& options);

}  // namespace vostrel
