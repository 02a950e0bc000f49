// The agent's command line, "-p:" and "-t:" among any arguments. Checked against the options'
// comments: every argument is looked at, the program's path included; the last argument with a
// number decides and one without a number changes nothing; numbers read as "%d" does and saturate
// at the 32-bit limits; and the start values carry the port as its decimal text, zero-terminated
// within its field.
//
// Input: the arguments, argv[0] first, separated by zero bytes.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "codec/text_readings.h"
#include "fuzz_support.h"

namespace {

using namespace vostrel;
using fuzz::printable;

// A "%d" reading: white space, an optional sign, at least one digit; saturated to 32 bits.
bool scanned(const char* text, std::int32_t& value) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    const long long number = std::strtoll(text, nullptr, 10);
    value = number > INT32_MAX   ? INT32_MAX
            : number < INT32_MIN ? INT32_MIN
                                 : static_cast<std::int32_t>(number);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> arguments =
        fuzz::splitAt(std::string(reinterpret_cast<const char*>(data), size), '\0');
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());

    const auto what = [&] {
        std::string text = "arguments";
        for (const std::string& argument : arguments) text += " \"" + printable(argument) + "\"";
        return text;
    };
    std::int32_t port = 5769;
    std::int32_t interval = 0;
    for (const std::string& argument : arguments) {
        // Each argument's number is read the same way by the shared reader.
        std::int32_t expected = 12345, actual = 12345;
        const bool found = scanned(argument.c_str(), expected);
        FUZZ_REQUIRE(readDecimalLikeScanf(argument.c_str(), actual) == found, what());
        FUZZ_REQUIRE(actual == (found ? expected : 12345), what());

        if (argument.compare(0, 3, "-p:") == 0) scanned(argument.c_str() + 3, port);
        if (argument.compare(0, 3, "-t:") == 0) scanned(argument.c_str() + 3, interval);
    }

    const AgentOptions options = parseAgentOptions(argc, argv.data());
    const auto read = [&] {
        return what() + ": port " + std::to_string(options.nodePortValue) + ", interval " +
               std::to_string(options.nodeIntervalValue);
    };
    FUZZ_REQUIRE(options.nodePortValue == port, read());
    FUZZ_REQUIRE(options.nodeIntervalValue == interval, read());

    // The start values: the options' two values, the rest as the README gives them.
    AgentSettings settings;
    std::memset(&settings, 0x5A, sizeof settings);
    setStartValues(settings, options);
    FUZZ_REQUIRE(settings.nodePort == port, what());
    FUZZ_REQUIRE(settings.nodeInterval == interval, what());
    FUZZ_REQUIRE(settings.listenPort == 7006 && std::strcmp(settings.nodeAddress, "0.0.0.0") == 0,
                 what());
    FUZZ_REQUIRE(settings.ups1Address[0] == '\0' && settings.ups2Address[0] == '\0', what());
    FUZZ_REQUIRE(settings.ups1Community[0] == '\0' && settings.ups2Community[0] == '\0', what());
    FUZZ_REQUIRE(settings.snmpGetRetry == 2 && settings.snmpGetTimeout == 5000, what());
    FUZZ_REQUIRE(settings.scriptDelayTime == 60000 && settings.forceShutdownTime == 60000, what());
    FUZZ_REQUIRE(settings.redundantUpsOffDelay == 1 && settings.redundantUpsOff == 1, what());
    FUZZ_REQUIRE(settings.redundant == 0 && settings.upsAutoRestart == 0, what());
    return 0;
}
