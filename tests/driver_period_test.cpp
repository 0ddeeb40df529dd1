// The periods of -w: the forms its value takes, and the seconds of a
// calendar period in the local time zone across month ends, a leap day
// and both daylight-saving changes. The zones are POSIX TZ rules, so that
// no time zone database is needed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <string>

#include "driver/internal.h"

namespace {

// Central Europe: UTC+1, and UTC+2 from the last Sunday of March, 02:00,
// to the last Sunday of October, 03:00.
const char CET[] = "CET-1CEST,M3.5.0,M10.5.0/3";
// Eastern North America: UTC-5, UTC-4 from the second Sunday of March to
// the first Sunday of November, both at 02:00.
const char EST[] = "EST5EDT,M3.2.0,M11.1.0";

// TZ for the life of the object, and back to what it was.
class ZoneFor {
   public:
    explicit ZoneFor(const char *zone) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneFor() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ZoneFor(const ZoneFor &) = delete;
    ZoneFor &operator=(const ZoneFor &) = delete;

   private:
    bool had_;
    std::string old_;
};

// The Unix seconds of a time written "YYYY-MM-DD HH:MM:SS" in UTC.
int64_t utc(const char *text) {
    int parts[6] = {};
    int n = 0;
    for (const char *p = text; *p != '\0' && n < 6; p++) {
        if (*p >= '0' && *p <= '9') {
            parts[n] = parts[n] * 10 + (*p - '0');
        } else {
            n++;
        }
    }
    struct tm tm = {};
    tm.tm_year = parts[0] - 1900;
    tm.tm_mon = parts[1] - 1;
    tm.tm_mday = parts[2];
    tm.tm_hour = parts[3];
    tm.tm_min = parts[4];
    tm.tm_sec = parts[5];
    return static_cast<int64_t>(timegm(&tm));
}

TEST(Period, FormsOfTheValue) {
    const struct {
        const char *value;
        PeriodParse parsed;
        PeriodKind kind;
        int days;
        const char *name;
    } cases[] = {
        {"30", PERIOD_PARSED, PERIOD_DAYS, 30, "Last 30 days"},
        {"1", PERIOD_PARSED, PERIOD_DAYS, 1, "Last day"},
        {"36500", PERIOD_PARSED, PERIOD_DAYS, 36500, "Last 36500 days"},
        {"999", PERIOD_PARSED, PERIOD_DAYS, 999, "Last 999 days"},
        {"0999", PERIOD_PARSED, PERIOD_DAYS, 999, "Last 999 days"},  // no year below 1000
        {"01000", PERIOD_PARSED, PERIOD_DAYS, 1000, "Last 1000 days"},
        {"10000", PERIOD_PARSED, PERIOD_DAYS, 10000, "Last 10000 days"},
        {"1000", PERIOD_PARSED, PERIOD_YEAR, 0, "1000"},  // four digits are a year
        {"2026", PERIOD_PARSED, PERIOD_YEAR, 0, "2026"},
        {"9999", PERIOD_PARSED, PERIOD_YEAR, 0, "9999"},
        {"2026-12", PERIOD_PARSED, PERIOD_MONTH, 0, "December 2026"},
        {"2026-01", PERIOD_PARSED, PERIOD_MONTH, 0, "January 2026"},
        {"2026-12-24", PERIOD_PARSED, PERIOD_DAY, 0, "24 December 2026"},
        {"2028-02-29", PERIOD_PARSED, PERIOD_DAY, 0, "29 February 2028"},
        {"2000-02-29", PERIOD_PARSED, PERIOD_DAY, 0, "29 February 2000"},
        {"2026-02-29", PERIOD_BAD_DATE, PERIOD_ALL, 0, ""},
        {"2100-02-29", PERIOD_BAD_DATE, PERIOD_ALL, 0, ""},
        {"2026-04-31", PERIOD_BAD_DATE, PERIOD_ALL, 0, ""},
        {"2026-13", PERIOD_BAD_DATE, PERIOD_ALL, 0, ""},
        {"0000-12", PERIOD_BAD_DATE, PERIOD_ALL, 0, ""},
        {"2026-00", PERIOD_BAD_DATE, PERIOD_ALL, 0, ""},
        {"2026-12-00", PERIOD_BAD_DATE, PERIOD_ALL, 0, ""},
        {"2026-1", PERIOD_BAD_DATE, PERIOD_ALL, 0, ""},
        {"2026-12-1", PERIOD_BAD_DATE, PERIOD_ALL, 0, ""},
        {"2026-12-24x", PERIOD_BAD_DATE, PERIOD_ALL, 0, ""},
        {"2026-12x", PERIOD_BAD_DATE, PERIOD_ALL, 0, ""},
        {"2026-", PERIOD_BAD_DATE, PERIOD_ALL, 0, ""},
        {"0999-12", PERIOD_BAD_DATE, PERIOD_ALL, 0, ""},
        {"0", PERIOD_BAD_DAYS, PERIOD_ALL, 0, ""},
        {"0000", PERIOD_BAD_DAYS, PERIOD_ALL, 0, ""},
        {"36501", PERIOD_BAD_DAYS, PERIOD_ALL, 0, ""},
        {"", PERIOD_BAD_DAYS, PERIOD_ALL, 0, ""},
        {"-1", PERIOD_BAD_DAYS, PERIOD_ALL, 0, ""},
        {"7d", PERIOD_BAD_DAYS, PERIOD_ALL, 0, ""},
        {"2026/12", PERIOD_BAD_DAYS, PERIOD_ALL, 0, ""},
        {"12-2026", PERIOD_BAD_DAYS, PERIOD_ALL, 0, ""},
    };
    for (const auto &c : cases) {
        PeriodSpec asked;
        EXPECT_EQ(period_parse(c.value, &asked), c.parsed) << c.value;
        EXPECT_EQ(asked.kind, c.kind) << c.value;
        EXPECT_EQ(asked.days, c.days) << c.value;
        char name[PERIOD_NAME_CAP];
        if (c.parsed == PERIOD_PARSED) {
            ASSERT_TRUE(period_words(&asked, name, sizeof name)) << c.value;
            EXPECT_STREQ(name, c.name) << c.value;
        }
    }
}

// A rolling period runs from its first second on: the run's own play of
// the same second is in it.
TEST(Period, DaysRunOnFromTheirFirstSecond) {
    const int64_t now = 1798000000;
    Period period = period_of_days(now, 30);
    EXPECT_TRUE(period.bounded);
    EXPECT_FALSE(period.calendar);
    EXPECT_EQ(period.from, now - int64_t{30} * 86400);
    EXPECT_EQ(period.to, INT64_MAX);
    EXPECT_EQ(period.days, 30);
    EXPECT_STREQ(period.name, "Last 30 days");
    period = period_of_days(now, 0);
    EXPECT_FALSE(period.bounded);
    EXPECT_STREQ(period.name, "All time");
}

// Each calendar period from its first local midnight to the first one
// after it: a day of the change to summer time is 23 hours, the day back
// 25; months end on their last day, February on the 29th of a leap year.
TEST(Period, CalendarPeriodsAreLocalMidnightsExactly) {
    const struct {
        const char *zone;
        const char *value;
        const char *from;  // UTC
        const char *to;
        int days;
    } cases[] = {
        {CET, "2026-12", "2026-11-30 23:00:00", "2026-12-31 23:00:00", 31},
        {CET, "2026-03-29", "2026-03-28 23:00:00", "2026-03-29 22:00:00", 1},  // 23 hours
        {CET, "2026-10-25", "2026-10-24 22:00:00", "2026-10-25 23:00:00", 1},  // 25 hours
        {CET, "2026-03", "2026-02-28 23:00:00", "2026-03-31 22:00:00", 31},
        {CET, "2026-10", "2026-09-30 22:00:00", "2026-10-31 23:00:00", 31},
        {CET, "2026-02", "2026-01-31 23:00:00", "2026-02-28 23:00:00", 28},
        {CET, "2028-02", "2028-01-31 23:00:00", "2028-02-29 23:00:00", 29},
        {CET, "2028-02-29", "2028-02-28 23:00:00", "2028-02-29 23:00:00", 1},
        {CET, "2026-02-28", "2026-02-27 23:00:00", "2026-02-28 23:00:00", 1},
        {CET, "2026-12-31", "2026-12-30 23:00:00", "2026-12-31 23:00:00", 1},
        {CET, "2026", "2025-12-31 23:00:00", "2026-12-31 23:00:00", 365},
        {CET, "2028", "2027-12-31 23:00:00", "2028-12-31 23:00:00", 366},
        {EST, "2026-03-08", "2026-03-08 05:00:00", "2026-03-09 04:00:00", 1},
        {EST, "2026-11-01", "2026-11-01 04:00:00", "2026-11-02 05:00:00", 1},
        {EST, "2026-12", "2026-12-01 05:00:00", "2027-01-01 05:00:00", 31},
        {"UTC0", "2026-12-24", "2026-12-24 00:00:00", "2026-12-25 00:00:00", 1},
        {"UTC0", "9999", "9999-01-01 00:00:00", "10000-01-01 00:00:00", 365},
    };
    for (const auto &c : cases) {
        ZoneFor zone(c.zone);
        PeriodSpec asked;
        ASSERT_EQ(period_parse(c.value, &asked), PERIOD_PARSED) << c.value;
        Period period = period_make(&asked, 0);
        SCOPED_TRACE(std::string(c.zone) + " " + c.value);
        EXPECT_TRUE(period.bounded);
        EXPECT_TRUE(period.calendar);
        EXPECT_EQ(period.from, utc(c.from));
        EXPECT_EQ(period.to, utc(c.to));
        EXPECT_EQ(period.days, c.days);
    }
}

}  // namespace
