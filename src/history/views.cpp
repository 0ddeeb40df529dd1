// The views: what a report asks of the history (window counts, the feed's
// figures, the callers' plays), read in one read transaction without
// writing to the database.
//
// A window counts the plays at or after its start, a second exact. From
// the summaries that is the whole days from door_days plus the plays of the
// day the window starts in, counted from plays through the index on at;
// from a version-1 database, one scan of plays through that index.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

#include "files/files.h"
#include "history/internal.h"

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
static int64_t window_start(int64_t now, int days) {
    return now - static_cast<int64_t>(days) * DAY_SECONDS;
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

// Steps st to its end (finalizing it), handing each row to take. Rows whose
// first column, the tag, is null belong to no door and are skipped.
template <typename Take>
static bool step_rows(HistoryReader *reader, sqlite3_stmt *st, Take take) {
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

// Runs sql (its parameters values) and hands each row to take.
template <typename Take>
static bool query_rows(HistoryReader *reader, const char *sql, const int64_t *values, int n,
                       Take take) {
    return step_rows(reader, prepare(reader, sql, values, n), take);
}

// The plays of each tag from since up to its first whole day, counted from
// plays through the index on at, added to field of its figures.
static bool edge_counts(HistoryReader *reader, int64_t since, ReportHistory *history,
                        int64_t DoorFigures::*field) {
    int64_t edge[2] = {since, day_ceil(since) * DAY_SECONDS};
    return edge[0] == edge[1] ||
           query_rows(reader,
                      "SELECT tag, count(*) FROM plays WHERE at >= ?1 AND at < ?2 GROUP BY tag",
                      edge, 2, [history, field](sqlite3_stmt *st) {
                          history->doors[column_text(st, 0)].*field += sqlite3_column_int64(st, 1);
                      });
}

// The plays of each tag at or after since, added to field of its figures.
static bool window_counts(HistoryReader *reader, int64_t since, ReportHistory *history,
                          int64_t DoorFigures::*field) {
    auto add = [history, field](sqlite3_stmt *st) {
        history->doors[column_text(st, 0)].*field += sqlite3_column_int64(st, 1);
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
           edge_counts(reader, since, history, field);
}

// A door's all-time figures from one row: seconds, the latest play,
// players (columns 2 to 4 of the summaries' door_totals and of the scan).
static void totals_take(sqlite3_stmt *st, DoorFigures *door) {
    door->seconds = sqlite3_column_int64(st, 2);
    door->last_played = sqlite3_column_type(st, 3) != SQLITE_NULL ? sqlite3_column_int64(st, 3) : 0;
    door->players = sqlite3_column_int64(st, 4);
}

// The feed's figures from the summaries, in one pass over door_totals and
// one range of door_days per door: the 30 days' whole days, with the 7
// days' counted in the upper half of the same sum (a door's plays of 30
// days stay far below 2^32); then the edge days of both windows.
static bool feed_summaries(HistoryReader *reader, int64_t now, ReportHistory *history) {
    int64_t since[2] = {window_start(now, 30), window_start(now, 7)};
    int64_t days[2] = {day_ceil(since[0]), day_ceil(since[1])};
    return query_rows(reader,
                      "SELECT tag, plays, seconds, last_at, players, (SELECT sum(plays + "
                      "(day >= ?2) * (plays << 32)) FROM door_days d WHERE d.tag = t.tag AND "
                      "d.day >= ?1) FROM door_totals t",
                      days, 2,
                      [history](sqlite3_stmt *st) {
                          DoorFigures *door = &history->doors[column_text(st, 0)];
                          totals_take(st, door);
                          uint64_t both = static_cast<uint64_t>(sqlite3_column_int64(st, 5));
                          door->plays_30d += static_cast<int64_t>(both & 0xFFFFFFFFu);
                          door->plays_7d += static_cast<int64_t>(both >> 32);
                      }) &&
           edge_counts(reader, since[0], history, &DoorFigures::plays_30d) &&
           edge_counts(reader, since[1], history, &DoorFigures::plays_7d);
}

// The earliest play of all, through the index on at.
static bool history_since(HistoryReader *reader, ReportHistory *history) {
    sqlite3_stmt *st = prepare(reader, "SELECT min(at) FROM plays", nullptr, 0);
    if (st == nullptr) {
        return false;
    }
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        history->has_since = sqlite3_column_type(st, 0) != SQLITE_NULL;
        history->since = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_ROW || failed(reader);
}

// The feed's figures from the summaries (a scan of plays gives them
// otherwise: scan.cpp).
static bool feed_figures(HistoryReader *reader, int64_t now, ReportHistory *history) {
    history->players_by_name = true;  // door_totals counts distinct names
    return feed_summaries(reader, now, history) && history_since(reader, history);
}

// ---------------------------------------------------------------------------
// The callers

// Which of the tags the run's own caller played before: one look-up a tag,
// through the summaries' key, which knows callers by name.
static bool caller_doors(HistoryReader *reader, const ReportCaller *caller,
                         ReportHistory *history) {
    const char *sql = "SELECT tag FROM door_players WHERE tag = ?1 AND user_name = ?2";
    if (caller->name.empty()) {
        return true;  // a caller without a name is no player there
    }
    for (const std::string &tag : caller->tags) {
        sqlite3_stmt *st = prepare(reader, sql, nullptr, 0);
        if (st != nullptr) {
            sqlite3_bind_text(st, 1, tag.data(), static_cast<int>(tag.size()), SQLITE_STATIC);
            sqlite3_bind_text(st, 2, caller->name.data(), static_cast<int>(caller->name.size()),
                              SQLITE_STATIC);
        }
        bool ok = step_rows(reader, st, [history](sqlite3_stmt *row) {
            history->caller_doors.insert(column_text(row, 0));
        });
        if (!ok) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// One read transaction

static bool report_query(HistoryReader *reader, const ReportRequest *request,
                         const ReportCaller *caller, ReportHistory *history) {
    const Period *period = &request->period;
    // The summaries count every play of a period that runs on: rules, an
    // end, seconds and callers (and templates' time figures) are counted
    // from plays.
    bool ruled = scan_rules_any(&request->rules);
    bool summaries = reader->version >= SUMMARY_VERSION;
    bool scanned =
        ruled || period->to != INT64_MAX || request->rank != RANK_PLAYS || request->times;
    if (period->bounded &&
        !(scanned ? scan_window(reader, request, caller, history)
                  : window_counts(reader, period->from, history, &DoorFigures::window_count))) {
        return false;
    }
    if (request->figures &&
        !(ruled || !summaries ? scan_feed(reader, request, caller, history)
                              : feed_figures(reader, request->now, history) &&
                                    (caller == nullptr || caller_doors(reader, caller, history)))) {
        return false;
    }
    if (request->times && !period->bounded && !scan_timed(reader, request, history)) {
        return false;
    }
    return !request->players || scan_callers(reader, request, caller, history);
}

bool history_report_read(HistoryReader *reader, const ReportRequest *request,
                         const ReportCaller *caller, ReportHistory *history) {
    *history = ReportHistory();
    sqlite3 *db = reader->connection.db;
    if (db == nullptr) {
        return true;  // no history: nothing was played
    }
    // Every figure of the report from one state of the history, however
    // many door runs write meanwhile.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failed(reader);
    }
    bool ok =
        scan_rules_set(reader, &request->rules) && report_query(reader, request, caller, history);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (!ok) {
        *history = ReportHistory();
    }
    return ok;
}
