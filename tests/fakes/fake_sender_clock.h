// A local clock fixed at one instant in a time zone with a fixed offset from UTC and no
// daylight saving, so that restore times come out the same on every host.
#pragma once

#include <ctime>

#include "sender/card_commands.h"

namespace vostrel::fakes {

class FakeSenderClock : public LocalClock {
  public:
    // The clock shows the local time given, in a zone utcOffsetSeconds east of UTC.
    FakeSenderClock(int year, int month, int day, int hour, int minute, int second,
                    long utcOffsetSeconds = 9 * 3600)
        : offset_(utcOffsetSeconds) {
        now_ = static_cast<std::time_t>(localSeconds(year, month - 1, day, hour, minute, second) -
                                        offset_);
    }

    bool conversionFails = false;  // fromLocal reports a time the host cannot hold

    std::time_t now() const override { return now_; }

    bool toLocal(std::time_t time, std::tm& fields) const override {
        long long seconds = static_cast<long long>(time) + offset_;
        long long days = floorDiv(seconds, 86400);
        long long inDay = seconds - days * 86400;
        int year = 0;
        int month = 0;
        int day = 0;
        civilFromDays(days, year, month, day);
        fields = std::tm{};
        fields.tm_year = year - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = static_cast<int>(inDay / 3600);
        fields.tm_min = static_cast<int>(inDay / 60 % 60);
        fields.tm_sec = static_cast<int>(inDay % 60);
        fields.tm_wday = static_cast<int>(floorMod(days + 4, 7));  // 1970-01-01 was a Thursday
        fields.tm_isdst = 0;
        return true;
    }

    bool fromLocal(const std::tm& fields, std::time_t& time) const override {
        if (conversionFails) {
            return false;
        }
        time = static_cast<std::time_t>(localSeconds(fields.tm_year + 1900, fields.tm_mon,
                                                     fields.tm_mday, fields.tm_hour, fields.tm_min,
                                                     fields.tm_sec) -
                                        offset_);
        return true;
    }

  private:
    static long long floorDiv(long long a, long long b) {
        return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
    }
    static long long floorMod(long long a, long long b) { return a - floorDiv(a, b) * b; }

    // Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
    static long long daysFromCivil(long long year, int month, int day) {
        year -= month <= 2 ? 1 : 0;
        const long long era = floorDiv(year, 400);
        const long long yearOfEra = year - era * 400;
        const long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
        const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
        return era * 146097 + dayOfEra - 719468;
    }

    static void civilFromDays(long long days, int& year, int& month, int& day) {
        days += 719468;
        const long long era = floorDiv(days, 146097);
        const long long dayOfEra = days - era * 146097;
        const long long yearOfEra =
            (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const long long monthIndex = (5 * dayOfYear + 2) / 153;
        day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
        month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
        year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    }

    // Seconds since the epoch of local fields, carrying fields that are out of range into the
    // larger ones as mktime does; monthIndex counts from 0.
    static long long localSeconds(long long year, long long monthIndex, long long day,
                                  long long hour, long long minute, long long second) {
        year += floorDiv(monthIndex, 12);
        const int month = static_cast<int>(floorMod(monthIndex, 12)) + 1;
        const long long days = daysFromCivil(year, month, 1) + day - 1;
        return days * 86400 + hour * 3600 + minute * 60 + second;
    }

    long offset_;
    std::time_t now_ = 0;
};

}  // namespace vostrel::fakes
