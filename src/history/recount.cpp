// The summaries compared with a recount of the plays folded into them, for
// --check, --repair and the tests' randomized check.
//
// The plays folded in (FOLDED_PLAYS, with the rules of summary_rules) are
// made once into a temporary table with the columns every recount takes;
// then each summary and its recount are read as two streams in the same
// order of their key and compared row by row. Nothing is held but a row
// of each, whatever the history's size, and SQLite parses a few plain
// statements rather than one large one a summary.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "history/internal.h"

namespace {

using Row = std::vector<Cell>;

// One statement's rows, a Row at a time.
class Rows {
   public:
    Rows(sqlite3 *db, const char *sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(st_);
            st_ = nullptr;
        }
    }
    ~Rows() {
        sqlite3_finalize(st_);
    }
    Rows(const Rows &) = delete;
    Rows &operator=(const Rows &) = delete;

    // 1 with the next row in *row, 0 at the end, -1 on SQLite's error.
    int next(Row *row) {
        if (st_ == nullptr) {
            return -1;
        }
        int code = sqlite3_step(st_);
        if (code == SQLITE_DONE) {
            return 0;
        }
        if (code != SQLITE_ROW) {
            return -1;
        }
        int n = sqlite3_column_count(st_);
        row->resize(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            (*row)[static_cast<size_t>(i)] = cell_of(st_, i);
        }
        return 1;
    }

   private:
    sqlite3_stmt *st_ = nullptr;
};

// A source of rows in key order: 1 with a row, 0 at the end, -1 on error.
using Source = std::function<int(Row *)>;

Cell cell_integer(int64_t value) {
    Cell cell;
    cell.type = SQLITE_INTEGER;
    cell.integer = value;
    return cell;
}

int64_t cell_int(const Cell &cell) {
    return cell.type == SQLITE_INTEGER ? cell.integer
           : cell.type == SQLITE_FLOAT ? static_cast<int64_t>(cell.real)
                                       : 0;
}

// The rows of summary_days as what each adds to the one before in its
// door (the first as it is), with the days since that one: (tag, day,
// plays, seconds, timed, gap).
Source days_as_steps(Rows *rows) {
    auto before = std::make_shared<Row>();
    return [rows, before](Row *row) {
        int got = rows->next(row);
        if (got != 1) {
            return got;
        }
        Row now = *row;
        bool same = !before->empty() && cell_compare((*before)[0], now[0]) == 0;
        for (size_t i = 2; i < 5; i++) {
            (*row)[i] = cell_integer(cell_int(now[i]) - (same ? cell_int((*before)[i]) : 0));
        }
        row->push_back(cell_integer(same ? cell_int(now[1]) - cell_int((*before)[1]) : 1));
        *before = now;
        return 1;
    };
}

// The recount's days with plays, (tag, day, plays, seconds, timed), as a
// row for every day from a door's first to its last, with the days since
// the one before: (tag, day, plays, seconds, timed, 1).
Source days_dense(Rows *rows) {
    struct State {
        Row pending;  // the next day with plays, not yet given
        bool has_pending = false;
        Row last;  // the last row given
        bool done = false;
    };
    auto s = std::make_shared<State>();
    return [rows, s](Row *row) {
        if (!s->has_pending && !s->done) {
            int got = rows->next(&s->pending);
            if (got < 0) {
                return -1;
            }
            s->has_pending = got == 1;
            s->done = got == 0;
        }
        if (!s->has_pending) {
            return 0;
        }
        bool gap = !s->last.empty() && cell_compare(s->last[0], s->pending[0]) == 0 &&
                   cell_int(s->pending[1]) > cell_int(s->last[1]) + 1;
        if (gap) {
            *row = {s->last[0], cell_integer(cell_int(s->last[1]) + 1), cell_integer(0),
                    cell_integer(0), cell_integer(0)};
        } else {
            *row = s->pending;
            s->has_pending = false;
        }
        row->push_back(cell_integer(1));
        s->last = *row;
        return 1;
    };
}

// The recount's names, from the plays ordered by caller, name and then
// latest first: (caller, name, plays, at or null, row) for each pair, the
// latest play's at (where it has a time a period counts) and rowid.
Source names_grouped(Rows *rows) {
    struct State {
        Row next;
        bool has_next = false;
        bool started = false;
    };
    auto s = std::make_shared<State>();
    return [rows, s](Row *row) {
        if (!s->started) {
            s->started = true;
            int got = rows->next(&s->next);
            if (got < 0) {
                return -1;
            }
            s->has_next = got == 1;
        }
        if (!s->has_next) {
            return 0;
        }
        // (caller, name, timed, at, row): the first of a pair is its latest.
        Row first = s->next;
        int64_t plays = 0;
        for (;;) {
            plays++;
            int got = rows->next(&s->next);
            if (got < 0) {
                return -1;
            }
            s->has_next = got == 1;
            if (!s->has_next || cell_compare(s->next[0], first[0]) != 0 ||
                cell_compare(s->next[1], first[1]) != 0) {
                break;
            }
        }
        *row = {first[0], first[1], cell_integer(plays),
                cell_int(first[2]) != 0 ? first[3] : Cell(), first[4]};
        return 1;
    };
}

// Whether a summary's row and the recount's say the same.
using Same = std::function<bool(const Row &, const Row &)>;

bool all_same(const Row &a, const Row &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (cell_compare(a[i], b[i]) != 0) {
            return false;
        }
    }
    return true;
}

// The keys (the first `keys` cells) in which the two streams differ: a row
// with other values, one too many, one missing. -1 on SQLite's error.
int64_t streams_differ(const Source &summary, const Source &recount, size_t keys,
                       const Same &same) {
    Row a, b;
    int has_a = summary(&a), has_b = recount(&b);
    int64_t differ = 0;
    while (has_a == 1 || has_b == 1) {
        int order = 0;
        if (has_a != 1) {
            order = 1;
        } else if (has_b != 1) {
            order = -1;
        } else {
            for (size_t i = 0; i < keys && order == 0; i++) {
                order = cell_compare(a[i], b[i]);
            }
        }
        if (order != 0 || !same(a, b)) {
            differ++;
        }
        if (order <= 0) {
            has_a = summary(&a);
        }
        if (order >= 0) {
            has_b = recount(&b);
        }
        if (has_a < 0 || has_b < 0) {
            return -1;
        }
    }
    return has_a < 0 || has_b < 0 ? -1 : differ;
}

// The plays the recounts count: those folded in that the rules pass, with
// a tag; the caller, the known seconds and, where the time is one periods
// count, its second, hour and day (as the summaries number days: the day
// after the floor of second / 86400).
// Where no rule is stored the rules' test is left out, as the views leave
// it out: the statement is then a third shorter for SQLite to parse.
#define RECOUNT_TABLE(PASS)                                                                  \
    "CREATE TEMP TABLE recount_plays AS WITH o AS (" FOLDED_PLAYS                            \
    "), f AS (SELECT p.rowid AS row, p.at AS at, p.tag AS tag, p.user_name AS name, " CALLER \
    " AS caller, " SECS " AS secs, CASE WHEN " TIMED_AT " THEN " AT_SECOND                   \
    " END AS second FROM o p WHERE p.tag IS NOT NULL AND " PASS                              \
    ") SELECT row, at, tag, name, caller, secs, second, " FLOOR_DIV(                         \
        "second", "3600") " AS hour, " FLOOR_DIV("second", "86400") " + 1 AS day FROM f"

int64_t totals_differ(sqlite3 *db) {
    Rows s(db,
           "SELECT d.tag, t.plays, t.seconds, t.timed, t.players, t.first_at, t.last_at, "
           "t.hplays, t.hseconds, t.htimed, t.first_day, t.last_day FROM summary_totals t JOIN "
           "summary_doors d ON d.id = t.door ORDER BY d.tag");
    Rows r(db,
           "SELECT tag, count(*), coalesce(sum(secs), 0), count(secs), count(DISTINCT caller), "
           "min(CASE WHEN second IS NOT NULL THEN at END), max(CASE WHEN second IS NOT NULL THEN "
           "at END), count(second), coalesce(sum(CASE WHEN second IS NOT NULL THEN secs END), 0), "
           "count(CASE WHEN second IS NOT NULL THEN secs END), min(day), max(day) FROM "
           "temp.recount_plays GROUP BY tag ORDER BY tag");
    return streams_differ([&s](Row *row) { return s.next(row); },
                          [&r](Row *row) { return r.next(row); }, 1, all_same);
}

int64_t hours_differ(sqlite3 *db) {
    Rows s(db,
           "SELECT d.tag, h.hour, h.plays, h.seconds, h.timed FROM summary_hours h JOIN "
           "summary_doors d ON d.id = h.door ORDER BY d.tag, h.hour");
    Rows r(db,
           "SELECT tag, hour, count(*), coalesce(sum(secs), 0), count(secs) FROM "
           "temp.recount_plays WHERE hour IS NOT NULL GROUP BY tag, hour ORDER BY tag, hour");
    return streams_differ([&s](Row *row) { return s.next(row); },
                          [&r](Row *row) { return r.next(row); }, 2, all_same);
}

int64_t days_differ(sqlite3 *db) {
    Rows s(db,
           "SELECT d.tag, x.day, x.plays, x.seconds, x.timed FROM summary_days x JOIN "
           "summary_doors d ON d.id = x.door ORDER BY d.tag, x.day");
    Rows r(db,
           "SELECT tag, day, count(*), coalesce(sum(secs), 0), count(secs) FROM "
           "temp.recount_plays WHERE day IS NOT NULL GROUP BY tag, day ORDER BY tag, day");
    return streams_differ(days_as_steps(&s), days_dense(&r), 2, all_same);
}

int64_t players_differ(sqlite3 *db) {
    Rows s(db,
           "SELECT c.caller, d.tag, p.plays, p.seconds, p.timed FROM summary_players p JOIN "
           "summary_callers c ON c.id = p.caller JOIN summary_doors d ON d.id = p.door ORDER BY "
           "c.caller, d.tag");
    Rows r(db,
           "SELECT caller, tag, count(*), coalesce(sum(secs), 0), count(secs) FROM "
           "temp.recount_plays WHERE caller IS NOT NULL GROUP BY caller, tag ORDER BY caller, "
           "tag");
    return streams_differ([&s](Row *row) { return s.next(row); },
                          [&r](Row *row) { return r.next(row); }, 2, all_same);
}

// The latest play of a name is checked where the summary holds it exactly:
// elsewhere its at and rowid only bound the latest one left.
int64_t names_differ(sqlite3 *db) {
    Rows s(db,
           "SELECT c.caller, n.name, n.plays, n.last_at, n.last_row, n.exact FROM summary_names "
           "n JOIN summary_callers c ON c.id = n.caller ORDER BY c.caller, n.name");
    Rows r(db,
           "SELECT caller, name, second IS NOT NULL, at, row FROM temp.recount_plays WHERE "
           "caller IS NOT NULL AND name IS NOT NULL ORDER BY caller, name, second IS NULL, CASE "
           "WHEN second IS NOT NULL THEN at END DESC, row DESC");
    return streams_differ([&s](Row *row) { return s.next(row); }, names_grouped(&r), 2,
                          [](const Row &a, const Row &b) {
                              if (cell_compare(a[2], b[2]) != 0) {
                                  return false;
                              }
                              return cell_int(a[5]) == 0 || (cell_compare(a[3], b[3]) == 0 &&
                                                             cell_compare(a[4], b[4]) == 0);
                          });
}

}  // namespace

int recount_differs(sqlite3 *db, char *differs, size_t cap) {
    differs[0] = '\0';
    bool ruled = false;
    {
        Rows any(db, "SELECT EXISTS (SELECT 1 FROM summary_rules)");
        Row rules;
        if (any.next(&rules) != 1) {
            return -1;
        }
        ruled = cell_int(rules[0]) != 0;
    }
    if (sqlite3_exec(db, "DROP TABLE IF EXISTS temp.recount_plays", nullptr, nullptr, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(db,
                     ruled ? RECOUNT_TABLE(RULES_PASS("p", "summary_rules")) : RECOUNT_TABLE("1"),
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        return -1;
    }
    const struct {
        const char *table;
        int64_t (*differ)(sqlite3 *);
    } summaries[] = {
        {"summary_totals", totals_differ}, {"summary_hours", hours_differ},
        {"summary_days", days_differ},     {"summary_players", players_differ},
        {"summary_names", names_differ},
    };
    int problems = 0;
    for (const auto &summary : summaries) {
        int64_t wrong = summary.differ(db);
        if (wrong < 0) {
            problems = -1;
            break;
        }
        if (wrong != 0) {
            problems++;
            char part[64];
            std::snprintf(part, sizeof part, "%s (%lld row%s)", summary.table,
                          static_cast<long long>(wrong), wrong == 1 ? "" : "s");
            size_t used = std::strlen(differs);
            std::snprintf(differs + used, cap - used, "%s%s", used > 0 ? ", " : "", part);
        }
    }
    sqlite3_exec(db, "DROP TABLE IF EXISTS temp.recount_plays", nullptr, nullptr, nullptr);
    return problems;
}
