// Redundant mode: the computer hangs on two UPS units, either of which can carry it alone. A
// shutdown command from one card is held while the partner card's UPS still feeds its output;
// the computer is shut down when both cards have commanded within the force-shutdown time, or
// when the partner no longer feeds. Before the shutdown script runs, both cards can be told to
// switch their UPS off after a delay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_files.h"
#include "agent/agent_settings.h"
#include "agent/event_reporting.h"
#include "agent/output_source_query.h"
#include "platform/process.h"

namespace vostrel {

// Bits of RedundancyState::stateBits.
constexpr std::uint32_t kCard1Commanded = 1;
constexpr std::uint32_t kCard2Commanded = 2;
constexpr std::uint32_t kShutdownIssued = 16;

// How long the agent waits for each sender it starts. The sender bounds its own connection and
// reply to 4 seconds; the rest allows for starting it on a loaded machine. A sender still running
// then is left to finish on its own.
constexpr int kSenderWaitLimitMs = 10000;

// What the agent remembers between commands, in memory only; both fields start at 0.
struct RedundancyState {
    std::uint32_t stateBits = 0;
    // The tick count of the last timer reset.
    std::uint32_t timerTick = 0;
};

enum class Card { None = 0, One = 1, Two = 2 };

// How a card's address is written in the configuration.
enum class CardAddressSpelling {
    NotSet,      // empty
    Plain,       // four decimal numbers without leading zeros
    WithZeros,   // four decimal numbers, some with leading zeros, read as decimal all the same
    NotAnAddress // anything else: a name, a shortened or hexadecimal form, a number above 255
};

// The card's configured address as the agent uses it everywhere (to recognise the card's
// commands, to ask it over SNMP and to tell it to switch off): read as four decimal numbers and
// written without leading zeros. Empty when the address is not set or not such an address.
// spelling, when given, says how it was written.
std::string cardAddress(const AgentSettings& settings, Card card,
                        CardAddressSpelling* spelling = nullptr);

// Card 1 when the peer's address is card 1's address, else card 2 when it is card 2's, else
// None. Addresses are compared as numbers, so a configured 127.000.000.002 is the peer
// 127.0.0.2; a card whose address is not set or not an address is never recognised.
Card identifyCard(const AgentSettings& settings, const char* address);

// Milliseconds from timerTick to now on the wrapping millisecond counter.
std::uint32_t elapsedSince(std::uint32_t timerTick, std::uint32_t now);

// The longest time one command waits on the partner card: its wait for the arbitration (behind
// another card's command) and all the queries of its partner checks together, counted from the
// moment the command is handed to the arbitration. A query never waits past it, and none starts
// after it; a partner not heard by then counts as not feeding. With the 2 seconds a card's text
// may take to arrive, the 10 seconds the agent waits for each of the two senders that tell the
// cards to switch off and the start of the script, a card's command is answered within two
// minutes whatever the settings.
constexpr std::uint32_t kPartnerWaitLimitMs = 90000;

// The longest the partner checks of one command would take with these settings if no limit
// applied: two checks (the second judgement asks again) of snmpGetRetry attempts of
// snmpGetTimeout each, in milliseconds.
std::uint64_t unlimitedPartnerWaitMs(const AgentSettings& settings);

// The end of one command's time for the partner on the millisecond tick counter.
struct PartnerDeadline {
    std::function<std::uint32_t()> tickCount;
    std::uint32_t start = 0;  // the tick at which the command was handed to the arbitration
    std::uint32_t limitMs = kPartnerWaitLimitMs;
};

// True when the arbitration counts the answer as the partner's UPS feeding its output: normal
// or battery.
bool isFeeding(const OutputSourceResult& answer);

// One partner check: returns the answer of the output-source queries made for the partner card.
using PartnerCheck = std::function<OutputSourceResult(Card partner)>;

// The outcome of judging one command.
struct Judgement {
    // CommandOk (shut down now), or the held or dropped command's code (Ups1Held to
    // AlreadyCommanded).
    EventCode verdict = EventCode::CommandOk;
    // Ups1Status or Ups2Status when the partner's status is to be recorded (a shutdown that
    // asked the partner); partnerAnswer is then the answer of the last check, whose number the
    // event carries.
    std::optional<EventCode> statusEvent;
    OutputSourceResult partnerAnswer = QueryFailure::NotAsked;
};

// Judges a shutdown command from sender (card 1 or 2) that entered at tick `now`, changing
// state as the judgement tables say. scriptDelayMs and forceShutdownMs are compared unsigned.
Judgement judgeCommand(RedundancyState& state, Card sender, std::uint32_t now,
                       std::uint32_t scriptDelayMs, std::uint32_t forceShutdownMs,
                       const PartnerCheck& checkPartner);

// Asks one card for its output source, as OutputSourceQuery does with the agent's SNMP
// enterprise: the card's address (dotted IPv4 text), the SNMP port as decimal text, the
// community and the wait in milliseconds.
using OutputSourceQueryFunction = std::function<OutputSourceResult(
    const char* address, const char* port, const char* community, std::int32_t timeoutMs)>;

// Makes up to snmpGetRetry queries of the partner card with the partner's community and
// returns the last result; stops at the first result with a value. Each query waits
// snmpGetTimeout, but never past the deadline, and no query starts once it has passed. With
// snmpGetRetry 0 no query is made and the answer is NotAsked; when the deadline has passed
// before the first query, or the partner's address is not set or no address, none is made and
// the answer is NoAnswer: the partner was not heard.
OutputSourceResult checkPartner(const AgentSettings& settings, Card partner,
                                const OutputSourceQueryFunction& query,
                                const PartnerDeadline& deadline);

// The sender's arguments that tell the card at cardAddress to switch its UPS off:
// "-i <address> -p <kCommandPort> -d <delay> -s", with " 1" added when the UPS is to restart.
std::vector<std::string> senderArguments(const AgentSettings& settings, const char* cardAddress);

// What the arbitration decided for one command from a card. Its caller carries it out.
struct RedundantDecision {
    // CommandOk: shut down now; otherwise the held or dropped command's code (Ups1Held to
    // AlreadyCommanded), which is also the connection's outcome. CommandError for a sender
    // that is neither card.
    EventCode verdict = EventCode::CommandError;
    // Both cards are to be told to switch their UPS off before the script starts
    // ("REDUNDANT_UPS_OFF=" on and the verdict is to shut down now).
    bool switchCardsOff = false;
};

// The most a forecast spends on asking the partner card: with the default settings (2 attempts
// of 5 s) a check takes at most 10 s, and a forecast asks once. A forecast never holds the
// arbitration's lock while it asks, so this bounds only how long a drill takes.
constexpr int kForecastQueryBudgetMs = 20000;

// What a shutdown command from one card would get now, worked out on a copy of the state with a
// real query of the partner card, without changing the state or its timer and without
// recording anything.
struct RedundantForecast {
    // What arbitrateCommand would decide, as in RedundantDecision.
    EventCode verdict = EventCode::CommandError;
    bool switchCardsOff = false;
    // The partner card (the other card) and its answer to the output-source query made now.
    // A judgement that needs the partner's answer twice is given the same answer again.
    Card partner = Card::None;
    OutputSourceResult partnerAnswer = QueryFailure::NotAsked;
    // The judgement itself used the partner's answer; when false the answer was asked for the
    // report only (the state decides without it).
    bool judgementAsked = false;
    // The forecast's query budget ran out before the partner answered.
    bool budgetSpent = false;
    // The state the judgement started from, and the time since its last timer reset.
    RedundancyState state;
    std::uint32_t elapsedMs = 0;
};

// What the connection handler and the drill ask about a card's shutdown command in redundant
// mode; RedundancyArbiter below is the agent's own, tests and the fuzzer script their own.
class CommandArbiter {
public:
    virtual ~CommandArbiter() = default;
    virtual RedundantDecision arbitrateCommand(Card sender) = 0;
    // What a command from the card would get now; changes nothing. Card::None gives
    // CommandError without a query.
    virtual RedundantForecast forecastCommand(Card sender) = 0;
};

// Tells one card to switch its UPS off.
class CardSwitchOff {
public:
    virtual ~CardSwitchOff() = default;
    virtual void tellCardToSwitchOff(const char* cardAddress) = 0;
};

// What the arbitration needs from outside; tests replace each part.
struct RedundancyEnvironment {
    std::function<std::uint32_t()> tickCount;
    OutputSourceQueryFunction query;
    EventReporter* events = nullptr;
};

// The arbitration for one agent process. settings must be filled before the first command and
// outlive the arbiter.
class RedundancyArbiter final : public CommandArbiter {
public:
    RedundancyArbiter(const AgentSettings& settings, RedundancyEnvironment environment);

    // Judges one shutdown command from the card and returns the decision; Card::None is
    // refused with CommandError, without a query. One lock is held from reading the tick count
    // to the last change of the state, partner checks included, so that commands are judged
    // strictly one after another. The command's time for the partner (kPartnerWaitLimitMs)
    // starts before the lock is taken.
    RedundantDecision arbitrateCommand(Card sender) override;

    // Judges a copy of the state, taken under the lock, after the lock is released: the
    // partner's queries never keep a card's command waiting. The partner is asked with the
    // command's attempts and wait, within kForecastQueryBudgetMs in all.
    RedundantForecast forecastCommand(Card sender) override;

    // A copy of the state, taken under the lock.
    RedundancyState state();

private:
    const AgentSettings& settings_;
    RedundancyEnvironment environment_;
    std::mutex mutex_;
    RedundancyState state_;
};

// Tells a card to switch off by starting the sender beside the agent with senderArguments and
// waiting for it up to waitLimitMs; a sender still running then is left to finish on its own,
// and one that does not start is passed over. settings, launcher and events must outlive it.
class SenderCardSwitchOff final : public CardSwitchOff {
public:
    SenderCardSwitchOff(const AgentSettings& settings, platform::ProcessLauncher& launcher,
                        AgentFiles files, EventReporter& events,
                        int waitLimitMs = kSenderWaitLimitMs);

    void tellCardToSwitchOff(const char* cardAddress) override;

private:
    const AgentSettings& settings_;
    platform::ProcessLauncher& launcher_;
    const AgentFiles files_;
    EventReporter& events_;
    const int waitLimitMs_;
};

}  // namespace vostrel
