// One command connection, served from whatever the peer sends, with the unit tests' fake socket,
// launcher and event log. Checked against the protocol as the README states it: one reply, and
// it is "OK", "SOCKET_ERROR" or "CMD_ERROR" with its zero byte; the script starts only for the
// shutdown command; the reply goes out after the script has started and before the connection
// is shut down; the two events name the peer; a peer that ALLOWED_SENDERS= leaves out is turned
// away by the admission at accept, whatever it would send, so that nothing is read from it and
// it reaches neither the script, the decoder nor the arbitration.
//
// The drill request ("NPSDRILL" and its zero byte) is answered with the drill's report: one
// reply that begins with its verdict and ends with the zero byte, within the report's limit;
// the shutdown script never starts, the arbitration is only asked for forecasts, and the drill
// script runs at most once; the verdict is recorded after the reply, naming the peer.
//
// Input: byte 0 flags, byte 1 the arbitration's answer (bits 0-2, modulo 7), the sender list
// (bits 3-4: no ALLOWED_SENDERS= key, a list taking every peer here, one taking card 1 only, an
// empty one), whether the arbitration asks for the cards to be told to switch off (bit 5),
// whether a drill script is there (bit 6) and whether it exits with 3 (bit 7), bytes 2-3 the
// peer's port, then the payload, which is what one receive returns (at most 64 bytes arrive).
//   bit 0  a key table is loaded           bit 1  the shutdown script exists
//   bit 2  redundant mode                  bits 3-4  the peer: card 1, card 2 or another host
//   bit 5  nothing sent: closed, not silent
//   bit 6  the payload's first 8 bytes are two plain fields that a sender encodes first
//   bit 7  shutdown and close of the socket fail
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "agent/agent_settings.h"
#include "agent/allowed_senders.h"
#include "agent/connection_admission.h"
#include "agent/connection_handler.h"
#include "agent/diagnostics.h"
#include "agent/drill.h"
#include "agent/event_reporting.h"
#include "agent/script_runs.h"
#include "fakes/fake_agent_platform.h"
#include "fakes/test_keys.h"
#include "fuzz_support.h"

namespace {

using namespace vostrel;
using fuzz::printable;

constexpr const char* kCard1 = "127.0.0.2";
constexpr const char* kCard2 = "127.0.0.3";
constexpr const char* kOtherHost = "192.0.2.7";

// The arbitration stand-in: answers what the input says and records whom it was asked about.
class ScriptedArbiter : public CommandArbiter {
  public:
    explicit ScriptedArbiter(RedundantDecision answer) : answer_(answer) {}
    RedundantDecision arbitrateCommand(Card sender) override {
        cards.push_back(sender);
        return answer_;
    }
    RedundantForecast forecastCommand(Card sender) override {
        forecasts.push_back(sender);
        RedundantForecast forecast;
        forecast.verdict = answer_.verdict;
        forecast.partner = sender == Card::One ? Card::Two : Card::One;
        forecast.partnerAnswer = OutputSourceResult::answered(kOutputSourceNormal);
        return forecast;
    }
    std::vector<Card> cards;
    std::vector<Card> forecasts;

  private:
    RedundantDecision answer_;
};

// Records the cards told to switch off, and whether the script had started before.
class RecordingSwitchOff : public CardSwitchOff {
  public:
    explicit RecordingSwitchOff(const fakes::FakeLauncher& launcher) : launcher_(launcher) {}
    void tellCardToSwitchOff(const char* cardAddress) override {
        told.emplace_back(cardAddress);
        scriptStartedBefore = scriptStartedBefore || !launcher_.scripts.empty();
    }
    std::vector<std::string> told;
    bool scriptStartedBefore = false;

  private:
    const fakes::FakeLauncher& launcher_;
};

// The fake stream, noting what had already happened when the reply went out.
class WatchedStream : public fakes::FakeStream {
  public:
    WatchedStream(std::string peer, std::uint16_t port, const fakes::FakeEventLog& log,
                  const fakes::FakeLauncher& launcher, const ScriptedArbiter& arbiter)
        : FakeStream(std::move(peer), port), log_(log), launcher_(launcher), arbiter_(arbiter) {}

    int send(const char* data, int length) override {
        if (sent.empty()) {
            shutOrClosedBeforeReply = shutdowns != 0 || closes != 0;
            eventsBeforeReply = log_.events.size();
            startsBeforeReply = launcher_.scripts.size() + arbiter_.cards.size();
        }
        return FakeStream::send(data, length);
    }

    bool shutOrClosedBeforeReply = false;
    std::size_t eventsBeforeReply = 0;
    std::size_t startsBeforeReply = 0;

  private:
    const fakes::FakeEventLog& log_;
    const fakes::FakeLauncher& launcher_;
    const ScriptedArbiter& arbiter_;
};

// The reply the README gives for each result, with its zero byte.
std::string documentedReply(EventCode result) {
    switch (codeNumber(result)) {
        case 0:
        case 21:
        case 22:
        case 23:
        case 24:
        case 25:
            return std::string("OK", 3);
        case 2:
            return std::string("SOCKET_ERROR", 13);
        case 3:
            return std::string("CMD_ERROR", 10);
        default:
            return "(no reply for this result)";
    }
}

bool beginsWithShutdownWord(const std::string& text) {
    return text.compare(0, 11, "NPS00010001") == 0 || text.compare(0, 11, "NPS01010101") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t flags = input.byte();
    const bool keysLoaded = (flags & 0x01) != 0;
    const bool scriptExists = (flags & 0x02) != 0;
    const bool redundant = (flags & 0x04) != 0;
    const int peerChoice = (flags >> 3) & 0x03;
    const bool closedWhenEmpty = (flags & 0x20) != 0;
    const bool encodedFields = (flags & 0x40) != 0;
    const bool socketCallsFail = (flags & 0x80) != 0;
    static const EventCode kArbitrationAnswers[] = {
        EventCode::CommandOk,    EventCode::CommandError, EventCode::Ups1Held,
        EventCode::Ups2Held,     EventCode::Ups1Restored, EventCode::Ups2Restored,
        EventCode::AlreadyCommanded};
    const std::uint8_t choices = input.byte();
    const EventCode arbitration = kArbitrationAnswers[(choices & 0x07) % 7];
    const bool switchCardsOff = (choices & 0x20) != 0;
    const bool drillScriptThere = (choices & 0x40) != 0;
    const bool drillScriptFails = (choices & 0x80) != 0;
    static const char* const kSenderLists[] = {nullptr, "127.0.0.0/8 192.0.2.7",
                                               "127.0.0.2,198.51.100.0/24", ""};
    const char* const senderList = kSenderLists[(choices >> 3) & 0x03];
    const int listChoice = (choices >> 3) & 0x03;
    const std::uint16_t peerPort = input.u16();
    const std::string peer = peerChoice == 0 ? kCard1 : peerChoice == 1 ? kCard2 : kOtherHost;

    std::string payload;
    std::string plainFields;  // encoded mode: the eight characters the sender started from
    if (encodedFields) {
        // Seven-bit characters other than zero, the alphabet of plain fields.
        for (char c : input.bytes(8))
            plainFields += static_cast<char>(static_cast<unsigned char>(c) % 127 + 1);
        plainFields.resize(8, '0');
        payload = fakes::encodeForTest(plainFields.substr(0, 4).c_str(),
                                       plainFields.substr(4, 4).c_str(), peerPort);
        FUZZ_REQUIRE(payload.size() == 51, printable(payload));
        payload += '\0';
    } else {
        payload = input.rest();
    }

    AgentSettings settings;
    setStartValues(settings, AgentOptions{});
    settings.redundant = redundant ? 1 : 0;
    std::strcpy(settings.ups1Address, kCard1);
    std::strcpy(settings.ups2Address, kCard2);
    if (senderList != nullptr) {
        FUZZ_REQUIRE(parseSenderList(senderList, false, settings.allowedSenders).empty(),
                     senderList);
    }
    // Which peers each list takes: every one (no key), every one, card 1 only, none.
    const bool allowed = listChoice <= 1 || (listChoice == 2 && peer == kCard1);
    const SecureKeyTable keys = fakes::testDecodingTable();
    fakes::FakeEventLog log;
    fakes::FakeConsole console;
    EventReporter events(log, console);
    fakes::FakeLauncher launcher;
    launcher.scriptExists = scriptExists;
    launcher.drillScriptExitCode = drillScriptFails ? 3 : 0;
    launcher.drillScriptExists = drillScriptThere;
    ScriptedArbiter arbiter(RedundantDecision{arbitration, switchCardsOff});
    RecordingSwitchOff cardSwitchOff(launcher);
    ScriptRuns runs(events, [] { return 1000u; }, [] { return std::string("t"); });

    ConnectionContext context;
    context.settings = &settings;
    context.keys = keysLoaded ? &keys : nullptr;
    context.events = &events;
    context.launcher = &launcher;
    context.files.script = "/opt/vostrel/doshutdown.sh";
    context.files.directory = "/opt/vostrel/";
    context.redundancy = &arbiter;
    context.cardSwitchOff = &cardSwitchOff;
    context.scripts = &runs;
    DrillEnvironment drillEnvironment;
    drillEnvironment.settings = &settings;
    drillEnvironment.files = context.files;
    drillEnvironment.files.drillScript = "/opt/vostrel/dodrill.sh";
    drillEnvironment.launcher = &launcher;
    drillEnvironment.scripts = &runs;
    drillEnvironment.redundancy = &arbiter;
    drillEnvironment.scriptStartProblem = [scriptExists](const std::string&) {
        return scriptExists ? std::string() : std::string("not found");
    };
    drillEnvironment.inspectFile = [&](const std::string& path) {
        platform::FileFacts facts;
        facts.exists = path == context.files.script ? scriptExists : drillScriptThere;
        return facts;
    };
    Drill drill(drillEnvironment);
    context.drill = &drill;

    WatchedStream stream(peer, peerPort, log, launcher, arbiter);
    if (!payload.empty()) stream.incoming.push_back(payload);
    stream.closeAfterData = closedWhenEmpty;
    stream.shutdownSucceeds = !socketCallsFail;
    stream.closeSucceeds = !socketCallsFail;

    // The accept loop's decision comes first; a refused peer is closed unread there.
    context.admission = std::make_shared<ConnectionAdmission>(
        settings.allowedSenders, kMaxConnectionsInProgress, [] { return 0u; });
    const std::shared_ptr<platform::StreamSocket> handle(&stream, [](platform::StreamSocket*) {});
    AdmittedConnection connection;
    connection.socket = handle;
    connection.source = peer;
    connection.port = peerPort;
    Rearrangement changes;
    const Admission decision = context.admission->admit(connection, changes);
    FUZZ_REQUIRE((decision == Admission::Admitted) == allowed && changes.dropped.empty() &&
                     changes.start.size() == (allowed ? 1u : 0u),
                 "peer " + peer + ", decision " + std::to_string(static_cast<int>(decision)));
    if (!allowed) {
        FUZZ_REQUIRE(decision == Admission::NotAllowed, peer);
        return 0;
    }
    const std::uint64_t admissionId = changes.start.front().id;

    const EventCode result = handleConnection(context, stream, peerOf(stream), admissionId);
    FUZZ_REQUIRE(context.admission->inProgress() == 0, peer);

    // What the peer's bytes are, worked out here from the protocol rather than from the code:
    // one receive of at most 64 bytes, whose last byte (the sender's zero byte) is dropped.
    const std::size_t received = payload.size() < 64 ? payload.size() : 64;
    const std::size_t retained = received >= 1 ? received - 1 : 0;
    const std::string text(payload.data(), ::strnlen(payload.data(), retained));
    const bool mayBeSecure = keysLoaded && text.size() == 51 && text.compare(0, 3, "NPS") == 0;
    const auto what = [&] {
        return std::string("peer " + peer + ":" + std::to_string(peerPort) + ", received \"" +
                           printable(payload.substr(0, received)) + "\", result " +
                           std::to_string(codeNumber(result)));
    };

    // A drill: the report for a reply, the shutdown script untouched, the verdict recorded.
    if (text == kDrillRequest && retained == std::strlen(kDrillRequest)) {
        // Redundant mode fails the drill when a card could not command: a card that the list
        // leaves out, or a forecast that refuses it.
        const bool cardsCanCommand =
            !redundant || (listChoice <= 1 && arbitration != EventCode::CommandError);
        const bool works =
            scriptExists && (!drillScriptThere || !drillScriptFails) && cardsCanCommand;
        FUZZ_REQUIRE(result == (works ? EventCode::DrillOk : EventCode::DrillFailed), what());
        FUZZ_REQUIRE(stream.receives == 1 && stream.sent.size() == 1, what());
        const std::string& report = stream.sent[0];
        FUZZ_REQUIRE(report.size() <= kDrillReportLimit + 1 && report.back() == '\0' &&
                         report.find('\0') == report.size() - 1,
                     what() + ", report \"" + printable(report) + "\"");
        FUZZ_REQUIRE(report.compare(0, 10, works ? "DRILL OK: " : "DRILL NG: ") == 0,
                     what() + ", report \"" + printable(report) + "\"");
        FUZZ_REQUIRE(!stream.shutOrClosedBeforeReply, what());
        FUZZ_REQUIRE(stream.shutdowns == 1 && stream.closes == 1, what());
        FUZZ_REQUIRE(launcher.scripts.empty() && arbiter.cards.empty(), what());
        FUZZ_REQUIRE(cardSwitchOff.told.empty(), what());
        // The drill script's start is tried once; it runs when it is there.
        FUZZ_REQUIRE(launcher.drillScripts.size() == 1u, what());
        FUZZ_REQUIRE(launcher.waits.load() == (drillScriptThere ? 1 : 0), what());
        FUZZ_REQUIRE(arbiter.forecasts.size() <= 2 && (redundant || arbiter.forecasts.empty()),
                     what());
        const std::size_t events = drillScriptThere ? 3 : 2;
        FUZZ_REQUIRE(log.events.size() == events && stream.eventsBeforeReply == events - 1,
                     what());
        FUZZ_REQUIRE(log.events[0].id == 0x40000004u && log.events[0].insertion == peer, what());
        FUZZ_REQUIRE(log.events.back().id == (works ? 0x40000401u : 0x80000402u) &&
                         log.events.back().insertion == peer,
                     what());
        FUZZ_REQUIRE(console.errors.size() == (socketCallsFail ? 2u : 0u), what());
        return 0;
    }

    // One receive that brings the bytes or the close; a peer that sends nothing is waited for
    // in two parts (the silence grace, then the rest), since nothing else waits for its place.
    // Exactly one reply, the one the result stands for, before shutdown and close.
    FUZZ_REQUIRE(stream.receives == (payload.empty() && !closedWhenEmpty ? 2 : 1), what());
    FUZZ_REQUIRE(stream.sent.size() == 1, what());
    FUZZ_REQUIRE(stream.sent[0] == documentedReply(result),
                 what() + ", reply \"" + printable(stream.sent[0]) + "\"");
    FUZZ_REQUIRE(!stream.shutOrClosedBeforeReply, what());
    FUZZ_REQUIRE(stream.shutdowns == 1 && stream.closes == 1, what());

    // Which path took the command: the arbitration first, the script's start, or neither.
    const bool launched = !launcher.scripts.empty();
    const bool arbitrated = !arbiter.cards.empty();
    const bool command = launched || arbitrated;
    FUZZ_REQUIRE(launcher.scripts.size() <= 1 && arbiter.cards.size() <= 1, what());
    FUZZ_REQUIRE(stream.startsBeforeReply == launcher.scripts.size() + arbiter.cards.size(),
                 what());
    if (launched) {
        FUZZ_REQUIRE(launcher.scripts[0] == context.files.script, what());
        FUZZ_REQUIRE(launcher.directories[0] == context.files.directory, what());
    }

    // An admitted peer is served in full: no refusal of any kind is written.
    FUZZ_REQUIRE(console.warnings.empty(), what());

    // The script starts only for the shutdown command. A text that cannot be a secure message
    // is the command exactly when its first 11 characters are one of the two words.
    if (allowed && !mayBeSecure) {
        FUZZ_REQUIRE(command == beginsWithShutdownWord(text), what());
    }
    if (encodedFields && keysLoaded && allowed) {
        // Encoded and decoded with a matching pair for the same port: the agent sees the plain
        // fields, and a checksum that matches.
        const bool shutdownFields = beginsWithShutdownWord("NPS" + plainFields);
        FUZZ_REQUIRE(command == shutdownFields,
                     what() + ", fields \"" + printable(plainFields) + "\"");
        if (!shutdownFields) FUZZ_REQUIRE(result == EventCode::UnknownSecureCommand, what());
    }

    // A command from one of the two cards in redundant mode is the arbitration's; every other
    // command is the plain launch's.
    const bool fromCard = peer == kCard1 || peer == kCard2;
    if (command) {
        FUZZ_REQUIRE(arbitrated == (redundant && fromCard), what());
        const bool shutDown = !arbitrated || arbitration == EventCode::CommandOk;
        if (arbitrated) {
            FUZZ_REQUIRE(arbiter.cards[0] == (peer == kCard1 ? Card::One : Card::Two), what());
            // Only a decision to shut down now goes on to the script.
            FUZZ_REQUIRE(launched == shutDown, what());
            if (!shutDown) FUZZ_REQUIRE(result == arbitration, what());
        }
        if (shutDown) {
            FUZZ_REQUIRE(
                result == (scriptExists ? EventCode::CommandOk : EventCode::CommandError),
                what());
        }
        // Both cards are told, card 1 first, before the script, when the arbitration says so.
        const bool told = arbitrated && shutDown && switchCardsOff;
        FUZZ_REQUIRE(cardSwitchOff.told == (told ? std::vector<std::string>{kCard1, kCard2}
                                                 : std::vector<std::string>{}),
                     what());
        FUZZ_REQUIRE(!cardSwitchOff.scriptStartedBefore, what());
        FUZZ_REQUIRE(launcher.waits.load() == (result == EventCode::CommandOk ? 1 : 0), what());
    } else {
        // "SOCKET_ERROR" only for a well-formed secure message whose checksum matched.
        FUZZ_REQUIRE(result == EventCode::CommandError ||
                         (result == EventCode::UnknownSecureCommand && mayBeSecure),
                     what());
        FUZZ_REQUIRE(launcher.waits.load() == 0 && cardSwitchOff.told.empty(), what());
    }

    // "Recv Start" first, then the outcome recorded after the reply, both naming the peer; a
    // script that was started has its end recorded last.
    const bool scriptEnded = result == EventCode::CommandOk;
    FUZZ_REQUIRE(log.events.size() == (scriptEnded ? 3u : 2u), what());
    if (scriptEnded) {
        FUZZ_REQUIRE(log.events[2].id == 0x40000411u &&
                         log.events[2].insertion ==
                             std::string(platform::shutdownScriptName()) +
                                 ", exit code 0, run time 0.000 s",
                     what());
    }
    FUZZ_REQUIRE(stream.eventsBeforeReply == 1, what());
    FUZZ_REQUIRE(log.events[0].id == 0x40000004u && log.events[0].insertion == peer, what());
    std::uint32_t endEvent = eventWithText(result).eventId;
    if (result == EventCode::CommandOk) endEvent = 0x40000001u;
    if (result == EventCode::UnknownSecureCommand) endEvent = 0x80000012u;
    if (result == EventCode::CommandError) endEvent = 0x80000014u;
    FUZZ_REQUIRE(log.events[1].id == endEvent && log.events[1].insertion == peer, what());

    // Failed socket calls are written on the error stream and change nothing else.
    if (socketCallsFail) {
        FUZZ_REQUIRE(console.errors.size() == 2, what());
        FUZZ_REQUIRE(console.errors[0] == diagnostics::kShutdownFailed, what());
        FUZZ_REQUIRE(console.errors[1] == diagnostics::kCloseSocketFailed, what());
    } else {
        FUZZ_REQUIRE(console.errors.empty(), what());
    }
    return 0;
}
