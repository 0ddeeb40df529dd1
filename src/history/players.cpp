// The players' ranking: callers ranked by their plays of the listed doors,
// in the reader's read transaction.
//
// All time, from the summaries: summary_players read once in key order,
// one caller after the other, with the tail's plays of each caller added
// in; the memory is one row per caller and one figure per door. A period
// (no summary knows callers by time) is one scan of its plays, grouped by
// SQLite. The name a caller is shown by is that of its latest play with a
// name (summary_names, and the tail's plays after it).
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "history/internal.h"
#include "text/cp437.h"

namespace {

// The latest play with a name of one caller, as far as known.
struct Latest {
    bool any = false;
    bool known = false;  // the play has a time a period counts
    double at = 0;
    int64_t row = 0;
    bool exact = true;  // at and row are the latest's, not a bound of it
    std::string name;
};

bool latest_after(bool known, double at, int64_t row, const Latest &than) {
    if (!than.any) {
        return true;
    }
    if (known != than.known) {
        return known;
    }
    return at > than.at || (at == than.at && row > than.row);
}

// One caller's figures while its rows are read.
struct Tally {
    std::vector<int64_t> plays;  // by list index
    std::vector<int64_t> seconds;
    std::vector<int64_t> timed;
    std::vector<size_t> touched;
    void add(size_t door, int64_t p, int64_t s, int64_t t) {
        if (plays[door] == 0 && seconds[door] == 0 && timed[door] == 0) {
            touched.push_back(door);
        }
        plays[door] += p;
        seconds[door] += s;
        timed[door] += t;
    }
};

struct Ranked {
    std::string name;      // UTF-8
    std::string key;       // the caller, as cell_key tells it
    long long number = 0;  // the user number where the caller is one
    int64_t plays = 0;
    int64_t seconds = 0;
    int64_t timed = 0;
    size_t door = 0;
};

}  // namespace

namespace {

// The latest names: every caller's of the summaries (by id) and of the
// tail (by key, with its id where the summaries have the caller).
struct LatestNames {
    std::map<int64_t, Latest> by_id;
    std::map<std::string, Latest> by_key;
    std::map<std::string, int64_t> id_of_key;  // the tail's callers the summaries know
};

}  // namespace

static void latest_keep(Latest *best, const std::string &name, bool known, double at, int64_t row,
                        bool exact) {
    if (latest_after(known, at, row, *best)) {
        best->any = true;
        best->known = known;
        best->at = at;
        best->row = row;
        best->exact = exact;
        best->name = name;
    }
}

static bool names_read(HistoryReader *reader, LatestNames *names) {
    bool summaries = reader->source == SOURCE_SUMMARIES;
    bool ok =
        !summaries ||
        reader_rows(reader, "SELECT caller, name, last_at, last_row, exact FROM summary_names",
                    nullptr, 0, [names](sqlite3_stmt *st) {
                        latest_keep(&names->by_id[sqlite3_column_int64(st, 0)], column_text(st, 1),
                                    sqlite3_column_type(st, 2) != SQLITE_NULL,
                                    sqlite3_column_double(st, 2), sqlite3_column_int64(st, 3),
                                    sqlite3_column_int(st, 4) != 0);
                    });
    const char *tail = summaries ? "SELECT " CALLER ", p.user_name, " TIMED_AT
                                   ", p.at, p.rowid, (SELECT id FROM "
                                   "summary_callers WHERE caller = " CALLER
                                   ") FROM plays p WHERE {T} AND "
                                   "p.user_name IS NOT NULL AND p.tag IS NOT NULL AND {R}"
                                 : "SELECT " CALLER ", p.user_name, " TIMED_AT
                                   ", p.at, p.rowid, NULL FROM plays "
                                   "p WHERE p.user_name IS NOT NULL AND p.tag IS NOT NULL AND {R}";
    return ok && reader_rows(reader, tail, nullptr, 0, [names](sqlite3_stmt *st) {
               std::string key = cell_key(cell_of(st, 0));
               bool known = sqlite3_column_int(st, 2) != 0;
               latest_keep(&names->by_key[key], column_text(st, 1), known,
                           known ? sqlite3_column_double(st, 3) : 0, sqlite3_column_int64(st, 4),
                           true);
               if (sqlite3_column_type(st, 5) != SQLITE_NULL) {
                   names->id_of_key[key] = sqlite3_column_int64(st, 5);
               }
           });
}

// A latest name that only bounds the latest play, while the caller has
// other names that could be it: the plays themselves tell, from the bound
// back through the index on at.
static bool latest_resolve(HistoryReader *reader, int64_t id, Latest *best) {
    if (best->exact || !best->known) {
        return true;
    }
    int64_t values[2] = {static_cast<int64_t>(best->at) + 1, id};
    Latest found;
    bool ok = reader_rows(
        reader,
        "SELECT p.user_name, p.at, p.rowid FROM plays p WHERE p.at < ?1 AND " TIMED_AT
        " AND p.user_name IS NOT NULL AND p.tag IS NOT NULL AND NOT ({T}) AND {R} AND " CALLER
        " = (SELECT caller FROM summary_callers WHERE id = ?2) ORDER BY p.at DESC, p.rowid DESC "
        "LIMIT 1",
        values, 2, [&found](sqlite3_stmt *st) {
            latest_keep(&found, column_text(st, 0), true, sqlite3_column_double(st, 1),
                        sqlite3_column_int64(st, 2), true);
        });
    if (ok && found.any) {
        *best = found;
    }
    return ok;
}

// The list index of each tag (its first place).
static std::map<std::string, size_t> tag_places(const std::vector<std::string> &tags) {
    std::map<std::string, size_t> places;
    for (size_t i = 0; i < tags.size(); i++) {
        places.emplace(tags[i], i);
    }
    return places;
}

// The caller's row from its tally, which is emptied; none without plays
// of the listed doors.
static bool tally_close(Tally *tally, Ranked *out) {
    out->plays = out->seconds = out->timed = 0;
    int64_t most = -1;
    // The favourite is the door played most, the first listed of those
    // played as much, whatever order the doors were touched in (sorting
    // them was a seventh of a ranking's time at 10 million plays).
    for (size_t door : tally->touched) {
        int64_t plays = tally->plays[door];
        out->plays += plays;
        out->seconds += tally->seconds[door];
        out->timed += tally->timed[door];
        if (plays > most || (plays == most && door < out->door)) {
            most = plays;
            out->door = door;
        }
        tally->plays[door] = tally->seconds[door] = tally->timed[door] = 0;
    }
    tally->touched.clear();
    return out->plays > 0;
}

namespace {

// The tail's plays of the callers the summaries know, by id, and of the
// others, by key: (list index, plays, seconds, timed plays).
struct TailPlays {
    std::map<int64_t, std::vector<std::vector<int64_t>>> by_id;
    std::map<std::string, std::vector<std::vector<int64_t>>> by_key;
};

// The run's own plays, which its history does not hold yet.
struct OwnPlays {
    bool any = false;
    bool done = false;                        // added to its caller's row
    std::string key;                          // the caller, as cell_key tells it
    std::vector<std::vector<int64_t>> plays;  // (list index, plays, seconds, timed plays)
    std::string name;                         // UTF-8; "" unknown
    int64_t at = 0;
};

// Everything one ranking reads.
struct Ranking {
    std::map<std::string, size_t> places;
    LatestNames names;
    TailPlays tail;
    Tally tally;
    OwnPlays own;
    std::vector<Ranked> rows;
};

}  // namespace

static void tally_rows(Tally *tally, const std::vector<std::vector<int64_t>> &rows) {
    for (const std::vector<int64_t> &r : rows) {
        tally->add(static_cast<size_t>(r[0]), r[1], r[2], r[3]);
    }
}

// Ends one caller: its row, shown by its latest name, when it has one.
static bool caller_close(HistoryReader *reader, Ranking *ranking, bool has_id, int64_t id,
                         const std::string &key) {
    bool own = ranking->own.any && !ranking->own.done && key == ranking->own.key;
    if (own) {
        tally_rows(&ranking->tally, ranking->own.plays);
        ranking->own.done = true;
    }
    Ranked row;
    if (!tally_close(&ranking->tally, &row)) {
        return true;
    }
    Latest best;
    if (has_id) {
        auto found = ranking->names.by_id.find(id);
        if (found != ranking->names.by_id.end()) {
            best = found->second;
            if (!latest_resolve(reader, id, &best)) {
                return false;
            }
        }
    }
    auto tail = ranking->names.by_key.find(key);
    if (tail != ranking->names.by_key.end()) {
        latest_keep(&best, tail->second.name, tail->second.known, tail->second.at, tail->second.row,
                    true);
    }
    // The run's play is the latest of all but a play recorded for a later
    // time (a clock set back since).
    if (own && !ranking->own.name.empty() &&
        (!best.any || !best.known || static_cast<double>(ranking->own.at) >= best.at)) {
        best.any = true;
        best.name = ranking->own.name;
    }
    if (!best.any) {
        return true;  // known by no name: no row
    }
    row.name = best.name;
    row.key = key;
    row.number = key[0] == 'n' ? std::strtoll(key.c_str() + 1, nullptr, 10) : 0;
    ranking->rows.push_back(row);
    return true;
}

// The tail's plays of the listed doors, by caller.
static bool tail_read(HistoryReader *reader, Ranking *ranking) {
    return reader_rows(
        reader,
        "SELECT " CALLER ", p.tag, count(*), coalesce(sum(" SECS
        "), 0), (SELECT id FROM summary_callers WHERE caller = " CALLER "), count(" SECS
        ") FROM plays p WHERE {T} AND p.tag IS NOT NULL AND {R} "
        "AND " CALLER " IS NOT NULL GROUP BY 1, 2",
        nullptr, 0, [ranking](sqlite3_stmt *st) {
            auto place = ranking->places.find(column_text(st, 1));
            if (place == ranking->places.end()) {
                return;
            }
            std::vector<int64_t> plays = {static_cast<int64_t>(place->second),
                                          sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3),
                                          sqlite3_column_int64(st, 5)};
            if (sqlite3_column_type(st, 4) != SQLITE_NULL) {
                ranking->tail.by_id[sqlite3_column_int64(st, 4)].push_back(plays);
            } else {
                ranking->tail.by_key[cell_key(cell_of(st, 0))].push_back(plays);
            }
        });
}

// All time from the summaries: summary_players in key order, a caller at
// a time, its plays of the tail added.
static bool summaries_stream(HistoryReader *reader, Ranking *ranking) {
    std::vector<int64_t> place_of;  // by door id: the list index, or -1
    std::map<int64_t, std::string> key_of;
    bool ok = reader_rows(reader, "SELECT id, tag FROM summary_doors", nullptr, 0,
                          [&](sqlite3_stmt *st) {
                              int64_t id = sqlite3_column_int64(st, 0);
                              if (id < 0 || id > INT32_MAX) {
                                  return;
                              }
                              if (place_of.size() <= static_cast<size_t>(id)) {
                                  place_of.resize(static_cast<size_t>(id) + 1, -1);
                              }
                              auto place = ranking->places.find(column_text(st, 1));
                              if (place != ranking->places.end()) {
                                  place_of[static_cast<size_t>(id)] =
                                      static_cast<int64_t>(place->second);
                              }
                          }) &&
              reader_rows(reader, "SELECT id, caller FROM summary_callers", nullptr, 0,
                          [&](sqlite3_stmt *st) {
                              key_of[sqlite3_column_int64(st, 0)] = cell_key(cell_of(st, 1));
                          }) &&
              tail_read(reader, ranking);
    if (!ok) {
        return false;
    }
    bool any = false;
    int64_t current = 0;
    bool closed = true;
    auto close = [&](int64_t id) {
        auto tail = ranking->tail.by_id.find(id);
        if (tail != ranking->tail.by_id.end()) {
            tally_rows(&ranking->tally, tail->second);
            ranking->tail.by_id.erase(tail);
        }
        return caller_close(reader, ranking, true, id, key_of[id]);
    };
    ok = reader_rows(reader, "SELECT caller, door, plays, seconds, timed FROM summary_players",
                     nullptr, 0, [&](sqlite3_stmt *st) {
                         int64_t id = sqlite3_column_int64(st, 0);
                         if (any && id != current) {
                             closed = closed && close(current);
                         }
                         any = true;
                         current = id;
                         size_t door = static_cast<size_t>(sqlite3_column_int64(st, 1));
                         if (door < place_of.size() && place_of[door] >= 0) {
                             ranking->tally.add(
                                 static_cast<size_t>(place_of[door]), sqlite3_column_int64(st, 2),
                                 sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4));
                         }
                     });
    if (!ok || !closed || (any && !close(current))) {
        return false;
    }
    // Callers with plays in the tail only.
    while (!ranking->tail.by_id.empty()) {
        if (!close(ranking->tail.by_id.begin()->first)) {
            return false;
        }
    }
    for (const auto &caller : ranking->tail.by_key) {
        tally_rows(&ranking->tally, caller.second);
        if (!caller_close(reader, ranking, false, 0, caller.first)) {
            return false;
        }
    }
    return true;
}

// The run's own caller as plays key callers: the user number, else the
// name.
static Cell own_caller(const PlayerPlays *own) {
    Cell caller;
    if (own->user_number > 0) {
        caller.type = SQLITE_INTEGER;
        caller.integer = own->user_number;
    } else {
        caller.type = SQLITE_TEXT;
        caller.bytes = own->name;
    }
    return caller;
}

// The run's own plays that count (the reader's rules, the period), by
// the caller the drop file gave.
static void own_take(const HistoryReader *reader, const HistoryPeriod *period,
                     const PlayerPlays *own, Ranking *ranking) {
    if (own == nullptr || own->tags.empty() || (own->user_number <= 0 && own->name.empty()) ||
        !history_rules_pass(&reader->rules, own->user_number,
                            own->name.empty() ? nullptr : own->name.data(), own->name.size(),
                            own->seconds >= 0, static_cast<double>(own->seconds))) {
        return;
    }
    // Outside the period the play still names its caller.
    bool within = period == nullptr || (own->at >= period->from && own->at < period->to);
    Cell caller = own_caller(own);
    ranking->own.key = cell_key(caller);
    ranking->own.name = own->name;
    ranking->own.at = own->at;
    for (const std::string &tag : own->tags) {
        auto place = ranking->places.find(tag);
        if (within && place != ranking->places.end()) {
            ranking->own.plays.push_back({static_cast<int64_t>(place->second), 1,
                                          own->seconds >= 0 ? own->seconds : 0,
                                          own->seconds >= 0 ? 1 : 0});
        }
    }
    ranking->own.any = true;
}

// A period, or all time without summaries: the plays themselves, grouped
// and ordered by caller.
static bool plays_stream(HistoryReader *reader, const HistoryPeriod *period, Ranking *ranking) {
    int64_t range[2] = {HOUR_AT_MIN, HOUR_AT_MAX};
    if (period != nullptr) {
        range[0] = std::max<int64_t>(period->from, HOUR_AT_MIN);
        range[1] = std::min<int64_t>(period->to, HOUR_AT_MAX);
        if (range[0] >= range[1]) {
            return true;
        }
    }
    const char *sql =
        period == nullptr
            ? "SELECT " CALLER ", p.tag, count(*), coalesce(sum(" SECS "), 0), NULL, count(" SECS
              ") FROM plays p "
              "WHERE p.tag IS NOT NULL AND {R} AND " CALLER " IS NOT NULL GROUP BY 1, 2 ORDER BY 1"
        : reader->source == SOURCE_SUMMARIES
            ? "SELECT " CALLER ", p.tag, count(*), coalesce(sum(" SECS
              "), 0), (SELECT id FROM "
              "summary_callers WHERE caller = " CALLER "), count(" SECS
              ") FROM plays p WHERE p.at >= ?1 AND "
              "p.at < ?2 AND " TIMED_AT " AND p.tag IS NOT NULL AND {R} AND " CALLER
              " IS NOT NULL GROUP BY 1, 2 ORDER BY 1"
            : "SELECT " CALLER ", p.tag, count(*), coalesce(sum(" SECS "), 0), NULL, count(" SECS
              ") FROM plays p "
              "WHERE p.at >= ?1 AND p.at < ?2 AND " TIMED_AT
              " AND p.tag IS NOT NULL AND {R} AND " CALLER " IS NOT NULL GROUP BY 1, 2 ORDER BY 1";
    bool any = false;
    bool closed = true;
    std::string current;
    bool has_id = false;
    int64_t id = 0;
    bool ok = reader_rows(reader, sql, range, period != nullptr ? 2 : 0, [&](sqlite3_stmt *st) {
        std::string key = cell_key(cell_of(st, 0));
        if (any && key != current) {
            closed = closed && caller_close(reader, ranking, has_id, id, current);
        }
        any = true;
        current = key;
        has_id = sqlite3_column_type(st, 4) != SQLITE_NULL;
        id = sqlite3_column_int64(st, 4);
        auto place = ranking->places.find(column_text(st, 1));
        if (place != ranking->places.end()) {
            ranking->tally.add(place->second, sqlite3_column_int64(st, 2),
                               sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 5));
        }
    });
    return ok && closed && (!any || caller_close(reader, ranking, has_id, id, current));
}

// The summaries' id of the run's own caller, where they know it.
static bool own_id(HistoryReader *reader, const PlayerPlays *own, bool *has_id, int64_t *id) {
    Cell caller = own_caller(own);
    sqlite3_stmt *st = nullptr;
    int rc =
        sqlite3_prepare_v2(reader->connection.db,
                           "SELECT id FROM summary_callers WHERE caller = ?1", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = cell_bind(st, 1, caller);
        rc = rc == SQLITE_OK ? sqlite3_step(st) : rc;
    }
    *has_id = rc == SQLITE_ROW;
    *id = *has_id ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        failure_from_message(&reader->connection, &reader->failure);
        return false;
    }
    return true;
}

bool history_players_read(HistoryReader *reader, const HistoryPeriod *period,
                          const std::vector<std::string> &tags, const PlayerPlays *own,
                          std::vector<PlayerRow> *rows) {
    rows->clear();
    Ranking ranking;
    ranking.places = tag_places(tags);
    ranking.tally.plays.assign(tags.size(), 0);
    ranking.tally.seconds.assign(tags.size(), 0);
    ranking.tally.timed.assign(tags.size(), 0);
    own_take(reader, period, own, &ranking);
    bool history = reader->connection.db != nullptr;  // none: the run's own plays alone
    if (history && !names_read(reader, &ranking.names)) {
        return false;
    }
    bool ok = !history || (period == nullptr && reader->source == SOURCE_SUMMARIES
                               ? summaries_stream(reader, &ranking)
                               : plays_stream(reader, period, &ranking));
    // A caller whose only plays are the run's own, named as the summaries
    // know it where its play has no name.
    if (ok && ranking.own.any && !ranking.own.done) {
        bool has_id = false;
        int64_t id = 0;
        if (history && reader->source == SOURCE_SUMMARIES) {
            ok = own_id(reader, own, &has_id, &id);
        }
        ok = ok && caller_close(reader, &ranking, has_id, id, ranking.own.key);
    }
    if (!ok) {
        return false;
    }
    std::sort(ranking.rows.begin(), ranking.rows.end(), [](const Ranked &a, const Ranked &b) {
        if (a.plays != b.plays) {
            return a.plays > b.plays;
        }
        if (a.name != b.name) {
            return a.name < b.name;
        }
        return a.number != b.number ? a.number < b.number : a.key < b.key;
    });
    rows->reserve(ranking.rows.size());
    for (const Ranked &r : ranking.rows) {
        PlayerRow row;
        utf8_to_cp437(r.name.data(), r.name.size(), &row.name);
        row.plays = r.plays;
        row.seconds = r.seconds;
        row.timed = r.timed;
        row.door = r.door;
        rows->push_back(row);
    }
    return true;
}
