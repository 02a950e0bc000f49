// The commands that the sender sends to a UPS network card: their two plain fields, composed
// from the delay and, for a shutdown with restore, the restore time converted to minutes from
// now in local time.
#pragma once

#include <ctime>

namespace vostrel {

struct CommandRequest;

// The card options of the command line; what the card does with each is the card's own
// business.
enum class CardCommand {
    None,
    Shutdown,             // "-s" alone: command digit 1
    ShutdownWithRestore,  // "-s" followed by a restore time: command digit 2
    Schedule,             // "-schedule": command digit 8
    OptionC,              // "-c": command digit 4, no delay
};

// The restore-time forms that name a point on the calendar clock rather than a count.
enum class RestoreForm {
    HourMinute,          // HH:MM
    DayHourMinute,       // DD-HH:MM
    MonthDayHourMinute,  // MM/DD-HH:MM
    WeekdayHourMinute,   // weekday-HH:MM
};

// The current time and the local-time conversions that the restore time is computed with.
// Tests supply a fixed time and a fixed time zone.
class LocalClock {
  public:
    virtual ~LocalClock() = default;
    // The current calendar time.
    virtual std::time_t now() const = 0;
    // Breaks a calendar time into local calendar fields. Returns false on failure.
    virtual bool toLocal(std::time_t time, std::tm& fields) const = 0;
    // Converts local calendar fields to a calendar time like mktime, carrying fields that are out
    // of range into the larger ones. Returns false when the time cannot be represented.
    virtual bool fromLocal(const std::tm& fields, std::time_t& time) const = 0;
};

// The host's clock and time zone.
const LocalClock& systemLocalClock();

// The farthest restore time the card takes: 99999 minutes, in seconds.
constexpr long long kMaxRestoreSeconds = 5999940;

// Composes message, codeField and argumentField of the request for the card command. Returns
// false when the restore time cannot be converted (the fields are then left untouched) or there
// is no card command.
bool buildCardCommand(CommandRequest& request, CardCommand command, const LocalClock& clock);

// True when the text has exactly the shape YYYY/MM/DD-HH:MM with digits in every group.
bool isFullDateText(const char* text);

// Seconds from now to the local standard time of a full-date text. Returns false when the date
// cannot be represented or lies more than 99999 minutes ahead.
bool secondsUntilDate(const char* text, const LocalClock& clock, long long& seconds);

// Minutes from now to the next occurrence of an HH:MM, DD-HH:MM, MM/DD-HH:MM or weekday-HH:MM
// text. Returns false when the text fails its form's checks or the target lies more than 99999
// minutes ahead.
bool minutesUntilNext(const char* text, RestoreForm form, const LocalClock& clock, long& minutes);

// True when the text has the shape of none of the six forms, not even the minutes form (one to
// five digits), and is still read as minutes: "12:30 " or "2024-01-15-10:00", say.
bool isMinutesFallback(const char* text);

// The restore minutes of a restore-time text in any of its six forms, not yet clamped. Returns
// false when the text has the shape of a form but fails that form's checks.
bool restoreMinutes(const char* text, const LocalClock& clock, long& minutes);

}  // namespace vostrel
