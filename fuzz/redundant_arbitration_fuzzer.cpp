// Redundant mode's judgement of a run of shutdown commands from the two cards, with the partner
// check asking a scripted query, at any tick count (wraps included) and any times. Checked
// against the README's description of redundant mode and the arbitration's header:
// - a card's command is named by its address text exactly, and no other address is a card;
// - every verdict is 0 (shut down) or one of 21-25, and each names the right card: 21 and 24
//   only for card 1's commands, 22 and 23 only for card 2's;
// - a partner check asks the partner card, with its community, the SNMP port's decimal text and
//   the query timeout, at most SNMP_GET_RETRY times, stopping at the first answer with a value,
//   and gives the last answer (none asked without any attempt); a command makes at most two
//   checks;
// - while the partner answers 3 or 5, a first command is held (21 or 22); a command whose last
//   check found the partner on mains (3) never shuts down;
// - when both cards have commanded within FORCRE_SHUTDOWN_TIME (the second right after the
//   first was held), the second shuts down without asking anyone;
// - event 26 or 27 only comes with a shutdown that asked the partner, always with one that asked
//   twice, names the partner (26 for card 1, 27 for card 2) and carries its last answer;
// - event 25 only follows a shutdown and asks no one;
// - between commands the state is idle, one card commanded, or shut down (0, 1, 2 or 19).
//
// Input: bytes 0-3 the script delay, 4-7 the force-shutdown time (milliseconds), byte 8 the
// retry count (modulo 4), 9-12 the first tick; then one command a step: a byte whose bit 0
// picks card 2 and bit 1 a long step, the step to the command's tick (2 bytes, or 4 for a long
// one), then as many answer bytes (signed) as the checks ask for: 1 to 127 a value, any other
// a failure.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "agent/event_reporting.h"
#include "agent/output_source_query.h"
#include "agent/redundancy.h"
#include "fuzz_support.h"

namespace {

using namespace vostrel;

constexpr int kMaxCommands = 64;
// The verdict that shuts the computer down.
constexpr EventCode kShutDown = EventCode::CommandOk;

struct Query {
    std::string address;
    std::string port;
    std::string community;
    std::int32_t timeoutMs;
    OutputSourceResult answer;
};

// A query's result from one signed input byte: the value for 1 to 127, else one of the
// failures.
OutputSourceResult answerOf(std::int8_t byte) {
    if (byte > 0) return OutputSourceResult::answered(byte);
    constexpr int kFailures = static_cast<int>(QueryFailure::ReceiveFailed) + 1;
    return static_cast<QueryFailure>(-static_cast<int>(byte) % kFailures);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    AgentSettings settings;
    std::strcpy(settings.ups1Address, "192.0.2.1");
    std::strcpy(settings.ups2Address, "192.0.2.2");
    std::strcpy(settings.ups1Community, "one");
    std::strcpy(settings.ups2Community, "two");
    settings.snmpPort = 161;
    settings.snmpGetTimeout = 5000;
    const std::uint32_t scriptDelay = input.u32();
    const std::uint32_t forceShutdown = input.u32();
    settings.snmpGetRetry = input.byte() % 4;
    std::uint32_t tick = input.u32();

    FUZZ_REQUIRE(identifyCard(settings, "192.0.2.1") == Card::One, "card 1 not recognised");
    FUZZ_REQUIRE(identifyCard(settings, "192.0.2.2") == Card::Two, "card 2 not recognised");
    FUZZ_REQUIRE(identifyCard(settings, "192.0.2.01") == Card::None &&
                     identifyCard(settings, "192.0.2.3") == Card::None &&
                     identifyCard(settings, nullptr) == Card::None,
                 "an address that is no card's text taken for a card");

    RedundancyState state;
    bool shutDown = false;       // a shutdown has been judged and nothing else since
    bool lastHeldFirst = false;  // the previous command was held by its first check
    Card lastHeldCard = Card::None;
    std::uint32_t lastHeldTick = 0;

    for (int step = 0; step < kMaxCommands && !input.empty(); ++step) {
        const std::uint8_t shape = input.byte();
        const Card sender = (shape & 1) != 0 ? Card::Two : Card::One;
        const Card partner = sender == Card::One ? Card::Two : Card::One;
        tick += (shape & 2) != 0 ? input.u32() : input.u16();

        std::vector<Query> queries;
        std::vector<OutputSourceResult> checkResults;
        const OutputSourceQueryFunction query = [&](const char* address, const char* port,
                                                    const char* community, std::int32_t timeoutMs) {
            const OutputSourceResult answer = answerOf(static_cast<std::int8_t>(input.byte()));
            queries.push_back(Query{address, port, community, timeoutMs, answer});
            return answer;
        };
        const PartnerCheck check = [&](Card asked) {
            FUZZ_REQUIRE(asked == partner, "a check asked the commanding card itself");
            const std::size_t before = queries.size();
            // A clock that stands still: the limit on the wait for the partner is not what is
            // fuzzed here (the unit tests give it a clock of its own).
            const OutputSourceResult result =
                checkPartner(settings, asked, query, PartnerDeadline{[] { return 0u; }, 0});
            const std::size_t made = queries.size() - before;
            FUZZ_REQUIRE(made <= settings.snmpGetRetry, std::to_string(made) +
                                                            " queries with SNMP_GET_RETRY=" +
                                                            std::to_string(settings.snmpGetRetry));
            for (std::size_t i = before; i < queries.size(); ++i) {
                const Query& q = queries[i];
                FUZZ_REQUIRE(q.address == (asked == Card::One ? "192.0.2.1" : "192.0.2.2") &&
                                 q.community == (asked == Card::One ? "one" : "two") &&
                                 q.port == "161" && q.timeoutMs == 5000,
                             "query to " + q.address + ":" + q.port + " as " + q.community);
                // Only the last attempt may answer a value, and all are made when none does.
                FUZZ_REQUIRE(i + 1 == queries.size() || !q.answer.hasValue(),
                             "a query after the answer " + std::to_string(q.answer.value()));
            }
            if (made == 0) {
                FUZZ_REQUIRE(settings.snmpGetRetry == 0 && result == QueryFailure::NotAsked,
                             "no query, and the answer " + std::to_string(resultNumber(result)));
            } else {
                FUZZ_REQUIRE(made == settings.snmpGetRetry || queries.back().answer.hasValue(),
                             "gave up after " + std::to_string(made) + " silent attempts");
                FUZZ_REQUIRE(result == queries.back().answer,
                             "check gave " + std::to_string(resultNumber(result)) +
                                 ", last answer " +
                                 std::to_string(resultNumber(queries.back().answer)));
            }
            checkResults.push_back(result);
            return result;
        };

        const std::uint32_t timerBefore = state.timerTick;
        const std::uint32_t bitsBefore = state.stateBits;
        const Judgement judgement =
            judgeCommand(state, sender, tick, scriptDelay, forceShutdown, check);
        const EventCode verdict = judgement.verdict;
        const std::string where = "command " + std::to_string(step) + " from card " +
                                  std::to_string(static_cast<int>(sender)) + ": verdict " +
                                  std::to_string(codeNumber(verdict));

        const bool card1 = sender == Card::One;
        FUZZ_REQUIRE(verdict == kShutDown || verdict == EventCode::AlreadyCommanded ||
                         verdict == (card1 ? EventCode::Ups1Held : EventCode::Ups2Held) ||
                         verdict == (card1 ? EventCode::Ups2Restored : EventCode::Ups1Restored),
                     where);
        FUZZ_REQUIRE(checkResults.size() <= 2, where + " after more than two checks");
        if (!checkResults.empty() && checkResults.back().is(kOutputSourceNormal)) {
            FUZZ_REQUIRE(verdict != kShutDown, where + ": shut down with the partner on mains");
        }
        // A first command: nothing pending, or a shutdown whose script delay has passed.
        const bool first =
            bitsBefore == 0 || (bitsBefore == 19 && verdict != EventCode::AlreadyCommanded);
        if (first && !checkResults.empty() &&
            (checkResults.front().is(kOutputSourceNormal) ||
             checkResults.front().is(kOutputSourceBattery))) {
            FUZZ_REQUIRE(verdict == (card1 ? EventCode::Ups1Held : EventCode::Ups2Held),
                         where + " although the partner feeds");
        }
        if (lastHeldFirst && lastHeldCard == partner && tick - lastHeldTick <= forceShutdown) {
            FUZZ_REQUIRE(verdict == kShutDown && checkResults.empty(),
                         where + ": both cards commanded within the force-shutdown time");
        }
        if (judgement.statusEvent) {
            FUZZ_REQUIRE(verdict == kShutDown && !checkResults.empty() &&
                             *judgement.statusEvent ==
                                 (card1 ? EventCode::Ups2Status : EventCode::Ups1Status) &&
                             judgement.partnerAnswer == checkResults.back(),
                         where + " with status event " +
                             std::to_string(codeNumber(*judgement.statusEvent)));
        }
        if (verdict == kShutDown && checkResults.size() == 2) {
            FUZZ_REQUIRE(judgement.statusEvent.has_value(),
                         where + " after two checks, unrecorded");
        }
        if (verdict == EventCode::AlreadyCommanded) {
            FUZZ_REQUIRE(shutDown && checkResults.empty() && state.timerTick == timerBefore,
                         where + " without a shutdown before it");
        }
        FUZZ_REQUIRE(state.stateBits == 0 || state.stateBits == kCard1Commanded ||
                         state.stateBits == kCard2Commanded ||
                         state.stateBits == (kCard1Commanded | kCard2Commanded | kShutdownIssued),
                     where + " left the state " + std::to_string(state.stateBits));
        FUZZ_REQUIRE(
            verdict == EventCode::AlreadyCommanded ||
                (verdict == kShutDown) == (state.stateBits == 19),
            where + " left the state " + std::to_string(state.stateBits));

        if (verdict == kShutDown)
            shutDown = true;
        else if (verdict != EventCode::AlreadyCommanded)
            shutDown = false;
        lastHeldFirst = (verdict == EventCode::Ups1Held || verdict == EventCode::Ups2Held) &&
                        !checkResults.empty();
        lastHeldCard = sender;
        lastHeldTick = tick;
    }
    return 0;
}
