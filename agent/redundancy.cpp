#include "agent/redundancy.h"

#include <cstring>
#include <utility>

#include "agent/allowed_senders.h"

namespace vostrel {

namespace {

constexpr const char* kSenderStillRunning =
    "警告: vostrelcmdが時間内に終了しません。待たずに次へ進みます。";

Card partnerOf(Card card) { return card == Card::One ? Card::Two : Card::One; }

std::uint32_t bitOf(Card card) { return card == Card::One ? kCard1Commanded : kCard2Commanded; }

// The second judgement, for a command that leaves both cards commanded (state 3). elapsed is
// the time computed when the command entered, also after a timer reset by the first judgement.
Judgement secondJudgement(RedundancyState& state, Card sender, std::uint32_t now,
                          std::uint32_t elapsed, std::uint32_t forceShutdownMs,
                          const PartnerCheck& checkPartner) {
    Judgement judgement;
    if (elapsed <= forceShutdownMs) {
        state.stateBits = kCard1Commanded | kCard2Commanded | kShutdownIssued;
        return judgement;
    }
    const OutputSourceResult answer = checkPartner(partnerOf(sender));
    if (answer.is(kOutputSourceNormal)) {
        state.stateBits = bitOf(sender);
        state.timerTick = now;
        judgement.verdict =
            sender == Card::One ? EventCode::Ups2Restored : EventCode::Ups1Restored;
        return judgement;
    }
    judgement.statusEvent = sender == Card::One ? EventCode::Ups2Status : EventCode::Ups1Status;
    judgement.partnerAnswer = answer;
    state.stateBits |= bitOf(sender) | kShutdownIssued;
    return judgement;
}

}  // namespace

bool isFeeding(const OutputSourceResult& answer) {
    return answer.is(kOutputSourceNormal) || answer.is(kOutputSourceBattery);
}

std::string cardAddress(const AgentSettings& settings, Card card,
                        CardAddressSpelling* spelling) {
    const char* text = card == Card::One ? settings.ups1Address : settings.ups2Address;
    CardAddressSpelling found = CardAddressSpelling::NotSet;
    std::string address;
    std::uint32_t number = 0;
    bool plain = false;
    if (card == Card::None || text[0] == '\0') {
        found = CardAddressSpelling::NotSet;
    } else if (!parseDecimalAddress(text, std::strlen(text), number, plain)) {
        found = CardAddressSpelling::NotAnAddress;
    } else {
        found = plain ? CardAddressSpelling::Plain : CardAddressSpelling::WithZeros;
        address = dottedAddress(number);
    }
    if (spelling != nullptr) *spelling = found;
    return address;
}

Card identifyCard(const AgentSettings& settings, const char* address) {
    if (address == nullptr) return Card::None;
    for (Card card : {Card::One, Card::Two}) {
        const std::string configured = cardAddress(settings, card);
        if (!configured.empty() && configured == address) return card;
    }
    return Card::None;
}

std::uint64_t unlimitedPartnerWaitMs(const AgentSettings& settings) {
    const std::uint64_t attempt =
        settings.snmpGetTimeout > 0 ? static_cast<std::uint64_t>(settings.snmpGetTimeout) : 0;
    return 2 * static_cast<std::uint64_t>(settings.snmpGetRetry) * attempt;
}

std::uint32_t elapsedSince(std::uint32_t timerTick, std::uint32_t now) {
    // Modulo 2^32, so that a wrap of the counter between the two readings costs nothing.
    return now - timerTick;
}

Judgement judgeCommand(RedundancyState& state, Card sender, std::uint32_t now,
                       std::uint32_t scriptDelayMs, std::uint32_t forceShutdownMs,
                       const PartnerCheck& checkPartner) {
    const std::uint32_t elapsed = elapsedSince(state.timerTick, now);
    const std::uint32_t own = bitOf(sender);
    const std::uint32_t other = bitOf(partnerOf(sender));
    const EventCode heldVerdict = sender == Card::One ? EventCode::Ups1Held : EventCode::Ups2Held;

    Judgement judgement;
    std::uint32_t bits = state.stateBits;
    if ((bits & kShutdownIssued) != 0) {
        if (elapsed < scriptDelayMs) {
            judgement.verdict = EventCode::AlreadyCommanded;
            return judgement;
        }
        // Once the script delay has passed, an issued shutdown is judged like the idle state.
        bits = 0;
    }

    if (bits == own) {
        judgement.verdict = heldVerdict;
        return judgement;
    }
    if (bits == other) {
        state.stateBits = kCard1Commanded | kCard2Commanded;
        return secondJudgement(state, sender, now, elapsed, forceShutdownMs, checkPartner);
    }

    // Idle (no other value lasts between commands).
    const OutputSourceResult answer = checkPartner(partnerOf(sender));
    state.timerTick = now;
    if (isFeeding(answer)) {
        state.stateBits = own;
        judgement.verdict = heldVerdict;
        return judgement;
    }
    state.stateBits = kCard1Commanded | kCard2Commanded;
    return secondJudgement(state, sender, now, elapsed, forceShutdownMs, checkPartner);
}

OutputSourceResult checkPartner(const AgentSettings& settings, Card partner,
                                const OutputSourceQueryFunction& query,
                                const PartnerDeadline& deadline) {
    if (settings.snmpGetRetry == 0) return QueryFailure::NotAsked;
    // The partner is asked at its address in the plain form, which the socket layer reads as
    // written (inet_addr would read a leading zero as octal). A card whose address is not set
    // or no address is never asked: as text, it would become the broadcast address.
    const std::string address = cardAddress(settings, partner);
    if (address.empty()) return QueryFailure::NoAnswer;
    const char* community = partner == Card::One ? settings.ups1Community : settings.ups2Community;
    const std::string port = std::to_string(settings.snmpPort);
    OutputSourceResult answer = QueryFailure::NoAnswer;
    for (std::uint32_t attempt = 0; attempt < settings.snmpGetRetry; ++attempt) {
        // Modulo 2^32, like every elapsed time on the tick counter.
        const std::uint32_t used = deadline.tickCount() - deadline.start;
        if (used >= deadline.limitMs) break;
        const std::uint32_t left = deadline.limitMs - used;
        const std::int32_t wait =
            static_cast<std::uint32_t>(settings.snmpGetTimeout) < left
                ? settings.snmpGetTimeout
                : static_cast<std::int32_t>(left);
        answer = query(address.c_str(), port.c_str(), community, wait);
        if (answer.hasValue()) break;
    }
    return answer;
}

std::vector<std::string> senderArguments(const AgentSettings& settings, const char* cardAddress) {
    std::vector<std::string> arguments{"-i",
                                       cardAddress,
                                       "-p",
                                       std::to_string(kCommandPort),
                                       "-d",
                                       std::to_string(settings.redundantUpsOffDelay),
                                       "-s"};
    if (settings.upsAutoRestart != 0) arguments.push_back("1");
    return arguments;
}

RedundancyArbiter::RedundancyArbiter(const AgentSettings& settings,
                                     RedundancyEnvironment environment)
    : settings_(settings), environment_(std::move(environment)) {}

RedundantDecision RedundancyArbiter::arbitrateCommand(Card sender) {
    RedundantDecision decision;
    if (sender == Card::None) return decision;

    // The command's time for the partner counts from here, its wait for the lock included: a
    // command judged behind another one that waited long on a silent partner must not wait as
    // long again.
    const PartnerDeadline deadline{environment_.tickCount, environment_.tickCount(),
                                   kPartnerWaitLimitMs};
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t now = environment_.tickCount();
    const PartnerCheck check = [this, &deadline](Card partner) {
        return checkPartner(settings_, partner, environment_.query, deadline);
    };
    RedundancyState next = state_;
    const Judgement judgement =
        judgeCommand(next, sender, now, static_cast<std::uint32_t>(settings_.scriptDelayTime),
                     static_cast<std::uint32_t>(settings_.forceShutdownTime), check);
    // The partner's status is recorded before the state changes, still under the lock. The
    // event carries the answer as its number.
    if (judgement.statusEvent) {
        environment_.events->report(*judgement.statusEvent,
                                    std::to_string(resultNumber(judgement.partnerAnswer)));
    }
    state_ = next;
    decision.verdict = judgement.verdict;
    decision.switchCardsOff =
        judgement.verdict == EventCode::CommandOk && settings_.redundantUpsOff != 0;
    return decision;
}

RedundantForecast RedundancyArbiter::forecastCommand(Card sender) {
    RedundantForecast forecast;
    if (sender == Card::None) return forecast;
    std::uint32_t now = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now = environment_.tickCount();
        forecast.state = state_;
    }
    forecast.partner = partnerOf(sender);
    forecast.elapsedMs = elapsedSince(forecast.state.timerTick, now);

    // The partner is asked as a command asks it, within the forecast's own budget.
    const PartnerDeadline deadline{environment_.tickCount, environment_.tickCount(),
                                   static_cast<std::uint32_t>(kForecastQueryBudgetMs)};
    std::optional<OutputSourceResult> answer;
    const auto askOnce = [&] {
        if (!answer) {
            answer = checkPartner(settings_, forecast.partner, environment_.query, deadline);
            forecast.budgetSpent =
                environment_.tickCount() - deadline.start >= deadline.limitMs;
        }
        return *answer;
    };
    const PartnerCheck check = [&](Card) {
        forecast.judgementAsked = true;
        return askOnce();
    };
    RedundancyState scratch = forecast.state;
    const Judgement judgement =
        judgeCommand(scratch, sender, now, static_cast<std::uint32_t>(settings_.scriptDelayTime),
                     static_cast<std::uint32_t>(settings_.forceShutdownTime), check);
    forecast.partnerAnswer = askOnce();
    forecast.verdict = judgement.verdict;
    forecast.switchCardsOff =
        judgement.verdict == EventCode::CommandOk && settings_.redundantUpsOff != 0;
    return forecast;
}

RedundancyState RedundancyArbiter::state() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

SenderCardSwitchOff::SenderCardSwitchOff(const AgentSettings& settings,
                                         platform::ProcessLauncher& launcher, AgentFiles files,
                                         EventReporter& events, int waitLimitMs)
    : settings_(settings),
      launcher_(launcher),
      files_(std::move(files)),
      events_(events),
      waitLimitMs_(waitLimitMs) {}

void SenderCardSwitchOff::tellCardToSwitchOff(const char* cardAddress) {
    std::unique_ptr<platform::ChildProcess> sender = launcher_.startProgram(
        files_.sender, senderArguments(settings_, cardAddress), files_.directory);
    // A sender that does not start is passed over; the shutdown goes on.
    if (!sender) return;
    if (!sender->waitFor(waitLimitMs_)) events_.errorLine(kSenderStillRunning);
}

}  // namespace vostrel
