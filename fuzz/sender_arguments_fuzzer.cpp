// The sender's command line, from the arguments to the bytes on the wire, with the unit tests'
// scripted socket layer and fixed clock. Checked against the README's sender section and the
// request's comments: a refused command line prints the usage text, exits -1 and sends nothing;
// a service command is "NPS00010001" in plain form or "NPS01010101" in secure form, taken only
// as "IP port" or "IP port -SC"; the drill request is "NPSDRILL" in plain form, taken only with
// "-i" and the exact option "-drill", and its report is printed as it came; a card command has
// four-character fields that are never
// "0001", so it always travels in secure form, with a delay text and restore minutes in their
// documented ranges; every text stays within its buffer; and what goes out is the command and
// one zero byte, to the address and the low 16 bits of the port.
//
// Input: byte 0 bit 0 makes the clock's local-time conversion fail; then the arguments after the
// program's name, separated by zero bytes.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "codec/secure_codec.h"
#include "fakes/fake_sender_clock.h"
#include "fakes/fake_sender_net.h"
#include "fakes/test_keys.h"
#include "fuzz_support.h"
#include "sender/command_request.h"
#include "sender/sender_main_flow.h"

namespace {

using namespace vostrel;
using fuzz::printable;

// The standard decimal reading, saturated to 32 bits.
std::int32_t decimal(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return value > INT32_MAX   ? INT32_MAX
           : value < INT32_MIN ? INT32_MIN
                               : static_cast<std::int32_t>(value);
}

bool terminated(const char* buffer, std::size_t size) {
    return ::strnlen(buffer, size) < size;
}

bool allDigits(const std::string& text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return !text.empty();
}

// The two-character delay text of a delay in minutes.
std::string delayText(std::int32_t minutes) {
    if (minutes == -1) return "DE";
    const std::int32_t clamped = minutes < 0 ? 0 : minutes > 99 ? 99 : minutes;
    return (clamped < 10 ? "0" : "") + std::to_string(clamped);
}

// The key table file beside the sender, made once from the unit tests' encoding table.
const fuzz::ScratchFile& keyFile() {
    static const fuzz::ScratchFile file("Vostrelcmd.keys");
    static const bool written = [] {
        std::string content = "# index modulus exponent\n";
        const SecureKeyTable table = fakes::testEncodingTable();
        for (int i = 0; i < kSecureKeyEntries; ++i) {
            content += std::to_string(i) + " " + std::to_string(table.entries[i].modulus) + " " +
                       std::to_string(table.entries[i].exponent) + "\n";
        }
        file.write(content);
        return true;
    }();
    (void)written;
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    fakes::FakeSenderClock clock(2024, 6, 5, 10, 0, 30);
    clock.conversionFails = input.bit();
    std::vector<std::string> arguments{"vostrelcmd"};
    if (!input.empty()) {
        for (const std::string& piece : fuzz::splitAt(input.rest(), '\0'))
            arguments.push_back(piece);
    }
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());

    CommandRequest request;
    std::memset(&request, 0x5A, sizeof request);
    const SenderCommand result = parseSenderCommandLine(argc, argv.data(), request, clock);
    const auto what = [&] {
        std::string text = "command line";
        for (const std::string& argument : arguments) text += " \"" + printable(argument) + "\"";
        return text + " -> " + std::to_string(static_cast<int>(result)) + ", message \"" +
               printable(request.message, ::strnlen(request.message, sizeof request.message)) +
               "\", fields \"" + printable(request.codeField, ::strnlen(request.codeField, 32)) +
               "\" \"" + printable(request.argumentField, ::strnlen(request.argumentField, 32)) +
               "\"";
    };

    FUZZ_REQUIRE(result == SenderCommand::Refused || result == SenderCommand::Card ||
                     result == SenderCommand::Service || result == SenderCommand::Drill,
                 what());
    FUZZ_REQUIRE(request.drill == (result == SenderCommand::Drill), what());
    FUZZ_REQUIRE(terminated(request.address, sizeof request.address), what());
    FUZZ_REQUIRE(terminated(request.restoreTime, sizeof request.restoreTime), what());
    FUZZ_REQUIRE(terminated(request.message, sizeof request.message), what());
    FUZZ_REQUIRE(terminated(request.codeField, sizeof request.codeField), what());
    FUZZ_REQUIRE(terminated(request.argumentField, sizeof request.argumentField), what());
    const std::string message = request.message;
    const std::string code = request.codeField;
    const std::string argument = request.argumentField;
    const std::string address = request.address;

    // The two service forms: the first argument is no option, and either there are exactly two
    // arguments or the third is exactly "-SC".
    const int count = argc - 1;
    const bool serviceShape = count >= 2 && arguments[1][0] != '-' &&
                              (count == 2 || (count == 3 && arguments[3] == "-SC"));
    FUZZ_REQUIRE((result == SenderCommand::Service) == serviceShape, what());
    if (result == SenderCommand::Service) {
        const bool secure = count == 3;
        FUZZ_REQUIRE(message == (secure ? "NPS01010101" : "NPS00010001"), what());
        FUZZ_REQUIRE(code == (secure ? "0101" : "0001"), what());
        FUZZ_REQUIRE(argument == (secure ? "0101" : "0000"), what());
        FUZZ_REQUIRE(address == arguments[1].substr(0, 15), what());
        FUZZ_REQUIRE(request.port == decimal(arguments[2]), what());
    } else if (result == SenderCommand::Drill) {
        // The drill: plain, to the "-i" address, named by its exact option.
        FUZZ_REQUIRE(message == kDrillRequest && !needsEncoding(request), what());
        bool drillOption = false;
        for (int i = 1; i < argc; ++i) drillOption = drillOption || arguments[i] == kDrillOption;
        FUZZ_REQUIRE(drillOption, what());
        FUZZ_REQUIRE(request.timeout > 0 || request.timeoutReading == TimeoutReading::OutOfRange,
                     what());
    } else if (result == SenderCommand::Card) {
        // A card command: "NPS" and two four-character fields, sent in secure form.
        FUZZ_REQUIRE(message == "NPS" + code + argument && code.size() == 4 && argument.size() == 4,
                     what());
        FUZZ_REQUIRE(code != "0001" && needsEncoding(request), what());
        bool addressOption = false;
        for (int i = 1; i + 1 < argc; ++i)
            addressOption = addressOption || arguments[i].compare(0, 2, "-i") == 0;
        FUZZ_REQUIRE(addressOption, what());
        const std::string delay = delayText(request.delayMinutes);
        switch (code[0]) {
            case '1':
            case '8':
                FUZZ_REQUIRE(code == code.substr(0, 1) + "0" + delay && argument == "0000", what());
                break;
            case '4':
                FUZZ_REQUIRE(code == "4000" && argument == "0000", what());
                break;
            case '2': {
                const std::string minutes = code.substr(3) + argument;
                FUZZ_REQUIRE(code.substr(1, 2) == delay && allDigits(minutes), what());
                const long value = std::strtol(minutes.c_str(), nullptr, 10);
                FUZZ_REQUIRE(value >= 1 && value <= 99999 && value != 65535, what());
                break;
            }
            default:
                FUZZ_REQUIRE(!"a command digit of 1, 2, 4 or 8", what());
        }
    } else {
        // Refused: nothing composed.
        FUZZ_REQUIRE(message.empty() && code.empty() && argument.empty(), what());
    }

    // The whole run, against a peer that answers "OK" (a drill: a report of every step
    // working).
    const std::string answer = result == SenderCommand::Drill ? "DRILL OK: fuzz\n" : "OK";
    fakes::FakeSenderTicks ticks;
    fakes::FakeSenderConnection connection;
    connection.steps = {fakes::FakeReceiveStep::piece(answer), fakes::FakeReceiveStep::closed()};
    fakes::FakeSenderSocketApi sockets(connection, ticks);
    std::ostringstream output, errors;
    SenderHost host{sockets, clock, ticks.timing(), keyFile().path(), output, errors, ""};
    const int status = runSender(argc, argv.data(), host);
    if (result == SenderCommand::Refused) {
        FUZZ_REQUIRE(status == -1 && output.str() == senderUsageText(), what());
        FUZZ_REQUIRE(connection.sendCalls == 0 && sockets.startups == 0, what());
        return 0;
    }
    FUZZ_REQUIRE(status == 0 && output.str() == answer,
                 what() + ", printed " + printable(output.str()));
    FUZZ_REQUIRE(connection.connectAddress == address, what());
    FUZZ_REQUIRE(connection.connectPort == (static_cast<std::uint32_t>(request.port) & 0xFFFF),
                 what());
    FUZZ_REQUIRE(connection.sendCalls == 1 && sockets.startups == 1 && sockets.cleanups == 1,
                 what());
    FUZZ_REQUIRE(connection.closed, what());
    const std::string sent = connection.sent;
    if (result == SenderCommand::Drill) {
        FUZZ_REQUIRE(sent == std::string("NPSDRILL", 9), what() + ", sent " + printable(sent));
    } else if (code == "0001") {
        FUZZ_REQUIRE(sent == std::string("NPS00010001", 12), what() + ", sent " + printable(sent));
    } else {
        // The secure form and its zero byte; the agent's table turns it back into the command.
        FUZZ_REQUIRE(sent.size() == kSecureMessageLength + 1 && sent.back() == '\0',
                     what() + ", sent " + printable(sent));
        char text[64] = {};
        std::memcpy(text, sent.data(), kSecureMessageLength);
        const SecureKeyTable agentTable = fakes::testDecodingTable();
        FUZZ_REQUIRE(decodeSecureCommand(agentTable, text, connection.localPort) == SecureDecoding::Verified, what());
        FUZZ_REQUIRE(std::string(text) == message, what() + ", decoded " + printable(text));
    }
    return 0;
}
