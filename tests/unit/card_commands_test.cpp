// Card commands and restore times, at fixed local times in a fixed time zone.
#include "sender/card_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fakes/fake_sender_clock.h"
#include "sender/command_request.h"

namespace vostrel {
namespace {

using fakes::FakeSenderClock;

// Wednesday 5 June 2024, 10:00:30 local time; June has 30 days.
FakeSenderClock wednesdayMorning(long utcOffsetSeconds = 9 * 3600) {
    return FakeSenderClock(2024, 6, 5, 10, 0, 30, utcOffsetSeconds);
}

struct Fields {
    std::string code;
    std::string argument;
};

// Builds a card command into a fresh request and returns its fields; -1 results come back as
// the text "refused".
Fields build(CardCommand command, int delayMinutes, const char* restoreTime,
             const LocalClock& clock) {
    CommandRequest request;
    request.delayMinutes = delayMinutes;
    std::snprintf(request.restoreTime, sizeof request.restoreTime, "%s", restoreTime);
    if (!buildCardCommand(request, command, clock)) {
        return {"refused", ""};
    }
    EXPECT_EQ(std::string("NPS") + request.codeField + request.argumentField, request.message);
    return {request.codeField, request.argumentField};
}

TEST(CardCommandFields, EachCommandComposesItsFields) {
    const FakeSenderClock clock = wednesdayMorning();
    struct Case {
        CardCommand command;
        int delay;
        const char* restore;
        const char* code;
        const char* argument;
    };
    const Case cases[] = {
        {CardCommand::Shutdown, -1, "", "10DE", "0000"},
        {CardCommand::Shutdown, 5, "", "1005", "0000"},
        {CardCommand::Shutdown, -7, "", "1000", "0000"},
        {CardCommand::Shutdown, 0, "", "1000", "0000"},
        {CardCommand::Schedule, 150, "", "8099", "0000"},
        {CardCommand::Schedule, 42, "", "8042", "0000"},
        {CardCommand::OptionC, 5, "", "4000", "0000"},
        {CardCommand::OptionC, -1, "", "4000", "0000"},
        {CardCommand::ShutdownWithRestore, -1, "1", "2DE0", "0001"},
        {CardCommand::ShutdownWithRestore, 3, "60", "2030", "0060"},
        {CardCommand::ShutdownWithRestore, 99, "60", "2990", "0060"},
    };
    for (const Case& c : cases) {
        const Fields fields = build(c.command, c.delay, c.restore, clock);
        EXPECT_EQ(c.code, fields.code) << "delay " << c.delay << " restore " << c.restore;
        EXPECT_EQ(c.argument, fields.argument) << "delay " << c.delay << " restore " << c.restore;
    }
}

TEST(CardCommandFields, MinutesFormIsClampedAndSkipsTheReservedCount) {
    const FakeSenderClock clock = wednesdayMorning();
    struct Case {
        const char* restore;
        const char* code;
        const char* argument;
    };
    const Case cases[] = {
        {"0", "2DE0", "0001"},      {"-5", "2DE0", "0001"},
        {"", "2DE0", "0001"},       {"65534", "2DE6", "5534"},
        {"65535", "2DE6", "5536"},  {"99999", "2DE9", "9999"},
        {"123456", "2DE9", "9999"}, {"12:3", "2DE0", "0012"},
        {" 42x", "2DE0", "0042"},   {"2024-01-15-10:00", "2DE9", "9999"},
    };
    for (const Case& c : cases) {
        const Fields fields = build(CardCommand::ShutdownWithRestore, -1, c.restore, clock);
        EXPECT_EQ(c.code, fields.code) << c.restore;
        EXPECT_EQ(c.argument, fields.argument) << c.restore;
    }
}

TEST(CardCommandFields, RefusedRestoreTimeLeavesTheFieldsUntouched) {
    const FakeSenderClock clock = wednesdayMorning();
    CommandRequest request;
    std::snprintf(request.restoreTime, sizeof request.restoreTime, "mo-10:00");
    std::snprintf(request.message, sizeof request.message, "untouched");
    EXPECT_FALSE(buildCardCommand(request, CardCommand::ShutdownWithRestore, clock));
    EXPECT_STREQ("untouched", request.message);
    EXPECT_STREQ("", request.codeField);
}

TEST(RestoreMinutes, CalendarFormsAtTenHundredThirty) {
    const FakeSenderClock clock = wednesdayMorning();
    struct Case {
        const char* text;
        long minutes;
    };
    const Case cases[] = {
        // HH:MM: an equal minute counts as past; hours beyond 23 run into tomorrow.
        {"10:01", 0},
        {"10:00", 1439},
        {"09:59", 1438},
        {"23:59", 838},
        {"25:00", 899},
        // DD-HH:MM: day 31 of a 30-day month is the first of the next.
        {"31-10:00", 37439},
        {"05-10:01", 0},
        {"05-10:00", 43199},
        {"04-10:00", 41759},
        // MM/DD-HH:MM: 69 days ahead is accepted; the ninth character is not examined.
        {"08/13-10:00", 99359},
        {"07/01-10x00", 37439},
        {"06/05-10:01", 0},
        // weekday-HH:MM: today later, today past, other days; only two letters count. (Two
        // letters alone, as in "fr-10:00", have the shape of DD-HH:MM.)
        {"wed-10:01", 0},
        {"wed-10:00", 10079},
        {"Wednesday-09:00", 10019},
        {"fri-10:00", 2879},
        {"mon-10:00", 7199},
        {"SUxx-10:00", 5759},
        {"tue-10:00", 8639},
        // Full date: ahead, 69 days ahead, and in the past (clamped to 1 when built).
        {"2024/06/05-12:00", 119},
        {"2024/08/13-10:00", 99359},
        {"2024/06/01-00:00", -6360},
    };
    for (const Case& c : cases) {
        long minutes = -99;
        EXPECT_TRUE(restoreMinutes(c.text, clock, minutes)) << c.text;
        EXPECT_EQ(c.minutes, minutes) << c.text;
    }
}

TEST(RestoreMinutes, RefusedShapes) {
    const FakeSenderClock clock = wednesdayMorning();
    const char* const refused[] = {
        "mo-10:00",          // shape of DD-HH:MM, "mo" is no number
        "fr-10:00",          // the same
        "00-10:00",          // day 00
        "0a-10:00",          // a letter in the day
        "05-1a:00",          // a letter in the hour
        "1a:00",             // HH:MM with a letter
        "00/15-10:00",       // month 00
        "07/00-10:00",       // day 00
        "08/14-10:00",       // 70 days ahead
        "2024/08/14-10:00",  // 70 days ahead
        "06/05-10:00",       // past this year, so next year: too far
        "xyz-10:00",         // not a weekday
        "m-10:00",           // one letter before the dash
        "mon-1000",          // four characters after the dash
        "mon-10x00",         // no colon
        "mon-10:0a",         // minute not two digits
        "monday",            // no dash
        "[abc-10:00",        // starts between "Z" and "a": weekday form, not a weekday
    };
    for (const char* text : refused) {
        long minutes = 0;
        EXPECT_FALSE(restoreMinutes(text, clock, minutes)) << text;
        EXPECT_EQ("refused", build(CardCommand::ShutdownWithRestore, -1, text, clock).code) << text;
    }
}

TEST(RestoreMinutes, ConversionFailureRefusesTheCommand) {
    FakeSenderClock clock = wednesdayMorning();
    clock.conversionFails = true;
    long minutes = 0;
    EXPECT_FALSE(restoreMinutes("2030/01/01-00:00", clock, minutes));
    EXPECT_FALSE(restoreMinutes("10:30", clock, minutes));
    // The minutes form needs no conversion.
    EXPECT_TRUE(restoreMinutes("30", clock, minutes));
    EXPECT_EQ(30, minutes);
}

TEST(RestoreMinutes, UsesTheLocalTimeZone) {
    // The same instant is 10:00:30 in one zone and 01:00:30 in the zone nine hours west; the
    // next 10:00 is a day away in the first and nine hours away in the second.
    const FakeSenderClock tokyo = wednesdayMorning(9 * 3600);
    const FakeSenderClock utc(2024, 6, 5, 1, 0, 30, 0);
    ASSERT_EQ(tokyo.now(), utc.now());
    long minutes = 0;
    ASSERT_TRUE(restoreMinutes("10:00", tokyo, minutes));
    EXPECT_EQ(1439, minutes);
    ASSERT_TRUE(restoreMinutes("10:00", utc, minutes));
    EXPECT_EQ(539, minutes);
    ASSERT_TRUE(restoreMinutes("wed-10:00", utc, minutes));
    EXPECT_EQ(539, minutes);
}

TEST(RestoreMinutes, FullDateAcrossTheYearEnd) {
    const FakeSenderClock clock(2024, 12, 31, 23, 30, 0);
    long minutes = 0;
    ASSERT_TRUE(restoreMinutes("01/01-00:30", clock, minutes));
    EXPECT_EQ(60, minutes);
    ASSERT_TRUE(restoreMinutes("31-23:00", clock, minutes));  // next month: January 31
    EXPECT_EQ(31 * 1440 - 30, minutes);
    ASSERT_TRUE(restoreMinutes("2024/12/32-00:30", clock, minutes));  // day 32 runs on
    EXPECT_EQ(60, minutes);
}

TEST(FullDateText, ShapeCheck) {
    EXPECT_TRUE(isFullDateText("2024/06/05-10:00"));
    EXPECT_TRUE(isFullDateText("9999/99/99-99:99"));
    EXPECT_FALSE(isFullDateText("2024-06-05-10:00"));
    EXPECT_FALSE(isFullDateText("2024/06/05-10:00 "));
    EXPECT_FALSE(isFullDateText("2024/06/05 10:00"));
    EXPECT_FALSE(isFullDateText("2024/6/05-10:000"));
    EXPECT_FALSE(isFullDateText("2024/06/05-1a:00"));
}

TEST(FullDateText, SecondsUntilDate) {
    const FakeSenderClock clock = wednesdayMorning();
    long long seconds = 0;
    ASSERT_TRUE(secondsUntilDate("2024/06/05-10:01", clock, seconds));
    EXPECT_EQ(30, seconds);
    ASSERT_TRUE(secondsUntilDate("2024/05/31-10:00", clock, seconds));
    EXPECT_EQ(-(5 * 86400 + 30), seconds);
    // A thirteenth month is carried into the next year, which is too far away.
    EXPECT_FALSE(secondsUntilDate("2024/13/01-00:00", clock, seconds));
}

TEST(FullDateText, FarthestAcceptedIsExactly99999Minutes) {
    const FakeSenderClock clock(2024, 6, 5, 10, 0, 0);
    long long seconds = 0;
    ASSERT_TRUE(secondsUntilDate("2024/08/13-20:39", clock, seconds));
    EXPECT_EQ(kMaxRestoreSeconds, seconds);
    EXPECT_FALSE(secondsUntilDate("2024/08/13-20:40", clock, seconds));
    long minutes = 0;
    ASSERT_TRUE(minutesUntilNext("08/13-20:39", RestoreForm::MonthDayHourMinute, clock, minutes));
    EXPECT_EQ(99999, minutes);
    EXPECT_FALSE(minutesUntilNext("08/13-20:40", RestoreForm::MonthDayHourMinute, clock, minutes));
}

}  // namespace
}  // namespace vostrel
