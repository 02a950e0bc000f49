// The sender's command line, its exchange over a scripted socket layer, and its main flow.
#include "sender/command_request.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "codec/secure_codec.h"
#include "codec/text_readings.h"
#include "fakes/fake_sender_clock.h"
#include "fakes/fake_sender_net.h"
#include "fakes/test_keys.h"
#include "platform/system.h"
#include "sender/sender_main_flow.h"

namespace vostrel {
namespace {

using fakes::FakeReceiveStep;
using fakes::FakeSenderClock;
using fakes::FakeSenderConnection;
using fakes::FakeSenderSocketApi;
using fakes::FakeSenderTicks;

// One clock at Wednesday 5 June 2024, 10:00:30, is built on first use and shared by the parse
// tests and the full runs. Restore times given as a clock time or weekday are reckoned from it, so
// a row such as "10:30" gives the same result on whatever day the tests run.
const FakeSenderClock& fixedClock() {
    static const FakeSenderClock clock(2024, 6, 5, 10, 0, 30);
    return clock;
}

using S = SenderCommand;
using R = SendResult;

// The parser takes the argument count and array in the shape that main receives, so the program's
// name is put in front. The rows therefore list just what a user types after the name, and "third
// argument" in the comments below counts from there. The vector is taken by value so that the
// insertion leaves the table row as it was.
SenderCommand parse(std::vector<const char*> arguments, CommandRequest& request) {
    arguments.insert(arguments.begin(), "Vostrelcmd");
    return parseSenderCommandLine(static_cast<int>(arguments.size()), arguments.data(), request,
                                  fixedClock());
}

// One row of the acceptance table. In a row marked Refused just the result and the empty message
// are compared, so its address, port, delay and timeout columns are not checked.
struct ParseCase {
    std::vector<const char*> arguments;
    SenderCommand result;
    const char* address;
    int port;
    int delay;
    int timeout;
    const char* message;  // plain text before any encoding
};

TEST(ParseSenderCommandLine, AcceptanceTable) {
    // A card message is "NPS", a four-character code and a four-digit argument. With "-d 5 -s" the
    // code is "1005" and the argument "0000", which gives "NPS10050000". Without "-d" the delay
    // stays -1 and appears as "DE", as in "NPS10DE0000"; a delay of 150 is held at 99, as in
    // "NPS80990000".
    const ParseCase cases[] = {
        {{}, S::Refused, "", 7006, -1, 4, ""},
        {{"10.0.0.5", "7006"}, S::Service, "10.0.0.5", 7006, -1, 4, "NPS00010001"},
        {{"10.0.0.5", "7006", "-SC"}, S::Service, "10.0.0.5", 7006, -1, 4, "NPS01010101"},
        // "-SC" counts only as the exact third argument.
        {{"10.0.0.5", "7006", "-sc"}, S::Refused, "", 7006, -1, 4, ""},
        {{"10.0.0.5", "7006", "SC"}, S::Refused, "", 7006, -1, 4, ""},
        {{"10.0.0.5", "7006", "-SCX"}, S::Refused, "", 7006, -1, 4, ""},
        {{"-SC", "10.0.0.5", "7006"}, S::Refused, "", 7006, -1, 4, ""},
        // With two arguments the first decides, whatever the second is.
        {{"10.0.0.5", "-p"}, S::Service, "10.0.0.5", 0, -1, 4, "NPS00010001"},
        {{"10.0.0.5", "7006x"}, S::Service, "10.0.0.5", 7006, -1, 4, "NPS00010001"},
        {{"1234567890123456789", "1"}, S::Service, "123456789012345", 1, -1, 4, "NPS00010001"},
        // Card forms.
        {{"-i", "10.0.0.5"}, S::Refused, "10.0.0.5", 7006, -1, 4, ""},
        {{"-c", "-i", "10.0.0.5"}, S::Card, "10.0.0.5", 7006, -1, 4, "NPS40000000"},
        {{"-i", "10.0.0.5", "-c"}, S::Card, "10.0.0.5", 7006, -1, 4, "NPS40000000"},
        {{"-ip", "10.0.0.5", "-cancel"}, S::Card, "10.0.0.5", 7006, -1, 4, "NPS40000000"},
        {{"-i", "10.0.0.5", "-d", "5", "-s"}, S::Card, "10.0.0.5", 7006, 5, 4, "NPS10050000"},
        {{"-i", "10.0.0.5", "-t", "9", "-d", "150", "-schedule"},
         S::Card,
         "10.0.0.5",
         7006,
         150,
         9,
         "NPS80990000"},
        {{"-i", "10.0.0.5", "-schedulex"}, S::Card, "10.0.0.5", 7006, -1, 4, "NPS80DE0000"},
        // "-s" takes the next argument as its restore time, whatever it looks like.
        {{"-i", "10.0.0.5", "-s", "-d", "5"}, S::Card, "10.0.0.5", 7006, -1, 4, "NPS2DE00001"},
        {{"-d", "3", "-s", "-i", "10.0.0.5"}, S::Refused, "", 7006, 3, 4, ""},
        // The last card option wins.
        {{"-i", "10.0.0.5", "-c", "-s"}, S::Card, "10.0.0.5", 7006, -1, 4, "NPS10DE0000"},
        {{"-i", "10.0.0.5", "-s", "60", "-c"}, S::Card, "10.0.0.5", 7006, -1, 4, "NPS40000000"},
        {{"-i", "10.0.0.5", "-p", "70000", "-c"}, S::Card, "10.0.0.5", 70000, -1, 4, "NPS40000000"},
        {{"-i", "10.0.0.5", "-sx"}, S::Refused, "10.0.0.5", 7006, -1, 4, ""},
        {{"-i", "10.0.0.5", "-s", "mo-10:00"}, S::Refused, "10.0.0.5", 7006, -1, 4, ""},
        {{"-i", "1234567890123456789", "-c"}, S::Card, "123456789012345", 7006, -1, 4, "NPS40000000"},
        // An option without its value at the end is ignored.
        {{"-c", "-i"}, S::Refused, "", 7006, -1, 4, ""},
        {{"-i", "10.0.0.5", "-c", "-t"}, S::Card, "10.0.0.5", 7006, -1, 4, "NPS40000000"},
        // Plain arguments among options are ignored.
        {{"-i", "10.0.0.5", "stray", "-c"}, S::Card, "10.0.0.5", 7006, -1, 4, "NPS40000000"},
    };
    for (const ParseCase& c : cases) {
        // The arguments are joined into one text so that a failed expectation shows which command
        // line it belongs to.
        std::string line;
        for (const char* argument : c.arguments) {
            line += std::string(argument) + " ";
        }
        // A fresh request for each row keeps one row's options out of the next; port 7006, delay
        // -1 and timeout 4 must come from the defaults and not from an earlier parse.
        CommandRequest request;
        EXPECT_EQ(c.result, parse(c.arguments, request)) << line;
        // A refused line must leave no message behind, even where the parser has already taken in
        // an address or a delay before it refuses. The remaining columns are skipped.
        if (c.result == S::Refused) {
            EXPECT_STREQ("", request.message) << line;
            continue;
        }
        EXPECT_STREQ(c.address, request.address) << line;
        EXPECT_EQ(c.port, request.port) << line;
        EXPECT_EQ(c.delay, request.delayMinutes) << line;
        EXPECT_EQ(c.timeout, request.timeout) << line;
        EXPECT_STREQ(c.message, request.message) << line;
        // The two fields are cut out of the expected message after its three-letter prefix:
        // "NPS80990000" gives "8099" from position 3 and "0000" from position 7. Service commands
        // are left out because their fields need not add up to the message; the plain one holds
        // "0001" and "0000" while its message is "NPS00010001".
        if (c.result == S::Card) {
            EXPECT_EQ(std::string(c.message).substr(3, 4), request.codeField) << line;
            EXPECT_EQ(std::string(c.message).substr(7, 4), request.argumentField) << line;
        }
    }
}

TEST(ParseSenderCommandLine, TheDrillIsSentPlainWithALongerDefaultWait) {
    // The drill differs from the card commands in two ways that these rows pin down: its message
    // has no code or argument digits, and its default wait is its own. That default may be settled
    // only once the winning command is known, since "-drill -c" must end with 4 seconds and "-c
    // -drill" with the drill's default, whereas a numeric "-t" holds in either case.
    const struct {
        std::vector<const char*> arguments;
        SenderCommand result;
        int timeout;
        const char* message;
    } cases[] = {
        {{"-i", "10.0.0.5", "-drill"}, S::Drill, kDefaultDrillTimeoutSeconds,
         "NPSDRILL"},
        {{"-drill", "-p", "7100", "-i", "10.0.0.5"}, S::Drill,
         kDefaultDrillTimeoutSeconds, "NPSDRILL"},
        {{"-i", "10.0.0.5", "-t", "30", "-drill"}, S::Drill, 30, "NPSDRILL"},
        {{"-i", "10.0.0.5", "-t", "0", "-drill"}, S::Drill, 0, "NPSDRILL"},
        // A "-t" that is no number leaves the drill's own default.
        {{"-i", "10.0.0.5", "-t", "abc", "-drill"}, S::Drill,
         kDefaultDrillTimeoutSeconds, "NPSDRILL"},
        // The last card option wins, the drill among them.
        {{"-i", "10.0.0.5", "-drill", "-c"}, S::Card, 4, "NPS40000000"},
        {{"-i", "10.0.0.5", "-c", "-drill"}, S::Drill, kDefaultDrillTimeoutSeconds,
         "NPSDRILL"},
        // Without an address, or spelled otherwise, it is no drill; "-drills" is a delay
        // option without its value.
        {{"-drill"}, S::Refused, 4, ""},
        {{"-i", "10.0.0.5", "-drills"}, S::Refused, 4, ""},
        {{"-i", "10.0.0.5", "-Drill"}, S::Refused, 4, ""},
        {{"10.0.0.5", "-drill"}, S::Service, 4, "NPS00010001"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const char* argument : c.arguments) line += std::string(argument) + " ";
        CommandRequest request;
        EXPECT_EQ(c.result, parse(c.arguments, request)) << line;
        EXPECT_STREQ(c.message, request.message) << line;
        // The flag has to follow the final result in both directions. In the row "-drill -c" the
        // option was seen but a later one won, so the flag must be false again.
        EXPECT_EQ(c.result == S::Drill, request.drill) << line;
        if (c.result == S::Refused) continue;
        EXPECT_EQ(c.timeout, request.timeout) << line;
        if (c.result == S::Drill) {
            // The drill travels as plain text, which is why the exchange tests below can send it
            // with no key table.
            EXPECT_FALSE(needsEncoding(request)) << line;
            EXPECT_STREQ("10.0.0.5", request.address) << line;
        }
    }
}

TEST(ParseSenderCommandLine, TimeoutIsReadAsWholeSecondsOrLeftAtItsDefault) {
    // Leading blanks and a plus sign are accepted, but anything after the digits, even one blank,
    // makes the text no number and leaves the default. A number outside 1 to 2000000 is marked
    // OutOfRange and still stored as typed: "-3" gives -3 here, and the exchange later raises it
    // to one second.
    const struct {
        const char* text;
        TimeoutReading reading;
        int timeout;
    } cases[] = {
        {"9", TimeoutReading::Seconds, 9},
        {" 7", TimeoutReading::Seconds, 7},
        {"+2", TimeoutReading::Seconds, 2},
        {"2000000", TimeoutReading::Seconds, 2000000},
        {"0", TimeoutReading::OutOfRange, 0},
        {"-3", TimeoutReading::OutOfRange, -3},
        {"2000001", TimeoutReading::OutOfRange, 2000001},
        {"abc", TimeoutReading::NotANumber, kDefaultSenderTimeoutSeconds},
        {"5x", TimeoutReading::NotANumber, kDefaultSenderTimeoutSeconds},
        {"5 ", TimeoutReading::NotANumber, kDefaultSenderTimeoutSeconds},
        {"", TimeoutReading::NotANumber, kDefaultSenderTimeoutSeconds},
        {"-", TimeoutReading::NotANumber, kDefaultSenderTimeoutSeconds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CommandRequest request;
        // The "-c" stands after the timeout value, so each row is still a complete card command. A
        // bad timeout is recorded in the request and does not cause the line to be refused.
        ASSERT_EQ(S::Card, parse({"-i", "10.0.0.5", "-t", c.text, "-c"}, request));
        EXPECT_EQ(c.reading, request.timeoutReading);
        EXPECT_EQ(c.timeout, request.timeout);
        // The text is kept exactly as typed, because the run quotes it in its warning, as in "-t
        // "abc" is no number of seconds".
        EXPECT_STREQ(c.text, request.timeoutText);
    }
    // Without "-t" the reading is Default, which differs from NotANumber although both leave the
    // same 4 seconds. The distinction lets the run warn about a mistyped value and stay silent
    // when none was given.
    CommandRequest request;
    ASSERT_EQ(S::Card, parse({"-i", "10.0.0.5", "-c"}, request));
    EXPECT_EQ(TimeoutReading::Default, request.timeoutReading);
}

// The plain service command carries the argument field "0000" although its message ends in "0001";
// in the secure one both fields are "0101" and match the message "NPS01010101". Code that rebuilds
// the message from the fields would therefore change the plain command.
TEST(ParseSenderCommandLine, ServiceCommandFields) {
    CommandRequest request;
    ASSERT_EQ(S::Service, parse({"10.0.0.5", "7006"}, request));
    EXPECT_STREQ("0001", request.codeField);
    EXPECT_STREQ("0000", request.argumentField);
    EXPECT_FALSE(needsEncoding(request));
    // The same request is parsed into a second time, so the parser has to overwrite both fields
    // left by the plain command.
    ASSERT_EQ(S::Service, parse({"10.0.0.5", "7006", "-SC"}, request));
    EXPECT_STREQ("0101", request.codeField);
    EXPECT_STREQ("0101", request.argumentField);
    EXPECT_TRUE(needsEncoding(request));
}

TEST(ParseSenderCommandLine, RestoreTimeKeepsAtMost64Characters) {
    // Of the 80 sevens, 64 are kept. They match no date or time form and are read as minutes,
    // which are held at 99999; the first digit of that count joins the code and the other four
    // form the argument, so "2DE9" and "9999" give "NPS2DE99999".
    const std::string longText(80, '7');
    CommandRequest request;
    ASSERT_EQ(S::Card, parse({"-i", "10.0.0.5", "-s", longText.c_str()}, request));
    EXPECT_EQ(longText.substr(0, 64), request.restoreTime);
    EXPECT_STREQ("NPS2DE99999", request.message);
}

// A delay of -1 means that none was given and becomes "DE"; other negative values become "0" and
// values above 99 become "99". The text is not padded: 9 stays "9", and the code that composes the
// command must bring it to the width of its field. The two extreme integers check that the limits
// hold without overflow.
TEST(SmallOperations, DelayText) {
    const struct {
        int delay;
        const char* text;
    } cases[] = {{-1, "DE"},  {0, "0"},    {9, "9"},  {10, "10"},       {99, "99"},
                 {100, "99"}, {150, "99"}, {-2, "0"}, {INT32_MIN, "0"}, {INT32_MAX, "99"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, formatDelayText(c.delay)) << c.delay;
    }
}

TEST(SmallOperations, ClampAndDigits) {
    EXPECT_EQ(99999, clampBetween(123456, 1, 99999));
    EXPECT_EQ(1, clampBetween(-5, 1, 99999));
    EXPECT_EQ(60, clampBetween(60, 1, 99999));
    // The second argument is the number of characters examined, so the "x" in "09x" matters for a
    // count of 3 and not for 2. With a count of 0 nothing is examined and the answer is true.
    EXPECT_TRUE(allDigits("09x", 2));
    EXPECT_FALSE(allDigits("09x", 3));
    // In ASCII the slash comes directly before "0" and the colon directly after "9", so these two
    // lines catch a range check that is off by one at either end.
    EXPECT_FALSE(allDigits("/0", 2));
    EXPECT_FALSE(allDigits(":0", 2));
    EXPECT_TRUE(allDigits("x", 0));
}

TEST(SmallOperations, DecimalValue) {
    EXPECT_EQ(70000, readDecimalLikeAtoi("70000"));
    EXPECT_EQ(-7, readDecimalLikeAtoi("  -7x"));
    EXPECT_EQ(0, readDecimalLikeAtoi("-p"));
    EXPECT_EQ(0, readDecimalLikeAtoi(""));
    EXPECT_EQ(INT32_MAX, readDecimalLikeAtoi("99999999999999999999"));
    EXPECT_EQ(INT32_MIN, readDecimalLikeAtoi("-99999999999999999999"));
}

TEST(SenderUsage, TextAsPrinted) {
    const std::string text = senderUsageText();
    // A result of 0 means that the text begins with these lines; merely containing them would give
    // another position.
    EXPECT_EQ(0u, text.find("Vostrelcmd 2.0.0.3\nUsage:Vostrelcmd\nSend Vostrel Service.\n"));
    EXPECT_NE(std::string::npos, text.find("Vostrelcmd IP port -SC   <- Secure Mode ON\n\n"));
    // The drill's two lines stand between the agent's and the card's forms.
    EXPECT_NE(std::string::npos,
              text.find("Mode ON\n\nTest Vostrel Service (nothing is shut down).\nVostrelcmd -i IP "
                        "[-t timeout][-p port] -drill\n\nSend Web/SNMP Card.\n"));
    EXPECT_NE(std::string::npos,
              text.find("-schedule\n\nRESTORE TIME OPTION:\n[YYYY/MM/DD-HH:MM | HH:MM | "
                        "DD-HH:MM | MM/DD-HH:MM | weekday-HH:MM | MM]\n"));
    EXPECT_EQ('\n', text.back());
}

// One exchange over the fake socket layer.
class SenderExchange : public ::testing::Test {
  protected:
    // The tick source is shared: the fake sockets advance it while connecting and receiving, and
    // the exchange reads it through the timing object. It must be declared before both, since
    // members are initialised in the order of their declaration.
    FakeSenderTicks ticks;
    // This object holds the script for the next exchange and the record of what was sent. The
    // socket layer works on this very object, so a test that assigns a new one clears both script
    // and record, while the startup and cleanup counts and the ticks carry on from the exchange
    // before.
    FakeSenderConnection connection;
    FakeSenderSocketApi sockets{connection, ticks};
    ExchangeTiming timing = ticks.timing();
    SecureKeyTable keys = fakes::testEncodingTable();

    // Runs one command line through the parser and then the exchange, without a report. The key
    // table is passed for every command; a plain one goes out unencoded all the same.
    SendResult send(std::vector<const char*> arguments) {
        CommandRequest request;
        EXPECT_NE(S::Refused, parse(std::move(arguments), request));
        return sendCommandRequest(request, sockets, &keys, timing);
    }

    // The reply given in steps, to the plain service command.
    SendResult replyOf(std::vector<FakeReceiveStep> steps) {
        connection.steps = std::move(steps);
        return send({"127.0.0.2", "7006"});
    }
};

TEST_F(SenderExchange, PlainCommandGoesOutAsTwelveBytes) {
    // The length is given explicitly because a string built from a literal alone would stop before
    // the zero byte.
    connection.steps = {FakeReceiveStep::piece(std::string("OK\0", 3)), FakeReceiveStep::closed()};
    EXPECT_EQ(R::Answered, send({"10.0.0.5", "7006"}));
    // The eleven characters of "NPS00010001" and their closing zero make twelve bytes, and the
    // next check requires them to go out in a single send call.
    EXPECT_EQ(std::string("NPS00010001\0", 12), connection.sent);
    EXPECT_EQ(1, connection.sendCalls);
    EXPECT_EQ("10.0.0.5", connection.connectAddress);
    EXPECT_EQ(7006, connection.connectPort);
    EXPECT_TRUE(connection.closed);
    // Each successful start of the socket library must be paired with one cleanup when the
    // exchange ends.
    EXPECT_EQ(sockets.startups, sockets.cleanups);
}

TEST_F(SenderExchange, SecureCommandsAreEncodedForTheLocalPort) {
    const std::vector<std::vector<const char*>> lines = {{"10.0.0.5", "7006", "-SC"},
                                                         {"-i", "10.0.0.5", "-d", "5", "-s"},
                                                         {"-i", "10.0.0.5", "-s", "65535"},
                                                         {"-i", "10.0.0.5", "-c"}};
    // These are the expected plain texts, in the order of the lines above. The third one shows the
    // skipped minute count: 65535 is sent as 65536, whose first digit ends the code "2DE6" and
    // whose other digits form "5536".
    const char* const plain[] = {"NPS01010101", "NPS10050000", "NPS2DE65536", "NPS40000000"};
    const SecureKeyTable decoding = fakes::testDecodingTable();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Each pass starts with a fresh connection and its own local port, from 49150 to 49153.
        // The local port goes into the encoding, so a command encoded for a fixed port or for the
        // previous one would fail to decode here.
        connection = FakeSenderConnection{};
        connection.localPort = static_cast<std::uint16_t>(49150 + i);
        connection.steps = {FakeReceiveStep::piece("OK"), FakeReceiveStep::closed()};
        EXPECT_EQ(R::Answered, send(lines[i]));
        // An encoded command takes 52 bytes: "NPS", 48 lowercase hex digits and the zero byte. The
        // size is asserted, not just expected, because reading the last character of an empty
        // string on the next line would be undefined.
        ASSERT_EQ(52u, connection.sent.size());
        EXPECT_EQ('\0', connection.sent.back());
        // The buffer starts as all zeros and 51 characters are copied in, so the text is
        // terminated whatever was sent.
        char text[64] = {};
        connection.sent.copy(text, 51);
        EXPECT_EQ(0, std::string(text).find("NPS"));
        EXPECT_EQ(std::string::npos, std::string(text).find_first_not_of("0123456789abcdef", 3));
        // Decoding needs the same local port that the sender used, and it replaces the encoded
        // text in the buffer with the plain command, which the next line compares.
        EXPECT_EQ(SecureDecoding::Verified, decodeSecureCommand(decoding, text, connection.localPort)) << plain[i];
        EXPECT_STREQ(plain[i], text);
    }
}

// When the socket layer cannot tell the local port, the command is still sent, encoded as if the
// port were 1. The decoder has to be given 1 as well to verify it.
TEST_F(SenderExchange, UnknownLocalPortEncodesForPortOne) {
    connection.localAddressKnown = false;
    connection.steps = {FakeReceiveStep::piece("OK"), FakeReceiveStep::closed()};
    EXPECT_EQ(R::Answered, send({"10.0.0.5", "7006", "-SC"}));
    char text[64] = {};
    connection.sent.copy(text, 51);
    const SecureKeyTable decoding = fakes::testDecodingTable();
    EXPECT_EQ(SecureDecoding::Verified, decodeSecureCommand(decoding, text, 1));
    EXPECT_STREQ("NPS01010101", text);
}

TEST_F(SenderExchange, PortUsesItsLowSixteenBits) {
    connection.steps = {FakeReceiveStep::piece("OK"), FakeReceiveStep::closed()};
    EXPECT_EQ(R::Answered, send({"-i", "10.0.0.5", "-p", "70000", "-c"}));
    // The request keeps 70000 as typed and the cut happens at the connection: 70000 - 65536 =
    // 4464.
    EXPECT_EQ(4464, connection.connectPort);
}

TEST_F(SenderExchange, RepliesJudgedByTheirFirstTwoCharacters) {
    // The first two characters must be exactly "OK", in capitals. "OKAY" therefore counts as
    // success, a single "O" is too short, and error words such as "TIME_OUT" are treated like any
    // other text.
    const struct {
        const char* reply;
        SendResult result;
    } cases[] = {{"OKAY", R::Answered}, {"OK", R::Answered}, {"NG", R::Failed},
                 {"CMD_ERROR", R::Failed}, {"O", R::Failed}, {"ok", R::Failed},
                 {"SOCKET_ERROR", R::Failed}, {"TIME_OUT", R::Failed}};
    for (const auto& c : cases) {
        connection = FakeSenderConnection{};
        EXPECT_EQ(c.result, replyOf({FakeReceiveStep::piece(std::string(c.reply) + '\0'),
                                     FakeReceiveStep::closed()}))
            << c.reply;
    }
}

TEST_F(SenderExchange, EmptyReplyOrErrorFails) {
    // A connection that closes before any data is a failure, and so is a receive error with
    // nothing before it.
    EXPECT_EQ(R::Failed, replyOf({FakeReceiveStep::closed()}));
    connection = FakeSenderConnection{};
    EXPECT_EQ(R::Failed, replyOf({FakeReceiveStep::error()}));
}

TEST_F(SenderExchange, OnlyTheLastPieceCounts) {
    // Pieces are not joined: each one replaces the one before, and the reply is judged when the
    // connection closes. "NG" followed by "OK" therefore succeeds, and the reverse order fails. A
    // drill works differently and collects all its pieces, as a later test shows.
    EXPECT_EQ(R::Answered, replyOf({FakeReceiveStep::piece("NG"), FakeReceiveStep::piece("OK"),
                          FakeReceiveStep::closed()}));
    // The exchange pauses for one millisecond after each piece it receives and not after the
    // close, hence two sleeps for two pieces. These pauses use up part of the timeout, as the
    // numbers in the timeout tests show.
    EXPECT_EQ(std::vector<std::uint32_t>({1, 1}), ticks.sleeps);
    connection = FakeSenderConnection{};
    EXPECT_EQ(R::Failed, replyOf({FakeReceiveStep::piece("OK"), FakeReceiveStep::piece("NG"),
                          FakeReceiveStep::closed()}));
    // A short last piece leaves no trace of a longer one before it.
    connection = FakeSenderConnection{};
    EXPECT_EQ(R::Failed, replyOf({FakeReceiveStep::piece("OKAY"), FakeReceiveStep::piece("N"),
                          FakeReceiveStep::closed()}));
    // A receive error ends the reply; what came before it is judged.
    connection = FakeSenderConnection{};
    // An error after "OK" ends the reply just as a close does. Silence after "OK" is judged
    // differently and fails, which the test of the shared timeout checks.
    EXPECT_EQ(R::Answered, replyOf({FakeReceiveStep::piece("OK"), FakeReceiveStep::error()}));
}

TEST_F(SenderExchange, ShortOrFailedSendFails) {
    // The closing zero byte is part of the command, so 11 of 12 bytes count as not sent. The
    // sender must then give up without waiting for a reply, although one is scripted.
    connection.sendLimit = 11;  // everything but the zero byte
    connection.steps = {FakeReceiveStep::piece("OK"), FakeReceiveStep::closed()};
    EXPECT_EQ(R::Failed, send({"10.0.0.5", "7006"}));
    EXPECT_EQ(0, connection.receiveCalls);
    connection = FakeSenderConnection{};
    // A negative limit makes the send call itself fail, in contrast to the partial send above. The
    // connection has to be closed on this path too.
    connection.sendLimit = -2;
    connection.steps = {FakeReceiveStep::piece("OK"), FakeReceiveStep::closed()};
    EXPECT_EQ(R::Failed, send({"10.0.0.5", "7006"}));
    EXPECT_TRUE(connection.closed);
}

TEST_F(SenderExchange, FailedConnectSendsNothing) {
    // The socket and the library exist already when the connection attempt fails, so both must
    // still be released although nothing was sent.
    connection.connectSucceeds = false;
    EXPECT_EQ(R::Failed, send({"10.0.0.5", "7006"}));
    EXPECT_EQ(0, connection.sendCalls);
    EXPECT_TRUE(connection.closed);
    EXPECT_EQ(1, sockets.cleanups);
}

TEST_F(SenderExchange, SilentPeerEndsAtTheTimeout) {
    connection.steps = {FakeReceiveStep::timeout()};
    EXPECT_EQ(R::Failed, send({"-i", "10.0.0.5", "-t", "1", "-c"}));
    EXPECT_EQ(1000, connection.connectTimeout);
    // The fake connects without using any time, so the single receive gets the full second. There
    // is no second entry because the exchange does not try again once the time is up.
    EXPECT_EQ(std::vector<int>({1000}), connection.receiveTimeouts);
}

TEST_F(SenderExchange, TimeoutBoundsConnectAndReplyTogether) {
    // Connecting takes 1.5 s of the default 4 s; each receive gets only what is left, and an
    // "OK" followed by silence still ends as a failure when the time is up.
    connection.connectTakesMilliseconds = 1500;
    // The first receive is allowed 4000 - 1500 = 2500 ms. The "OK" arrives after 1000 ms and the
    // pause takes one more, so 2500 - 1000 - 1 = 1499 ms are left for the second.
    connection.steps = {FakeReceiveStep::piece("OK", 1000), FakeReceiveStep::timeout()};
    EXPECT_EQ(R::Failed, send({"10.0.0.5", "7006"}));
    EXPECT_EQ(4000, connection.connectTimeout);
    EXPECT_EQ(std::vector<int>({2500, 1499}), connection.receiveTimeouts);
}

// The parser stores 0 and -3 unchanged; the lower limit of one second is applied in the exchange.
// Code that uses the timeout of a request directly would have to apply it too.
TEST_F(SenderExchange, TimeoutBelowOneSecondIsOneSecond) {
    connection.steps = {FakeReceiveStep::timeout()};
    EXPECT_EQ(R::Failed, send({"-i", "10.0.0.5", "-t", "0", "-c"}));
    EXPECT_EQ(1000, connection.connectTimeout);
    connection = FakeSenderConnection{};
    connection.steps = {FakeReceiveStep::timeout()};
    EXPECT_EQ(R::Failed, send({"-i", "10.0.0.5", "-t", "-3", "-c"}));
    EXPECT_EQ(1000, connection.connectTimeout);
}

TEST_F(SenderExchange, DeadlineSurvivesTickCountWrap) {
    // The counter stands 256 ticks before its 32-bit wrap, so a deadline of 4000 ms lies beyond
    // zero and a plain comparison of "now" with the deadline would report the time as up at once.
    // The waits must shrink as usual: 4000, then 4000 - 601 = 3399, then 3399 - 601 = 2798, each
    // step being 600 ms for the piece and 1 ms of pause.
    ticks.now = 0xFFFFFF00u;
    connection.steps = {FakeReceiveStep::piece("NG", 600), FakeReceiveStep::piece("OK", 600),
                        FakeReceiveStep::closed()};
    EXPECT_EQ(R::Answered, send({"10.0.0.5", "7006"}));
    EXPECT_EQ(std::vector<int>({4000, 3399, 2798}), connection.receiveTimeouts);
}

// Each row arranges one fault in the fake connection and checks both the kind of failure in the
// report and the sentence made from it. All rows give the same result, Failed, so the report is
// what tells them apart.
TEST_F(SenderExchange, EachFailureHasItsReason) {
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing;
        // they change just the connection passed to them.
        void (*arrange)(FakeSenderConnection&);
        ExchangeFailure failure;
        // A null reason leaves the sentence unchecked. The row for a reset uses it, as its kind of
        // failure is the same as that of the row before it.
        const char* reason;
    } cases[] = {
        {"refused",
         [](FakeSenderConnection& c) {
             c.connectSucceeds = false;
             c.connectFailure = platform::ConnectOutcome::Refused;
         },
         ExchangeFailure::Refused,
         "10.0.0.5 port 7006: connection refused (nothing listens on that port)"},
        {"connect timed out",
         [](FakeSenderConnection& c) {
             c.connectSucceeds = false;
             c.connectFailure = platform::ConnectOutcome::TimedOut;
         },
         ExchangeFailure::ConnectTimedOut, "10.0.0.5 port 7006: no connection within 4 s"},
        {"no route",
         [](FakeSenderConnection& c) {
             c.connectSucceeds = false;
             c.connectFailure = platform::ConnectOutcome::Unreachable;
         },
         ExchangeFailure::Unreachable, "10.0.0.5 port 7006: no route to the host"},
        {"other connect failure",
         [](FakeSenderConnection& c) {
             c.connectSucceeds = false;
             c.connectFailure = platform::ConnectOutcome::Failed;
         },
         ExchangeFailure::ConnectFailed, "10.0.0.5 port 7006: the connection failed"},
        {"not sent", [](FakeSenderConnection& c) { c.sendLimit = -2; }, ExchangeFailure::NotSent,
         "10.0.0.5 port 7006: the command could not be sent"},
        {"closed without a reply",
         [](FakeSenderConnection& c) { c.steps = {FakeReceiveStep::closed()}; },
         ExchangeFailure::ClosedWithoutReply,
         "10.0.0.5 port 7006 closed the connection without a reply (an agent does so to a "
         "sender that its ALLOWED_SENDERS= leaves out, or while it is flooded)"},
        {"reset without a reply",
         [](FakeSenderConnection& c) { c.steps = {FakeReceiveStep::error()}; },
         ExchangeFailure::ClosedWithoutReply, nullptr},
        {"silent", [](FakeSenderConnection& c) { c.steps = {FakeReceiveStep::timeout()}; },
         ExchangeFailure::ReplyTimedOut, "10.0.0.5 port 7006: no reply within 4 s"},
        {"another reply",
         [](FakeSenderConnection& c) {
             c.steps = {FakeReceiveStep::piece(std::string("CMD_ERROR\0", 10)),
                        FakeReceiveStep::closed()};
         },
         ExchangeFailure::NotOk, "10.0.0.5 port 7006 answered \"CMD_ERROR\""},
        {"a reply with control characters",
         [](FakeSenderConnection& c) {
             // The reply contains an escape character that a terminal would obey. The sentence
             // must show it as the visible text "\x1B", so that a peer cannot control the user's
             // screen through the error message.
             c.steps = {FakeReceiveStep::piece("NG\x1b[2J"), FakeReceiveStep::closed()};
         },
         ExchangeFailure::NotOk, "10.0.0.5 port 7006 answered \"NG\\x1B[2J\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The connection is reset before the row arranges its fault, so a failure set up by one
        // row cannot affect the next.
        connection = FakeSenderConnection{};
        c.arrange(connection);
        CommandRequest request;
        ASSERT_EQ(S::Service, parse({"10.0.0.5", "7006"}, request));
        ExchangeReport report;
        EXPECT_EQ(R::Failed, sendCommandRequest(request, sockets, &keys, timing, &report));
        EXPECT_EQ(c.failure, report.failure);
        if (c.reason != nullptr) {
            EXPECT_EQ(c.reason, describeExchangeFailure(request, report));
        }
    }
    // An address that is no IPv4 text is named as typed.
    connection = FakeSenderConnection{};
    connection.connectSucceeds = false;
    connection.connectFailure = platform::ConnectOutcome::BadAddress;
    CommandRequest request;
    ASSERT_EQ(S::Card, parse({"-i", "10.0.0.256", "-t", "9", "-c"}, request));
    ExchangeReport report;
    EXPECT_EQ(R::Failed, sendCommandRequest(request, sockets, &keys, timing, &report));
    EXPECT_EQ("\"10.0.0.256\" is not an IPv4 address", describeExchangeFailure(request, report));
    EXPECT_EQ(0, connection.sendCalls);
}

// A drill's answer is a report of several lines, so its pieces are joined; here the word
// "[sender]" is split across two of them. The closing zero byte arrives as a piece of its own and
// must not become part of the text.
TEST_F(SenderExchange, ADrillsReportIsReadWhole) {
    connection.steps = {FakeReceiveStep::piece("DRILL OK: every step worked\n[sen"),
                        FakeReceiveStep::piece("der] ok: admitted\n"),
                        FakeReceiveStep::piece(std::string("\0", 1)), FakeReceiveStep::closed()};
    CommandRequest request;
    ASSERT_EQ(S::Drill, parse({"-i", "10.0.0.5", "-drill"}, request));
    ExchangeReport report;
    // No key table is given, which is allowed since a drill is not encoded.
    EXPECT_EQ(R::Answered, sendCommandRequest(request, sockets, nullptr, timing, &report));
    EXPECT_EQ(std::string("NPSDRILL\0", 9), connection.sent);
    EXPECT_EQ("DRILL OK: every step worked\n[sender] ok: admitted\n", report.reply);
    EXPECT_EQ(ExchangeFailure::None, report.failure);
    // The longer default wait applies to connecting as well, because one time limit covers the
    // whole exchange.
    EXPECT_EQ(kDefaultDrillTimeoutSeconds * 1000, connection.connectTimeout);

    // A report that names a failed step, and one that would not end: at most the limit is kept.
    connection = FakeSenderConnection{};
    connection.steps = {FakeReceiveStep::piece("DRILL NG: first failed step: settings\n"),
                        FakeReceiveStep::closed()};
    // The same request and report are used again. The failure must change from None to NotOk, and
    // the result is still decided by how the text begins: "DRILL OK" succeeds and "DRILL NG" does
    // not.
    EXPECT_EQ(R::Failed, sendCommandRequest(request, sockets, nullptr, timing, &report));
    EXPECT_EQ(ExchangeFailure::NotOk, report.failure);
    connection = FakeSenderConnection{};
    // The 300 pieces of 64 characters make 19200, more than the limit. Exactly the limit is kept,
    // so a peer that keeps sending cannot make the report grow without end.
    for (int i = 0; i < 300; ++i) {
        connection.steps.push_back(FakeReceiveStep::piece(std::string(64, 'x')));
    }
    connection.steps.push_back(FakeReceiveStep::closed());
    EXPECT_EQ(R::Failed, sendCommandRequest(request, sockets, nullptr, timing, &report));
    EXPECT_EQ(static_cast<std::size_t>(kDrillReplyLimit), report.reply.size());
}

TEST_F(SenderExchange, SocketLibraryAndSocketFailures) {
    // If the library does not start, there is nothing to clean up, and a cleanup here would be one
    // too many. If it starts and the socket cannot be created, the cleanup is due, which the last
    // check of this test covers.
    sockets.startupSucceeds = false;
    EXPECT_EQ(R::NoSocketLibrary, send({"10.0.0.5", "7006"}));
    EXPECT_EQ(0, sockets.cleanups);
    sockets.startupSucceeds = true;
    sockets.socketCreated = false;
    EXPECT_EQ(R::NoSocket, send({"10.0.0.5", "7006"}));
    EXPECT_EQ(sockets.startups, sockets.cleanups);
}

// The whole run: parse, keys, exchange, output and exit status.
class SenderRun : public SenderExchange {
  protected:
    // Standard output and the error stream are kept apart, because scripts read the result word
    // from the first and the explanations must not mix with it.
    std::ostringstream output;
    std::ostringstream errors;
    // The path lies in the test's temporary folder, and no file exists there until writeKeyFile is
    // called. Tests that need a missing key file rely on this.
    std::string keyPath = ::testing::TempDir() + "vostrel_sender_run_test.keys";

    std::string resultEnd;

    // Runs the whole sender as main would and returns its exit status. The host is put together
    // anew for each run, so changes a test makes to keyPath or resultEnd take effect at the next
    // call, while output and errors keep growing until the test empties them.
    int run(std::vector<const char*> arguments) {
        arguments.insert(arguments.begin(), "Vostrelcmd");
        SenderHost host{sockets, fixedClock(), ticks.timing(), keyPath, output, errors, resultEnd};
        return runSender(static_cast<int>(arguments.size()), arguments.data(), host);
    }

    // Writes the fixture's encoding table as a key file: a comment line starting with "#", then
    // one line for each entry with its index, modulus and exponent. The function has to return
    // void, because a failed ASSERT leaves it with a bare return.
    void writeKeyFile() {
        std::FILE* file = std::fopen(keyPath.c_str(), "w");
        ASSERT_NE(nullptr, file);
        std::fputs("# test table\n", file);
        for (int i = 0; i < kSecureKeyEntries; ++i) {
            std::fprintf(file, "%d %u %u\n", i, keys.entries[i].modulus, keys.entries[i].exponent);
        }
        std::fclose(file);
    }

    // The file is removed after each test; one left over would break the tests that expect a
    // missing key file.
    void TearDown() override { std::remove(keyPath.c_str()); }
};

TEST_F(SenderRun, OutcomesAndExitStatuses) {
    // An empty command line prints the usage text and ends with -1 before the socket library is
    // touched.
    EXPECT_EQ(-1, run({}));
    EXPECT_EQ(senderUsageText(), output.str());
    EXPECT_EQ(0, sockets.startups);

    output.str("");
    connection.steps = {FakeReceiveStep::piece("OKAY"), FakeReceiveStep::closed()};
    EXPECT_EQ(0, run({"10.0.0.5", "7006"}));
    // The output is the sender's own word and not the reply, so "OKAY" is still printed as "OK".
    EXPECT_EQ("OK", output.str());

    output.str("");
    connection = FakeSenderConnection{};
    connection.steps = {FakeReceiveStep::piece(std::string("CMD_ERROR\0", 10)),
                        FakeReceiveStep::closed()};
    EXPECT_EQ(-2, run({"10.0.0.5", "7006"}));
    EXPECT_EQ("NG", output.str());

    output.str("");
    // A socket that cannot be created looks to the caller like a failed exchange: "NG" and -2. A
    // library that does not start, further down, gives -1 and another text.
    sockets.socketCreated = false;
    EXPECT_EQ(-2, run({"10.0.0.5", "7006"}));
    EXPECT_EQ("NG", output.str());

    output.str("");
    sockets.startupSucceeds = false;
    // The card command is encoded and the keys are read before the socket library is started.
    // Without the file the run would stop there and not reach the failure under test.
    writeKeyFile();
    EXPECT_EQ(-1, run({"-i", "10.0.0.5", "-c"}));
    // The text names the first two arguments as typed, whatever they are; for a card command these
    // are the option and the address, not the address and the port.
    EXPECT_EQ("connect error for -i, 10.0.0.5", output.str());
    EXPECT_EQ(-1, run({"10.0.0.5", "7006"}));
    // The output was not emptied between the two runs, so both texts stand in it, joined without a
    // line break.
    EXPECT_EQ("connect error for -i, 10.0.0.5connect error for 10.0.0.5, 7006", output.str());
}

TEST_F(SenderRun, EveryFailureSaysWhyOnTheErrorStream) {
    // The reason is not set here, so the fake's default applies, which the expected sentence shows
    // to be a refused connection.
    connection.connectSucceeds = false;
    EXPECT_EQ(-2, run({"10.0.0.5", "7006"}));
    EXPECT_EQ("NG", output.str());
    EXPECT_EQ("Vostrelcmd: 10.0.0.5 port 7006: connection refused (nothing listens on that port)\n",
              errors.str());

    output.str("");
    errors.str("");
    connection = FakeSenderConnection{};
    connection.steps = {FakeReceiveStep::piece(std::string("CMD_ERROR\0", 10)),
                        FakeReceiveStep::closed()};
    EXPECT_EQ(-2, run({"10.0.0.5", "7006"}));
    EXPECT_EQ("Vostrelcmd: 10.0.0.5 port 7006 answered \"CMD_ERROR\"\n", errors.str());

    output.str("");
    errors.str("");
    sockets.startupSucceeds = false;
    EXPECT_EQ(-1, run({"10.0.0.5", "7006"}));
    EXPECT_EQ("connect error for 10.0.0.5, 7006", output.str());
    EXPECT_EQ("Vostrelcmd: the socket library could not be started\n", errors.str());
}

TEST_F(SenderRun, OnLinuxTheResultWordEndsItsLine) {
    // The host supplies the text printed after the result word. With a line break set, both "OK"
    // and "NG" must end their line; the other tests leave it unset and expect the bare word.
    resultEnd = "\n";
    connection.steps = {FakeReceiveStep::piece("OK"), FakeReceiveStep::closed()};
    EXPECT_EQ(0, run({"10.0.0.5", "7006"}));
    EXPECT_EQ("OK\n", output.str());
    output.str("");
    connection = FakeSenderConnection{};
    connection.steps = {FakeReceiveStep::piece("NG"), FakeReceiveStep::closed()};
    EXPECT_EQ(-2, run({"10.0.0.5", "7006"}));
    EXPECT_EQ("NG\n", output.str());
    // The host's own ending.
    EXPECT_TRUE(std::string(platform::resultWordEnding()) == "\n" ||
                std::string(platform::resultWordEnding()).empty());
}

TEST_F(SenderRun, ATimeoutThatIsNoNumberIsReportedAndTheDefaultUsed) {
    connection.steps = {FakeReceiveStep::piece("OK"), FakeReceiveStep::closed()};
    // The command is encoded, so the run needs a key file. Such a file can cause a warning of its
    // own, which is why the error stream is searched for a sentence here and not compared as a
    // whole.
    writeKeyFile();
    EXPECT_EQ(0, run({"-i", "10.0.0.5", "-t", "abc", "-c"}));
    EXPECT_EQ("OK", output.str());
    EXPECT_EQ(4000, connection.connectTimeout);
    EXPECT_NE(std::string::npos,
              errors.str().find("Vostrelcmd: warning: -t \"abc\" is no number of seconds; the "
                                "default 4 s is used\n"))
        << errors.str();

    errors.str("");
    connection = FakeSenderConnection{};
    connection.steps = {FakeReceiveStep::piece("OK"), FakeReceiveStep::closed()};
    // A timeout of 0 is reported and raised to one second, whereas text that is no number leads to
    // the default of 4 seconds. In both cases the command is still sent and the status is that of
    // the exchange.
    EXPECT_EQ(0, run({"-i", "10.0.0.5", "-t", "0", "-c"}));
    EXPECT_EQ(1000, connection.connectTimeout);
    EXPECT_NE(std::string::npos,
              errors.str().find("-t \"0\" is outside 1 to 2000000 seconds; 1 s is used"))
        << errors.str();
}

// A drill prints the agent's report in place of "OK" or "NG". A report of a failed step or of
// another drill in progress gives the drill's own status; an answer that is no report, or none at
// all, falls back to "NG" and -2 like any other command. In the printed report line breaks stay,
// other control characters are escaped, and a missing final line break is added.
TEST_F(SenderRun, ADrillPrintsItsReportAndNamesTheFirstFailedStep) {
    const struct {
        const char* name;
        std::string reply;
        int status;
        const char* output;
        const char* error;
    } cases[] = {
        {"every step worked", std::string("DRILL OK: every step worked\n[sender] ok: x\n\0", 43),
         0, "DRILL OK: every step worked\n[sender] ok: x\n", ""},
        {"a failed step", "DRILL NG: first failed step: shutdown script\n[shutdown script] x\n",
         kDrillFailedStatus, "DRILL NG: first failed step: shutdown script\n[shutdown script] x\n",
         "Vostrelcmd: the drill failed at step \"shutdown script\"\n"},
        {"another drill runs", "DRILL BUSY: another drill has been running for 1.000 s\n",
         kDrillFailedStatus, "DRILL BUSY: another drill has been running for 1.000 s\n",
         "Vostrelcmd: the agent is running another drill; try again when it has ended\n"},
        {"control characters are shown escaped", "DRILL OK: ok\n\x1b[2Jx",
         0, "DRILL OK: ok\n\\x1B[2Jx\n", ""},
        {"an agent without the drill", std::string("CMD_ERROR\0", 10), -2, "NG",
         "Vostrelcmd: 10.0.0.5 port 7006 answered \"CMD_ERROR\": that agent does not know the "
         "drill (a version without it)\n"},
        {"no report", "", -2, "NG",
         "Vostrelcmd: 10.0.0.5 port 7006 closed the connection without a reply (an agent does "
         "so to a sender that its ALLOWED_SENDERS= leaves out, or while it is flooded)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        output.str("");
        errors.str("");
        connection = FakeSenderConnection{};
        // For the row without a report the script consists of the close alone.
        if (!c.reply.empty()) connection.steps.push_back(FakeReceiveStep::piece(c.reply));
        connection.steps.push_back(FakeReceiveStep::closed());
        EXPECT_EQ(c.status, run({"-i", "10.0.0.5", "-drill"}));
        EXPECT_EQ(c.output, output.str());
        // The whole error stream can be compared here, because a drill reads no key file and so
        // cannot add a warning about one.
        EXPECT_EQ(c.error, errors.str());
        EXPECT_EQ(std::string("NPSDRILL\0", 9), connection.sent);
    }
}

// A missing key file ends the run with -1 before the socket library starts. Nothing is printed on
// the output, not even "NG", since no exchange took place.
TEST_F(SenderRun, SecureCommandWithoutKeyFileStopsBeforeConnecting) {
    EXPECT_EQ(-1, run({"10.0.0.5", "7006", "-SC"}));
    EXPECT_EQ("", output.str());
    EXPECT_NE(std::string::npos, errors.str().find("key"));
    EXPECT_EQ(0, sockets.startups);
    EXPECT_EQ(0, connection.sendCalls);
}

TEST_F(SenderRun, WithoutItsFolderASecureCommandStopsBeforeConnecting) {
    // An empty path tells the sender that the folder of its key file is unknown. The message must
    // say so, as a complaint about a missing file would name no place to look.
    keyPath.clear();
    EXPECT_EQ(-1, run({"-i", "10.0.0.5", "-c"}));
    EXPECT_EQ("", output.str());
    EXPECT_NE(std::string::npos, errors.str().find("cannot be determined"));
    EXPECT_EQ(0, sockets.startups);
    // The path is put back because TearDown removes the file that it names.
    keyPath = ::testing::TempDir() + "vostrel_sender_run_test.keys";
}

TEST_F(SenderRun, MalformedKeyFileStopsBeforeConnecting) {
    std::FILE* file = std::fopen(keyPath.c_str(), "w");
    ASSERT_NE(nullptr, file);
    // The second line lacks its exponent. The error must give the line number, so the user can
    // find the fault in the file.
    std::fputs("0 143 7\n1 143\n", file);
    std::fclose(file);
    EXPECT_EQ(-1, run({"-i", "10.0.0.5", "-c"}));
    EXPECT_EQ("", output.str());
    EXPECT_NE(std::string::npos, errors.str().find("line 2"));
    EXPECT_EQ(0, sockets.startups);
}

TEST_F(SenderRun, PlainCommandNeedsNoKeyFile) {
    connection.steps = {FakeReceiveStep::piece("OK"), FakeReceiveStep::closed()};
    EXPECT_EQ(0, run({"10.0.0.5", "7006"}));
    EXPECT_EQ("OK", output.str());
    // With no key file present the error stream stays empty, so the file is not even looked for
    // when the command is plain.
    EXPECT_EQ("", errors.str());
}

TEST_F(SenderRun, SecureCommandUsesTheKeyFile) {
    writeKeyFile();
    // The port is set to a known value because the decoder below must be given the same one.
    connection.localPort = 40002;
    connection.steps = {FakeReceiveStep::piece("OK"), FakeReceiveStep::closed()};
    EXPECT_EQ(0, run({"10.0.0.5", "7006", "-SC"}));
    EXPECT_EQ("OK", output.str());
    char text[64] = {};
    connection.sent.copy(text, 51);
    EXPECT_EQ(SecureDecoding::Verified, decodeSecureCommand(fakes::testDecodingTable(), text, 40002));
    // A key file that others can read still serves, with a warning on the error stream.
    const bool warned = errors.str().find("warning") != std::string::npos;
    // Whether others can read the new file depends on the platform and the user's settings, so the
    // warning is compared with what the platform reports and not with a fixed answer.
    EXPECT_EQ(platform::isReadableByOthers(keyPath), warned);
    EXPECT_EQ(std::string::npos, errors.str().find("143"));
}

TEST_F(SenderRun, RestoreTimeOfNoFormIsSentAsMinutesWithOneWarning) {
    writeKeyFile();
    // The warning appears when the text fits no form but is still sent as minutes. A trailing
    // blank is enough: "12:30 " leads to 99999 minutes, while "12:3" leads to 12. Up to five plain
    // digits are the minutes form itself and bring no warning, even where the count sent differs,
    // as with "0", sent as 1, and 65535, sent as 65536.
    const struct {
        const char* text;
        const char* warning;  // null: no line on the error stream
    } cases[] = {
        {"12:30 ", "\"12:30 \" matches none of the forms; it is read as minutes, and 99999 "
                   "minutes are sent"},
        {"12:3", "\"12:3\" matches none of the forms; it is read as minutes, and 12 minutes"},
        {"123456", "and 99999 minutes are sent"},
        {"-5", "\"-5\" matches none of the forms; it is read as minutes, and 1 minute is sent"},
        {"2024-01-15-10:00", "and 99999 minutes are sent"},
        {"7\x1b[1m", "\"7\\x1B[1m\" matches none"},
        {"0", nullptr},
        {"65535", nullptr},
        {"99999", nullptr},
        {"10:30", nullptr},
        {"wed-10:00", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        output.str("");
        errors.str("");
        connection = FakeSenderConnection{};
        connection.steps = {FakeReceiveStep::piece("OK"), FakeReceiveStep::closed()};
        EXPECT_EQ(0, run({"-i", "10.0.0.5", "-s", c.text}));
        EXPECT_EQ("OK", output.str());
        if (c.warning == nullptr) {
            // The search is for the words "restore time" alone, since the key file may add a
            // warning of its own to the same stream.
            EXPECT_EQ(std::string::npos, errors.str().find("restore time")) << errors.str();
        } else {
            EXPECT_NE(std::string::npos, errors.str().find(c.warning)) << errors.str();
            const std::string text = errors.str();
            // The second search starts just after the first hit, so finding nothing there proves
            // that the warning was given once.
            const std::size_t first = text.find("restore time");
            EXPECT_EQ(std::string::npos, text.find("restore time", first + 1)) << text;
        }
    }
    // The exit status of a failed exchange stays as it is, too.
    errors.str("");
    connection = FakeSenderConnection{};
    connection.steps = {FakeReceiveStep::piece("NG"), FakeReceiveStep::closed()};
    // The warning does not affect the status: a refused command still ends with -2, as it would
    // with a well-formed restore time.
    EXPECT_EQ(-2, run({"-i", "10.0.0.5", "-s", "12:30 "}));
    EXPECT_NE(std::string::npos, errors.str().find("99999 minutes are sent"));
}

}  // namespace
}  // namespace vostrel
