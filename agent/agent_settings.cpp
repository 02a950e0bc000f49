/*
 * Reads the command line into options and lays down the settings' start values, which have to be
 * in place before a configuration file is loaded over them.
 */
#include "agent/agent_settings.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agent/config_keys.h"
#include "codec/text_readings.h"

namespace vostrel {

AgentOptions parseAgentOptions(int argc, const char* const* argv) {
    AgentOptions options;
    if (argv == nullptr) {
        return options;
    }
    // Each prefix is three characters long, so "-p:6000" is read from "6000" on.
    constexpr std::size_t kOptionLength = 3;
    // The program's own path (argv[0]) is looked at like every other argument.
    for (int i = 0; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument == nullptr) {
            continue;
        }
        if (std::strncmp(argument, "-p:", kOptionLength) == 0) {
            if (readDecimalLikeScanf(argument + kOptionLength, options.nodePortValue)) {
                options.nodePortGiven = true;
            }
        } else if (std::strncmp(argument, "-t:", kOptionLength) == 0) {
            if (readDecimalLikeScanf(argument + kOptionLength, options.nodeIntervalValue)) {
                options.nodeIntervalGiven = true;
            }
        } else if (std::strncmp(argument, "-u:", kOptionLength) == 0) {
            options.serviceUser = argument + kOptionLength;
        }
    }
    return options;
}

void setStartValues(AgentSettings& settings, const AgentOptions& options) {
    // Clearing the whole record first drops texts and sender ranges from an earlier use; the key
    // rows and the two option values are then written over a blank record.
    settings = AgentSettings{};
    applyKeyStartValues(settings);
    settings.nodePort = options.nodePortValue;
    settings.nodeInterval = options.nodeIntervalValue;
}

}  // namespace vostrel
