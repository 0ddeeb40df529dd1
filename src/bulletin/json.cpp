// The feed: the report as JSON for a web page, one object with the
// program, the time it was written, the total and every door in the
// report's order; each door's keys are columns of the report.
//
// Texts are code page 437 bytes in the entry file. They are written as the
// door list's --json writes them (cp437_to_json, text/cp437.h): UTF-8
// through the whole code page, so no control character reaches the JSON,
// with '"' and '\' escaped. Any bytes therefore give valid JSON.
#include <time.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bulletin/bulletin.h"
#include "bulletin/internal.h"
#include "text/cp437.h"

static void put_text(std::string *out, const char *text) {
    out->append(text);
}

// "%lld", without printf's cost: a feed of many doors has many numbers.
static void put_number(std::string *out, long long value) {
    char number[24];
    std::to_chars_result r = std::to_chars(number, number + sizeof number, value);
    out->append(number, r.ptr);
}

// Two digits of a date or time.
static char *put_two(char *p, int n) {
    *p++ = static_cast<char>('0' + n / 10);
    *p++ = static_cast<char>('0' + n % 10);
    return p;
}

// The time as ISO 8601 in UTC, for example "2026-12-22T09:30:00Z": the
// civil date of the day number worked out directly for the years 1000 to
// 9999 (four digits, as gmtime_r and strftime give it), through them
// otherwise.
static void put_time(std::string *out, time_t now) {
    char stamp[32] = "1970-01-01T00:00:00Z";
    int64_t t = static_cast<int64_t>(now);
    int64_t days = t / 86400 - (t % 86400 < 0);
    int64_t secs = t - days * 86400;
    // Days from 0000-03-01, in eras of 400 years (146,097 days).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    int64_t year = yoe + era * 400 + (month <= 2);
    if (year >= 1000 && year <= 9999) {
        int y = static_cast<int>(year);
        char *p = put_two(put_two(stamp, y / 100), y % 100);
        *p++ = '-';
        p = put_two(p, month);
        *p++ = '-';
        p = put_two(p, day);
        *p++ = 'T';
        p = put_two(p, static_cast<int>(secs / 3600));
        *p++ = ':';
        p = put_two(p, static_cast<int>(secs / 60 % 60));
        *p++ = ':';
        p = put_two(p, static_cast<int>(secs % 60));
        *p++ = 'Z';
        *p = '\0';
    } else {
        struct tm utc;
        if (gmtime_r(&now, &utc) != nullptr) {
            strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
        }
    }
    out->push_back('"');
    out->append(stamp);
    out->push_back('"');
}

// The share as a number with one decimal, from the percentage the bulletins
// show; "-0.0" would be valid JSON but reads oddly, so it is written "0.0".
static void put_percent(std::string *out, float percentage) {
    char number[64];
    std::snprintf(number, sizeof number, "%.1f", static_cast<double>(percentage));
    out->append(std::strcmp(number, "-0.0") == 0 ? "0.0" : number);
}

// What the feed's rank_by calls each RankKey.
static const char *const RANK_NAMES[] = {"plays", "time", "players"};

// A time of the history: ISO 8601 as "written", or null for none.
static void put_time_or_null(std::string *out, bool known, int64_t at) {
    if (known) {
        put_time(out, static_cast<time_t>(at));
    } else {
        put_text(out, "null");
    }
}

// A local time of a calendar period's edge as ISO 8601 with the zone's
// offset in the extended form, for example "2026-12-01T00:00:00+01:00"
// (TZ decides the zone, as it decided the period).
static void put_local_time(std::string *out, int64_t at) {
    time_t t = static_cast<time_t>(at);
    struct tm local;
    char stamp[64] = "";
    if (localtime_r(&t, &local) != nullptr) {
        size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
        long offset = local.tm_gmtoff / 60;
        long magnitude = offset < 0 ? -offset : offset;
        std::snprintf(stamp + n, sizeof stamp - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                      magnitude / 60, magnitude % 60);
    }
    out->push_back('"');
    out->append(stamp);
    out->push_back('"');
}

// The keys of a door, each the value of a column, in the order written.
enum FeedWhen {
    FEED_ALWAYS,
    FEED_HISTORY,  // with the history read
    FEED_WINDOW,   // with the history read and a period
    FEED_TIME,     // and the period ranked by time
    FEED_PLAYERS,  // or by players
};

struct FeedKey {
    const char *key;
    const char *column;  // in DOOR_COLUMNS
    FeedWhen when;
};

static const FeedKey DOOR_KEYS[] = {
    {"rank", "rank", FEED_ALWAYS},
    {"tag", "tag", FEED_ALWAYS},
    {"display", "display", FEED_ALWAYS},
    {"count", "count_all", FEED_ALWAYS},
    {"percent", "share_all", FEED_ALWAYS},
    {"window_count", "window_count", FEED_WINDOW},
    {"window_seconds", "window_seconds", FEED_TIME},
    {"window_players", "window_players", FEED_PLAYERS},
    {"last_played", "last_played", FEED_HISTORY},
    {"plays_7d", "plays_7d", FEED_HISTORY},
    {"plays_30d", "plays_30d", FEED_HISTORY},
    {"players", "players", FEED_HISTORY},
    {"seconds", "seconds", FEED_HISTORY},
};

enum { DOOR_KEYS_MAX = sizeof DOOR_KEYS / sizeof DOOR_KEYS[0] };

// A value of a column as JSON.
static void put_value(std::string *out, const Column *column, const ColumnValue *value) {
    switch (column->kind) {
    case COLUMN_TEXT:
        cp437_to_json(value->text, out);
        break;
    case COLUMN_NUMBER:
        put_number(out, value->number);
        break;
    case COLUMN_SHARE:
        put_percent(out, value->share);
        break;
    case COLUMN_TIME:
        put_time_or_null(out, value->number != 0, value->number);
        break;
    }
}

// The door keys this feed writes, with their columns and the text before
// each ("\"key\": " after the separator); the number of them.
static size_t feed_keys(const Report *report, const FeedKey **keys, const Column **columns) {
    bool history = report->history == HISTORY_READ;
    bool window = history && report->period.bounded;
    size_t n = 0;
    for (const FeedKey &key : DOOR_KEYS) {
        bool shown = key.when == FEED_ALWAYS || (history && key.when == FEED_HISTORY) ||
                     (window && key.when == FEED_WINDOW) ||
                     (window && key.when == FEED_TIME && report->rank == RANK_TIME) ||
                     (window && key.when == FEED_PLAYERS && report->rank == RANK_PLAYERS);
        const Column *column = column_find(&DOOR_COLUMNS, key.column);
        if (shown && column != nullptr) {
            keys[n] = &key;
            columns[n++] = column;
        }
    }
    return n;
}

static void feed_head(const Report *report, std::string *out) {
    put_text(out, "{\n  \"program\": \"quorvel\",\n  \"version\": \"" QUORVEL_VERSION "\",\n");
    put_text(out, "  \"written\": ");
    put_time(out, static_cast<time_t>(report->written));
    put_text(out, ",\n  \"total\": ");
    put_number(out, static_cast<long long>(report->total_all));
    bool history = report->history == HISTORY_READ;
    if (history && report->period.calendar) {
        put_text(out, ",\n  \"period\": ");
        cp437_to_json(report->period.name, out);
        put_text(out, ",\n  \"window_from\": ");
        put_local_time(out, report->period.from);
        put_text(out, ",\n  \"window_to\": ");
        put_local_time(out, report->period.to);
    }
    if (history && report->period.bounded) {
        // The period's plays, whatever it is ranked by.
        int64_t plays = 0;
        for (const DoorLine &line : report->doors) {
            plays += line.history.window_count;
        }
        put_text(out, ",\n  \"window_days\": ");
        put_number(out, report->period.days);
        put_text(out, ",\n  \"window_total\": ");
        put_number(out, plays);
    }
    if (history) {
        put_text(out, ",\n  \"history_since\": ");
        put_time_or_null(out, report->has_since, report->since);
    }
    if (history && report->period.bounded) {
        put_text(out, ",\n  \"rank_by\": \"");
        put_text(out, RANK_NAMES[report->rank]);
        put_text(out, "\"");
        if (report->rank != RANK_PLAYS) {
            put_text(out, report->rank == RANK_TIME ? ",\n  \"window_seconds\": "
                                                    : ",\n  \"window_players\": ");
            put_number(out, report->total);
        }
    }
    if (history) {
        put_text(out, ",\n  \"rules\": {\"excluded\": ");
        put_number(out, static_cast<long long>(report->rules_excluded));
        put_text(out, ", \"minimum_seconds\": ");
        put_number(out, report->rules_minimum);
        put_text(out, "}");
    }
}

void bulletin_json(const Report *report, std::string *out) {
    out->clear();
    feed_head(report, out);
    put_text(out, ",\n  \"doors\": [");
    out->reserve(out->size() + report->doors.size() * 256);  // a door's line, mostly
    const FeedKey *keys[DOOR_KEYS_MAX];
    const Column *columns[DOOR_KEYS_MAX];
    size_t n = feed_keys(report, keys, columns);
    for (size_t line = 0; line < report->doors.size(); line++) {
        put_text(out, line == 0 ? "\n    {" : ",\n    {");
        for (size_t k = 0; k < n; k++) {
            put_text(out, k == 0 ? "\"" : ", \"");
            put_text(out, keys[k]->key);
            put_text(out, "\": ");
            ColumnValue value = {"", 0, 0.0f};
            columns[k]->get(report, line, &value);
            put_value(out, columns[k], &value);
        }
        put_text(out, "}");
    }
    put_text(out, report->doors.empty() ? "]\n}\n" : "\n  ]\n}\n");
}
