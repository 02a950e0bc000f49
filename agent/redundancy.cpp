#include "agent/redundancy.h"

#include <cstring>
#include <utility>

#include "agent/output_source_query.h"

namespace vostrel {

namespace {

constexpr const char* kSenderStillRunning =
    "警告: vostrelcmdが時間内に終了しません。待たずに次へ進みます。";

Card partnerOf(Card card) { return card == Card::One ? Card::Two : Card::One; }

std::uint32_t bitOf(Card card) { return card == Card::One ? kCard1Commanded : kCard2Commanded; }

bool isFeeding(std::int32_t answer) {
    return answer == kOutputSourceNormal || answer == kOutputSourceBattery;
}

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
    const std::int32_t answer = checkPartner(partnerOf(sender));
    if (answer == kOutputSourceNormal) {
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

Card identifyCard(const AgentSettings& settings, const char* address) {
    if (address == nullptr) return Card::None;
    if (std::strcmp(address, settings.ups1Address) == 0) return Card::One;
    if (std::strcmp(address, settings.ups2Address) == 0) return Card::Two;
    return Card::None;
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
    const std::int32_t answer = checkPartner(partnerOf(sender));
    state.timerTick = now;
    if (isFeeding(answer)) {
        state.stateBits = own;
        judgement.verdict = heldVerdict;
        return judgement;
    }
    state.stateBits = kCard1Commanded | kCard2Commanded;
    return secondJudgement(state, sender, now, elapsed, forceShutdownMs, checkPartner);
}

std::int32_t checkPartner(const AgentSettings& settings, Card partner,
                          const OutputSourceQueryFunction& query) {
    const char* address = partner == Card::One ? settings.ups1Address : settings.ups2Address;
    const char* community = partner == Card::One ? settings.ups1Community : settings.ups2Community;
    const std::string port = std::to_string(settings.snmpPort);
    std::int32_t answer = 0;
    for (std::uint32_t attempt = 0; attempt < settings.snmpGetRetry; ++attempt) {
        answer = query(address, port.c_str(), community, settings.snmpGetTimeout);
        if (answer > 0) break;
    }
    return answer;
}

std::vector<std::string> senderArguments(const AgentSettings& settings, const char* cardAddress) {
    std::vector<std::string> arguments{"-i",
                                       cardAddress,
                                       "-p",
                                       std::to_string(kCardCommandPort),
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

    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t now = environment_.tickCount();
    const PartnerCheck check = [this](Card partner) {
        return checkPartner(settings_, partner, environment_.query);
    };
    RedundancyState next = state_;
    const Judgement judgement =
        judgeCommand(next, sender, now, static_cast<std::uint32_t>(settings_.scriptDelayTime),
                     static_cast<std::uint32_t>(settings_.forceShutdownTime), check);
    // The partner's status is recorded before the state changes, still under the lock.
    if (judgement.statusEvent) {
        environment_.events->report(*judgement.statusEvent,
                                    std::to_string(judgement.partnerAnswer));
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

    // Each attempt waits no longer than the budget leaves; once it is spent, attempts count
    // as unanswered without a datagram.
    const std::uint32_t budgetStart = environment_.tickCount();
    const OutputSourceQueryFunction query = [this, budgetStart, &forecast](
                                                const char* address, const char* port,
                                                const char* community, std::int32_t timeoutMs) {
        const std::uint32_t used = environment_.tickCount() - budgetStart;
        if (used >= static_cast<std::uint32_t>(kForecastQueryBudgetMs)) {
            forecast.budgetSpent = true;
            return kQueryNoAnswer;
        }
        const std::int32_t left = kForecastQueryBudgetMs - static_cast<std::int32_t>(used);
        return environment_.query(address, port, community, timeoutMs < left ? timeoutMs : left);
    };
    std::optional<std::int32_t> answer;
    const auto askOnce = [&] {
        if (!answer) answer = checkPartner(settings_, forecast.partner, query);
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
