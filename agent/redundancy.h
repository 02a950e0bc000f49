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
#include "platform/process.h"

namespace vostrel {

// Bits of RedundancyState::stateBits.
constexpr std::uint32_t kCard1Commanded = 1;
constexpr std::uint32_t kCard2Commanded = 2;
constexpr std::uint32_t kShutdownIssued = 16;

// The port on which the cards take card commands from the sender.
constexpr int kCardCommandPort = 7006;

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

// Card 1 when the address text equals ups1Address, else card 2 when it equals ups2Address,
// else None. The comparison is exact text, without numeric conversion.
Card identifyCard(const AgentSettings& settings, const char* address);

// Milliseconds from timerTick to now on the wrapping millisecond counter.
std::uint32_t elapsedSince(std::uint32_t timerTick, std::uint32_t now);

// One partner check: returns the answer of the output-source queries made for the partner card.
using PartnerCheck = std::function<std::int32_t(Card partner)>;

// The outcome of judging one command.
struct Judgement {
    // CommandOk (shut down now), or the held or dropped command's code (Ups1Held to
    // AlreadyCommanded).
    EventCode verdict = EventCode::CommandOk;
    // Ups1Status or Ups2Status when the partner's status is to be recorded (a shutdown that
    // asked the partner); partnerAnswer is then its text.
    std::optional<EventCode> statusEvent;
    std::int32_t partnerAnswer = 0;
};

// Judges a shutdown command from sender (card 1 or 2) that entered at tick `now`, changing
// state as the judgement tables say. scriptDelayMs and forceShutdownMs are compared unsigned.
Judgement judgeCommand(RedundancyState& state, Card sender, std::uint32_t now,
                       std::uint32_t scriptDelayMs, std::uint32_t forceShutdownMs,
                       const PartnerCheck& checkPartner);

// Asks one card for its output source: OutputSourceQuery(address, port, community, timeout).
using OutputSourceQueryFunction = std::function<std::int32_t(
    const char* address, const char* port, const char* community, std::int32_t timeoutMs)>;

// Makes up to snmpGetRetry queries of the partner card with the partner's community and
// returns the last result; stops at the first result above 0. With snmpGetRetry 0 no query is
// made and the answer is 0.
std::int32_t checkPartner(const AgentSettings& settings, Card partner,
                          const OutputSourceQueryFunction& query);

// The sender's arguments that tell the card at cardAddress to switch its UPS off:
// "-i <address> -p 7006 -d <delay> -s", with " 1" added when the UPS is to restart.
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
    std::int32_t partnerAnswer = 0;
    // The judgement itself used the partner's answer; when false the answer was asked for the
    // report only (the state decides without it).
    bool judgementAsked = false;
    // The forecast's query budget ran out before the partner answered.
    bool budgetSpent = false;
    // The state the judgement started from, and the time since its last timer reset.
    RedundancyState state;
    std::uint32_t elapsedMs = 0;
};

// The redundant-mode arbitration, which decides on the shutdown commands of the two cards.
class RedundantArbitration {
public:
    virtual ~RedundantArbitration() = default;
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
class RedundancyArbiter final : public RedundantArbitration {
public:
    RedundancyArbiter(const AgentSettings& settings, RedundancyEnvironment environment);

    // Judges one shutdown command from the card and returns the decision; Card::None is
    // refused with CommandError, without a query. One lock is held from reading the tick count
    // to the last change of the state, partner checks included, so that commands are judged
    // strictly one after another.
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
