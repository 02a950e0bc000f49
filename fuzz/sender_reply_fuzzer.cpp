// The sender's exchange with its peer: what it sends and how it reads the reply, against a peer
// scripted by the input (pieces of reply, a close, an error, a receive that times out, each after
// a delay) on the unit tests' fake socket and hand-stepped tick count. Checked against the
// README's sender section and the exchange's comments: the command goes out once with its zero
// byte, in secure form unless it is the plain service command, and the agent's table reads it
// back; the reply is read until the peer closes or the deadline passes, never a receive started
// after the deadline nor one allowed to wait past it, also across a wrap of the tick count; and
// the verdict is "OK" exactly when the last piece of the reply begins with "OK" and arrived in
// time.
//
// Input: byte 0 flags (bit 0 the secure service command, bit 1 the local port cannot be read,
// bit 2 no key table, bit 3 the send takes only part of the text, bits 4-7 how much); bytes 1-4 the
// timeout in seconds (signed); bytes 5-6 the local port; bytes 7-10 the tick count at the start;
// then up to 16 steps of the peer, each a kind byte (bits 0-1: data, close, error, timeout; bit 2:
// a long delay), the delay (1 byte, or 2 bytes times 64 ms) and, for data, a length byte and the
// bytes.
#include <cstring>
#include <string>
#include <vector>

#include "codec/secure_codec.h"
#include "fakes/fake_sender_net.h"
#include "fakes/test_keys.h"
#include "fuzz_support.h"
#include "sender/command_request.h"

namespace {

using namespace vostrel;
using fakes::FakeReceiveStep;
using fuzz::printable;

constexpr int kSlackMilliseconds = 20;  // a failed receive this close to the deadline is expiry

std::string describe(const FakeReceiveStep& step) {
    static const char* const kKinds[] = {"data", "closed", "error", "timeout"};
    std::string out = std::string(kKinds[step.kind]) + "+" + std::to_string(step.delayMilliseconds);
    if (step.kind == FakeReceiveStep::Data) out += " \"" + printable(step.data) + "\"";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t flags = input.byte();
    const bool secure = (flags & 0x01) != 0;
    const bool portUnknown = (flags & 0x02) != 0;
    const bool noKeys = (flags & 0x04) != 0;
    const bool shortSend = (flags & 0x08) != 0;
    const std::int32_t timeout = static_cast<std::int32_t>(input.u32());

    fakes::FakeSenderTicks ticks;
    fakes::FakeSenderConnection connection;
    connection.localPort = input.u16();
    connection.localAddressKnown = !portUnknown;
    if (shortSend) connection.sendLimit = (flags >> 4) % 12;  // fewer bytes than either text has
    ticks.now = input.u32();
    while (!input.empty() && connection.steps.size() < 16) {
        const std::uint8_t kind = input.byte();
        const std::uint32_t delay = (kind & 0x04) ? input.u16() * 64u : input.byte();
        switch (kind & 0x03) {
            case 0:
                connection.steps.push_back(
                    FakeReceiveStep::piece(input.bytes(input.byte() % 80), delay));
                break;
            case 1:
                connection.steps.push_back(FakeReceiveStep{FakeReceiveStep::Closed, {}, delay});
                break;
            case 2:
                connection.steps.push_back(FakeReceiveStep{FakeReceiveStep::Error, {}, delay});
                break;
            default:
                connection.steps.push_back(FakeReceiveStep{FakeReceiveStep::Timeout, {}, delay});
                break;
        }
    }

    CommandRequest request;
    std::strcpy(request.message, secure ? "NPS01010101" : "NPS00010001");
    std::strcpy(request.codeField, secure ? "0101" : "0001");
    std::strcpy(request.argumentField, secure ? "0101" : "0000");
    request.timeout = timeout;

    // The budget: the timeout's seconds, kept between 1 s and about 23 days.
    const int budget = timeoutBudgetMilliseconds(timeout);
    const long long wanted = timeout < 1         ? 1000
                             : timeout > 2000000 ? 2000000000LL
                                                 : timeout * 1000LL;
    FUZZ_REQUIRE(budget == wanted,
                 "timeout " + std::to_string(timeout) + " s, budget " + std::to_string(budget));

    const SecureKeyTable senderTable = fakes::testEncodingTable();
    fakes::FakeSenderClientSocket socket(connection, ticks);
    const ExchangeTiming timing = ticks.timing();
    const std::uint32_t start = ticks.now;
    const ExchangeDeadline deadline(timing, budget);
    const SendResult result =
        exchangeCommand(socket, request, noKeys ? nullptr : &senderTable, timing, deadline);

    const auto what = [&] {
        std::string text = std::string(secure ? "secure" : "plain") + " command, budget " +
                           std::to_string(budget) + " ms from tick " + std::to_string(start) +
                           ", sent \"" + printable(connection.sent) + "\", steps";
        for (const FakeReceiveStep& step : connection.steps) text += " [" + describe(step) + "]";
        return text + ", " + std::to_string(connection.receiveCalls) + " receives, result " +
               std::to_string(static_cast<int>(result));
    };
    FUZZ_REQUIRE(result == SendResult::Answered || result == SendResult::Failed, what());

    // What goes out: nothing without the keys a secure command needs, else the text and its zero
    // byte in one send.
    if (secure && noKeys) {
        FUZZ_REQUIRE(result == SendResult::Failed && connection.sendCalls == 0 && connection.receiveCalls == 0,
                     what());
        return 0;
    }
    FUZZ_REQUIRE(connection.sendCalls == 1, what());
    const std::size_t length = secure ? kSecureMessageLength + 1 : 12;
    if (shortSend) {
        // Part of the text is no command: the exchange ends there, unanswered.
        FUZZ_REQUIRE(result == SendResult::Failed && connection.receiveCalls == 0, what());
        return 0;
    }
    FUZZ_REQUIRE(connection.sent.size() == length && connection.sent.back() == '\0', what());
    if (secure) {
        char text[64] = {};
        std::memcpy(text, connection.sent.data(), kSecureMessageLength);
        const SecureKeyTable agentTable = fakes::testDecodingTable();
        const std::uint16_t port = portUnknown ? 1 : connection.localPort;
        FUZZ_REQUIRE(decodeSecureCommand(agentTable, text, port) == SecureDecoding::Verified, what());
        FUZZ_REQUIRE(std::string(text) == "NPS01010101", what());
    } else {
        FUZZ_REQUIRE(connection.sent == std::string("NPS00010001", 12), what());
    }

    // The reading, receive by receive, on the time line of the deadline.
    long long elapsed = 0;
    std::string lastPiece;
    bool sawPiece = false;
    FUZZ_REQUIRE(connection.receiveCalls >= 1, what());
    FUZZ_REQUIRE(
        connection.receiveTimeouts.size() == static_cast<std::size_t>(connection.receiveCalls),
        what());
    for (int i = 0; i < connection.receiveCalls; ++i) {
        // Started in time, and bounded by the time that was left.
        const long long left = budget - elapsed;
        FUZZ_REQUIRE(left > 0, what() + ", receive " + std::to_string(i) + " started late");
        FUZZ_REQUIRE(connection.receiveTimeouts[i] > 0 && connection.receiveTimeouts[i] <= left,
                     what() + ", receive " + std::to_string(i) + " may wait " +
                         std::to_string(connection.receiveTimeouts[i]) + " ms of " +
                         std::to_string(left));
        const bool scripted = static_cast<std::size_t>(i) < connection.steps.size();
        const FakeReceiveStep step = scripted ? connection.steps[i] : FakeReceiveStep::closed();
        elapsed += step.delayMilliseconds;
        const bool last = i + 1 == connection.receiveCalls;
        const bool piece = step.kind == FakeReceiveStep::Data && !step.data.empty();
        if (piece) {
            lastPiece = step.data.substr(0, 64);
            sawPiece = true;
            elapsed += 1;  // the pause after each piece
            if (last) {
                // Only the deadline stops the reading after a piece.
                FUZZ_REQUIRE(elapsed >= budget && result == SendResult::Failed, what());
            }
            continue;
        }
        // A close, an error or a timeout ends the reading.
        FUZZ_REQUIRE(last, what() + ", read on after receive " + std::to_string(i));
        if (step.kind == FakeReceiveStep::Timeout) elapsed += connection.receiveTimeouts[i];
        const bool failed =
            step.kind == FakeReceiveStep::Error || step.kind == FakeReceiveStep::Timeout;
        if (failed && budget - elapsed <= kSlackMilliseconds) {
            FUZZ_REQUIRE(result == SendResult::Failed, what() + ", deadline passed");
        } else {
            // The verdict: the last piece begins with "OK".
            const bool ok =
                sawPiece && lastPiece.size() >= 2 && lastPiece[0] == 'O' && lastPiece[1] == 'K';
            FUZZ_REQUIRE(result == (ok ? SendResult::Answered : SendResult::Failed),
                         what() + ", last piece \"" + printable(lastPiece) + "\"");
        }
    }
    FUZZ_REQUIRE(ticks.now - start == static_cast<std::uint32_t>(elapsed), what());
    return 0;
}
