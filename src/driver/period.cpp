// The periods of -w: a number of days back from the run's time, or a year,
// a month or a day of the machine's local calendar (TZ).
//
// A calendar period runs from its first local midnight to the next one
// after it, each worked out by mktime with tm_isdst = -1, so that a day of
// a daylight-saving change is its 23 or 25 hours and every period is exact
// to the second. Its days are counted on the calendar itself, never from
// its seconds.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "driver/internal.h"

static const int64_t DAY_SECONDS = 86400;

static const char *const MONTHS[12] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December",
};

static bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The value of the len digits at text, or -1 when any is not a digit.
static int digits_value(const char *text, size_t len) {
    int value = 0;
    for (size_t i = 0; i < len; i++) {
        if (!is_digit(text[i])) {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

static bool leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static int month_days(int year, int month) {
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : DAYS[month - 1];
}

// The days from 1970-01-01 to year-month-day of the civil calendar.
static int64_t civil_days(int64_t year, int month, int day) {
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yoe = year - era * 400;
    int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// A text the calendar forms could be meant by: four digits and a dash.
static bool calendar_like(const char *value) {
    return digits_value(value, 4) >= 0 && value[4] == '-';
}

PeriodParse period_parse(const char *value, PeriodSpec *asked) {
    *asked = PeriodSpec();
    size_t len = std::strlen(value);
    int year = len >= 4 ? digits_value(value, 4) : -1;
    bool four_digits_year = len == 4 && year >= PERIOD_YEAR_MIN;
    if (four_digits_year) {
        asked->kind = PERIOD_YEAR;
        asked->year = year;
        asked->month = 1;
        asked->day = 1;
        return PERIOD_PARSED;
    }
    if (calendar_like(value)) {
        int month = len == 7 || (len == 10 && value[7] == '-') ? digits_value(value + 5, 2) : -1;
        int day = len == 10 ? digits_value(value + 8, 2) : 1;
        bool ok = year >= PERIOD_YEAR_MIN && month >= 1 && month <= 12 && day >= 1 &&
                  day <= month_days(year, month);
        if (!ok) {
            return PERIOD_BAD_DATE;
        }
        asked->kind = len == 7 ? PERIOD_MONTH : PERIOD_DAY;
        asked->year = year;
        asked->month = month;
        asked->day = day;
        return PERIOD_PARSED;
    }
    // Days: a whole number from 1 to WINDOW_DAYS_MAX in digits alone. Four
    // digits are a year, so 1000 to 9999 days are written with a zero in
    // front ("-w 01000").
    unsigned long long days = 0;
    if (!number_parse(value, 1, WINDOW_DAYS_MAX, false, &days)) {
        return PERIOD_BAD_DAYS;
    }
    asked->kind = PERIOD_DAYS;
    asked->days = static_cast<int>(days);
    return PERIOD_PARSED;
}

// The first second of year-month-day, a local midnight.
static int64_t local_midnight(int year, int month, int day) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

bool period_words(const PeriodSpec *asked, char *out, size_t cap) {
    int n = -1;
    switch (asked->kind) {
    case PERIOD_ALL:
        n = std::snprintf(out, cap, "All time");
        break;
    case PERIOD_DAYS:
        n = asked->days == 1 ? std::snprintf(out, cap, "Last day")
                             : std::snprintf(out, cap, "Last %d days", asked->days);
        break;
    case PERIOD_YEAR:
        n = std::snprintf(out, cap, "%d", asked->year);
        break;
    case PERIOD_MONTH:
        n = std::snprintf(out, cap, "%s %d", MONTHS[asked->month - 1], asked->year);
        break;
    case PERIOD_DAY:
        n = std::snprintf(out, cap, "%d %s %d", asked->day, MONTHS[asked->month - 1], asked->year);
        break;
    }
    return n >= 0 && static_cast<size_t>(n) < cap;
}

Period period_make(const PeriodSpec *asked, int64_t now) {
    Period period;
    period_words(asked, period.name, sizeof period.name);
    if (asked->kind == PERIOD_ALL) {
        return period;
    }
    period.bounded = true;
    if (asked->kind == PERIOD_DAYS) {
        period.from = now - static_cast<int64_t>(asked->days) * DAY_SECONDS;
        period.to = INT64_MAX;
        period.days = asked->days;
        return period;
    }
    // The first day after the period, on the calendar.
    int y = asked->year, m = asked->month, d = asked->day;
    if (asked->kind == PERIOD_YEAR) {
        y++;
    } else if (asked->kind == PERIOD_MONTH || d == month_days(y, m)) {
        d = 1;
        y += m == 12;
        m = m == 12 ? 1 : m + 1;
    } else {
        d++;
    }
    period.from = local_midnight(asked->year, asked->month, asked->day);
    period.to = local_midnight(y, m, d);
    period.days =
        static_cast<int>(civil_days(y, m, d) - civil_days(asked->year, asked->month, asked->day));
    period.calendar = true;
    return period;
}

Period period_of_days(int64_t now, int days) {
    PeriodSpec asked;
    if (days > 0) {
        asked.kind = PERIOD_DAYS;
        asked.days = days;
    }
    return period_make(&asked, now);
}
