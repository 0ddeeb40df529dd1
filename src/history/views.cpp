// The views: window counts, the feed's figures and the players' ranking,
// read from quorvel.db without writing to it.
//
// A window counts the plays at or after its start, a second exact. From
// the summaries that is the whole days from door_days plus the plays of the
// day the window starts in, counted from plays through the index on at;
// from a version-1 database, one scan of plays through that index.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "files/files.h"
#include "history/internal.h"
#include "store/store.h"
#include "text/cp437.h"

enum {
    DAY_SECONDS = 86400,
};

static bool failed(HistoryReader *reader) {
    failure_from_message(&reader->connection, &reader->failure);
    return false;
}

void history_read_close(HistoryReader *reader) {
    connection_close(&reader->connection);
}

// The file is looked at first, without SQLite: a missing or empty file is
// no history, and anything that is not a regular file is refused with the
// reason the system gives.
static int file_check(HistoryReader *reader, const char *path) {
    const char *named = reader->connection.path;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) {
            return HISTORY_NONE;
        }
        failure_note(&reader->failure, named, errno);
        return HISTORY_FAILED;
    }
    struct stat st;
    int result = HISTORY_OPEN;
    if (fstat(fd, &st) != 0) {
        failure_note(&reader->failure, named, errno);
        result = HISTORY_FAILED;
    } else if (S_ISDIR(st.st_mode)) {
        failure_note(&reader->failure, named, EISDIR);
        result = HISTORY_FAILED;
    } else if (!S_ISREG(st.st_mode)) {
        failure_note_reason(&reader->failure, named, "not a regular file");
        result = HISTORY_FAILED;
    } else if (st.st_size == 0) {
        result = HISTORY_NONE;
    }
    close(fd);
    return result;
}

// Opens real with flags and reads the schema's version: SQLite's result
// of the reading (SQLITE_ROW when it was read), the connection left open.
static int version_read(HistoryReader *reader, const char *real, int flags) {
    if (connection_open(&reader->connection, real, flags) != SQLITE_OK) {
        return sqlite3_extended_errcode(reader->connection.db);
    }
    sqlite3 *db = reader->connection.db;
    // The views read a few pages of many places in a large file: mapped,
    // they come from the page cache without a system call each.
    sqlite3_exec(db, "PRAGMA mmap_size = 1073741824", nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
    }
    if (rc == SQLITE_ROW) {
        reader->version = sqlite3_column_int(st, 0);
    } else {
        rc = sqlite3_extended_errcode(db);
    }
    sqlite3_finalize(st);
    return rc;
}

int history_read_open(HistoryReader *reader, const char *path) {
    reader->version = 0;
    reader->failure = {};
    // Another user's link at the path is not read through: what it names is
    // no history of this board's.
    char real[FILE_PATH_CAP];
    struct stat there;
    if (!history_path(&reader->connection, path, real, &there, &reader->failure)) {
        return HISTORY_FAILED;
    }
    int checked = file_check(reader, real);
    if (checked != HISTORY_OPEN) {
        return checked;
    }
    int rc = version_read(reader, real, SQLITE_OPEN_READONLY);
    if (rc == SQLITE_READONLY_ROLLBACK) {
        // A writer in rollback mode (a new history's first moments, or one
        // on a network file system) died in its transaction: its journal
        // must be rolled back before anyone may read the committed state,
        // as the next writer would. A reader that may write the database
        // does it now rather than fail; the journal has passed the VFS's look.
        history_read_close(reader);
        rc = version_read(reader, real, SQLITE_OPEN_READWRITE);
    }
    if (rc != SQLITE_ROW) {
        failed(reader);
        history_read_close(reader);
        return HISTORY_FAILED;
    }
    if (reader->version <= 0) {
        // The first door run was stopped before its schema was in place.
        history_read_close(reader);
        return HISTORY_NONE;
    }
    return HISTORY_OPEN;
}

// ---------------------------------------------------------------------------
// Queries

// The first second of a window of days ending at now.
static int64_t window_start(time_t now, int days) {
    return static_cast<int64_t>(now) - static_cast<int64_t>(days) * DAY_SECONDS;
}

// The first whole day at or after the second t.
static int64_t day_ceil(int64_t t) {
    int64_t day = t / DAY_SECONDS;
    return t % DAY_SECONDS > 0 ? day + 1 : day;
}

// Prepares sql and binds its integer parameters in order.
static sqlite3_stmt *prepare(HistoryReader *reader, const char *sql, const int64_t *values, int n) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(reader->connection.db, sql, -1, &st, nullptr) != SQLITE_OK) {
        failed(reader);
        sqlite3_finalize(st);
        return nullptr;
    }
    for (int i = 0; i < n; i++) {
        sqlite3_bind_int64(st, i + 1, values[i]);
    }
    return st;
}

static std::string column_text(sqlite3_stmt *st, int column) {
    const char *text = reinterpret_cast<const char *>(sqlite3_column_text(st, column));
    return std::string(text != nullptr ? text : "",
                       static_cast<size_t>(sqlite3_column_bytes(st, column)));
}

// Runs sql (its parameters values) and hands each row to take. Rows whose
// first column, the tag, is null belong to no door and are skipped.
template <typename Take>
static bool query_rows(HistoryReader *reader, const char *sql, const int64_t *values, int n,
                       Take take) {
    sqlite3_stmt *st = prepare(reader, sql, values, n);
    if (st == nullptr) {
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (sqlite3_column_type(st, 0) != SQLITE_NULL) {
            take(st);
        }
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE || failed(reader);
}

// The plays of each tag from since up to its first whole day, counted from
// plays through the index on at, added to field of its figures.
static bool edge_counts(HistoryReader *reader, int64_t since, HistoryView *view,
                        int64_t TagFigures::*field) {
    int64_t edge[2] = {since, day_ceil(since) * DAY_SECONDS};
    return edge[0] == edge[1] ||
           query_rows(reader,
                      "SELECT tag, count(*) FROM plays WHERE at >= ?1 AND at < ?2 GROUP BY tag",
                      edge, 2, [view, field](sqlite3_stmt *st) {
                          view->doors[column_text(st, 0)].*field += sqlite3_column_int64(st, 1);
                      });
}

// The plays of each tag at or after since, added to field of its figures.
static bool window_counts(HistoryReader *reader, int64_t since, HistoryView *view,
                          int64_t TagFigures::*field) {
    auto add = [view, field](sqlite3_stmt *st) {
        view->doors[column_text(st, 0)].*field += sqlite3_column_int64(st, 1);
    };
    if (reader->version < SUMMARY_VERSION) {
        return query_rows(reader, "SELECT tag, count(*) FROM plays WHERE at >= ?1 GROUP BY tag",
                          &since, 1, add);
    }
    int64_t first_day = day_ceil(since);
    // Door by door through door_days' key, where a door's days lie together;
    // then the plays from the window's first second to its first whole day.
    return query_rows(reader,
                      "SELECT tag, (SELECT sum(plays) FROM door_days d WHERE d.tag = t.tag "
                      "AND d.day >= ?1) FROM door_totals t",
                      &first_day, 1, add) &&
           edge_counts(reader, since, view, field);
}

// The feed's figures from the summaries, in one pass over door_totals and
// one range of door_days per door: the 30 days' whole days, with the 7
// days' counted in the upper half of the same sum (a door's plays of 30
// days stay far below 2^32); then the edge days of both windows.
static bool feed_summaries(HistoryReader *reader, time_t now, HistoryView *view) {
    int64_t since[2] = {window_start(now, 30), window_start(now, 7)};
    int64_t days[2] = {day_ceil(since[0]), day_ceil(since[1])};
    return query_rows(reader,
                      "SELECT tag, plays, seconds, last_at, players, (SELECT sum(plays + "
                      "(day >= ?2) * (plays << 32)) FROM door_days d WHERE d.tag = t.tag AND "
                      "d.day >= ?1) FROM door_totals t",
                      days, 2,
                      [view](sqlite3_stmt *st) {
                          TagFigures *door = &view->doors[column_text(st, 0)];
                          door->seconds = sqlite3_column_int64(st, 2);
                          door->played = sqlite3_column_type(st, 3) != SQLITE_NULL;
                          door->last_at = sqlite3_column_int64(st, 3);
                          door->players = sqlite3_column_int64(st, 4);
                          uint64_t both = static_cast<uint64_t>(sqlite3_column_int64(st, 5));
                          door->plays_30d += static_cast<int64_t>(both & 0xFFFFFFFFu);
                          door->plays_7d += static_cast<int64_t>(both >> 32);
                      }) &&
           edge_counts(reader, since[0], view, &TagFigures::plays_30d) &&
           edge_counts(reader, since[1], view, &TagFigures::plays_7d);
}

// Each door's all-time figures from a scan of plays (a database of version
// 1): plays (unused), seconds, last play, players.
static bool door_totals(HistoryReader *reader, HistoryView *view) {
    const char *sql =
        "SELECT tag, count(*), coalesce(sum(seconds), 0), max(at), count(DISTINCT user_name) "
        "FROM plays GROUP BY tag";
    return query_rows(reader, sql, nullptr, 0, [view](sqlite3_stmt *st) {
        TagFigures *door = &view->doors[column_text(st, 0)];
        door->seconds = sqlite3_column_int64(st, 2);
        door->played = sqlite3_column_type(st, 3) != SQLITE_NULL;
        door->last_at = sqlite3_column_int64(st, 3);
        door->players = sqlite3_column_int64(st, 4);
    });
}

// The earliest play of all, through the index on at.
static bool history_since(HistoryReader *reader, HistoryView *view) {
    sqlite3_stmt *st = prepare(reader, "SELECT min(at) FROM plays", nullptr, 0);
    if (st == nullptr) {
        return false;
    }
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        view->has_since = sqlite3_column_type(st, 0) != SQLITE_NULL;
        view->since = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_ROW || failed(reader);
}

static bool view_query(HistoryReader *reader, time_t now, int window_days, ViewFigures figures,
                       HistoryView *view) {
    if (window_days > 0 &&
        !window_counts(reader, window_start(now, window_days), view, &TagFigures::window)) {
        return false;
    }
    if (figures == VIEW_WINDOW_ONLY) {
        return true;
    }
    if (reader->version >= SUMMARY_VERSION) {
        return feed_summaries(reader, now, view) && history_since(reader, view);
    }
    return window_counts(reader, window_start(now, 7), view, &TagFigures::plays_7d) &&
           window_counts(reader, window_start(now, 30), view, &TagFigures::plays_30d) &&
           door_totals(reader, view) && history_since(reader, view);
}

bool history_view_read(HistoryReader *reader, time_t now, int window_days, ViewFigures figures,
                       HistoryView *view) {
    *view = HistoryView();
    if (reader->connection.db == nullptr) {
        return true;  // no history: nothing was played
    }
    return view_query(reader, now, window_days, figures, view);
}

// ---------------------------------------------------------------------------
// The players

static bool caller_query(HistoryReader *reader, time_t now, int window_days,
                         std::vector<CallerPlays> *plays) {
    int64_t since = window_start(now, window_days);
    const char *sql =
        window_days > 0 ? "SELECT tag, user_name, count(*) FROM plays WHERE at >= ?1 AND "
                          "user_name IS NOT NULL GROUP BY tag, user_name"
        : reader->version < SUMMARY_VERSION
            ? "SELECT tag, user_name, count(*) FROM plays WHERE user_name IS NOT NULL "
              "GROUP BY tag, user_name"
            : "SELECT tag, user_name, plays FROM door_players";
    return query_rows(reader, sql, &since, window_days > 0 ? 1 : 0, [plays](sqlite3_stmt *st) {
        if (sqlite3_column_type(st, 1) != SQLITE_NULL) {
            plays->push_back({column_text(st, 1), column_text(st, 0), sqlite3_column_int64(st, 2)});
        }
    });
}

bool history_callers_read(HistoryReader *reader, time_t now, int window_days,
                          std::vector<CallerPlays> *plays) {
    plays->clear();
    if (reader->connection.db == nullptr) {
        return true;
    }
    return caller_query(reader, now, window_days, plays);
}

// ---------------------------------------------------------------------------
// Joining with the entry list

// The list's tags as the history stores them, each with its first row.
static std::map<std::string, size_t> tag_rows(const EntryList *list) {
    std::map<std::string, size_t> rows;
    for (size_t i = 0; i < list->rows.size(); i++) {
        std::string tag;
        cp437_to_utf8(list->rows[i].tag, &tag);
        rows.emplace(tag, i);  // a tag listed twice keeps its first row
    }
    return rows;
}

static void view_join(const HistoryView *view, EntryList *list, int64_t *window_total) {
    std::map<std::string, size_t> rows = tag_rows(list);
    for (const auto &door : view->doors) {
        auto found = rows.find(door.first);
        if (found == rows.end()) {
            continue;  // a deleted door, or a tag no door has
        }
        const TagFigures &f = door.second;
        EntryRow *row = &list->rows[found->second];
        row->window_count = f.window;
        row->plays_7d = f.plays_7d;
        row->plays_30d = f.plays_30d;
        row->players = f.players;
        row->seconds = f.seconds;
        row->last_played = f.played ? static_cast<time_t>(f.last_at) : 0;
        *window_total += f.window;
    }
}

void history_view_fill(const HistoryView *view, EntryList *list, int64_t *window_total) {
    *window_total = 0;
    for (EntryRow &row : list->rows) {
        row.window_count = row.plays_7d = row.plays_30d = row.players = row.seconds = 0;
        row.last_played = 0;
    }
    view_join(view, list, window_total);
}

struct Ranked {
    const std::string *name;
    int64_t plays;
    size_t door;
};

static void players_join(const std::vector<CallerPlays> *plays, const EntryList *list,
                         std::vector<PlayerRow> *out) {
    std::map<std::string, size_t> rows = tag_rows(list);
    // Per caller: the plays of listed doors, and the door played most (of
    // doors played as often, the one listed first).
    std::map<std::string, std::pair<Ranked, int64_t>> callers;
    for (const CallerPlays &p : *plays) {
        auto found = rows.find(p.tag);
        if (found == rows.end()) {
            continue;
        }
        auto it =
            callers.emplace(p.name, std::make_pair(Ranked{nullptr, 0, found->second}, -1)).first;
        Ranked *caller = &it->second.first;
        int64_t *most = &it->second.second;
        caller->name = &it->first;
        caller->plays += p.plays;
        if (p.plays > *most || (p.plays == *most && found->second < caller->door)) {
            *most = p.plays;
            caller->door = found->second;
        }
    }
    std::vector<Ranked> ranked;
    ranked.reserve(callers.size());
    for (const auto &caller : callers) {
        ranked.push_back(caller.second.first);
    }
    // Most plays first; the map gave them in name order, which a stable sort keeps.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked &a, const Ranked &b) { return a.plays > b.plays; });
    out->reserve(ranked.size());
    for (const Ranked &caller : ranked) {
        PlayerRow row;
        utf8_to_cp437(caller.name->data(), caller.name->size(), &row.name);
        row.plays = caller.plays;
        row.door = caller.door;
        out->push_back(row);
    }
}

void history_players_rank(const std::vector<CallerPlays> *plays, const EntryList *list,
                          std::vector<PlayerRow> *rows) {
    rows->clear();
    players_join(plays, list, rows);
}
