#include "sender/card_commands.h"

#include <cstdio>
#include <cstring>

#include "codec/protocol.h"
#include "codec/text_readings.h"
#include "sender/command_request.h"

namespace vostrel {
namespace {

class SystemLocalClock : public LocalClock {
  public:
    std::time_t now() const override { return std::time(nullptr); }

    // The sender is single-threaded, so the shared buffer of localtime is safe to use.
    bool toLocal(std::time_t time, std::tm& fields) const override {
        const std::tm* local = std::localtime(&time);
        if (local == nullptr) {
            return false;
        }
        fields = *local;
        return true;
    }

    bool fromLocal(const std::tm& fields, std::time_t& time) const override {
        std::tm copy = fields;
        time = std::mktime(&copy);
        return time != static_cast<std::time_t>(-1);
    }
};

// Two characters of text as a number; the caller has checked that both are digits.
int twoDigits(const char* text) {
    return (text[0] - '0') * 10 + (text[1] - '0');
}

bool isTwoDigits(const char* text) {
    return allDigits(text, 2);
}

// Day number (Sunday 0) of a weekday text's first two letters, or -1.
int weekdayNumber(const char* text) {
    static const char* const kPairs[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
    char pair[3] = {};
    for (int i = 0; i < 2; ++i) {
        char c = text[i];
        // Only A to Z are lowered; the C library's tolower would depend on the locale.
        pair[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (int day = 0; day < 7; ++day) {
        if (std::strcmp(pair, kPairs[day]) == 0) {
            return day;
        }
    }
    return -1;
}

// The given fields, largest unit first, compared with the current ones: true when the given
// point is later than now at minute resolution.
bool isLater(const int* given, const int* current, int count) {
    for (int i = 0; i < count; ++i) {
        if (given[i] != current[i]) {
            return given[i] > current[i];
        }
    }
    return false;
}

// Seconds from now to target fields in local standard time, or false.
bool secondsUntil(std::tm target, std::time_t now, const LocalClock& clock, long long& seconds) {
    target.tm_sec = 0;
    target.tm_isdst = 0;
    std::time_t when = 0;
    if (!clock.fromLocal(target, when)) {
        return false;
    }
    seconds = static_cast<long long>(when) - static_cast<long long>(now);
    return true;
}

// Writes the plain text and the two fields of a "-s", "-schedule" or "-c" command.
void writeSimpleCommand(CommandRequest& request, int digit, const char* delayText) {
    if (digit == 4) {
        std::snprintf(request.codeField, sizeof request.codeField, "%d000", digit);
    } else {
        std::snprintf(request.codeField, sizeof request.codeField, "%d0%s", digit, delayText);
    }
    std::snprintf(request.argumentField, sizeof request.argumentField, "0000");
    std::snprintf(request.message, sizeof request.message, "%s%.4s%.4s", kCommandPrefix,
                  request.codeField, request.argumentField);
}

// The next occurrence of each calendar form: each checks its text and sets the fields of target
// (a copy of the current local time) that the text gives, then moves it on by a day, a month,
// a year or the days to the weekday when that point is not later than now. Each returns false
// when the text fails its form's checks.

// HH:MM, today or tomorrow.
bool nextHourMinute(const char* text, const std::tm& current, std::tm& target) {
    if (!isTwoDigits(text) || !isTwoDigits(text + 3)) {
        return false;
    }
    const int given[] = {twoDigits(text), twoDigits(text + 3)};
    const int present[] = {current.tm_hour, current.tm_min};
    target.tm_hour = given[0];
    target.tm_min = given[1];
    if (!isLater(given, present, 2)) {
        target.tm_mday += 1;
    }
    return true;
}

// DD-HH:MM, this month or the next.
bool nextDayHourMinute(const char* text, const std::tm& current, std::tm& target) {
    if (!isTwoDigits(text) || !isTwoDigits(text + 3) || !isTwoDigits(text + 6) ||
        std::strncmp(text, "00", 2) == 0) {
        return false;
    }
    const int given[] = {twoDigits(text), twoDigits(text + 3), twoDigits(text + 6)};
    const int present[] = {current.tm_mday, current.tm_hour, current.tm_min};
    target.tm_mday = given[0];
    target.tm_hour = given[1];
    target.tm_min = given[2];
    if (!isLater(given, present, 3)) {
        target.tm_mon += 1;
    }
    return true;
}

// MM/DD-HH:MM, this year or the next.
bool nextMonthDayHourMinute(const char* text, const std::tm& current, std::tm& target) {
    // The character between the day and the hour is not examined.
    if (!isTwoDigits(text) || !isTwoDigits(text + 3) || !isTwoDigits(text + 6) ||
        !isTwoDigits(text + 9) || std::strncmp(text, "00", 2) == 0 ||
        std::strncmp(text + 3, "00", 2) == 0) {
        return false;
    }
    const int given[] = {twoDigits(text), twoDigits(text + 3), twoDigits(text + 6),
                         twoDigits(text + 9)};
    const int present[] = {current.tm_mon + 1, current.tm_mday, current.tm_hour, current.tm_min};
    target.tm_mon = given[0] - 1;
    target.tm_mday = given[1];
    target.tm_hour = given[2];
    target.tm_min = given[3];
    if (!isLater(given, present, 4)) {
        target.tm_year += 1;
    }
    return true;
}

// weekday-HH:MM, within the coming week; today's weekday at a time passed is a week ahead.
bool nextWeekdayHourMinute(const char* text, const std::tm& current, std::tm& target) {
    const char* dash = std::strchr(text, '-');
    if (dash == nullptr || dash - text < 2 || std::strlen(dash + 1) != 5 || dash[3] != ':' ||
        !isTwoDigits(dash + 1) || !isTwoDigits(dash + 4)) {
        return false;
    }
    const int day = weekdayNumber(text);
    if (day < 0) {
        return false;
    }
    const int given[] = {twoDigits(dash + 1), twoDigits(dash + 4)};
    const int present[] = {current.tm_hour, current.tm_min};
    target.tm_hour = given[0];
    target.tm_min = given[1];
    if (current.tm_wday < day) {
        target.tm_mday += day - current.tm_wday;
    } else if (current.tm_wday > day) {
        target.tm_mday += 7 - (current.tm_wday - day);
    } else if (!isLater(given, present, 2)) {
        target.tm_mday += 7;
    }
    return true;
}

bool nextOccurrence(const char* text, RestoreForm form, const std::tm& current, std::tm& target) {
    switch (form) {
        case RestoreForm::HourMinute:
            return nextHourMinute(text, current, target);
        case RestoreForm::DayHourMinute:
            return nextDayHourMinute(text, current, target);
        case RestoreForm::MonthDayHourMinute:
            return nextMonthDayHourMinute(text, current, target);
        case RestoreForm::WeekdayHourMinute:
            return nextWeekdayHourMinute(text, current, target);
    }
    return true;
}

// How a restore-time text is read, from its shape alone.
enum class RestoreReading {
    FullDate,        // YYYY/MM/DD-HH:MM
    NextOccurrence,  // one of the four calendar forms, named by form
    Minutes,         // MM: one to five digits and nothing else
    MinutesFallback, // none of the forms, and still read as minutes
};

struct RestoreShape {
    RestoreReading reading;
    RestoreForm form;  // for NextOccurrence
};

// The one place that tells the forms apart. Only the length and a few separators decide; the
// form's own checks come later, so "1x:30" is an HH:MM text that fails them.
RestoreShape classifyRestoreText(const char* text) {
    const std::size_t length = std::strlen(text);
    if (isFullDateText(text)) {
        return {RestoreReading::FullDate, RestoreForm::HourMinute};
    }
    if (length == 11 && text[2] == '/' && text[5] == '-') {
        return {RestoreReading::NextOccurrence, RestoreForm::MonthDayHourMinute};
    }
    if (length == 8 && text[2] == '-' && text[5] == ':') {
        return {RestoreReading::NextOccurrence, RestoreForm::DayHourMinute};
    }
    if (length == 5 && text[2] == ':') {
        return {RestoreReading::NextOccurrence, RestoreForm::HourMinute};
    }
    if (text[0] >= 'A' && text[0] <= 'z') {
        return {RestoreReading::NextOccurrence, RestoreForm::WeekdayHourMinute};
    }
    const bool minutesForm =
        length >= 1 && length <= 5 && allDigits(text, static_cast<int>(length));
    return {minutesForm ? RestoreReading::Minutes : RestoreReading::MinutesFallback,
            RestoreForm::HourMinute};
}

}  // namespace

const LocalClock& systemLocalClock() {
    static const SystemLocalClock clock;
    return clock;
}

bool isFullDateText(const char* text) {
    static const char kShape[] = "dddd/dd/dd-dd:dd";
    if (std::strlen(text) != sizeof kShape - 1) {
        return false;
    }
    for (std::size_t i = 0; i < sizeof kShape - 1; ++i) {
        bool matches = kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
        if (!matches) {
            return false;
        }
    }
    return true;
}

bool secondsUntilDate(const char* text, const LocalClock& clock, long long& seconds) {
    std::tm target{};
    target.tm_year = twoDigits(text) * 100 + twoDigits(text + 2) - 1900;
    target.tm_mon = twoDigits(text + 5) - 1;
    target.tm_mday = twoDigits(text + 8);
    target.tm_hour = twoDigits(text + 11);
    target.tm_min = twoDigits(text + 14);
    long long result = 0;
    if (!secondsUntil(target, clock.now(), clock, result) || result > kMaxRestoreSeconds) {
        return false;
    }
    seconds = result;
    return true;
}

bool minutesUntilNext(const char* text, RestoreForm form, const LocalClock& clock, long& minutes) {
    const std::time_t now = clock.now();
    std::tm current{};
    if (!clock.toLocal(now, current)) {
        return false;
    }
    std::tm target = current;
    if (!nextOccurrence(text, form, current, target)) {
        return false;
    }
    long long seconds = 0;
    if (!secondsUntil(target, now, clock, seconds) || seconds > kMaxRestoreSeconds) {
        return false;
    }
    minutes = static_cast<long>(seconds / 60);
    return true;
}

bool isMinutesFallback(const char* text) {
    return classifyRestoreText(text).reading == RestoreReading::MinutesFallback;
}

bool restoreMinutes(const char* text, const LocalClock& clock, long& minutes) {
    const RestoreShape shape = classifyRestoreText(text);
    switch (shape.reading) {
        case RestoreReading::FullDate: {
            long long seconds = 0;
            if (!secondsUntilDate(text, clock, seconds)) {
                return false;
            }
            minutes = static_cast<long>(seconds / 60);
            return true;
        }
        case RestoreReading::NextOccurrence:
            return minutesUntilNext(text, shape.form, clock, minutes);
        case RestoreReading::Minutes:
        case RestoreReading::MinutesFallback:
            break;
    }
    // A longer text than the minutes form allows goes out as the most the card takes.
    minutes = std::strlen(text) < 6 ? readDecimalLikeAtoi(text) : 99999;
    return true;
}

bool buildCardCommand(CommandRequest& request, CardCommand command, const LocalClock& clock) {
    // The delay text is widened to two characters: "DE", "00" to "99".
    std::string delayText = formatDelayText(request.delayMinutes);
    if (delayText.size() < 2) {
        delayText.insert(0, 1, '0');
    }

    switch (command) {
        case CardCommand::Shutdown:
            writeSimpleCommand(request, 1, delayText.c_str());
            return true;
        case CardCommand::Schedule:
            writeSimpleCommand(request, 8, delayText.c_str());
            return true;
        case CardCommand::OptionC:
            writeSimpleCommand(request, 4, delayText.c_str());
            return true;
        case CardCommand::ShutdownWithRestore:
            break;
        case CardCommand::None:
            return false;
    }

    long minutes = 0;
    if (!restoreMinutes(request.restoreTime, clock, minutes)) {
        return false;
    }
    // The protocol never carries a count of 65535 minutes: it goes out as 65536.
    if (minutes == 65535) {
        minutes = 65536;
    }
    minutes = clampBetween(minutes, 1, 99999);
    request.restoreReadAsMinutes = isMinutesFallback(request.restoreTime);
    request.restoreMinutesSent = minutes;

    char plain[32];
    std::snprintf(plain, sizeof plain, "%s2%s%05ld", kCommandPrefix, delayText.c_str(), minutes);
    std::snprintf(request.message, sizeof request.message, "%s", plain);
    std::snprintf(request.codeField, sizeof request.codeField, "%.4s",
                  plain + kCommandPrefixLength);
    std::snprintf(request.argumentField, sizeof request.argumentField, "%.4s",
                  plain + kCommandPrefixLength + 4);
    return true;
}

}  // namespace vostrel
