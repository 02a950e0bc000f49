// The agent's ALLOWED_SENDERS= as the installation tools see it: read from Vostrel.conf beside
// them with the agent's own loader, taken from the package's property, and written into a new
// Vostrel.conf.
#pragma once

#include <string>
#include <vector>

#include "agent/allowed_senders.h"
#include "install/common/service_operations.h"

namespace vostrel {

// What the agent would say about its sender list at start, read from the Vostrel.conf beside
// the tools: the file's own problem when it cannot be read, then the list's warnings (not set,
// an entry left out, no valid entry). Empty when the list names at least one sender and leaves
// nothing out.
std::vector<std::string> configuredSenderWarnings(const InstallHost& host);

// The list of the agent's Vostrel.conf beside the tools; not configured when the file has none
// or cannot be read.
AllowedSenders configuredSenders(const InstallHost& host);

// Reads a list given on a command line (the package's ALLOWED_SENDERS property) as the agent
// reads the key's value. Returns why it cannot be used, or empty when every entry is valid and
// there is at least one: a list that the agent would shorten or read as "nobody" is refused
// rather than installed.
std::string readGivenSenderList(const std::string& text, AllowedSenders& list);

// The valid entries of a list, separated by commas without blanks, as the Windows Firewall
// takes them.
std::string firewallAddressList(const AllowedSenders& list);

// Reads the whole file at path into content. Returns false when there is none or it cannot be
// read.
bool readWholeFile(const std::string& path, std::string& content);

// Sets "ALLOWED_SENDERS=" to value in the configuration file at path: the last line that sets
// the key is replaced, or the line is added at the end; every other line and the file's line
// ends stay. A missing file is created with the one line. Returns why the file could not be
// read or written, or empty.
std::string writeSenderList(const std::string& path, const std::string& value);

}  // namespace vostrel
