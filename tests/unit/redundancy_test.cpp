/*
 * Checks how shutdown commands from two UPS cards are arbitrated, from the bare judgement up to
 * the reply a card receives. Tables drive judgeCommand() with a scripted partner and plain tick
 * values, and others check how a peer's address becomes a card and how checkPartner() spends its
 * attempts and its time. The ArbiterTest fixture then joins these parts in a RedundancyArbiter
 * with a fake clock, query, launcher and event log, and sends commands through the real connection
 * handler. The arbiter keeps its state from one command to the next, so the order of commands and
 * the tick between them decide most results. The last tests cover forecasts, which must give the
 * verdict of a command without leaving a trace in that state.
 */
#include "agent/redundancy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "agent/connection_handler.h"
#include "agent/output_source_query.h"
#include "fakes/fake_agent_platform.h"
#include "fakes/output_source_results.h"

namespace vostrel {
namespace {

constexpr std::uint32_t kMinute = 60000;
using fakes::kSilent;
using fakes::source;

// One command in a scenario: who sends it and when, what the partner answers to each check
// made, and what must follow.
struct Step {
    const char* what;
    Card sender;
    // The tick count in milliseconds when the command arrives. It may be smaller than in the step
    // before, once the 32-bit counter has wrapped.
    std::uint32_t now;
    std::deque<OutputSourceResult> answers;  // the answer of each partner check, in order
    EventCode verdict;
    // The state expected after the step: 1 while card 1 is held, 2 while card 2 is held, and 19 =
    // 16 + 2 + 1 once the shutdown is issued.
    std::uint32_t stateBits;
    // The timer expected after the step. It equals now when the command restarted the timer and an
    // earlier step's time when it was kept.
    std::uint32_t timerTick;
    int checks;               // partner checks expected
    std::optional<EventCode> statusEvent;  // Ups1Status, Ups2Status or none
    // Compared only where a status event is expected, since that is the event that reports it. The
    // default serves the steps that leave it out.
    OutputSourceResult partnerAnswer = QueryFailure::NotAsked;
};

struct Scenario {
    const char* name;
    std::uint32_t scriptDelay;
    std::uint32_t forceShutdown;
    std::vector<Step> steps;
};

void runScenario(const Scenario& scenario) {
    SCOPED_TRACE(scenario.name);
    // One state runs through all steps of a scenario, so each step builds on what the steps before
    // it left. A new scenario starts idle with the timer at 0, as after a boot.
    RedundancyState state;
    for (const Step& step : scenario.steps) {
        SCOPED_TRACE(step.what);
        // A copy, because the check below takes answers off the front and the step itself is
        // const.
        std::deque<OutputSourceResult> answers = step.answers;
        int checks = 0;
        // Stands in for the query of the partner: it hands out the scripted answers in order and
        // counts the calls. It also fails the test if the card that sent the command is asked
        // about itself.
        const PartnerCheck check = [&](Card partner) {
            EXPECT_NE(partner, step.sender) << "the sender itself was asked";
            ++checks;
            // Taking an answer from an empty deque would be undefined behaviour, so a surplus
            // check is recorded as a failure and given a harmless result.
            if (answers.empty()) {
                ADD_FAILURE() << "unexpected partner check";
                return OutputSourceResult(QueryFailure::NotAsked);
            }
            const OutputSourceResult answer = answers.front();
            answers.pop_front();
            return answer;
        };
        const Judgement judgement = judgeCommand(state, step.sender, step.now, scenario.scriptDelay,
                                                 scenario.forceShutdown, check);
        EXPECT_EQ(judgement.verdict, step.verdict);
        EXPECT_EQ(state.stateBits, step.stateBits);
        EXPECT_EQ(state.timerTick, step.timerTick);
        // Catches the opposite mistake to the surplus check above: a check that was left out
        // leaves scripted answers unused, and only this count shows it.
        EXPECT_EQ(checks, step.checks);
        EXPECT_EQ(judgement.statusEvent, step.statusEvent);
        if (step.statusEvent) {
            EXPECT_EQ(judgement.partnerAnswer, step.partnerAnswer);
        }
    }
}

const Card One = Card::One;
const Card Two = Card::Two;
using E = EventCode;
// A shutdown is answered with the plain success code, so CommandOk in the tables means that the
// shutdown goes ahead.
constexpr EventCode Shut = E::CommandOk;
constexpr EventCode Held1 = E::Ups1Held;
constexpr EventCode Held2 = E::Ups2Held;
constexpr EventCode Restored1 = E::Ups1Restored;
constexpr EventCode Restored2 = E::Ups2Restored;
constexpr EventCode Already = E::AlreadyCommanded;
// The partner's answers, by the UPS-MIB's names of its output sources.
constexpr OutputSourceResult NoSource = source(2);
// Normal and battery both count as feeding when the first card commands, and the command is held.
// Once the force-shutdown time has passed after a hold, only normal turns the shutdown away.
constexpr OutputSourceResult Normal = source(kOutputSourceNormal);
constexpr OutputSourceResult Bypass = source(4);
constexpr OutputSourceResult Battery = source(kOutputSourceBattery);
constexpr OutputSourceResult Silent = kSilent;

// From the idle state a feeding partner means a hold. A partner that does not feed means a
// shutdown, after a second check if more than the force-shutdown time has passed since the timer.
// When one card is held and the other commands, the time decides: up to and including the limit it
// shuts down without asking, and above it the partner is asked and must be on mains to be taken as
// restored. A repeat from the held card changes nothing.
TEST(RedundancyJudgement, StepTables) {
    // The script delay counts from the timer and not from the shutdown. In the first scenario the
    // timer is 1000000 and the shutdown comes at 1030000, yet a command at 1060000 is already
    // judged afresh, because 60000 ms have passed since the timer. In the second the shutdown at
    // 770000 keeps the timer of 680000, so at 800000 the elapsed time is 120000 ms and card 1 is
    // held again only 30 s after the shutdown.
    const Scenario scenarios[] = {
        {"both cards within the force-shutdown time",
         kMinute,
         kMinute,
         {
             {"card 1, card 2 on battery: held", One, 1000000, {Battery}, Held1, 1, 1000000, 1, {}},
             {"card 1 again: held, no check, timer kept", One, 1005000, {}, Held1, 1, 1000000, 0,
              {}},
             {"card 2 30 s after card 1: shut down without a check", Two, 1030000, {}, Shut, 19,
              1000000, 0, {}},
             {"card 1 within the script delay: already commanded", One, 1040000, {}, Already, 19,
              1000000, 0, {}},
             {"card 2 just before the delay ends", Two, 1059999, {}, Already, 19, 1000000, 0, {}},
             {"card 2 once the delay has passed, card 1 on mains: held again", Two, 1060000,
              {Normal}, Held2, 2, 1060000, 1, {}},
             {"card 1 right after: both commanded, elapsed 0: shut down", One, 1060000, {}, Shut,
              19, 1060000, 0, {}},
         }},
        {"the second card after the force-shutdown time",
         kMinute,
         kMinute,
         {
             {"card 1, card 2 on battery: held", One, 500000, {Battery}, Held1, 1, 500000, 1, {}},
             {"card 2 90 s later, card 1 back on mains: restored", Two, 590000, {Normal},
              Restored1, 2, 590000, 1, {}},
             {"card 1 90 s later, card 2 on mains: restored", One, 680000, {Normal}, Restored2, 1,
              680000, 1, {}},
             {"card 2 90 s later, card 1 on battery: shut down, status recorded", Two, 770000,
              {Battery}, Shut, 19, 680000, 1, E::Ups1Status, Battery},
             {"after the script delay card 1, card 2 on mains: held", One, 800000, {Normal},
              Held1, 1, 800000, 1, {}},
         }},
        {"a partner that does not feed",
         kMinute,
         kMinute,
         {
             {"card 1, card 2 reports none, and again: shut down, status recorded", One, 1000000,
              {NoSource, NoSource}, Shut, 19, 1000000, 2, E::Ups2Status, NoSource},
             {"card 2 exactly at the end of the delay, card 1 silent: not above the force time",
              Two, 1060000, {Silent}, Shut, 19, 1060000, 1, {}},
             {"card 2 100 s later, card 1 silent twice: shut down, status recorded", Two,
              1160000, {Silent, Silent}, Shut, 19, 1160000, 2, E::Ups1Status, Silent},
         }},
        {"a partner back on mains between the two checks",
         kMinute,
         kMinute,
         {
             {"card 2, card 1 reports bypass then normal: restored", Two, 1000000, {Bypass, Normal},
              Restored1, 2, 1000000, 2, {}},
         }},
        {"shortly after boot the first command counts as within the force time",
         kMinute,
         kMinute,
         {
             {"card 1 30 s after boot, card 2 silent: shut down without a second check", One,
              30000, {Silent}, Shut, 19, 30000, 1, {}},
         }},
        {"card 2 first, then card 1 exactly at the force-shutdown time",
         kMinute,
         kMinute,
         {
             {"card 2, card 1 on mains: held", Two, 200000, {Normal}, Held2, 2, 200000, 1, {}},
             {"card 1 exactly 60 s later: not above the limit, shut down", One, 260000, {}, Shut,
              19, 200000, 0, {}},
         }},
        {"a counter wrap between two commands",
         2 * kMinute,
         68000,
         {
             {"card 1 just before the wrap, card 2 on battery", One, 4294900000u, {Battery},
              Held1, 1, 4294900000u, 1, {}},
             // 68296 ms have passed; counting only up to the wrap would give 67295 and shut
             // down without asking.
             {"card 2 after the wrap: above the limit, card 1 on battery", Two, 1000, {Battery},
              Shut, 19, 4294900000u, 1, E::Ups1Status, Battery},
             {"card 1 after the wrap, within the script delay", One, 50000, {}, Already, 19,
              4294900000u, 0, {}},
             // 127296 ms since the reset: the delay has passed.
             {"card 1 after the script delay, card 2 on mains: held", One, 60000, {Normal},
              Held1, 1, 60000, 1, {}},
         }},
    };
    // In the wrap scenario the step at tick 50000 lies 67296 + 50000 = 117296 ms after the timer,
    // still 2704 ms short of the script delay of 120000, so the shutdown counts as already
    // commanded.
    for (const Scenario& scenario : scenarios) runScenario(scenario);
}

// The first argument is the earlier tick. The unsigned difference is right across one wrap: from
// 4294900000 it is 67296 ms to the wrap and 1000 ms more. Equal ticks give 0, so a gap of a whole
// round of the counter, about 49.7 days, could not be told from none.
TEST(RedundancyJudgement, ElapsedTimeIsTakenModuloTheCounterRange) {
    EXPECT_EQ(elapsedSince(4294900000u, 1000), 68296u);
    EXPECT_EQ(elapsedSince(0, 123456), 123456u);
    EXPECT_EQ(elapsedSince(5000, 5000), 0u);
}

// Start values plus two cards with different addresses and different communities, so that a query
// sent to one card with the other's data is noticed.
AgentSettings redundantSettings() {
    AgentSettings settings;
    setStartValues(settings, AgentOptions{});
    settings.redundant = 1;
    std::strcpy(settings.ups1Address, "127.0.0.2");
    std::strcpy(settings.ups2Address, "127.0.0.3");
    std::strcpy(settings.ups1Community, "first");
    std::strcpy(settings.ups2Community, "second");
    return settings;
}

TEST(RedundancyIdentify, AddressesAreComparedAsAddresses) {
    // A peer's address arrives as the system writes it; a configured address is read as four
    // decimal numbers, leading zeros and all, and never as text or octal.
    const struct {
        const char* ups1;
        const char* ups2;
        const char* peer;
        // Card::None is what the arbiter refuses without asking anyone, so a wrong match here
        // would let a stranger's command be judged as a card's.
        Card card;
    } cases[] = {
        {"127.0.0.2", "127.0.0.3", "127.0.0.2", Card::One},
        {"127.0.0.2", "127.0.0.3", "127.0.0.3", Card::Two},
        {"127.0.0.2", "127.0.0.3", "127.0.0.4", Card::None},
        {"127.000.000.002", "127.0.0.3", "127.0.0.2", Card::One},
        {"127.0.0.2", "127.000.0.3", "127.0.0.3", Card::Two},
        // Octal would make 010 the eighth host; decimal makes it the tenth.
        {"10.0.0.010", "127.0.0.3", "10.0.0.10", Card::One},
        {"10.0.0.010", "127.0.0.3", "10.0.0.8", Card::None},
        // Same address: card 1.
        {"127.0.0.2", "127.0.0.02", "127.0.0.2", Card::One},
        // Not set, or no address: never recognised, not even by a peer written alike.
        {"", "127.0.0.3", "", Card::None},
        {"card1", "127.0.0.3", "card1", Card::None},
        {"127.1", "127.0.0.3", "127.0.0.1", Card::None},
        {"127.0.0.256", "127.0.0.3", "127.0.0.0", Card::None},
        {"0x7f.0.0.2", "127.0.0.3", "127.0.0.2", Card::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ups1) + " / " + c.ups2 + " from " + c.peer);
        AgentSettings settings = redundantSettings();
        std::strcpy(settings.ups1Address, c.ups1);
        std::strcpy(settings.ups2Address, c.ups2);
        EXPECT_EQ(identifyCard(settings, c.peer), c.card);
    }
}

// cardAddress() gives the address in its plain form, and an empty string both for a card that is
// not set and for text that is no address. Only the spelling, passed back through the pointer,
// tells these two apart. The form must be strict: a missing number, a dot at the end or a trailing
// space already makes it no address.
TEST(RedundancyIdentify, ACardHasOneAddressForItsCommandsItsQueryAndItsSwitchOff) {
    const struct {
        const char* written;
        const char* used;
        CardAddressSpelling spelling;
    } cases[] = {
        {"192.0.2.10", "192.0.2.10", CardAddressSpelling::Plain},
        {"127.000.000.002", "127.0.0.2", CardAddressSpelling::WithZeros},
        {"010.001.002.003", "10.1.2.3", CardAddressSpelling::WithZeros},
        {"", "", CardAddressSpelling::NotSet},
        {"ups-card-1", "", CardAddressSpelling::NotAnAddress},
        {"10.0.0", "", CardAddressSpelling::NotAnAddress},
        {"10.0.0.1.", "", CardAddressSpelling::NotAnAddress},
        {"1.2.3.4 ", "", CardAddressSpelling::NotAnAddress},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        AgentSettings settings = redundantSettings();
        std::strcpy(settings.ups2Address, c.written);
        // A start value that the call must overwrite. The cases that expect another spelling would
        // fail if it did not.
        CardAddressSpelling spelling = CardAddressSpelling::Plain;
        EXPECT_EQ(cardAddress(settings, Card::Two, &spelling), c.used);
        EXPECT_EQ(spelling, c.spelling);
    }
}

// A clock that only the fake queries move: each query of a silent partner takes its whole wait.
struct FakeClock {
    // Only 7296 ms are left before the counter wraps, so two waits of 5 s already cross it.
    std::uint32_t now = 4294960000u;  // close to the wrap, which must not matter
    // The function returned reads this object through its pointer, so the clock must outlive it
    // and must not be moved meanwhile. Changes to now are seen at the next call.
    std::function<std::uint32_t()> tick() {
        return [this] { return now; };
    }
};

// Holds copies of the texts, since the pointers given to a query need not stay valid after it
// returns.
struct QueryCall {
    std::string address, port, community;
    std::int32_t timeoutMs;
};

TEST(RedundancyPartnerCheck, StopsAtTheFirstValueAboveZeroAndAnswersTheLastResult) {
    const struct {
        const char* name;
        // The number of attempts in all, not of repeats after the first: 2 allows two queries and
        // 0 allows none, in which case the answer is NotAsked.
        std::uint32_t retry;
        std::vector<OutputSourceResult> results;
        OutputSourceResult answer;
        std::size_t calls;
    } cases[] = {
        {"no attempts", 0, {source(5)}, QueryFailure::NotAsked, 0},
        {"value on the first attempt, even one without meaning", 2, {source(2), source(5)},
         source(2), 1},
        {"failures then a value", 3, {kSilent, QueryFailure::AnswerWithoutValue, source(5)},
         source(5), 3},
        {"a failed receive is a failure", 2, {QueryFailure::ReceiveFailed, source(3)}, source(3),
         2},
        {"all attempts fail: the last result", 2, {kSilent, QueryFailure::StartupFailed},
         QueryFailure::StartupFailed, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSettings settings = redundantSettings();
        settings.snmpGetRetry = c.retry;
        settings.snmpGetTimeout = 1500;
        settings.snmpPort = 1161;
        std::vector<QueryCall> calls;
        const OutputSourceQueryFunction query = [&](const char* address, const char* port,
                                                    const char* community, std::int32_t timeout) {
            calls.push_back(QueryCall{address, port, community, timeout});
            // The call was recorded just before, so its index is the size less one. at() throws if
            // there are more queries than scripted results, where plain indexing would read past
            // the end.
            return c.results.at(calls.size() - 1);
        };
        FakeClock clock;
        // The command arrives at the clock's present time and this query never moves the clock, so
        // the time limit plays no part and only the number of attempts ends the check.
        EXPECT_EQ(checkPartner(settings, Card::Two, query, {clock.tick(), clock.now}), c.answer);
        ASSERT_EQ(calls.size(), c.calls);
        for (const QueryCall& call : calls) {
            EXPECT_EQ(call.address, "127.0.0.3");
            EXPECT_EQ(call.community, "second") << "the partner's own community";
            EXPECT_EQ(call.port, "1161");
            EXPECT_EQ(call.timeoutMs, 1500);
        }
    }
}

TEST(RedundancyPartnerCheck, NoQueryWaitsPastTheCommandsLimitWhateverTheSettings) {
    // A silent partner: every query waits its full time. The limit counts from the command's
    // arrival, so time already spent (on an earlier check, or waiting for the lock) counts too.
    const struct {
        const char* name;
        std::uint32_t retry;
        std::int32_t timeoutMs;
        // Time used up between the command's arrival and this check. With 82000 ms gone, 8000 of
        // the 90000 are left: one full wait of 5000 and one cut to 3000, although a third attempt
        // was allowed.
        std::uint32_t spentBefore;
        std::vector<std::int32_t> waits;  // of the queries made, in order
    } cases[] = {
        {"defaults", 2, 5000, 0, {5000, 5000}},
        // 12 queries of 7 s take 84 s; the 13th waits the 6 s left.
        {"the last query is cut to what is left", 20, 7000, 0,
         {7000, 7000, 7000, 7000, 7000, 7000, 7000, 7000, 7000, 7000, 7000, 7000, 6000}},
        {"time spent before the check", 3, 5000, 82000, {5000, 3000}},
        {"nothing left: no query", 3, 5000, kPartnerWaitLimitMs, {}},
        {"a single wait longer than the limit", 1, 2147483000, 0,
         {static_cast<std::int32_t>(kPartnerWaitLimitMs)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSettings settings = redundantSettings();
        settings.snmpGetRetry = c.retry;
        settings.snmpGetTimeout = c.timeoutMs;
        FakeClock clock;
        const std::uint32_t arrival = clock.now;
        clock.now += c.spentBefore;
        std::vector<std::int32_t> waits;
        const OutputSourceQueryFunction silent = [&](const char*, const char*, const char*,
                                                     std::int32_t timeout) {
            waits.push_back(timeout);
            // The silent partner costs the whole wait it was given. This is what makes the limit
            // come nearer from query to query.
            clock.now += static_cast<std::uint32_t>(timeout);
            return kSilent;
        };
        // The answer is the silent one even where no time was left for a query. A check that had
        // attempts but no time must not pass for one that was never to ask.
        EXPECT_EQ(checkPartner(settings, Card::Two, silent, {clock.tick(), arrival}), kSilent);
        EXPECT_EQ(waits, c.waits);
        // The unsigned difference holds across the wrap that the clock's start value brings about.
        EXPECT_LE(clock.now - arrival, std::max(kPartnerWaitLimitMs, c.spentBefore));
    }
}

// The partner's answer: set by the test, read by the query on the arbiter's threads. A result
// is two words with the alignment of one, which std::atomic would leave to libatomic.
class SharedAnswer {
public:
    explicit SharedAnswer(OutputSourceResult initial) : value_(initial) {}
    // Lets a test write partnerAnswer = source(3) while an arbiter is in use. Writer and reader
    // take the same lock, so a query never gets half of the old result and half of the new.
    SharedAnswer& operator=(OutputSourceResult value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = value;
        return *this;
    }
    OutputSourceResult load() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

private:
    // Mutable because load() is const and still has to lock it.
    mutable std::mutex mutex_;
    OutputSourceResult value_;
};

// Wires an arbiter to fakes that the tests steer through members: tick is the clock, partnerAnswer
// what the partner reports, queried the addresses asked, and log and launcher show what followed.
// A test either calls the arbiter directly, to see the decision alone, or goes through command(),
// which also carries it out.
class ArbiterTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = redundantSettings();
        // Shows up as "-d 3" in the sender's command lines expected below.
        settings.redundantUpsOffDelay = 3;
        environment.tickCount = [this] { return tick.load(); };
        // Records which card was asked and answers at once. The tick stays where it is, so tests
        // that need the time of a wait put in a query of their own.
        environment.query = [this](const char* address, const char*, const char*, std::int32_t) {
            std::lock_guard<std::mutex> lock(queryMutex);
            queried.push_back(address);
            return partnerAnswer.load();
        };
        environment.events = &events;
        files.directory = "/opt/ups/";
        files.script = "/opt/ups/doshutdown.sh";
        files.sender = "/opt/ups/vostrelcmd";
    }

    // The tests set settings and environment.query before they call this. The tick and the
    // partner's answer can still change afterwards, because the functions in environment read them
    // from the fixture at each call.
    RedundancyArbiter makeArbiter() { return RedundancyArbiter(settings, environment); }

    // Serves one shutdown command from peer as the agent does: the connection handler asks the
    // arbiter, tells the cards through the sender and starts the script.
    EventCode command(RedundancyArbiter& arbiter, fakes::FakeLauncher& with, const char* peer) {
        SenderCardSwitchOff cardSwitchOff(settings, with, files, events);
        ConnectionContext context;
        context.settings = &settings;
        context.events = &events;
        context.launcher = &with;
        context.files = files;
        context.redundancy = &arbiter;
        context.cardSwitchOff = &cardSwitchOff;
        fakes::FakeStream stream(peer, 40000);
        // The command is a text closed by a zero byte, which has to be added to the string
        // explicitly. The reply below ends in the same way.
        stream.incoming.push_back(std::string("NPS00010001") + '\0');
        const EventCode outcome = handleConnection(context, stream, peerOf(stream));
        // Ties the returned outcome to what the card receives: the first thing sent must be the
        // reply text of that very code. at() throws if nothing was sent.
        EXPECT_EQ(stream.sent.at(0), std::string(replyTextFor(outcome)) + '\0');
        return outcome;
    }

    AgentSettings settings;
    RedundancyEnvironment environment;
    AgentFiles files;
    // 10000 s after boot, which is past the default force-shutdown time. A first command that
    // finds its partner not feeding therefore checks it twice before it shuts down.
    std::atomic<std::uint32_t> tick{10000000};
    // A partner that does not feed, so a test that sets nothing else gets a shutdown from the
    // first command.
    SharedAnswer partnerAnswer{source(2)};
    // Guards queried, since a query runs on whichever thread brings the command.
    std::mutex queryMutex;
    std::vector<std::string> queried;
    fakes::FakeEventLog log;
    fakes::FakeConsole console;
    // Built from log and console, so it has to be declared after both: members are constructed in
    // the order of their declaration.
    EventReporter events{log, console};
    fakes::FakeLauncher launcher;
};

// The fake launcher's record of one start: its kind, then the program and its arguments. A restart
// adds " 1" at the end, as the case with restart expects.
const std::string kSender1 = "program /opt/ups/vostrelcmd -i 127.0.0.2 -p 7006 -d 3 -s";
const std::string kSender2 = "program /opt/ups/vostrelcmd -i 127.0.0.3 -p 7006 -d 3 -s";
const std::string kScript = "script /opt/ups/doshutdown.sh";

// The script must start in every case, whatever becomes of the senders. One that cannot start is
// still recorded as tried but there is nothing to wait for, and one that outlasts its bound leaves
// one error line per card.
TEST_F(ArbiterTest, ShutdownTellsBothCardsCardOneFirstThenStartsTheScript) {
    const struct {
        const char* name;
        std::int32_t upsOff;
        std::int32_t autoRestart;
        bool senderStarts;
        bool senderEnds;
        std::vector<std::string> started;
        std::size_t stillRunningLines;
    } cases[] = {
        {"switch-off enabled", 1, 0, true, true, {kSender1, kSender2, kScript}, 0},
        {"with restart", 1, 1, true, true, {kSender1 + " 1", kSender2 + " 1", kScript}, 0},
        {"switch-off disabled", 0, 1, true, true, {kScript}, 0},
        {"sender cannot start", 1, 0, false, true, {kSender1, kSender2, kScript}, 0},
        {"sender still running at the bound", 1, 0, true, false, {kSender1, kSender2, kScript}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.redundantUpsOff = c.upsOff;
        settings.upsAutoRestart = c.autoRestart;
        fakes::FakeLauncher caseLauncher;
        caseLauncher.programStarts = c.senderStarts;
        caseLauncher.programEnds = c.senderEnds;
        // The console belongs to the fixture and is shared by the cases, unlike the launcher and
        // the arbiter, so the lines of the case before must go.
        console.errors.clear();
        RedundancyArbiter arbiter = makeArbiter();

        // Card 2 commands; card 1 does not feed.
        EXPECT_EQ(command(arbiter, caseLauncher, "127.0.0.3"), Shut);
        EXPECT_EQ(caseLauncher.started, c.started);
        for (const std::string& directory : caseLauncher.directories) {
            EXPECT_EQ(directory, "/opt/ups/");
        }
        // Only senders that really started are waited for: two with the switch-off enabled, none
        // when it is disabled or the start fails.
        const std::size_t senders = c.upsOff != 0 && c.senderStarts ? 2 : 0;
        EXPECT_EQ(caseLauncher.programWaitBounds, std::vector<int>(senders, kSenderWaitLimitMs));
        // Each sender started was waited for with the bound, and the script to its end.
        EXPECT_EQ(caseLauncher.waits.load(), static_cast<int>(senders) + 1);
        EXPECT_EQ(console.errors.size(), c.stillRunningLines);
        EXPECT_EQ(arbiter.state().stateBits, 19u);
    }
}

// Asks the arbiter without the connection handler, so nothing is started and the flag can be seen
// by itself. It is set only for a shutdown with the switch-off enabled, because a held command
// must leave the cards feeding.
TEST_F(ArbiterTest, DecisionSaysWhetherToTellTheCards) {
    const struct {
        const char* name;
        std::int32_t upsOff;
        OutputSourceResult partnerAnswer;
        RedundantDecision decision;
    } cases[] = {
        {"shut down, switch-off enabled", 1, source(2), {Shut, true}},
        {"shut down, switch-off disabled", 0, source(2), {Shut, false}},
        {"held, switch-off enabled", 1, source(3), {Held2, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.redundantUpsOff = c.upsOff;
        partnerAnswer = c.partnerAnswer;
        // A new arbiter for each case: the tick stands still, so after the first shutdown the old
        // one would answer that it was already commanded.
        RedundancyArbiter arbiter = makeArbiter();
        const RedundantDecision decision = arbiter.arbitrateCommand(Card::Two);
        EXPECT_EQ(decision.verdict, c.decision.verdict);
        EXPECT_EQ(decision.switchCardsOff, c.decision.switchCardsOff);
    }
}

// Card 2 follows at the same tick as the held card 1, within the force-shutdown time, so it shuts
// down at once. The repeat 1000 ms later falls within the script delay. Of the three commands only
// the second starts anything, hence the single set of three starts.
TEST_F(ArbiterTest, HeldOrRepeatedCommandsStartNothing) {
    RedundancyArbiter arbiter = makeArbiter();
    partnerAnswer = source(3);
    EXPECT_EQ(command(arbiter, launcher, "127.0.0.2"), Held1);
    partnerAnswer = source(2);
    EXPECT_EQ(command(arbiter, launcher, "127.0.0.3"), Shut);
    tick += 1000;
    EXPECT_EQ(command(arbiter, launcher, "127.0.0.2"), Already);
    EXPECT_EQ(launcher.started, (std::vector<std::string>{kSender1, kSender2, kScript}));
}

TEST_F(ArbiterTest, OtherAddressesAreRefusedWithoutAQuery) {
    RedundancyArbiter arbiter = makeArbiter();
    EXPECT_EQ(arbiter.arbitrateCommand(identifyCard(settings, "127.0.0.4")).verdict,
              E::CommandError);
    // This address begins with the whole text of card 1's, so a comparison of the beginning alone
    // would take it for card 1.
    EXPECT_EQ(arbiter.arbitrateCommand(identifyCard(settings, "127.0.0.20")).verdict,
              E::CommandError);
    EXPECT_FALSE(arbiter.arbitrateCommand(Card::None).switchCardsOff);
    EXPECT_TRUE(queried.empty());
    EXPECT_TRUE(launcher.started.empty());
    EXPECT_EQ(arbiter.state().stateBits, 0u);
}

TEST_F(ArbiterTest, ScriptThatCannotStartAnswers3AndARepeatGets25) {
    // Without senders the count of waits below concerns the script alone.
    settings.redundantUpsOff = 0;
    launcher.scriptExists = false;
    RedundancyArbiter arbiter = makeArbiter();
    EXPECT_EQ(command(arbiter, launcher, "127.0.0.2"), E::CommandError);
    // No script process: nothing is waited for.
    EXPECT_EQ(launcher.waits.load(), 0);
    tick += 5000;
    // The shutdown was entered in the state when it was judged, before the script was tried. The
    // failed start does not take it back, so the other card is told that it is already commanded
    // and the script is not tried again.
    EXPECT_EQ(command(arbiter, launcher, "127.0.0.3"), Already);
}

TEST_F(ArbiterTest, ShutdownOnAPartnerThatDoesNotFeedRecordsItsLastAnswer) {
    const struct {
        Card sender;
        OutputSourceResult answer;
        std::uint32_t eventId;
        const char* text;
        const char* partner;
        // Attempts times checks. A silent partner uses both attempts in both checks, 2 * 2 = 4,
        // while an answer above zero ends each check at its first attempt, 1 * 2 = 2.
        std::size_t queries;
    } cases[] = {
        // Silent: two attempts in each of the two checks.
        {One, kSilent, eventIdOf(E::Ups2Status), "-5", "127.0.0.3", 4},
        // An answer above 0 ends each check after one attempt.
        {Two, source(2), eventIdOf(E::Ups1Status), "2", "127.0.0.2", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.sender));
        log.events.clear();
        queried.clear();
        partnerAnswer = c.answer;
        RedundancyArbiter arbiter = makeArbiter();
        EXPECT_EQ(arbiter.arbitrateCommand(c.sender).verdict, Shut);
        ASSERT_EQ(log.events.size(), 1u);
        EXPECT_EQ(log.events[0].id, c.eventId);
        EXPECT_EQ(log.events[0].insertion, c.text);
        EXPECT_EQ(queried, std::vector<std::string>(c.queries, c.partner));
    }
}

TEST_F(ArbiterTest, WithoutAttemptsNoQueryIsMadeAndTheShutdownRecordsZero) {
    // With no attempts the partner cannot be heard, and this counts as not feeding: the command
    // shuts down. The status event then carries 0 for a partner not asked, where a silent one
    // gives -5.
    settings.snmpGetRetry = 0;
    RedundancyArbiter arbiter = makeArbiter();
    EXPECT_EQ(arbiter.arbitrateCommand(Two).verdict, Shut);
    EXPECT_TRUE(queried.empty());
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].id, eventIdOf(E::Ups1Status));
    EXPECT_EQ(log.events[0].insertion, "0");
}

TEST_F(ArbiterTest, ASilentPartnerKeepsACommandNoLongerThanTheLimit) {
    // 1000 attempts of 5 s each, twice: without the limit card 1 would wait almost three hours.
    // Both partner checks of the command share the limit; the partner, not heard in time,
    // counts as not feeding, and the command shuts down with the partner's last answer.
    settings.snmpGetRetry = 1000;
    settings.snmpGetTimeout = 5000;
    std::vector<std::int32_t> waits;
    environment.query = [this, &waits](const char* address, const char*, const char*,
                                       std::int32_t timeoutMs) {
        queried.push_back(address);
        waits.push_back(timeoutMs);
        tick += static_cast<std::uint32_t>(timeoutMs);
        return kSilent;
    };
    RedundancyArbiter arbiter = makeArbiter();
    const std::uint32_t arrival = tick.load();
    EXPECT_EQ(arbiter.arbitrateCommand(One).verdict, Shut);
    EXPECT_EQ(tick.load() - arrival, kPartnerWaitLimitMs);
    // 18 waits of 5000 ms fill the limit of 90000 exactly. The first check uses all of it, so the
    // second has no time for a query and still reports the partner as silent.
    EXPECT_EQ(waits, std::vector<std::int32_t>(18, 5000));
    EXPECT_EQ(queried, std::vector<std::string>(18, "127.0.0.3"));
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].id, eventIdOf(E::Ups2Status));
    EXPECT_EQ(log.events[0].insertion, "-5");

    // A partner that answers within the limit still holds the command.
    tick += 3600000;
    queried.clear();
    environment.query = [this](const char* address, const char*, const char*, std::int32_t) {
        queried.push_back(address);
        // The call is added to the list before the comparison, so the first nine queries are
        // silent and the tenth answers. The tick does not move here, and the limit is not reached.
        return queried.size() < 10 ? kSilent : source(kOutputSourceNormal);
    };
    RedundancyArbiter fresh = makeArbiter();
    EXPECT_EQ(fresh.arbitrateCommand(One).verdict, Held1);
    EXPECT_EQ(queried.size(), 10u);
}

TEST_F(ArbiterTest, ACardWrittenWithLeadingZerosIsAskedAndToldByItsPlainAddress) {
    std::strcpy(settings.ups1Address, "127.000.000.002");
    std::strcpy(settings.ups2Address, "127.000.000.003");
    RedundancyArbiter arbiter = makeArbiter();
    partnerAnswer = source(3);
    EXPECT_EQ(command(arbiter, launcher, "127.0.0.2"), Held1);
    EXPECT_EQ(queried, std::vector<std::string>{"127.0.0.3"});
    partnerAnswer = source(2);
    EXPECT_EQ(command(arbiter, launcher, "127.0.0.3"), Shut);
    // The expected lines carry the plain addresses although the settings hold the zeros, so the
    // senders get the same form that the query used.
    EXPECT_EQ(launcher.started, (std::vector<std::string>{kSender1, kSender2, kScript}));
}

TEST_F(ArbiterTest, APartnerWithoutAUsableAddressIsNeitherAskedNorTold) {
    std::strcpy(settings.ups2Address, "ups-two");
    RedundancyArbiter arbiter = makeArbiter();
    // An answer that would hold the command if anyone asked for it. The shutdown thus shows that a
    // partner without a usable address is judged as silent.
    partnerAnswer = source(3);
    EXPECT_EQ(command(arbiter, launcher, "127.0.0.2"), Shut);
    EXPECT_TRUE(queried.empty());
    // Searched for and not taken by position, because this command runs through the connection
    // handler, which may report events of its own.
    const auto status = std::find_if(log.events.begin(), log.events.end(), [](const auto& e) {
        return e.id == eventIdOf(E::Ups2Status);
    });
    ASSERT_NE(status, log.events.end());
    EXPECT_EQ(status->insertion, "-5");
    // Card 2 has no address to send to, so its sender is left out, while card 1 is told and the
    // script starts as usual.
    EXPECT_EQ(launcher.started, (std::vector<std::string>{kSender1, kScript}));
}

TEST_F(ArbiterTest, CommandsArrivingTogetherAreJudgedOneAfterTheOther) {
    // Each query takes a while, so that unlocked judgements would overlap and both shut down.
    environment.query = [](const char*, const char*, const char*, std::int32_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return kSilent;
    };
    // Which thread comes first is not fixed, so several rounds give the two commands more chances
    // to overlap. Each round needs a new arbiter, since the shutdown of the round before would
    // still stand.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        log.events.clear();
        RedundancyArbiter arbiter = makeArbiter();
        // Neither expected result, so a thread that stored nothing would make the comparison below
        // fail.
        std::atomic<EventCode> first{E::CommandError};
        std::atomic<EventCode> second{E::CommandError};
        std::thread card1([&] { first = arbiter.arbitrateCommand(One).verdict; });
        std::thread card2([&] { second = arbiter.arbitrateCommand(Two).verdict; });
        card1.join();
        card2.join();
        // One of them shut down; the other found the shutdown issued.
        EXPECT_EQ((std::set<EventCode>{first.load(), second.load()}),
                  (std::set<EventCode>{Shut, Already}))
            << codeNumber(first.load()) << " and " << codeNumber(second.load());
        // The status event belongs to the shutdown. A second one would mean that both commands had
        // been judged from the idle state.
        EXPECT_EQ(log.events.size(), 1u);
        EXPECT_EQ(arbiter.state().stateBits, 19u);
    }
}

// What a drill asks: the verdict a command would get now, with a real query of the partner, and
// the state left exactly as it was, so that a real command right after is judged as if no drill
// had come.
TEST_F(ArbiterTest, AForecastAsksThePartnerAndChangesNothing) {
    partnerAnswer = source(3);
    RedundancyArbiter arbiter = makeArbiter();
    const RedundantForecast forecast = arbiter.forecastCommand(One);
    EXPECT_EQ(forecast.verdict, E::Ups1Held);
    EXPECT_FALSE(forecast.switchCardsOff);
    EXPECT_EQ(forecast.partner, Two);
    EXPECT_EQ(forecast.partnerAnswer, source(3));
    // Says that the verdict itself depended on the partner's answer. The next test has forecasts
    // where the partner is asked only for the report.
    EXPECT_TRUE(forecast.judgementAsked);
    EXPECT_FALSE(forecast.budgetSpent);
    EXPECT_EQ(forecast.elapsedMs, 10000000u) << "no timer reset yet: the time since boot";
    EXPECT_EQ(queried, std::vector<std::string>{"127.0.0.3"});
    EXPECT_EQ(arbiter.state().stateBits, 0u);
    EXPECT_EQ(arbiter.state().timerTick, 0u);
    EXPECT_TRUE(log.events.empty());

    // The real command that follows is the first: it asks the partner itself and is held.
    tick += 500;
    EXPECT_EQ(arbiter.arbitrateCommand(One).verdict, E::Ups1Held);
    // Two queries, one for the forecast and one for the command: the answer given to the drill is
    // not kept for the real decision.
    EXPECT_EQ(queried, (std::vector<std::string>{"127.0.0.3", "127.0.0.3"}));
    EXPECT_EQ(arbiter.state().stateBits, 1u);
    EXPECT_EQ(arbiter.state().timerTick, 10000500u);
}

TEST_F(ArbiterTest, AForecastFromAHeldCommandAsksThePartnerForTheReportOnly) {
    partnerAnswer = source(5);
    settings.forceShutdownTime = kMinute;
    settings.redundantUpsOff = 1;
    RedundancyArbiter arbiter = makeArbiter();
    ASSERT_EQ(arbiter.arbitrateCommand(One).verdict, E::Ups1Held);
    tick += 30000;
    queried.clear();

    const RedundantForecast again = arbiter.forecastCommand(One);
    EXPECT_EQ(again.verdict, E::Ups1Held);
    // A repeat from the held card stays held whatever the partner says, so the query was not
    // needed for the verdict, yet its answer is in the report.
    EXPECT_FALSE(again.judgementAsked);
    EXPECT_EQ(again.partnerAnswer, source(5));
    // The forecast brings along the state it was judged on, here card 1 held, and the time since
    // the timer was reset.
    EXPECT_EQ(again.state.stateBits, 1u);
    EXPECT_EQ(again.elapsedMs, 30000u);

    // Card 2 within the force-shutdown time: a shutdown without a query, the cards told first.
    const RedundantForecast other = arbiter.forecastCommand(Two);
    EXPECT_EQ(other.verdict, Shut);
    EXPECT_TRUE(other.switchCardsOff);
    EXPECT_FALSE(other.judgementAsked);
    EXPECT_EQ(other.partner, One);
    // One query for each forecast, to the partner of the card in question. The partner's value
    // ends each check at its first attempt.
    EXPECT_EQ(queried, (std::vector<std::string>{"127.0.0.3", "127.0.0.2"}));
    EXPECT_EQ(arbiter.state().stateBits, 1u);
    EXPECT_EQ(arbiter.state().timerTick, 10000000u);
    EXPECT_TRUE(log.events.empty());
}

TEST_F(ArbiterTest, AForecastAsksOnceWhereACommandWouldAskTwice) {
    // Past the force-shutdown time a command from the idle state asks twice: once to see
    // whether the partner feeds, again before it shuts down. The forecast asks once (every
    // attempt of one check) and records no status event.
    partnerAnswer = kSilent;
    settings.snmpGetRetry = 2;
    RedundancyArbiter arbiter = makeArbiter();
    const RedundantForecast forecast = arbiter.forecastCommand(Two);
    EXPECT_EQ(forecast.verdict, Shut);
    EXPECT_TRUE(forecast.judgementAsked);
    EXPECT_EQ(forecast.partnerAnswer, kSilent);
    // Both attempts of a single check. A real command in this place would make four queries, two
    // checks of two attempts.
    EXPECT_EQ(queried, (std::vector<std::string>{"127.0.0.2", "127.0.0.2"}));
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(arbiter.state().stateBits, 0u);
}

TEST_F(ArbiterTest, AForecastsQueriesStayWithinItsBudget) {
    settings.snmpGetRetry = 10;
    settings.snmpGetTimeout = 8000;
    std::vector<std::int32_t> waits;
    environment.query = [this, &waits](const char*, const char*, const char*,
                                       std::int32_t timeoutMs) {
        waits.push_back(timeoutMs);
        tick += static_cast<std::uint32_t>(timeoutMs);  // a silent partner: the whole wait
        return kSilent;
    };
    RedundancyArbiter arbiter = makeArbiter();
    const RedundantForecast forecast = arbiter.forecastCommand(One);
    EXPECT_TRUE(forecast.budgetSpent);
    EXPECT_EQ(forecast.partnerAnswer, kSilent);
    // 8000 + 8000 + 4000 = 20000 ms: the third wait is cut to what is left, and seven of the ten
    // attempts are not made. A forecast gets much less time than the 90000 ms of a command.
    EXPECT_EQ(waits, (std::vector<std::int32_t>{8000, 8000, 4000}));
}

TEST_F(ArbiterTest, AForecastHoldsNoLockWhileItAsks) {
    // The forecast's query waits until a real command has been judged; a forecast that held
    // the arbitration's lock would keep the card's command waiting behind it.
    std::promise<void> commandJudged;
    std::shared_future<void> judged = commandJudged.get_future().share();
    std::atomic<int> calls{0};
    environment.query = [&](const char*, const char*, const char*, std::int32_t) {
        // Only the first query, the forecast's, waits. The command's own query must pass straight
        // through, or both would wait for a signal that is given after the command. The bound of
        // 10 s makes a mistake a failed test and not a hang.
        if (calls++ == 0) {
            EXPECT_EQ(judged.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        }
        return source(3);
    };
    RedundancyArbiter arbiter = makeArbiter();
    // The verdict is held because the forecast uses the state from before card 2's command. With
    // card 2 already held at the same tick, card 1 would get a shutdown.
    std::thread drill([&] { EXPECT_EQ(arbiter.forecastCommand(One).verdict, E::Ups1Held); });
    // The command must not be sent before the forecast is inside its query, or the two would not
    // overlap and the test would prove nothing.
    for (int i = 0; i < 10000 && calls.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(calls.load(), 1) << "the forecast did not ask";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(arbiter.arbitrateCommand(Two).verdict, E::Ups2Held);
    // Half of the 10 s that the forecast's query can wait, so a command stuck behind it would be
    // over this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    commandJudged.set_value();
    // The thread uses the arbiter and the locals above by reference, so it has to end before they
    // do. After it the state shows card 2's hold alone: the forecast that finished later wrote
    // nothing back.
    drill.join();
    EXPECT_EQ(arbiter.state().stateBits, 2u);
}

}  // namespace
}  // namespace vostrel
