// The views: window counts, the feed's figures and the players' ranking,
// read from quorvel.db without writing to it.
//
// A window counts the plays at or after its start, a second exact. From
// the summaries that is the whole days from door_days plus the plays of the
// day the window starts in, counted from plays through the index on at;
// from a version-1 database, one scan of plays through that index.
#include "history/views.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "text/cp437.h"

enum {
    BUSY_WAIT_MS = 5000,  // as long as a door run waits for a busy history
    DB_PATH_CAP = 128,    // the program directory (76) and "quorvel.db"
};

// A door's tag as the history stores it, and the entry that owns it.
struct TagPlace {
    std::string tag;
    size_t index;
};

static void reason_set(HistoryReader *reader, const char *text) {
    std::snprintf(reader->reason, sizeof reader->reason, "%s", text);
}

static bool failed(HistoryReader *reader) {
    reason_set(reader, sqlite3_errmsg(reader->db));
    return false;
}

void history_read_close(HistoryReader *reader) {
    sqlite3_close(reader->db);  // a null pointer is a harmless no-op
    reader->db = nullptr;
}

// The file is looked at first, without SQLite: a missing or empty file is
// no history, and anything that is not a regular file is refused with the
// reason the system gives.
static int file_check(HistoryReader *reader, const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) {
            return HISTORY_NONE;
        }
        reason_set(reader, std::strerror(errno));
        return HISTORY_FAILED;
    }
    struct stat st;
    int result = HISTORY_OPEN;
    if (fstat(fd, &st) != 0) {
        reason_set(reader, std::strerror(errno));
        result = HISTORY_FAILED;
    } else if (S_ISDIR(st.st_mode)) {
        reason_set(reader, std::strerror(EISDIR));
        result = HISTORY_FAILED;
    } else if (!S_ISREG(st.st_mode)) {
        reason_set(reader, "not a regular file");
        result = HISTORY_FAILED;
    } else if (st.st_size == 0) {
        result = HISTORY_NONE;
    }
    close(fd);
    return result;
}

int history_read_open(HistoryReader *reader, const char *dir) {
    reader->db = nullptr;
    reader->version = 0;
    reader->reason[0] = '\0';
    char path[DB_PATH_CAP];
    std::snprintf(path, sizeof path, "%squorvel.db", dir);
    int checked = file_check(reader, path);
    if (checked != HISTORY_OPEN) {
        return checked;
    }
    if (sqlite3_open_v2(path, &reader->db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        failed(reader);
        history_read_close(reader);
        return HISTORY_FAILED;
    }
    sqlite3_busy_timeout(reader->db, BUSY_WAIT_MS);
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(reader->db, "PRAGMA user_version", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
    }
    if (rc != SQLITE_ROW) {
        failed(reader);
        sqlite3_finalize(st);
        history_read_close(reader);
        return HISTORY_FAILED;
    }
    reader->version = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (reader->version <= 0) {
        // The first door run was stopped before its schema was in place.
        history_read_close(reader);
        return HISTORY_NONE;
    }
    return HISTORY_OPEN;
}

// ---------------------------------------------------------------------------
// Tags

static bool tag_less(const TagPlace &a, const TagPlace &b) {
    return a.tag < b.tag;
}

// The list's tags in UTF-8, sorted, each with its first entry's index.
static std::vector<TagPlace> tag_places(const EntryList *list) {
    std::vector<TagPlace> places;
    places.reserve(list->rows.size());
    for (size_t i = 0; i < list->rows.size(); i++) {
        TagPlace place{std::string(), i};
        cp437_to_utf8(list->rows[i].tag, &place.tag);
        places.push_back(place);
    }
    // Stable, so that of equal tags the first entry comes first.
    std::stable_sort(places.begin(), places.end(), tag_less);
    return places;
}

// The entry a stored tag belongs to, or -1 for a tag no entry has.
static long tag_find(const std::vector<TagPlace> &places, sqlite3_stmt *st, int column) {
    const char *text = reinterpret_cast<const char *>(sqlite3_column_text(st, column));
    if (text == nullptr) {
        return -1;
    }
    TagPlace key{std::string(text, static_cast<size_t>(sqlite3_column_bytes(st, column))), 0};
    auto it = std::lower_bound(places.begin(), places.end(), key, tag_less);
    if (it == places.end() || it->tag != key.tag) {
        return -1;
    }
    return static_cast<long>(it->index);
}

// ---------------------------------------------------------------------------
// Windows

int64_t window_start(time_t now, int days) {
    return static_cast<int64_t>(now) - static_cast<int64_t>(days) * DAY_SECONDS;
}

// The first whole day at or after the second t.
static int64_t day_ceil(int64_t t) {
    int64_t day = t / DAY_SECONDS;
    return t % DAY_SECONDS > 0 ? day + 1 : day;
}

// Runs st (its parameters bound) and adds its second column, a count, to
// the entry its first column's tag belongs to.
static bool add_counts(HistoryReader *reader, sqlite3_stmt *st, const std::vector<TagPlace> &places,
                       std::vector<int64_t> *counts) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        long index = tag_find(places, st, 0);
        if (index >= 0) {
            (*counts)[static_cast<size_t>(index)] += sqlite3_column_int64(st, 1);
        }
    }
    return rc == SQLITE_DONE || failed(reader);
}

// Prepares sql and binds its integer parameters in order.
static sqlite3_stmt *prepare(HistoryReader *reader, const char *sql, const int64_t *values, int n) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(reader->db, sql, -1, &st, nullptr) != SQLITE_OK) {
        failed(reader);
        sqlite3_finalize(st);
        return nullptr;
    }
    for (int i = 0; i < n; i++) {
        sqlite3_bind_int64(st, i + 1, values[i]);
    }
    return st;
}

static bool query_counts(HistoryReader *reader, const char *sql, const int64_t *values, int n,
                         const std::vector<TagPlace> &places, std::vector<int64_t> *counts) {
    sqlite3_stmt *st = prepare(reader, sql, values, n);
    if (st == nullptr) {
        return false;
    }
    bool ok = add_counts(reader, st, places, counts);
    sqlite3_finalize(st);
    return ok;
}

// The plays of every entry at or after since, into counts (one per entry).
static bool window_counts(HistoryReader *reader, int64_t since, const std::vector<TagPlace> &places,
                          std::vector<int64_t> *counts) {
    counts->assign(counts->size(), 0);
    if (reader->version < SUMMARY_VERSION) {
        return query_counts(reader, "SELECT tag, count(*) FROM plays WHERE at >= ?1 GROUP BY tag",
                            &since, 1, places, counts);
    }
    int64_t first_day = day_ceil(since);
    int64_t edge[2] = {since, first_day * DAY_SECONDS};
    // Door by door through door_days' key: the window's days of each door
    // lie together there.
    return query_counts(reader,
                        "SELECT tag, (SELECT sum(plays) FROM door_days d WHERE d.tag = t.tag "
                        "AND d.day >= ?1) FROM door_totals t",
                        &first_day, 1, places, counts) &&
           (edge[0] == edge[1] ||
            query_counts(reader,
                         "SELECT tag, count(*) FROM plays WHERE at >= ?1 AND at < ?2 GROUP BY tag",
                         edge, 2, places, counts));
}

// ---------------------------------------------------------------------------
// The feed's figures

// Reads the all-time figures of each door from st's columns 2 to 4
// (seconds, last_at, players) into its row.
static bool door_totals_read(HistoryReader *reader, sqlite3_stmt *st,
                             const std::vector<TagPlace> &places, EntryList *list) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        long index = tag_find(places, st, 0);
        if (index < 0) {
            continue;
        }
        EntryRow *row = &list->rows[static_cast<size_t>(index)];
        row->seconds = sqlite3_column_int64(st, 2);
        row->last_played = static_cast<time_t>(sqlite3_column_int64(st, 3));
        row->players = sqlite3_column_int64(st, 4);
    }
    return rc == SQLITE_DONE || failed(reader);
}

static bool door_totals_query(HistoryReader *reader, const std::vector<TagPlace> &places,
                              EntryList *list) {
    const char *sql = reader->version < SUMMARY_VERSION
                          ? "SELECT tag, count(*), coalesce(sum(seconds), 0), max(at), "
                            "count(DISTINCT user_name) FROM plays GROUP BY tag"
                          : "SELECT tag, plays, seconds, last_at, players FROM door_totals";
    sqlite3_stmt *st = prepare(reader, sql, nullptr, 0);
    if (st == nullptr) {
        return false;
    }
    bool ok = door_totals_read(reader, st, places, list);
    sqlite3_finalize(st);
    return ok;
}

static bool since_query(HistoryReader *reader, HistoryTotals *totals) {
    sqlite3_stmt *st = prepare(reader, "SELECT min(at) FROM plays", nullptr, 0);
    if (st == nullptr) {
        return false;
    }
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        totals->has_since = sqlite3_column_type(st, 0) != SQLITE_NULL;
        totals->since = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_ROW || failed(reader);
}

// A window of days for every door: its counts into each row's field.
static bool window_into(HistoryReader *reader, time_t now, int days,
                        const std::vector<TagPlace> &places, EntryList *list,
                        int64_t EntryRow::*field) {
    std::vector<int64_t> counts(list->rows.size(), 0);
    if (!window_counts(reader, window_start(now, days), places, &counts)) {
        return false;
    }
    for (size_t i = 0; i < counts.size(); i++) {
        list->rows[i].*field = counts[i];
    }
    return true;
}

static bool figures_fill(HistoryReader *reader, EntryList *list, time_t now, int window_days,
                         bool feed, HistoryTotals *totals) {
    std::vector<TagPlace> places = tag_places(list);
    if (window_days > 0 &&
        !window_into(reader, now, window_days, places, list, &EntryRow::window_count)) {
        return false;
    }
    for (const EntryRow &row : list->rows) {
        totals->window_total += row.window_count;
    }
    if (!feed) {
        return true;
    }
    return window_into(reader, now, 7, places, list, &EntryRow::plays_7d) &&
           window_into(reader, now, 30, places, list, &EntryRow::plays_30d) &&
           door_totals_query(reader, places, list) && since_query(reader, totals);
}

bool history_fill(HistoryReader *reader, EntryList *list, time_t now, int window_days, bool feed,
                  HistoryTotals *totals) {
    *totals = HistoryTotals();
    for (EntryRow &row : list->rows) {
        row.window_count = row.plays_7d = row.plays_30d = row.players = row.seconds = 0;
        row.last_played = 0;
    }
    if (reader->db == nullptr) {
        return true;  // no history: every figure 0
    }
    try {
        return figures_fill(reader, list, now, window_days, feed, totals);
    } catch (const std::bad_alloc &) {
        reason_set(reader, std::strerror(ENOMEM));
        return false;
    }
}

// ---------------------------------------------------------------------------
// The players

struct CallerDoor {
    std::string name;  // UTF-8, as stored
    size_t door;
    int64_t plays;
};

static bool caller_doors(HistoryReader *reader, time_t now, int window_days,
                         const std::vector<TagPlace> &places, std::vector<CallerDoor> *pairs) {
    int64_t since = window_start(now, window_days);
    const char *sql =
        window_days > 0
            ? "SELECT tag, user_name, count(*) FROM plays WHERE at >= ?1 AND user_name IS NOT "
              "NULL GROUP BY tag, user_name"
        : reader->version < SUMMARY_VERSION
            ? "SELECT tag, user_name, count(*) FROM plays WHERE user_name IS NOT NULL GROUP BY "
              "tag, user_name"
            : "SELECT tag, user_name, plays FROM door_players";
    sqlite3_stmt *st = prepare(reader, sql, &since, window_days > 0 ? 1 : 0);
    if (st == nullptr) {
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        long index = tag_find(places, st, 0);
        const char *name = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
        if (index >= 0 && name != nullptr) {
            pairs->push_back({std::string(name, static_cast<size_t>(sqlite3_column_bytes(st, 1))),
                              static_cast<size_t>(index), sqlite3_column_int64(st, 2)});
        }
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE || failed(reader);
}

static bool pair_less(const CallerDoor &a, const CallerDoor &b) {
    return a.name < b.name;
}

struct Ranked {
    std::string name;
    int64_t plays;
    size_t door;
};

static bool ranked_less(const Ranked &a, const Ranked &b) {
    return a.plays != b.plays ? a.plays > b.plays : a.name < b.name;
}

static bool players_fill(HistoryReader *reader, const EntryList *list, time_t now, int window_days,
                         std::vector<PlayerRow> *rows) {
    std::vector<TagPlace> places = tag_places(list);
    std::vector<CallerDoor> pairs;
    if (!caller_doors(reader, now, window_days, places, &pairs)) {
        return false;
    }
    std::sort(pairs.begin(), pairs.end(), pair_less);
    std::vector<Ranked> ranked;
    for (size_t i = 0; i < pairs.size();) {
        Ranked caller{pairs[i].name, 0, pairs[i].door};
        int64_t most = -1;
        for (; i < pairs.size() && pairs[i].name == caller.name; i++) {
            caller.plays += pairs[i].plays;
            // The door played most; of doors played as often, the one
            // listed first.
            if (pairs[i].plays > most || (pairs[i].plays == most && pairs[i].door < caller.door)) {
                most = pairs[i].plays;
                caller.door = pairs[i].door;
            }
        }
        ranked.push_back(caller);
    }
    std::sort(ranked.begin(), ranked.end(), ranked_less);
    rows->reserve(ranked.size());
    for (const Ranked &caller : ranked) {
        PlayerRow row;
        utf8_to_cp437(caller.name.data(), caller.name.size(), &row.name);
        row.plays = caller.plays;
        row.door = caller.door;
        rows->push_back(row);
    }
    return true;
}

bool history_players(HistoryReader *reader, const EntryList *list, time_t now, int window_days,
                     std::vector<PlayerRow> *rows) {
    rows->clear();
    if (reader->db == nullptr) {
        return true;
    }
    try {
        return players_fill(reader, list, now, window_days, rows);
    } catch (const std::bad_alloc &) {
        rows->clear();
        reason_set(reader, std::strerror(ENOMEM));
        return false;
    }
}
