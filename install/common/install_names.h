// The fixed names that the installation tools act on. None of them comes from a command line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "program_names.h"
#include "service_options.h"

namespace vostrel {

// The agent's service, under this name and display name.
constexpr const char* kServiceName = "VostrelSrv";
// The agent's program file, which must lie beside the tools.
constexpr const char* kAgentFileName = VOSTREL_AGENT_WINDOWS_FILE;
// Windows starts a program, and its ANSI file calls open a file, only by a path shorter than
// MAX_PATH (260 characters; Wine's service manager reports "file not found" from 260 on). Every
// file beside the agent must fit, the one with the longest name included.
constexpr std::size_t kLongestPath = 259;
constexpr const char* kLongestFileName = "Vostrelcmd.keys";
// What follows the agent's quoted path in the service's command line is kServiceArguments
// (service_options.h).

// The agent's event source and the key, under the local machine hive, that holds the sources
// of the System log. The source's own key is the subkey of that name.
constexpr const char* kEventSourceName = VOSTREL_EVENT_SOURCE;
constexpr const char* kEventLogParentKey = "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\System";
// The registered source's values: its message file (the agent itself) and the event types it
// writes (error, warning and information).
constexpr const char* kEventMessageFileValue = "EventMessageFile";
constexpr const char* kTypesSupportedValue = "TypesSupported";
constexpr std::uint32_t kTypesSupported = 7;

}  // namespace vostrel
