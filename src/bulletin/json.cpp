// The tally as JSON for a web page: one object with the program, the time it
// was written, the total and every entry in the list's order.
//
// Texts are code page 437 bytes in the entry file. They are written as UTF-8
// through the whole code page (text/cp437.h), so no control character
// reaches the JSON; '"' and '\' are escaped. Any bytes therefore give valid
// JSON.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bulletin/bulletin.h"
#include "bulletin/internal.h"
#include "text/cp437.h"

// A JSON string of a code page 437 text, quotes included.
static void put_string(std::string *out, const char *text) {
    std::string utf8;
    cp437_to_utf8(text, &utf8);
    out->push_back('"');
    for (char c : utf8) {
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

static void put_number(std::string *out, long long value) {
    char number[24];
    std::snprintf(number, sizeof number, "%lld", value);
    out->append(number);
}

// The time as ISO 8601 in UTC, for example "2026-12-22T09:30:00Z".
static void put_time(std::string *out, time_t now) {
    struct tm utc;
    char stamp[32] = "1970-01-01T00:00:00Z";
    if (gmtime_r(&now, &utc) != nullptr) {
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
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
    long long rank = 0;
    for (const EntryRow &entry : list->rows) {
        put_text(out, rank == 0 ? "\n    {\"rank\": " : ",\n    {\"rank\": ");
        put_number(out, ++rank);
        put_text(out, ", \"tag\": ");
        put_string(out, entry.tag);
        put_text(out, ", \"display\": ");
        put_string(out, entry.display);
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

bool bulletin_json(const EntryList *list, const char *path, time_t now, FileError *failure,
                   const FeedHistory *history) {
    std::string json;
    json_build(list, now, &json, history);
    return file_write(path, json.data(), json.size(), FILE_DERIVED, failure);
}
