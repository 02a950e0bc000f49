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

#include "agent/agent_settings.h"
#include "agent/connection_handler.h"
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

// What the arbitration needs from outside; tests replace each part.
struct RedundancyEnvironment {
    std::function<std::uint32_t()> tickCount;
    OutputSourceQueryFunction query;
    EventReporter* events = nullptr;
    platform::ProcessLauncher* launcher = nullptr;
    std::string senderPath;        // the sender beside the agent
    std::string scriptPath;        // the shutdown script beside the agent
    std::string workingDirectory;  // the agent's folder
    int senderWaitLimitMs = kSenderWaitLimitMs;
};

// The arbitration for one agent process. settings must be filled before the first command and
// outlive the arbiter.
class RedundancyArbiter final : public RedundantShutdown {
public:
    RedundancyArbiter(const AgentSettings& settings, RedundancyEnvironment environment);

    // Judges one shutdown command from the card with this address text and returns the
    // verdict. One lock is held from reading the tick count to the last change of the state,
    // partner checks included, so that commands are judged strictly one after another.
    EventCode arbitrateCommand(const char* senderAddress);

    // Returns CommandError when the address is neither card's, the verdict when it is not
    // CommandOk, and otherwise tells both cards (when enabled) and starts the script: CommandOk
    // with its process, or CommandError.
    EventCode startRedundantShutdown(const char* cardAddress,
                                        std::unique_ptr<platform::ChildProcess>& process) override;

    // A copy of the state, taken under the lock.
    RedundancyState state();

private:
    void tellCardToSwitchOff(const char* cardAddress);

    const AgentSettings& settings_;
    RedundancyEnvironment environment_;
    std::mutex mutex_;
    RedundancyState state_;
};

}  // namespace vostrel
