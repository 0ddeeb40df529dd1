// The views: period counts, the feed's figures, the players' ranking
// (players.cpp), read in one read transaction of quorvel.db.
//
// Every figure is what a scan of plays would give with the reader's rules:
// the summaries' part (the plays folded in, summary.cpp) and the tail's
// (the plays after them), added up. A period's edge is read from the
// summaries as one row per door of summary_days (the plays before the
// edge's day), the hours of that day up to the edge's hour from
// summary_hours (from the nearer end of the day), and the plays of the
// edge's hour itself through the index on at: the same few rows per door
// whatever the history's size.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "files/files.h"
#include "history/internal.h"

// The plays after the summaries, over alias p, by HistoryReader::tail.
static const char *const TAILS[] = {
    "1",                                             // TAIL_ALL: nothing is folded
    "p.rowid > (SELECT folded FROM summary_state)",  // TAIL_AFTER: the plays after the folded
};
enum { TAIL_ALL, TAIL_AFTER };

// A tail of at most this many plays is read by rowid, whatever else the
// query asks of the plays: SQLite would rather take the index on at for a
// period, which at a million plays meant a month's 80,000 plays looked at
// for the tail's few dozen (a year's every play for -w 365).
enum : int64_t { TAIL_SHORT_MAX = 65536 };

static bool failed(HistoryReader *reader) {
    failure_from_message(&reader->connection, &reader->failure);
    return false;
}

void history_read_close(HistoryReader *reader) {
    if (reader->connection.db != nullptr && reader->reading) {
        sqlite3_exec(reader->connection.db, "COMMIT", nullptr, nullptr, nullptr);
    }
    reader->reading = false;
    fold_close(&reader->connection);
    connection_close(&reader->connection);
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
        failure_note(&reader->failure, connection_named(&reader->connection), errno);
        return HISTORY_FAILED;
    }
    struct stat st;
    int result = HISTORY_OPEN;
    if (fstat(fd, &st) != 0) {
        failure_note(&reader->failure, connection_named(&reader->connection), errno);
        result = HISTORY_FAILED;
    } else if (S_ISDIR(st.st_mode)) {
        failure_note(&reader->failure, connection_named(&reader->connection), EISDIR);
        result = HISTORY_FAILED;
    } else if (!S_ISREG(st.st_mode)) {
        failure_note_reason(&reader->failure, connection_named(&reader->connection),
                            "not a regular file");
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
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(reader->connection.db, "PRAGMA user_version", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
    }
    if (rc == SQLITE_ROW) {
        reader->version = sqlite3_column_int(st, 0);
    } else {
        rc = sqlite3_extended_errcode(reader->connection.db);
    }
    sqlite3_finalize(st);
    return rc;
}

// Chooses how to count, inside the read transaction: from the summaries
// when they follow the reader's rules and no change waits, else from plays.
static bool source_choose(HistoryReader *reader) {
    sqlite3 *db = reader->connection.db;
    reader->source = SOURCE_PLAYS;
    reader->tail = TAIL_ALL;
    reader->tail_short = false;
    reader->own_rules = true;
    FoldState state;
    if (reader->version == SUMMARY_VERSION && fold_state(db, &state)) {
        bool same_rules = state.rules == rules_text(&reader->rules);
        reader->own_rules = !same_rules;
        if (same_rules && state.changes <= 0) {
            reader->source = SOURCE_SUMMARIES;
            reader->tail = TAIL_AFTER;
            reader->tail_short = state.tail <= TAIL_SHORT_MAX;
        }
    } else if (reader->version == SUMMARY_VERSION) {
        return failed(reader);
    }
    if (!reader->own_rules || (rules_count(&reader->rules) == 0 && reader->rules.minimum <= 0)) {
        reader->own_rules = false;
        return true;
    }
    // The reader's own rules, for this connection only.
    return (sqlite3_exec(db,
                         "CREATE TEMP TABLE IF NOT EXISTS view_rules(kind INTEGER NOT NULL, value "
                         "NOT NULL COLLATE NOCASE, PRIMARY KEY(kind, value)) WITHOUT ROWID",
                         nullptr, nullptr, nullptr) == SQLITE_OK &&
            rules_store(db, "temp.view_rules", &reader->rules)) ||
           failed(reader);
}

int history_read_open(HistoryReader *reader, const char *path) {
    reader->version = 0;
    reader->failure = {};
    reader->reading = false;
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
    bool may_write = reader->budget != HISTORY_FOLD_NONE && access(real, W_OK) == 0;
    int rc = version_read(reader, real, may_write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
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
    if (may_write && reader->version == SUMMARY_VERSION &&
        sqlite3_db_readonly(reader->connection.db, "main") == 0) {
        // What folding could not do (busy, a full disk) the reading does
        // from plays instead: the figures are the same either way.
        Failure ignored = {};
        bool all = reader->budget == HISTORY_FOLD_ALL;
        fold_some(&reader->connection, &reader->rules,
                  all ? INT32_MAX : static_cast<int>(FOLD_SOME_CHUNKS),
                  all ? FOLD_CHUNK_MAX : FOLD_CHUNK, FOLD_WAIT_MS, &ignored);
    }
    reader->reading =
        sqlite3_exec(reader->connection.db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!reader->reading || !source_choose(reader)) {
        failed(reader);
        history_read_close(reader);
        return HISTORY_FAILED;
    }
    return HISTORY_OPEN;
}

// ---------------------------------------------------------------------------
// Queries

// format with the reader's tail for every {T} and its rules' test for
// every {R}, both over alias p of plays.
static std::string query_text(const HistoryReader *reader, const char *format) {
    bool no_rules = rules_count(&reader->rules) == 0 && reader->rules.minimum <= 0;
    const char *pass = no_rules            ? "1"
                       : reader->own_rules ? RULES_PASS("p", "temp.view_rules")
                                           : RULES_PASS("p", "summary_rules");
    std::string sql = format;
    // Only a query of the tail itself: one of the folded plays (NOT ({T}))
    // wants the index on at.
    size_t from = sql.find("FROM plays p ");
    if (reader->tail == TAIL_AFTER && reader->tail_short && from != std::string::npos &&
        sql.find("{T}") != std::string::npos && sql.find("NOT ({T})") == std::string::npos) {
        sql.insert(from + std::strlen("FROM plays p "), "NOT INDEXED ");
    }
    for (size_t at; (at = sql.find("{T}")) != std::string::npos;) {
        sql.replace(at, 3, TAILS[reader->tail]);
    }
    for (size_t at; (at = sql.find("{R}")) != std::string::npos;) {
        sql.replace(at, 3, pass);
    }
    return sql;
}

bool reader_rows(HistoryReader *reader, const char *format, const int64_t *values, int n,
                 const std::function<void(sqlite3_stmt *)> &take) {
    std::string sql = query_text(reader, format);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(reader->connection.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        failed(reader);
        sqlite3_finalize(st);
        return false;
    }
    for (int i = 0; i < n; i++) {
        sqlite3_bind_int64(st, i + 1, values[i]);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        take(st);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE || failed(reader);
}

std::string column_text(sqlite3_stmt *st, int column) {
    const char *text = reinterpret_cast<const char *>(sqlite3_column_text(st, column));
    return std::string(text != nullptr ? text : "",
                       static_cast<size_t>(sqlite3_column_bytes(st, column)));
}

// reader_rows, passing over rows whose first column, the tag, is null:
// they belong to no door.
template <typename Take>
static bool query_rows(HistoryReader *reader, const char *format, const int64_t *values, int n,
                       Take take) {
    return reader_rows(reader, format, values, n, [&take](sqlite3_stmt *st) {
        if (sqlite3_column_type(st, 0) != SQLITE_NULL) {
            take(st);
        }
    });
}

// ---------------------------------------------------------------------------
// The summaries' part

namespace {

struct Sum {
    int64_t plays = 0, seconds = 0, timed = 0;
    void add(sqlite3_stmt *st, int col, int sign) {
        plays += sign * sqlite3_column_int64(st, col);
        seconds += sign * sqlite3_column_int64(st, col + 1);
        timed += sign * sqlite3_column_int64(st, col + 2);
    }
    void add(const Sum &s, int sign) {
        plays += sign * s.plays;
        seconds += sign * s.seconds;
        timed += sign * s.timed;
    }
};

// One door of the summaries.
struct Door {
    std::string tag;
    bool there = false;  // it has a row of summary_totals
    Sum all, hours;
    int64_t players = 0;
    bool has_first = false, has_last = false;
    int64_t first_at = 0, last_at = 0;
    bool span = false;
    int64_t first_day = 0, last_day = 0;
};

// The doors of the summaries, by id.
struct Doors {
    std::vector<Door> by_id;
    std::map<std::string, size_t> id_of;
};

}  // namespace

static bool doors_read(HistoryReader *reader, Doors *doors) {
    bool ok = query_rows(reader, "SELECT tag, id FROM summary_doors", nullptr, 0,
                         [doors](sqlite3_stmt *st) {
                             int64_t id = sqlite3_column_int64(st, 1);
                             if (id < 0 || id > INT32_MAX) {
                                 return;
                             }
                             size_t at = static_cast<size_t>(id);
                             if (doors->by_id.size() <= at) {
                                 doors->by_id.resize(at + 1);
                             }
                             doors->by_id[at].tag = column_text(st, 0);
                             doors->id_of[doors->by_id[at].tag] = at;
                         });
    return ok && query_rows(reader,
                            "SELECT door, plays, seconds, timed, players, first_at, last_at, "
                            "hplays, hseconds, htimed, first_day, last_day FROM summary_totals",
                            nullptr, 0, [doors](sqlite3_stmt *st) {
                                size_t id = static_cast<size_t>(sqlite3_column_int64(st, 0));
                                if (id >= doors->by_id.size()) {
                                    return;
                                }
                                Door *d = &doors->by_id[id];
                                d->there = true;
                                d->all.add(st, 1, 1);
                                d->players = sqlite3_column_int64(st, 4);
                                d->has_first = sqlite3_column_type(st, 5) != SQLITE_NULL;
                                d->first_at = sqlite3_column_int64(st, 5);
                                d->has_last = sqlite3_column_type(st, 6) != SQLITE_NULL;
                                d->last_at = sqlite3_column_int64(st, 6);
                                d->hours.add(st, 7, 1);
                                d->span = sqlite3_column_type(st, 10) != SQLITE_NULL;
                                d->first_day = sqlite3_column_int64(st, 10);
                                d->last_day = sqlite3_column_int64(st, 11);
                            });
}

// Adds sign times the rows of summary_hours in [from, to) to by_door.
static bool hours_add(HistoryReader *reader, const Doors *doors, int64_t from, int64_t to, int sign,
                      std::vector<Sum> *by_door) {
    int64_t range[2] = {from, to};
    return from >= to ||
           query_rows(reader,
                      "SELECT door, plays, seconds, timed FROM summary_hours WHERE hour >= ?1 "
                      "AND hour < ?2",
                      range, 2, [&](sqlite3_stmt *st) {
                          size_t id = static_cast<size_t>(sqlite3_column_int64(st, 0));
                          if (id < doors->by_id.size()) {
                              (*by_door)[id].add(st, 1, sign);
                          }
                      });
}

// Adds sign times the folded plays with from <= at < to to by_door.
static bool folded_add(HistoryReader *reader, const Doors *doors, int64_t from, int64_t to,
                       int sign, std::vector<Sum> *by_door) {
    int64_t range[2] = {from, to};
    return from >= to ||
           query_rows(reader,
                      "SELECT p.tag, count(*), coalesce(sum(" SECS "), 0), count(" SECS
                      ") FROM plays p WHERE p.at >= ?1 AND p.at < ?2 AND p.tag IS NOT NULL AND "
                      "NOT ({T}) AND {R} GROUP BY p.tag",
                      range, 2, [&](sqlite3_stmt *st) {
                          auto found = doors->id_of.find(column_text(st, 0));
                          if (found != doors->id_of.end()) {
                              (*by_door)[found->second].add(st, 1, sign);
                          }
                      });
}

// The folded plays of each door with a time before t, into *before.
static bool before_read(HistoryReader *reader, const Doors *doors, int64_t t,
                        std::vector<Sum> *before) {
    before->assign(doors->by_id.size(), Sum());
    if (t <= HOUR_AT_MIN) {
        return true;
    }
    if (t >= HOUR_AT_MAX) {
        for (size_t id = 0; id < doors->by_id.size(); id++) {
            (*before)[id] = doors->by_id[id].hours;
        }
        return true;
    }
    int64_t hour = floor_div(t, HOUR_SECONDS);
    int64_t day = floor_div(t, DAY_SECONDS);
    // From the nearer end of the day: the plays before the day and its
    // hours up to the edge, or the plays before the next day less the
    // hours from the edge on.
    bool late = hour - day * 24 >= 12;
    int64_t snap = late ? day + 1 : day;
    for (size_t id = 0; id < doors->by_id.size(); id++) {
        const Door &d = doors->by_id[id];
        if (d.span && snap > d.last_day) {
            (*before)[id] = d.hours;
        }
    }
    int64_t at_snap = snap;
    bool ok =
        query_rows(reader, "SELECT door, plays, seconds, timed FROM summary_days WHERE day = ?1",
                   &at_snap, 1, [&](sqlite3_stmt *st) {
                       size_t id = static_cast<size_t>(sqlite3_column_int64(st, 0));
                       if (id < doors->by_id.size()) {
                           (*before)[id] = Sum();
                           (*before)[id].add(st, 1, 1);
                       }
                   });
    if (!late) {
        return ok && hours_add(reader, doors, day * 24, hour, 1, before) &&
               folded_add(reader, doors, hour * HOUR_SECONDS, t, 1, before);
    }
    return ok && hours_add(reader, doors, hour + 1, (day + 1) * 24, -1, before) &&
           folded_add(reader, doors, t, (hour + 1) * HOUR_SECONDS, -1, before);
}

// The folded plays of each door within the period, into *within.
static bool period_read(HistoryReader *reader, const Doors *doors, const HistoryPeriod *period,
                        std::vector<Sum> *within) {
    std::vector<Sum> from;
    if (!before_read(reader, doors, period->from, &from)) {
        return false;
    }
    if (period->to >= HOUR_AT_MAX) {
        within->assign(doors->by_id.size(), Sum());
        for (size_t id = 0; id < doors->by_id.size(); id++) {
            (*within)[id] = doors->by_id[id].hours;
        }
    } else if (!before_read(reader, doors, period->to, within)) {
        return false;
    }
    for (size_t id = 0; id < doors->by_id.size(); id++) {
        (*within)[id].add(from[id], -1);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The figures: the summaries' part and the tail's, added up

static TagFigures *figures_of(HistoryView *view, const std::string &tag) {
    return &view->doors[tag];
}

// The period's plays of each door, without the players.
static bool window_read(HistoryReader *reader, const Doors *doors, const HistoryPeriod *period,
                        HistoryView *view) {
    if (reader->source == SOURCE_SUMMARIES) {
        std::vector<Sum> within;
        if (!period_read(reader, doors, period, &within)) {
            return false;
        }
        for (size_t id = 0; id < within.size(); id++) {
            if (doors->by_id[id].there && within[id].plays != 0) {
                TagFigures *f = figures_of(view, doors->by_id[id].tag);
                f->window += within[id].plays;
                f->window_seconds += within[id].seconds;
                f->window_timed += within[id].timed;
            }
        }
    }
    int64_t range[2] = {std::max<int64_t>(period->from, HOUR_AT_MIN),
                        std::min<int64_t>(period->to, HOUR_AT_MAX)};
    return range[0] >= range[1] ||
           query_rows(reader,
                      "SELECT p.tag, count(*), coalesce(sum(" SECS "), 0), count(" SECS
                      ") FROM plays p WHERE p.at >= ?1 AND p.at < ?2 AND " TIMED_AT
                      " AND p.tag IS NOT NULL AND {T} AND {R} GROUP BY p.tag",
                      range, 2, [view](sqlite3_stmt *st) {
                          TagFigures *f = figures_of(view, column_text(st, 0));
                          f->window += sqlite3_column_int64(st, 1);
                          f->window_seconds += sqlite3_column_int64(st, 2);
                          f->window_timed += sqlite3_column_int64(st, 3);
                      });
}

// The distinct callers of the period, per door and in all: from plays, as
// no summary can tell them.
static bool window_players_read(HistoryReader *reader, const HistoryPeriod *period,
                                HistoryView *view) {
    int64_t range[2] = {std::max<int64_t>(period->from, HOUR_AT_MIN),
                        std::min<int64_t>(period->to, HOUR_AT_MAX)};
    if (range[0] >= range[1]) {
        return true;
    }
    return query_rows(reader,
                      "SELECT p.tag, count(DISTINCT " CALLER
                      ") FROM plays p WHERE p.at >= ?1 "
                      "AND p.at < ?2 AND " TIMED_AT " AND p.tag IS NOT NULL AND {R} GROUP BY p.tag",
                      range, 2,
                      [view](sqlite3_stmt *st) {
                          figures_of(view, column_text(st, 0))->window_players =
                              sqlite3_column_int64(st, 1);
                      }) &&
           query_rows(reader,
                      "SELECT 0, count(DISTINCT " CALLER
                      ") FROM plays p WHERE p.at >= ?1 AND "
                      "p.at < ?2 AND " TIMED_AT " AND p.tag IS NOT NULL AND {R}",
                      range, 2, [view](sqlite3_stmt *st) {
                          view->period_players = sqlite3_column_int64(st, 1);
                      });
}

// The plays of the last 7 and 30 days before now.
static bool recent_read(HistoryReader *reader, const Doors *doors, int64_t now, HistoryView *view) {
    const int64_t days[2] = {7, 30};
    for (int i = 0; i < 2 && reader->source == SOURCE_SUMMARIES; i++) {
        HistoryPeriod last;
        last.from = now - days[i] * DAY_SECONDS;
        std::vector<Sum> within;
        if (!period_read(reader, doors, &last, &within)) {
            return false;
        }
        for (size_t id = 0; id < within.size(); id++) {
            if (doors->by_id[id].there && within[id].plays != 0) {
                TagFigures *f = figures_of(view, doors->by_id[id].tag);
                (i == 0 ? f->plays_7d : f->plays_30d) += within[id].plays;
            }
        }
    }
    int64_t since[2] = {std::max<int64_t>(now - 30 * DAY_SECONDS, HOUR_AT_MIN),
                        std::max<int64_t>(now - 7 * DAY_SECONDS, HOUR_AT_MIN)};
    return query_rows(reader,
                      "SELECT p.tag, count(*), coalesce(sum(p.at >= ?2), 0) FROM plays p WHERE "
                      "p.at >= ?1 AND " TIMED_AT
                      " AND p.tag IS NOT NULL AND {T} AND {R} "
                      "GROUP BY p.tag",
                      since, 2, [view](sqlite3_stmt *st) {
                          TagFigures *f = figures_of(view, column_text(st, 0));
                          f->plays_30d += sqlite3_column_int64(st, 1);
                          f->plays_7d += sqlite3_column_int64(st, 2);
                      });
}

static void moment_add(TagFigures *f, bool *has_since, int64_t *since, sqlite3_stmt *st, int last,
                       int first) {
    if (sqlite3_column_type(st, last) != SQLITE_NULL) {
        int64_t at = sqlite3_column_int64(st, last);
        f->last_at = f->played ? std::max(f->last_at, at) : at;
        f->played = true;
    }
    if (sqlite3_column_type(st, first) != SQLITE_NULL) {
        int64_t at = sqlite3_column_int64(st, first);
        *since = *has_since ? std::min(*since, at) : at;
        *has_since = true;
    }
}

// Every door's all-time figures and the first play of all.
static bool all_time_read(HistoryReader *reader, const Doors *doors, HistoryView *view) {
    for (const Door &d : doors->by_id) {
        if (!d.there) {
            continue;
        }
        TagFigures *f = figures_of(view, d.tag);
        f->plays += d.all.plays;
        f->seconds += d.all.seconds;
        f->timed += d.all.timed;
        f->players += d.players;
        if (d.has_last) {
            f->last_at = f->played ? std::max(f->last_at, d.last_at) : d.last_at;
            f->played = true;
        }
        if (d.has_first) {
            view->since = view->has_since ? std::min(view->since, d.first_at) : d.first_at;
            view->has_since = true;
        }
    }
    bool ok = query_rows(reader,
                         "SELECT p.tag, count(*), coalesce(sum(" SECS "), 0), count(" SECS
                         "), max(CASE WHEN " TIMED_AT " THEN p.at END), min(CASE WHEN " TIMED_AT
                         " THEN p.at END) FROM plays p WHERE {T} AND p.tag IS NOT NULL AND {R} "
                         "GROUP BY p.tag",
                         nullptr, 0, [view](sqlite3_stmt *st) {
                             TagFigures *f = figures_of(view, column_text(st, 0));
                             f->plays += sqlite3_column_int64(st, 1);
                             f->seconds += sqlite3_column_int64(st, 2);
                             f->timed += sqlite3_column_int64(st, 3);
                             moment_add(f, &view->has_since, &view->since, st, 4, 5);
                         });
    // The tail's callers that the summaries do not have for the door yet.
    const char *players =
        reader->source == SOURCE_SUMMARIES
            ? "SELECT k.tag, count(*) FROM (SELECT DISTINCT p.tag AS tag, " CALLER
              " AS caller FROM plays p WHERE {T} AND p.tag IS NOT NULL AND {R}) k WHERE "
              "k.caller IS NOT NULL AND NOT EXISTS (SELECT 1 FROM summary_players s WHERE "
              "s.door = (SELECT id FROM summary_doors WHERE tag = k.tag) AND s.caller = "
              "(SELECT id FROM summary_callers WHERE caller = k.caller)) GROUP BY k.tag"
            : "SELECT p.tag, count(DISTINCT " CALLER
              ") FROM plays p WHERE p.tag IS NOT NULL "
              "AND {R} GROUP BY p.tag";
    return ok && query_rows(reader, players, nullptr, 0, [view](sqlite3_stmt *st) {
               figures_of(view, column_text(st, 0))->players += sqlite3_column_int64(st, 1);
           });
}

bool history_figures_read(HistoryReader *reader, const HistoryAsk *ask, HistoryView *view) {
    *view = HistoryView();
    if (reader->connection.db == nullptr) {
        return true;  // no history: nothing was played
    }
    Doors doors;
    if (reader->source == SOURCE_SUMMARIES && !doors_read(reader, &doors)) {
        return false;
    }
    if (ask->window && !window_read(reader, &doors, &ask->period, view)) {
        return false;
    }
    if (ask->window && ask->window_players && !window_players_read(reader, &ask->period, view)) {
        return false;
    }
    return !ask->feed ||
           (recent_read(reader, &doors, ask->now, view) && all_time_read(reader, &doors, view));
}

// ---------------------------------------------------------------------------
// The report's read

// Which of the tags the run's own caller played before: one look-up a tag,
// in the summaries' key and the tail (or the plays themselves).
static bool caller_doors(HistoryReader *reader, const ReportCaller *caller,
                         ReportHistory *history) {
    const char *sql =
        reader->source == SOURCE_SUMMARIES
            ? "SELECT ?1 WHERE EXISTS (SELECT 1 FROM summary_players s WHERE s.door = (SELECT id "
              "FROM summary_doors WHERE tag = ?1) AND s.caller = (SELECT id FROM summary_callers "
              "WHERE caller = coalesce(?2, ?3))) OR EXISTS (SELECT 1 FROM plays p WHERE {T} AND "
              "p.tag = ?1 AND " CALLER " = coalesce(?2, ?3) AND {R})"
            : "SELECT ?1 WHERE EXISTS (SELECT 1 FROM plays p WHERE p.tag = ?1 AND " CALLER
              " = coalesce(?2, ?3) AND {R})";
    std::string text = query_text(reader, sql);
    for (const std::string &tag : caller->tags) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(reader->connection.db, text.c_str(), -1, &st, nullptr) !=
            SQLITE_OK) {
            sqlite3_finalize(st);
            return failed(reader);
        }
        sqlite3_bind_text(st, 1, tag.data(), static_cast<int>(tag.size()), SQLITE_STATIC);
        if (caller->user_number > 0) {
            sqlite3_bind_int64(st, 2, caller->user_number);
        }
        if (!caller->name.empty()) {
            sqlite3_bind_text(st, 3, caller->name.data(), static_cast<int>(caller->name.size()),
                              SQLITE_STATIC);
        }
        int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            history->caller_doors.insert(tag);
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            return failed(reader);
        }
    }
    return true;
}

// Which doors the run's own caller played within the period, and whether
// it played any: what its own plays add to the period's callers. One pass
// over the period's plays through the index on at, as its callers take.
static bool caller_period_read(HistoryReader *reader, const HistoryPeriod *period,
                               const ReportCaller *caller, ReportHistory *history) {
    int64_t from = std::max<int64_t>(period->from, HOUR_AT_MIN);
    int64_t to = std::min<int64_t>(period->to, HOUR_AT_MAX);
    if (from >= to) {
        return true;
    }
    std::string text = query_text(
        reader, "SELECT DISTINCT p.tag FROM plays p WHERE p.at >= ?1 AND p.at < ?2 AND " TIMED_AT
                " AND p.tag IS NOT NULL AND " CALLER " = coalesce(?3, ?4) AND {R}");
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(reader->connection.db, text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return failed(reader);
    }
    sqlite3_bind_int64(st, 1, from);
    sqlite3_bind_int64(st, 2, to);
    if (caller->user_number > 0) {
        sqlite3_bind_int64(st, 3, caller->user_number);
    }
    if (!caller->name.empty()) {
        sqlite3_bind_text(st, 4, caller->name.data(), static_cast<int>(caller->name.size()),
                          SQLITE_STATIC);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        history->caller_in_period = true;
        std::string tag = column_text(st, 0);
        if (caller->tags.count(tag) != 0) {
            history->caller_period_doors.insert(tag);
        }
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE || failed(reader);
}

bool history_report_read(HistoryReader *reader, const ReportRequest *request,
                         const ReportCaller *caller, ReportHistory *history) {
    *history = ReportHistory();
    if (reader->connection.db == nullptr) {
        return true;  // no history: nothing was played
    }
    HistoryAsk ask;
    ask.window = request->period.bounded;
    ask.period.from = request->period.from;
    ask.period.to = request->period.to;
    ask.window_players = ask.window && (request->rank != RANK_PLAYS || request->times);
    ask.feed = request->figures;
    ask.now = request->now;
    HistoryView view;
    bool ok = history_figures_read(reader, &ask, &view) &&
              (!request->figures || caller == nullptr || caller_doors(reader, caller, history)) &&
              (!ask.window_players || caller == nullptr ||
               caller_period_read(reader, &ask.period, caller, history));
    if (!ok) {
        *history = ReportHistory();
        return false;
    }
    for (const auto &door : view.doors) {
        const TagFigures &f = door.second;
        DoorFigures *d = &history->doors[door.first];
        d->window_count = f.window;
        d->window_seconds = f.window_seconds;
        d->window_timed = f.window_timed;
        d->window_players = f.window_players;
        d->last_played = f.played ? f.last_at : 0;
        d->plays_7d = f.plays_7d;
        d->plays_30d = f.plays_30d;
        d->players = f.players;
        d->seconds = f.seconds;
        d->timed = f.timed;
    }
    history->has_since = view.has_since;
    history->since = view.since;
    history->period_players = view.period_players;
    return true;
}
