#include "agent/connection_handler.h"

#include <gtest/gtest.h>

#include "agent/agent_settings.h"
#include "agent/connection_admission.h"
#include "agent/connection_tally.h"
#include "agent/drill.h"
#include "agent/script_runs.h"
#include "fakes/fake_agent_platform.h"
#include "fakes/test_keys.h"

namespace vostrel {
namespace {

using fakes::FakeStream;
using E = EventCode;

std::string withZero(const std::string& text) { return text + std::string(1, '\0'); }

class FakeArbiter : public CommandArbiter {
public:
    RedundantDecision arbitrateCommand(Card sender) override {
        cards.push_back(sender);
        return RedundantDecision{result, switchCardsOff};
    }
    // A forecast is the drill's; it changes nothing, so it is only counted.
    RedundantForecast forecastCommand(Card sender) override {
        forecasts.push_back(sender);
        RedundantForecast forecast;
        forecast.verdict = result;
        return forecast;
    }
    std::vector<Card> cards;
    std::vector<Card> forecasts;
    EventCode result = EventCode::Ups1Held;
    bool switchCardsOff = false;
};

// Notes each card told to switch off in the launcher's list of starts, so that its order
// against the script's start shows.
class FakeCardSwitchOff : public CardSwitchOff {
public:
    explicit FakeCardSwitchOff(fakes::FakeLauncher& launcher) : launcher_(launcher) {}
    void tellCardToSwitchOff(const char* cardAddress) override {
        launcher_.started.push_back(std::string("switch off ") + cardAddress);
    }

private:
    fakes::FakeLauncher& launcher_;
};

class ConnectionHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setStartValues(settings, AgentOptions{});
        context.settings = &settings;
        context.keys = &keys;
        context.events = &events;
        context.launcher = &launcher;
        context.files.script = "/srv/ups agent/doshutdown.sh";
        context.files.directory = "/srv/ups agent/";
    }

    EventCode serve(FakeStream& stream) {
        return handleConnection(context, stream, peerOf(stream));
    }

    AgentSettings settings;
    SecureKeyTable keys = fakes::testDecodingTable();
    fakes::FakeEventLog log;
    fakes::FakeConsole console;
    EventReporter events{log, console};
    fakes::FakeLauncher launcher;
    ConnectionContext context;
};

struct OutcomeCase {
    const char* name;
    std::string received;  // one receive's bytes; empty: the receive times out
    EventCode result;
    const char* reply;
    bool scriptStarted;
};

TEST_F(ConnectionHandlerTest, PlainTextsGiveTheirResultReplyAndEvents) {
    const OutcomeCase cases[] = {
        {"plain command", withZero("NPS00010001"), E::CommandOk, "OK", true},
        {"trailing text", withZero("NPS00010001 and more"), E::CommandOk, "OK", true},
        {"secure word sent plain", withZero("NPS01010101"), E::CommandOk, "OK", true},
        {"no zero byte: last char dropped", "NPS00010001", E::CommandError, "CMD_ERROR", false},
        {"one byte", "N", E::CommandError, "CMD_ERROR", false},
        {"only a zero byte", std::string(1, '\0'), E::CommandError, "CMD_ERROR", false},
        {"unknown text", withZero("NPS00020001"), E::CommandError, "CMD_ERROR", false},
        {"lower case", withZero("nps00010001"), E::CommandError, "CMD_ERROR", false},
        {"nothing received", "", E::CommandError, "CMD_ERROR", false},
        {"64 bytes and more", "NPS00010001" + std::string(60, 'x'), E::CommandOk, "OK", true},
        {"secure with 40 blanks is one field", withZero("NPS01010101" + std::string(40, ' ')),
         E::CommandOk, "OK", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.events.clear();
        launcher.scripts.clear();
        launcher.waits = 0;
        FakeStream stream("127.0.0.2", 40001);
        if (!c.received.empty()) stream.incoming.push_back(c.received);

        EXPECT_EQ(serve(stream), c.result);
        ASSERT_EQ(stream.sent.size(), 1u);
        EXPECT_EQ(stream.sent[0], withZero(c.reply));
        EXPECT_EQ(stream.receives, 1);
        EXPECT_EQ(stream.shutdowns, 1);
        EXPECT_EQ(stream.closes, 1);
        EXPECT_EQ(launcher.scripts.size(), c.scriptStarted ? 1u : 0u);
        EXPECT_EQ(launcher.waits.load(), c.scriptStarted ? 1 : 0);
        ASSERT_EQ(log.events.size(), 2u);
        EXPECT_EQ(log.events[0].id, eventIdOf(E::ReceiveStart));
        EXPECT_EQ(log.events[0].insertion, "127.0.0.2");
        EXPECT_EQ(log.events[1].id, eventWithText(c.result).eventId);
        EXPECT_EQ(log.events[1].insertion, "127.0.0.2");
    }
}

TEST_F(ConnectionHandlerTest, ScriptStartsFromTheAgentFolderQuotedPathUntouched) {
    FakeStream stream;
    stream.incoming.push_back(withZero("NPS00010001"));
    ASSERT_EQ(serve(stream), E::CommandOk);
    ASSERT_EQ(launcher.scripts.size(), 1u);
    EXPECT_EQ(launcher.scripts[0], "/srv/ups agent/doshutdown.sh");
    EXPECT_EQ(launcher.directories[0], "/srv/ups agent/");
}

TEST_F(ConnectionHandlerTest, MissingScriptAnswersCommandErrorAndWaitsForNothing) {
    launcher.scriptExists = false;
    FakeStream stream;
    stream.incoming.push_back(withZero("NPS00010001"));
    EXPECT_EQ(serve(stream), E::CommandError);
    EXPECT_EQ(stream.sent[0], withZero("CMD_ERROR"));
    EXPECT_EQ(launcher.waits.load(), 0);
    EXPECT_EQ(log.events.back().id, eventIdOf(E::CommandError));
}

TEST_F(ConnectionHandlerTest, SecureMessagesAreDecodedWithThePeersPortEntry) {
    struct SecureCase {
        const char* name;
        const char* code;
        const char* argument;
        std::uint16_t encodePort;
        std::uint16_t peerPort;
        EventCode result;
        const char* reply;
    };
    const SecureCase cases[] = {
        {"shutdown command", "0101", "0101", 49153, 49153, E::CommandOk, "OK"},
        {"card command decodes but is no command", "4000", "0000", 40002, 40002, E::UnknownSecureCommand,
         "SOCKET_ERROR"},
        {"encoded for another port's entry", "0101", "0101", 40000, 40001, E::CommandError,
         "CMD_ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launcher.scripts.clear();
        FakeStream stream("127.0.0.3", c.peerPort);
        stream.incoming.push_back(withZero(fakes::encodeForTest(c.code, c.argument, c.encodePort)));
        EXPECT_EQ(serve(stream), c.result);
        EXPECT_EQ(stream.sent[0], withZero(c.reply));
        EXPECT_EQ(launcher.scripts.size(), c.result == E::CommandOk ? 1u : 0u);
    }
}

TEST_F(ConnectionHandlerTest, PeerThatCannotBeReadIsZeroAddressAndPortZero) {
    // A socket that fails to tell its peer, after writing into the fields.
    class UnnamedStream : public FakeStream {
    public:
        using FakeStream::FakeStream;
        bool peerAddress(std::string& address, std::uint16_t& port) override {
            address = "127.0.0.2";
            port = 40001;
            return false;
        }
    };
    UnnamedStream stream("127.0.0.2", 40001);
    const PeerAddress peer = peerOf(stream);
    EXPECT_EQ(peer.address, "0.0.0.0");
    EXPECT_EQ(peer.port, 0);
    // The secure message is decoded with port 0's entry, and the events name the fallback.
    stream.incoming.push_back(withZero(fakes::encodeForTest("0101", "0101", 0)));
    EXPECT_EQ(handleConnection(context, stream, peer), E::CommandOk);
    ASSERT_EQ(log.events.size(), 2u);
    EXPECT_EQ(log.events[0].insertion, "0.0.0.0");
    EXPECT_EQ(log.events[1].insertion, "0.0.0.0");
}

TEST_F(ConnectionHandlerTest, SecureShutdownWithoutKeyTableIsRefused) {
    context.keys = nullptr;
    FakeStream stream("127.0.0.2", 40000);
    stream.incoming.push_back(withZero(fakes::encodeForTest("0101", "0101", 40000)));
    EXPECT_EQ(serve(stream), E::CommandError);
    EXPECT_TRUE(launcher.scripts.empty());
    // The plain command still works without keys.
    FakeStream plain;
    plain.incoming.push_back(withZero("NPS00010001"));
    EXPECT_EQ(serve(plain), E::CommandOk);
}

TEST_F(ConnectionHandlerTest, RedundantModeRoutesOnlyTheConfiguredCards) {
    FakeArbiter arbiter;
    FakeCardSwitchOff cardSwitchOff(launcher);
    context.redundancy = &arbiter;
    context.cardSwitchOff = &cardSwitchOff;
    settings.redundant = 1;
    std::snprintf(settings.ups1Address, sizeof settings.ups1Address, "127.0.0.2");
    std::snprintf(settings.ups2Address, sizeof settings.ups2Address, "127.0.0.3");

    const std::string script = "script /srv/ups agent/doshutdown.sh";
    const std::string off1 = "switch off 127.0.0.2";
    const std::string off2 = "switch off 127.0.0.3";
    struct RouteCase {
        const char* peer;
        EventCode verdict;
        bool switchCardsOff;
        Card expectedCard;  // None: plain path
        EventCode result;
        std::uint32_t endEvent;
        std::vector<std::string> started;
    };
    const RouteCase cases[] = {
        {"127.0.0.2", E::Ups1Held, false, Card::One, E::Ups1Held, eventIdOf(E::Ups1Held), {}},
        {"127.0.0.3", E::Ups1Restored, false, Card::Two, E::Ups1Restored,
         eventIdOf(E::Ups1Restored), {}},
        {"127.0.0.3", E::CommandOk, false, Card::Two, E::CommandOk, eventIdOf(E::CommandOk),
         {script}},
        // Both cards are told, card 1 first whichever sent the command, before the script.
        {"127.0.0.3", E::CommandOk, true, Card::Two, E::CommandOk, eventIdOf(E::CommandOk),
         {off1, off2, script}},
        {"127.0.0.2", E::CommandOk, true, Card::One, E::CommandOk, eventIdOf(E::CommandOk),
         {off1, off2, script}},
        {"127.0.0.4", E::Ups1Held, false, Card::None, E::CommandOk, eventIdOf(E::CommandOk),
         {script}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        arbiter.cards.clear();
        arbiter.result = c.verdict;
        arbiter.switchCardsOff = c.switchCardsOff;
        launcher.started.clear();
        launcher.waits = 0;
        log.events.clear();
        FakeStream stream(c.peer, 40000);
        stream.incoming.push_back(withZero("NPS00010001"));
        EXPECT_EQ(serve(stream), c.result);
        EXPECT_EQ(stream.sent[0], withZero("OK"));
        EXPECT_EQ(log.events.back().id, c.endEvent);
        EXPECT_EQ(arbiter.cards, c.expectedCard == Card::None ? std::vector<Card>{}
                                                              : std::vector<Card>{c.expectedCard});
        EXPECT_EQ(launcher.started, c.started);
        // The started script is waited for once the connection has ended.
        EXPECT_EQ(launcher.waits.load(), c.result == E::CommandOk ? 1 : 0);
    }

    // A shutdown decided for a card whose script cannot start answers CMD_ERROR.
    launcher.scriptExists = false;
    arbiter.result = E::CommandOk;
    arbiter.switchCardsOff = false;
    launcher.waits = 0;
    FakeStream failed("127.0.0.2", 40000);
    failed.incoming.push_back(withZero("NPS00010001"));
    EXPECT_EQ(serve(failed), E::CommandError);
    EXPECT_EQ(failed.sent.at(0), withZero("CMD_ERROR"));
    EXPECT_EQ(launcher.waits.load(), 0);
    launcher.scriptExists = true;

    // With redundant mode off the configured cards take the plain path as well.
    settings.redundant = 0;
    arbiter.cards.clear();
    FakeStream stream("127.0.0.2", 40000);
    stream.incoming.push_back(withZero("NPS00010001"));
    EXPECT_EQ(serve(stream), E::CommandOk);
    EXPECT_TRUE(arbiter.cards.empty());
}

// A register of connections in progress for the handler, with a clock the test moves; what
// the register hands on is noted instead of started.
class RegisteredConnectionTest : public ConnectionHandlerTest {
protected:
    void SetUp() override {
        ConnectionHandlerTest::SetUp();
        context.admission = std::make_shared<ConnectionAdmission>(
            settings.allowedSenders, 8, [this] { return now; });
        context.tally = std::make_shared<ConnectionTally>([this] { return now; });
        context.rearrange = [this](Rearrangement& changes) {
            for (const AdmittedConnection& connection : changes.start) started.push_back(connection);
        };
    }
    // Registers a connection from stream's peer; returns its id when it has a place (else 0).
    std::uint64_t arrive(const std::shared_ptr<FakeStream>& stream,
                         const std::string& text = std::string()) {
        AdmittedConnection connection;
        connection.socket = stream;
        connection.source = peerOf(*stream).address;
        if (!text.empty()) {
            connection.textRead = true;
            connection.text = text;
            connection.received = static_cast<int>(connection.text.size());
        }
        Rearrangement changes;
        context.admission->admit(std::move(connection), changes);
        for (const AdmittedConnection& placed : changes.start) {
            if (placed.socket == stream) return placed.id;
        }
        return 0;
    }
    // Seven idle connections and one being served fill the eight places.
    std::vector<std::shared_ptr<FakeStream>> fillThePlaces() {
        std::vector<std::shared_ptr<FakeStream>> idle;
        for (int i = 0; i < 7; ++i) {
            idle.push_back(std::make_shared<FakeStream>("127.0.3." + std::to_string(i), 41000));
            EXPECT_NE(arrive(idle.back()), 0u);
        }
        EXPECT_NE(arrive(std::make_shared<FakeStream>("127.0.3.50", 41000), withZero("GET /")), 0u);
        return idle;
    }
    bool wasStarted(const std::shared_ptr<FakeStream>& stream) const {
        for (const AdmittedConnection& connection : started) {
            if (connection.socket == stream) return true;
        }
        return false;
    }

    std::uint32_t now = 1000;
    std::vector<AdmittedConnection> started;
};

TEST_F(RegisteredConnectionTest, AnIdleConnectionEndedToMakeRoomLeavesNoReplyAndNoEvent) {
    const auto idle = fillThePlaces();
    const std::uint64_t first = 1;
    now += kSilenceGraceMs;
    const auto card = std::make_shared<FakeStream>("127.0.0.2", 40001);
    ASSERT_EQ(arrive(card, withZero("NPS00010001")), 0u);  // it waits
    ASSERT_EQ(idle[0]->aborts, 1);

    EXPECT_EQ(handleConnection(context, *idle[0], peerOf(*idle[0]), first), E::CommandError);
    EXPECT_TRUE(idle[0]->sent.empty());
    EXPECT_EQ(idle[0]->receives, 0);
    EXPECT_EQ(idle[0]->closes, 1);
    EXPECT_TRUE(launcher.scripts.empty());
    // No events of its own: the tally's first line of its kind from its address, a warning.
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(console.warnings, (std::vector<std::string>{
                                    tallyFirstLine(TallyKind::Evicted, "127.0.3.0")}));
    // Its place went on to the card, whose text was read when it was accepted.
    ASSERT_TRUE(wasStarted(card));
    const AdmittedConnection& placed = started.back();
    EXPECT_EQ(serveText(context, *card, peerOf(*card), ReceivedText{placed.received, placed.text},
                        placed.id),
              E::CommandOk);
    EXPECT_EQ(card->sent.at(0), withZero("OK"));
    EXPECT_EQ(card->receives, 0);
    EXPECT_EQ(log.ids(), (std::vector<std::uint32_t>{eventIdOf(E::ReceiveStart),
                                                      eventIdOf(E::CommandOk)}));
    EXPECT_EQ(context.admission->inProgress(), 7);
}

TEST_F(RegisteredConnectionTest, ASilentConnectionWaitsTheGraceAndTheRestOnlyWhileNoneWaits) {
    const auto idle = fillThePlaces();
    now += 100;
    // Nobody waits: after the grace (what is left of it) the receive goes on for the rest of
    // the two seconds, both counted from the acceptance, and the connection is answered.
    EXPECT_EQ(handleConnection(context, *idle[0], peerOf(*idle[0]), 1), E::CommandError);
    EXPECT_EQ(idle[0]->receiveTimeouts,
              (std::vector<int>{static_cast<int>(kSilenceGraceMs) - 100,
                                kCommandReceiveTimeoutMs - 100}));
    EXPECT_EQ(idle[0]->sent.at(0), withZero("CMD_ERROR"));

    // A command waits for a place (the first newcomer took the place that freed): the next idle
    // one gives its place up at the grace's end.
    ASSERT_NE(arrive(std::make_shared<FakeStream>("127.0.0.4", 40003)), 0u);
    const auto waiting = std::make_shared<FakeStream>("127.0.0.3", 40002);
    ASSERT_EQ(arrive(waiting, withZero("NPS00010001")), 0u);
    EXPECT_EQ(handleConnection(context, *idle[1], peerOf(*idle[1]), 2), E::CommandError);
    EXPECT_EQ(idle[1]->receives, 1);
    EXPECT_TRUE(idle[1]->sent.empty());
    EXPECT_EQ(idle[1]->closes, 1);
    EXPECT_TRUE(wasStarted(waiting));
}

// A stream whose receive lets the test act once the text has been taken and before the
// connection's thread goes on, as the accept thread may at that moment.
class InterruptedStream : public FakeStream {
public:
    using FakeStream::FakeStream;
    int receive(char* buffer, int capacity) override {
        const int received = FakeStream::receive(buffer, capacity);
        if (afterReceive) afterReceive();
        return received;
    }
    std::function<void()> afterReceive;
};

TEST_F(RegisteredConnectionTest, ACommandReadJustBeforeItsConnectionIsEndedToMakeRoomIsCarriedOut) {
    const auto card = std::make_shared<InterruptedStream>("127.0.0.2", 40000);
    const std::uint64_t cardId = arrive(card);
    ASSERT_NE(cardId, 0u);
    for (int i = 0; i < 6; ++i) {
        ASSERT_NE(arrive(std::make_shared<FakeStream>("127.0.3." + std::to_string(i), 41000)), 0u);
    }
    ASSERT_NE(arrive(std::make_shared<FakeStream>("127.0.3.50", 41000), withZero("GET /")), 0u);
    card->incoming.push_back(withZero("NPS00010001"));
    // The card's text came late, and a newcomer arrives between its receive and what its thread
    // does with the text: nothing is pending on its socket any more.
    const auto newcomer = std::make_shared<FakeStream>("127.0.0.5", 40002);
    card->afterReceive = [&] {
        now += kSilenceGraceMs;
        arrive(newcomer, withZero("NPS00010001"));
    };

    EXPECT_EQ(handleConnection(context, *card, peerOf(*card), cardId), E::CommandOk);
    EXPECT_EQ(card->aborts, 1);
    ASSERT_EQ(card->sent.size(), 1u);
    EXPECT_EQ(card->sent[0], withZero("OK"));
    EXPECT_EQ(launcher.scripts.size(), 1u);
    EXPECT_EQ(log.ids(), (std::vector<std::uint32_t>{eventIdOf(E::ReceiveStart),
                                                      eventIdOf(E::CommandOk)}));
}

TEST_F(ConnectionHandlerTest, ConnectionsWithoutACommandAreRecordedOnlyWithinTheirShareOfTheLog) {
    std::uint32_t now = 0;
    context.tally = std::make_shared<ConnectionTally>([&now] { return now; });
    int answered = 0;
    context.answered = [&answered](EventCode, const std::string&) { ++answered; };
    const auto serveText = [&](const char* peer, const std::string& text) {
        FakeStream stream(peer, 40000);
        if (!text.empty()) stream.incoming.push_back(text);
        const EventCode result = serve(stream);
        // Whatever the log does, the peer reads its usual reply.
        EXPECT_EQ(stream.sent.at(0), withZero(replyTextFor(result)));
        return result;
    };
    for (int i = 0; i < kRecordedWithoutCommandPerSource + 5; ++i) {
        EXPECT_EQ(serveText("127.0.0.9", i % 2 == 0 ? "" : withZero("junk")), E::CommandError);
    }
    EXPECT_EQ(log.events.size(), 2u * kRecordedWithoutCommandPerSource);
    // Commands are recorded in full, from the same address too.
    EXPECT_EQ(serveText("127.0.0.9", withZero("NPS00010001")), E::CommandOk);
    EXPECT_EQ(log.events.size(), 2u * kRecordedWithoutCommandPerSource + 2u);
    EXPECT_EQ(answered, kRecordedWithoutCommandPerSource + 1);
    // Another address has a share of its own.
    EXPECT_EQ(serveText("127.0.0.10", ""), E::CommandError);
    EXPECT_EQ(log.events.size(), 2u * kRecordedWithoutCommandPerSource + 4u);

    now = kTallyIntervalMs;
    const auto lines = context.tally->due();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("127.0.0.9: 5 without a command"), std::string::npos)
        << lines[0];
}

TEST_F(ConnectionHandlerTest, SocketCloseFailuresAreReportedAndChangeNothing) {
    FakeStream stream;
    stream.shutdownSucceeds = false;
    stream.closeSucceeds = false;
    stream.incoming.push_back(withZero("NPS00010001"));
    EXPECT_EQ(serve(stream), E::CommandOk);
    EXPECT_EQ(console.errors,
              (std::vector<std::string>{"エラー: shutdownの実行が失敗しました。",
                                        "エラー: closesocketの実行が失敗しました。"}));
    EXPECT_EQ(log.events.back().id, eventIdOf(E::CommandOk));
}

TEST_F(ConnectionHandlerTest, TheShutdownScriptsEndIsRecordedAfterTheCommandsEvents) {
    std::uint32_t now = 5000;
    std::vector<std::string> notices;
    ScriptRuns runs(events, [&now] { return now; }, [] { return std::string("t"); },
                    [&notices](const std::string& phrase) { notices.push_back(phrase); });
    context.scripts = &runs;
    launcher.scriptExitCode = 3;
    FakeStream stream;
    stream.incoming.push_back(withZero("NPS00010001"));
    EXPECT_EQ(serve(stream), E::CommandOk);
    EXPECT_EQ(stream.sent.at(0), withZero("OK"));
    ASSERT_EQ(log.events.size(), 3u);
    EXPECT_EQ(log.events[1].id, eventIdOf(E::CommandOk));
    EXPECT_EQ(log.events[2].id, eventIdOf(E::ScriptEndedWithError));
    EXPECT_EQ(log.events[2].type, platform::EventType::Warning);
    EXPECT_EQ(log.events[2].insertion,
              std::string(platform::shutdownScriptName()) + ", exit code 3, run time 0.000 s");
    EXPECT_EQ(notices.size(), 2u);
    // A script that does not start leaves no run behind.
    launcher.scriptExists = false;
    FakeStream refused;
    refused.incoming.push_back(withZero("NPS00010001"));
    EXPECT_EQ(serve(refused), E::CommandError);
    EXPECT_EQ(log.events.back().id, eventIdOf(E::CommandError));
    EXPECT_EQ(notices.size(), 2u);
}

// The drill request, with the drill over fakes: its reply is the report with the zero byte,
// and it is recorded with its verdict; an agent without a drill answers it like any text that
// is no command.
class ConnectionDrillTest : public ConnectionHandlerTest {
protected:
    void SetUp() override {
        ConnectionHandlerTest::SetUp();
        drillEnvironment.settings = &settings;
        drillEnvironment.files = context.files;
        drillEnvironment.files.drillScript = context.files.directory + "dodrill.sh";
        drillEnvironment.launcher = &launcher;
        drillEnvironment.scripts = &runs;
        drillEnvironment.scriptStartProblem = [](const std::string&) { return std::string(); };
        drillEnvironment.inspectFile = [](const std::string&) {
            platform::FileFacts facts;
            facts.exists = true;
            return facts;
        };
        drill = std::make_unique<Drill>(drillEnvironment);
        context.scripts = &runs;
        context.drill = drill.get();
    }

    std::uint32_t now = 0;
    ScriptRuns runs{events, [this] { return now; }, [] { return std::string("t"); }};
    DrillEnvironment drillEnvironment;
    std::unique_ptr<Drill> drill;
};

TEST_F(ConnectionDrillTest, ADrillIsAnsweredWithItsReportAndRecordedWithItsVerdict) {
    int answered = 0;
    context.answered = [&answered](EventCode, const std::string&) { ++answered; };
    FakeStream stream("127.0.0.1", 40000);
    stream.incoming.push_back(withZero("NPSDRILL"));
    EXPECT_EQ(serve(stream), E::DrillOk);
    ASSERT_EQ(stream.sent.size(), 1u);
    const std::string& reply = stream.sent[0];
    EXPECT_EQ(reply.compare(0, 9, "DRILL OK:"), 0) << reply;
    EXPECT_EQ(reply.back(), '\0');
    EXPECT_EQ(reply.find('\0'), reply.size() - 1);
    EXPECT_LE(reply.size(), kDrillReportLimit + 1);
    EXPECT_EQ(stream.shutdowns, 1);
    EXPECT_EQ(stream.closes, 1);
    // The drill script ran, never the shutdown script; the status line's last command stays.
    EXPECT_TRUE(launcher.scripts.empty());
    EXPECT_EQ(launcher.drillScripts.size(), 1u);
    EXPECT_EQ(answered, 0);
    ASSERT_EQ(log.events.size(), 3u);
    EXPECT_EQ(log.events[0].id, eventIdOf(E::ReceiveStart));
    EXPECT_EQ(log.events[1].id, eventIdOf(E::ScriptEnded));
    EXPECT_EQ(log.events[2].id, 0x40000401u);
    EXPECT_EQ(log.events[2].type, platform::EventType::Information);
    EXPECT_EQ(log.events[2].insertion, "127.0.0.1");

    // A failed step: the report still comes, and the verdict is a warning.
    launcher.drillScriptExitCode = 3;
    FakeStream failed("127.0.0.1", 40001);
    failed.incoming.push_back(withZero("NPSDRILL"));
    EXPECT_EQ(serve(failed), E::DrillFailed);
    EXPECT_EQ(failed.sent.at(0).compare(0, 37, "DRILL NG: first failed step: drill sc"), 0)
        << failed.sent.at(0);
    EXPECT_EQ(log.events.back().id, 0x80000402u);
    EXPECT_EQ(log.events.back().type, platform::EventType::Warning);
    EXPECT_TRUE(launcher.scripts.empty());
}

TEST_F(ConnectionDrillTest, WithoutADrillTheRequestIsNoCommand) {
    context.drill = nullptr;
    FakeStream stream("127.0.0.1", 40000);
    stream.incoming.push_back(withZero("NPSDRILL"));
    EXPECT_EQ(serve(stream), E::CommandError);
    EXPECT_EQ(stream.sent.at(0), withZero("CMD_ERROR"));
    EXPECT_TRUE(launcher.started.empty());
    // Near misses are no drill either.
    context.drill = drill.get();
    const std::string nearMisses[] = {withZero("NPSDRILL "), withZero("NPSDRIL"),
                                      std::string("NPSDRILL")};
    for (const std::string& text : nearMisses) {
        SCOPED_TRACE(text);
        FakeStream other("127.0.0.1", 40000);
        other.incoming.push_back(text);
        EXPECT_EQ(serve(other), E::CommandError);
        EXPECT_EQ(other.sent.at(0), withZero("CMD_ERROR"));
    }
    EXPECT_TRUE(launcher.started.empty());
}

TEST_F(ConnectionDrillTest, DrillsAreRecordedOnlyWithinTheirSourcesShareOfTheLog) {
    context.tally = std::make_shared<ConnectionTally>([this] { return now; });
    for (int i = 0; i < kRecordedWithoutCommandPerSource + 3; ++i) {
        FakeStream stream("127.0.0.9", 40000);
        stream.incoming.push_back(withZero("NPSDRILL"));
        EXPECT_EQ(serve(stream), E::DrillOk);
        // The report comes whatever the log does.
        EXPECT_EQ(stream.sent.at(0).compare(0, 8, "DRILL OK"), 0);
    }
    // Recv Start, the drill script's end and the verdict for each drill within the share.
    EXPECT_EQ(log.events.size(), 3u * kRecordedWithoutCommandPerSource);
    EXPECT_EQ(launcher.drillScripts.size(), kRecordedWithoutCommandPerSource + 3u);
}

}  // namespace
}  // namespace vostrel
