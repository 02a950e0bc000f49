#include "codec/protocol.h"

#include <string_view>

#include "platform/system.h"

namespace vostrel {

namespace {

// The secure word is the prefix and its two fields: the sender encodes the fields, and the agent
// compares the decoded text with the whole word.
constexpr bool composedOf(std::string_view word, std::string_view code,
                          std::string_view argument) {
    return word.size() == static_cast<std::size_t>(kCommandWordLength) &&
           word.substr(0, kCommandPrefixLength) == kCommandPrefix &&
           word.substr(kCommandPrefixLength, code.size()) == code &&
           word.substr(kCommandPrefixLength + code.size()) == argument;
}
static_assert(composedOf(kSecureShutdownCommand, kSecureShutdownCode, kSecureShutdownArgument));
static_assert(std::string_view(kPlainShutdownCommand).size() ==
              static_cast<std::size_t>(kCommandWordLength));
static_assert(std::string_view(kDrillRequest).substr(0, kCommandPrefixLength) == kCommandPrefix);

}  // namespace

KeyTableReading readKeyTable(const std::string& path, SecureKeyTable& table) {
    KeyTableReading reading;
    reading.status = loadSecureKeyTable(path, table, reading.problem);
    reading.readableByOthers =
        reading.status == KeyFileStatus::Loaded && platform::isReadableByOthers(path);
    return reading;
}

}  // namespace vostrel
