// The restore time after "-s", at any moment in any fixed time zone, with the unit tests' clock.
// Checked against the README's forms and the restore-time comments: the minutes that go out lie
// from 1 to 99999 and are never 65535; a refused time leaves the command's fields alone; the
// minutes form is never refused; a calendar form with ordinary values names the next moment the
// local clock shows them (within a day, a week or a month), and a full date the moment it names;
// and nothing is accepted more than 99999 minutes ahead.
//
// Input: byte 0 flags (bit 0: the clock's local-time conversion fails); bytes 1-2 the year, 3-7
// month, day, hour, minute and second, 8 the zone, 9-10 the delay in minutes; then the restore
// time (up to its first zero byte, at most 64 characters, as the command line gives it).
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fakes/fake_sender_clock.h"
#include "fuzz_support.h"
#include "sender/card_commands.h"
#include "sender/command_request.h"

namespace {

using namespace vostrel;
using fuzz::printable;

constexpr long long kDay = 86400;

bool digits(const std::string& text, std::size_t at, std::size_t count = 2) {
    for (std::size_t i = at; i < at + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

int number(const std::string& text, std::size_t at, std::size_t count = 2) {
    return std::atoi(text.substr(at, count).c_str());
}

std::string delayText(std::int32_t minutes) {
    if (minutes == -1) return "DE";
    const std::int32_t clamped = minutes < 0 ? 0 : minutes > 99 ? 99 : minutes;
    return (clamped < 10 ? "0" : "") + std::to_string(clamped);
}

int weekdayOf(const std::string& text) {
    static const char* const kPairs[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
    std::string pair = text.substr(0, 2);
    for (char& c : pair) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (int day = 0; day < 7; ++day) {
        if (pair == kPairs[day]) return day;
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const bool conversionFails = input.bit();
    const int year = 1971 + input.u16() % 130;
    const int month = 1 + input.byte() % 12;
    const int day = 1 + input.byte() % 31;
    const int hour = input.byte() % 24;
    const int minute = input.byte() % 60;
    const int second = input.byte() % 60;
    const long zone = (static_cast<long>(input.byte() % 113) - 56) * 900;  // UTC-14:00 to +14:00
    const std::int32_t delay = static_cast<std::int16_t>(input.u16());
    std::string text = input.rest();
    text = text.substr(0, ::strnlen(text.c_str(), text.size())).substr(0, 64);

    fakes::FakeSenderClock clock(year, month, day, hour, minute, second, zone);
    clock.conversionFails = conversionFails;
    const std::time_t now = clock.now();
    std::tm local{};
    clock.toLocal(now, local);
    char when[64];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d%+ld s", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, zone);
    long minutes = -77;
    const bool accepted = restoreMinutes(text.c_str(), clock, minutes);
    std::string shownTarget;
    const auto what = [&] {
        return std::string("at ") + when + ", restore time \"" + printable(text) + "\"" +
               (accepted ? ", " + std::to_string(minutes) + " minutes" : ", refused") + shownTarget;
    };

    // The command built from it: the minutes it carries, or nothing written at all.
    CommandRequest request;
    std::memset(&request, 0x5A, sizeof request);
    request.delayMinutes = delay;
    std::memcpy(request.restoreTime, text.c_str(), text.size() + 1);
    const CommandRequest before = request;
    const bool built = buildCardCommand(request, CardCommand::ShutdownWithRestore, clock);
    FUZZ_REQUIRE(built == accepted, what());
    if (built) {
        const std::string message = request.message;
        FUZZ_REQUIRE(message.size() == 11 && message.compare(0, 4, "NPS2") == 0,
                     what() + ", " + message);
        FUZZ_REQUIRE(message.substr(4, 2) == delayText(delay) && digits(message, 6, 5),
                     what() + ", " + message);
        const long carried = std::strtol(message.substr(6).c_str(), nullptr, 10);
        FUZZ_REQUIRE(carried >= 1 && carried <= 99999 && carried != 65535, what() + ", " + message);
        FUZZ_REQUIRE(message == std::string("NPS") + request.codeField + request.argumentField,
                     what());
    } else {
        FUZZ_REQUIRE(
            std::memcmp(request.message, before.message, sizeof request.message) == 0 &&
                std::memcmp(request.codeField, before.codeField, sizeof request.codeField) == 0 &&
                std::memcmp(request.argumentField, before.argumentField,
                            sizeof request.argumentField) == 0,
            what());
    }

    // Which form the text has, by its shape alone.
    const std::size_t length = text.size();
    const bool fullDate = length == 16 && digits(text, 0, 4) && text[4] == '/' && digits(text, 5) &&
                          text[7] == '/' && digits(text, 8) && text[10] == '-' &&
                          digits(text, 11) && text[13] == ':' && digits(text, 14);
    const bool monthDay = !fullDate && length == 11 && text[2] == '/' && text[5] == '-';
    const bool dayOfMonth = !fullDate && length == 8 && text[2] == '-' && text[5] == ':';
    const bool hourMinute = !fullDate && length == 5 && text[2] == ':';
    const bool weekday = !fullDate && !monthDay && !dayOfMonth && !hourMinute && length >= 1 &&
                         text[0] >= 'A' && text[0] <= 'z';
    const bool minutesForm = !fullDate && !monthDay && !dayOfMonth && !hourMinute && !weekday;

    if (minutesForm) {
        // Never refused: the number itself when short, 99999 when six characters or longer.
        const long long value = length < 6 ? std::strtoll(text.c_str(), nullptr, 10) : 99999;
        FUZZ_REQUIRE(accepted && minutes == value, what());
        return 0;
    }
    if (conversionFails) {
        FUZZ_REQUIRE(!accepted, what());
        return 0;
    }

    if (fullDate) {
        // The moment the date names, in local standard time; refused beyond 99999 minutes.
        std::tm target{};
        target.tm_year = number(text, 0, 4) - 1900;
        target.tm_mon = number(text, 5) - 1;
        target.tm_mday = number(text, 8);
        target.tm_hour = number(text, 11);
        target.tm_min = number(text, 14);
        std::time_t moment = 0;
        clock.fromLocal(target, moment);
        const long long ahead = static_cast<long long>(moment) - now;
        FUZZ_REQUIRE(accepted == (ahead <= 5999940), what());
        if (accepted) FUZZ_REQUIRE(minutes == ahead / 60, what());
        return 0;
    }

    // The next-occurrence forms name a moment after now, at most 99999 minutes ahead.
    if (!accepted) {
        // Only the month-and-day form can reach that far with values inside their clock ranges.
        bool ordinary = false;
        if (hourMinute) {
            ordinary =
                digits(text, 0) && digits(text, 3) && number(text, 0) < 24 && number(text, 3) < 60;
        }
        if (dayOfMonth) {
            ordinary = digits(text, 0) && digits(text, 3) && digits(text, 6) &&
                       number(text, 0) >= 1 && number(text, 0) <= 28 && number(text, 3) < 24 &&
                       number(text, 6) < 60;
        }
        if (weekday) {
            const std::size_t dash = text.find('-');
            ordinary = dash != std::string::npos && dash >= 2 && length - dash - 1 == 5 &&
                       text[dash + 3] == ':' && digits(text, dash + 1) && digits(text, dash + 4) &&
                       weekdayOf(text) >= 0 && number(text, dash + 1) < 24 &&
                       number(text, dash + 4) < 60;
        }
        FUZZ_REQUIRE(!ordinary, what());
        return 0;
    }
    FUZZ_REQUIRE(minutes >= 0 && minutes <= 99999, what());

    // The target moment, rebuilt from the minutes: it lies on a whole minute of the local clock
    // and the minutes are the time to it, truncated.
    const std::time_t target =
        local.tm_sec == 0 ? now + minutes * 60 : now - local.tm_sec + (minutes + 1) * 60;
    std::tm shown{};
    clock.toLocal(target, shown);
    const long long ahead = static_cast<long long>(target) - now;
    char shownText[32];
    std::snprintf(shownText, sizeof shownText, " (%04d-%02d-%02d %02d:%02d)", shown.tm_year + 1900,
                  shown.tm_mon + 1, shown.tm_mday, shown.tm_hour, shown.tm_min);
    shownTarget = shownText;
    FUZZ_REQUIRE(ahead > 0, what());

    if (hourMinute && number(text, 0) < 24 && number(text, 3) < 60) {
        FUZZ_REQUIRE(shown.tm_hour == number(text, 0) && shown.tm_min == number(text, 3), what());
        FUZZ_REQUIRE(ahead <= kDay, what());
    }
    if (dayOfMonth && number(text, 0) <= 28 && number(text, 3) < 24 && number(text, 6) < 60) {
        FUZZ_REQUIRE(shown.tm_mday == number(text, 0) && shown.tm_hour == number(text, 3) &&
                         shown.tm_min == number(text, 6),
                     what());
        FUZZ_REQUIRE(ahead <= 31 * kDay, what());
    }
    if (monthDay && number(text, 0) >= 1 && number(text, 0) <= 12 && number(text, 3) <= 28 &&
        number(text, 6) < 24 && number(text, 9) < 60) {
        FUZZ_REQUIRE(shown.tm_mon + 1 == number(text, 0) && shown.tm_mday == number(text, 3) &&
                         shown.tm_hour == number(text, 6) && shown.tm_min == number(text, 9),
                     what());
        FUZZ_REQUIRE(ahead <= 366 * kDay, what());
    }
    if (weekday) {
        const std::size_t dash = text.find('-');
        if (number(text, dash + 1) < 24 && number(text, dash + 4) < 60) {
            FUZZ_REQUIRE(shown.tm_wday == weekdayOf(text) &&
                             shown.tm_hour == number(text, dash + 1) &&
                             shown.tm_min == number(text, dash + 4),
                         what());
            FUZZ_REQUIRE(ahead <= 7 * kDay, what());
        }
    }
    return 0;
}
