// The tally as JSON for a web page: one object with the program, the time it
// was written, the total and every entry in the list's order.
//
// Texts are code page 437 bytes in the entry file. They are written as UTF-8
// through the whole code page (text/cp437.h), so no control character
// reaches the JSON; '"' and '\' are escaped. Any bytes therefore give valid
// JSON.
#include <time.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bulletin/bulletin.h"
#include "bulletin/internal.h"
#include "text/cp437.h"

// A JSON string of a code page 437 text, quotes included. utf8 is the
// caller's scratch space, so that a long list does not allocate per text.
static void put_string(std::string *out, const char *text, std::string *utf8) {
    utf8->clear();
    cp437_to_utf8(text, utf8);
    out->push_back('"');
    for (char c : *utf8) {
        if (c == '"' || c == '\\') {
            out->push_back('\\');
        }
        out->push_back(c);
    }
    out->push_back('"');
}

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

// A time of the history: ISO 8601 as "written", or null for none.
static void put_time_or_null(std::string *out, bool known, int64_t at) {
    if (known) {
        put_time(out, static_cast<time_t>(at));
    } else {
        put_text(out, "null");
    }
}

// The history's keys of one door, after its all-time ones.
static void put_door_history(std::string *out, const EntryRow &entry, const FeedHistory *history) {
    if (history->window_days > 0) {
        put_text(out, ", \"window_count\": ");
        put_number(out, entry.window_count);
    }
    put_text(out, ", \"last_played\": ");
    put_time_or_null(out, entry.last_played != 0, entry.last_played);
    put_text(out, ", \"plays_7d\": ");
    put_number(out, entry.plays_7d);
    put_text(out, ", \"plays_30d\": ");
    put_number(out, entry.plays_30d);
    put_text(out, ", \"players\": ");
    put_number(out, entry.players);
    put_text(out, ", \"seconds\": ");
    put_number(out, entry.seconds);
}

void json_build(const EntryList *list, time_t now, std::string *out, const FeedHistory *history) {
    out->clear();
    put_text(out, "{\n  \"program\": \"quorvel\",\n  \"version\": \"" QUORVEL_VERSION "\",\n");
    put_text(out, "  \"written\": ");
    put_time(out, now);
    put_text(out, ",\n  \"total\": ");
    put_number(out, static_cast<long long>(list->total));
    if (history != nullptr && history->window_days > 0) {
        put_text(out, ",\n  \"window_days\": ");
        put_number(out, history->window_days);
        put_text(out, ",\n  \"window_total\": ");
        put_number(out, history->window_total);
    }
    if (history != nullptr) {
        put_text(out, ",\n  \"history_since\": ");
        put_time_or_null(out, history->has_since, history->since);
    }
    put_text(out, ",\n  \"doors\": [");
    out->reserve(out->size() + list->rows.size() * 256);  // a door's line, mostly
    std::string utf8;
    long long rank = 0;
    for (const EntryRow &entry : list->rows) {
        put_text(out, rank == 0 ? "\n    {\"rank\": " : ",\n    {\"rank\": ");
        put_number(out, ++rank);
        put_text(out, ", \"tag\": ");
        put_string(out, entry.tag, &utf8);
        put_text(out, ", \"display\": ");
        put_string(out, entry.display, &utf8);
        put_text(out, ", \"count\": ");
        put_number(out, entry.count);
        put_text(out, ", \"percent\": ");
        put_percent(out, bulletin_percentage(entry.count, list->total));
        if (history != nullptr) {
            put_door_history(out, entry, history);
        }
        put_text(out, "}");
    }
    put_text(out, rank == 0 ? "]\n}\n" : "\n  ]\n}\n");
}

bool bulletin_json(const EntryList *list, const char *path, time_t now, Failure *failure,
                   const FeedHistory *history) {
    std::string json;
    json_build(list, now, &json, history);
    return file_write(path, json.data(), json.size(), FILE_DERIVED, failure);
}
