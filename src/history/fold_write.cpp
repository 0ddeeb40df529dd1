// Writing a gathered chunk into the summaries (fold.cpp gathers it):
// every summary a play touches, each door's days kept as summary.cpp
// tells them, in the caller's transaction.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "history/internal.h"

namespace {

// The statements of one chunk's writing.
struct Writer {
    explicit Writer(sqlite3 *db)
        : door_add(db, "INSERT OR IGNORE INTO summary_doors(tag) VALUES (?1)"),
          door_id(db, "SELECT id FROM summary_doors WHERE tag = ?1"),
          caller_add(db, "INSERT OR IGNORE INTO summary_callers(caller) VALUES (?1)"),
          caller_id(db, "SELECT id FROM summary_callers WHERE caller = ?1"),
          pair_get(db,
                   "SELECT plays, seconds, timed FROM summary_players WHERE caller = ?1 AND "
                   "door = ?2"),
          pair_put(db,
                   "INSERT OR REPLACE INTO summary_players(caller, door, plays, seconds, timed) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)"),
          pair_drop(db, "DELETE FROM summary_players WHERE caller = ?1 AND door = ?2"),
          name_get(db,
                   "SELECT plays, last_at, last_row, exact FROM summary_names "
                   "WHERE caller = ?1 AND name = ?2"),
          name_put(db,
                   "INSERT OR REPLACE INTO summary_names(caller, name, plays, last_at, last_row, "
                   "exact) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
          name_drop(db, "DELETE FROM summary_names WHERE caller = ?1 AND name = ?2"),
          hour_add(db,
                   "INSERT INTO summary_hours(hour, door, plays, seconds, timed) VALUES (?1, ?2, "
                   "?3, ?4, ?5) ON CONFLICT(hour, door) DO UPDATE SET plays = plays + "
                   "excluded.plays, seconds = seconds + excluded.seconds, timed = timed + "
                   "excluded.timed"),
          hour_drop(db, "DELETE FROM summary_hours WHERE hour = ?1 AND door = ?2 AND plays <= 0"),
          hour_has(db, "SELECT 1 FROM summary_hours WHERE hour = ?1 AND door = ?2"),
          day_put(db,
                  "INSERT INTO summary_days(day, door, plays, seconds, timed) VALUES (?1, ?2, "
                  "?3, ?4, ?5)"),
          day_shift(db,
                    "UPDATE summary_days INDEXED BY summary_days_door SET plays = plays + ?3, "
                    "seconds = seconds + ?4, timed = timed + ?5 WHERE door = ?1 AND day >= ?2 "
                    "AND day <= ?6"),
          day_first(db,
                    "SELECT day FROM summary_days INDEXED BY summary_days_door WHERE door = ?1 "
                    "AND plays > 0 ORDER BY day LIMIT 1"),
          day_before_last(db,
                          "SELECT day FROM summary_days INDEXED BY summary_days_door WHERE "
                          "door = ?1 AND plays < ?2 ORDER BY day DESC LIMIT 1"),
          days_cut(db,
                   "DELETE FROM summary_days INDEXED BY summary_days_door WHERE door = ?1 AND "
                   "(day < ?2 OR day > ?3)"),
          totals_get(db,
                     "SELECT plays, seconds, timed, players, first_at, last_at, hplays, hseconds, "
                     "htimed, first_day, last_day FROM summary_totals WHERE door = ?1"),
          totals_put(db,
                     "INSERT OR REPLACE INTO summary_totals(door, plays, seconds, timed, players, "
                     "first_at, last_at, hplays, hseconds, htimed, first_day, last_day) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"),
          totals_drop(db, "DELETE FROM summary_totals WHERE door = ?1"),
          edge_at(db,
                  "WITH o AS (" FOLDED_PLAYS
                  ") SELECT min(p.at), max(p.at) FROM o p WHERE "
                  "p.at >= ?1 AND p.at < ?2 AND p.tag = ?3 AND " RULES_PASS("p", "summary_rules")) {
    }
    Statement door_add, door_id, caller_add, caller_id;
    Statement pair_get, pair_put, pair_drop;
    Statement name_get, name_put, name_drop;
    Statement hour_add, hour_drop, hour_has;
    Statement day_put, day_shift, day_first, day_before_last, days_cut;
    Statement totals_get, totals_put, totals_drop;
    Statement edge_at;
};

// A door's row of summary_totals.
struct Totals {
    bool there = false;
    Delta all;
    int64_t players = 0;
    Cell first_at, last_at;
    Delta hours;  // the plays that lie in hours
    bool span = false;
    int64_t first_day = 0, last_day = 0;
};

}  // namespace

// The id of a text or value in a table of ids (summary_doors or
// summary_callers), made when it is new; -1 on failure.
static int64_t id_of(Statement *add, Statement *get, const Cell &value) {
    if (!add->reset() || !get->reset()) {
        return -1;
    }
    add->bind(1, value);
    get->bind(1, value);
    if (!add->run() || get->step() != SQLITE_ROW) {
        return -1;
    }
    return sqlite3_column_int64(get->get(), 0);
}

static int64_t caller_id(Writer *w, Fold *fold, const Cell &caller) {
    std::string key = cell_key(caller);
    auto found = fold->caller_ids.find(key);
    if (found != fold->caller_ids.end()) {
        return found->second;
    }
    int64_t id = id_of(&w->caller_add, &w->caller_id, caller);
    fold->caller_ids.emplace(key, id);
    return id;
}

static bool pairs_write(Writer *w, Fold *fold) {
    for (auto &entry : fold->pairs) {
        PairFold &pair = entry.second;
        int64_t caller = caller_id(w, fold, pair.caller);
        int64_t door = fold->doors[pair.door].id;
        if (caller < 0 || !w->pair_get.reset()) {
            return false;
        }
        w->pair_get.bind(1, caller);
        w->pair_get.bind(2, door);
        int code = w->pair_get.step();
        bool had = code == SQLITE_ROW && sqlite3_column_int64(w->pair_get.get(), 0) > 0;
        int64_t plays = code == SQLITE_ROW ? sqlite3_column_int64(w->pair_get.get(), 0) : 0;
        int64_t seconds = code == SQLITE_ROW ? sqlite3_column_int64(w->pair_get.get(), 1) : 0;
        int64_t timed = code == SQLITE_ROW ? sqlite3_column_int64(w->pair_get.get(), 2) : 0;
        if (code != SQLITE_ROW && code != SQLITE_DONE) {
            return false;
        }
        plays += pair.delta.plays;
        seconds += pair.delta.seconds;
        timed += pair.delta.timed;
        Statement *put = plays > 0 ? &w->pair_put : &w->pair_drop;
        if (!put->reset()) {
            return false;
        }
        put->bind(1, caller);
        put->bind(2, door);
        if (plays > 0) {
            put->bind(3, plays);
            put->bind(4, seconds);
            put->bind(5, timed);
        }
        if (!put->run()) {
            return false;
        }
        fold->doors[pair.door].players += (plays > 0) - static_cast<int64_t>(had);
    }
    return true;
}

static void moment_bind(Statement *st, int at_col, const Moment &m, const Cell &at) {
    if (m.known) {
        st->bind(at_col, at);
    }
    st->bind(at_col + 1, m.row);
}

static bool names_write(Writer *w, Fold *fold) {
    for (auto &entry : fold->names) {
        NameFold &name = entry.second;
        int64_t caller = caller_id(w, fold, name.caller);
        if (caller < 0 || !w->name_get.reset()) {
            return false;
        }
        w->name_get.bind(1, caller);
        w->name_get.bind(2, name.name);
        int code = w->name_get.step();
        if (code != SQLITE_ROW && code != SQLITE_DONE) {
            return false;
        }
        sqlite3_stmt *got = w->name_get.get();
        bool there = code == SQLITE_ROW;
        int64_t plays = (there ? sqlite3_column_int64(got, 0) : 0) + name.plays;
        Cell stored_at = there ? cell_of(got, 1) : Cell();
        Moment stored = moment_of(stored_at, there ? sqlite3_column_int64(got, 2) : 0);
        bool exact = !there || sqlite3_column_int(got, 3) != 0;
        if (plays <= 0) {
            if (!w->name_drop.reset()) {
                return false;
            }
            w->name_drop.bind(1, caller);
            w->name_drop.bind(2, name.name);
            if (!w->name_drop.run()) {
                return false;
            }
            continue;
        }
        // The latest play: one taken in that comes after the stored one is
        // it; the stored one taken out leaves only a bound.
        Moment latest = stored;
        Cell latest_at = stored_at;
        if (!there || moment_after(name.latest_in, stored) ||
            (!stored.known && !name.latest_in.known && name.latest_in.row > stored.row)) {
            latest = name.latest_in;
            latest_at = Cell();
            if (latest.known) {
                latest_at.type = SQLITE_FLOAT;
                latest_at.real = latest.at;
                if (latest.at == static_cast<double>(static_cast<int64_t>(latest.at))) {
                    latest_at.type = SQLITE_INTEGER;
                    latest_at.integer = static_cast<int64_t>(latest.at);
                }
            }
            exact = true;
        } else if (name.latest_out.row != 0 && !moment_after(stored, name.latest_out)) {
            exact = false;
        }
        if (!w->name_put.reset()) {
            return false;
        }
        w->name_put.bind(1, caller);
        w->name_put.bind(2, name.name);
        w->name_put.bind(3, plays);
        moment_bind(&w->name_put, 4, latest, latest_at);
        w->name_put.bind(6, exact ? 1 : 0);
        if (!w->name_put.run()) {
            return false;
        }
    }
    return true;
}

static bool hours_write(Writer *w, const DoorFold &door) {
    for (const auto &hour : door.hours) {
        if (!w->hour_add.reset() || !w->hour_drop.reset()) {
            return false;
        }
        w->hour_add.bind(1, hour.first);
        w->hour_add.bind(2, door.id);
        w->hour_add.bind(3, hour.second.plays);
        w->hour_add.bind(4, hour.second.seconds);
        w->hour_add.bind(5, hour.second.timed);
        w->hour_drop.bind(1, hour.first);
        w->hour_drop.bind(2, door.id);
        if (!w->hour_add.run() || !w->hour_drop.run()) {
            return false;
        }
    }
    return true;
}

static bool day_insert(Writer *w, int64_t day, int64_t door, const Delta &value) {
    if (!w->day_put.reset()) {
        return false;
    }
    w->day_put.bind(1, day);
    w->day_put.bind(2, door);
    w->day_put.bind(3, value.plays);
    w->day_put.bind(4, value.seconds);
    w->day_put.bind(5, value.timed);
    return w->day_put.run();
}

static bool day_add(Writer *w, int64_t door, int64_t from, int64_t to, const Delta &d) {
    if (from > to) {
        return true;
    }
    if (!w->day_shift.reset()) {
        return false;
    }
    w->day_shift.bind(1, door);
    w->day_shift.bind(2, from);
    w->day_shift.bind(3, d.plays);
    w->day_shift.bind(4, d.seconds);
    w->day_shift.bind(5, d.timed);
    w->day_shift.bind(6, to);
    return w->day_shift.run();
}

// summary_days after the door's plays by day changed by deltas: every day
// of its span holds the plays before it, so a change on day x moves the
// rows after x. The span grows to hold the new days and is cut back to
// the day after its first and after its last day with a play.
static bool days_write(Writer *w, const DoorFold &door, Totals *t) {
    std::map<int64_t, Delta> days;
    for (const auto &hour : door.hours) {
        days[floor_div(hour.first, 24)].add(hour.second);
    }
    if (days.empty()) {
        return true;
    }
    int64_t x_first = days.begin()->first;
    int64_t x_last = days.rbegin()->first;
    // The rows from the first day that changes to the last: inside the
    // span moved by the deltas before them, outside it (the plays before
    // it none, after it all of them) made anew.
    int64_t from = t->span ? std::min(t->first_day, x_first + 1) : x_first + 1;
    int64_t to = t->span ? std::max(t->last_day, x_last + 1) : x_last + 1;
    auto next = days.begin();
    Delta shift;  // what the deltas add on days from the current one on
    for (int64_t day = from; day <= to;) {
        while (next != days.end() && next->first < day) {
            shift.add(next->second);
            ++next;
        }
        bool inside = t->span && day >= t->first_day && day <= t->last_day;
        if (inside) {
            // A run of days with the same shift: up to the next delta's day
            // after this one, or the span's end.
            int64_t end = t->last_day;
            if (next != days.end() && next->first < end) {
                end = next->first;
            }
            if ((shift.plays != 0 || shift.seconds != 0 || shift.timed != 0) &&
                !day_add(w, door.id, day, end, shift)) {
                return false;
            }
            day = end + 1;
            continue;
        }
        Delta value = shift;
        if (t->span && day > t->last_day) {
            value.add(t->hours);
        }
        if (!day_insert(w, day, door.id, value)) {
            return false;
        }
        day++;
    }
    for (const auto &d : days) {
        t->hours.add(d.second);
    }
    if (t->hours.plays <= 0) {
        t->span = false;
        if (!w->days_cut.reset()) {
            return false;
        }
        w->days_cut.bind(1, door.id);
        w->days_cut.bind(2, INT64_MAX);
        w->days_cut.bind(3, INT64_MIN);
        return w->days_cut.run();
    }
    // The new ends: the first day with plays before it, and the first
    // after which every play lies before.
    if (!w->day_first.reset() || !w->day_before_last.reset()) {
        return false;
    }
    w->day_first.bind(1, door.id);
    if (w->day_first.step() != SQLITE_ROW) {
        return false;
    }
    t->first_day = sqlite3_column_int64(w->day_first.get(), 0);
    w->day_before_last.bind(1, door.id);
    w->day_before_last.bind(2, t->hours.plays);
    int code = w->day_before_last.step();
    if (code != SQLITE_ROW && code != SQLITE_DONE) {
        return false;
    }
    t->last_day =
        code == SQLITE_ROW ? sqlite3_column_int64(w->day_before_last.get(), 0) + 1 : t->first_day;
    t->span = true;
    if (!w->days_cut.reset()) {
        return false;
    }
    w->days_cut.bind(1, door.id);
    w->days_cut.bind(2, t->first_day);
    w->days_cut.bind(3, t->last_day);
    return w->days_cut.run();
}

static bool totals_read(Writer *w, int64_t door, Totals *t) {
    if (!w->totals_get.reset()) {
        return false;
    }
    w->totals_get.bind(1, door);
    int code = w->totals_get.step();
    if (code == SQLITE_DONE) {
        return true;
    }
    if (code != SQLITE_ROW) {
        return false;
    }
    sqlite3_stmt *st = w->totals_get.get();
    t->there = true;
    t->all = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1),
              sqlite3_column_int64(st, 2)};
    t->players = sqlite3_column_int64(st, 3);
    t->first_at = cell_of(st, 4);
    t->last_at = cell_of(st, 5);
    t->hours = {sqlite3_column_int64(st, 6), sqlite3_column_int64(st, 7),
                sqlite3_column_int64(st, 8)};
    t->span = sqlite3_column_type(st, 9) != SQLITE_NULL;
    t->first_day = sqlite3_column_int64(st, 9);
    t->last_day = sqlite3_column_int64(st, 10);
    return true;
}

static Cell cell_from_moment(const Moment &m) {
    Cell c;
    if (!m.known) {
        return c;
    }
    if (m.at == static_cast<double>(static_cast<int64_t>(m.at))) {
        c.type = SQLITE_INTEGER;
        c.integer = static_cast<int64_t>(m.at);
    } else {
        c.type = SQLITE_FLOAT;
        c.real = m.at;
    }
    return c;
}

// The first and last play with a time from the plays themselves: the
// first hour with plays of the day after which the span begins, and the
// last of the day before which it ends, both found through summary_hours.
static bool ends_find(Writer *w, const DoorFold &door, Totals *t) {
    Cell found[2];
    for (int end = 0; end < 2; end++) {
        int64_t day = (end == 0 ? t->first_day : t->last_day) - 1;
        int64_t hour = 0;
        bool has_hour = false;
        for (int h = 0; h < 24 && !has_hour; h++) {
            int64_t at = day * 24 + (end == 0 ? h : 23 - h);
            if (!w->hour_has.reset()) {
                return false;
            }
            w->hour_has.bind(1, at);
            w->hour_has.bind(2, door.id);
            int code = w->hour_has.step();
            if (code == SQLITE_ROW) {
                hour = at;
                has_hour = true;
            } else if (code != SQLITE_DONE) {
                return false;
            }
        }
        if (!has_hour) {
            continue;  // none: the next fold of this door finds it again
        }
        if (!w->edge_at.reset()) {
            return false;
        }
        w->edge_at.bind(1, hour * HOUR_SECONDS);
        w->edge_at.bind(2, (hour + 1) * HOUR_SECONDS);
        w->edge_at.bind(3, door.tag);
        if (w->edge_at.step() != SQLITE_ROW) {
            return false;
        }
        found[end] = cell_of(w->edge_at.get(), end);
    }
    t->first_at = found[0];
    t->last_at = found[1];
    return true;
}

static bool totals_write(Writer *w, const DoorFold &door, const Totals &t) {
    if (t.all.plays <= 0) {
        if (!w->totals_drop.reset()) {
            return false;
        }
        w->totals_drop.bind(1, door.id);
        return w->totals_drop.run();
    }
    Statement *put = &w->totals_put;
    if (!put->reset()) {
        return false;
    }
    const int64_t values[] = {door.id, t.all.plays, t.all.seconds, t.all.timed, t.players};
    for (int i = 0; i < 5; i++) {
        put->bind(i + 1, values[i]);
    }
    put->bind(6, t.first_at);
    put->bind(7, t.last_at);
    put->bind(8, t.hours.plays);
    put->bind(9, t.hours.seconds);
    put->bind(10, t.hours.timed);
    if (t.span) {
        put->bind(11, t.first_day);
        put->bind(12, t.last_day);
    }
    return put->run();
}

static Delta hours_of(const DoorFold &door) {
    Delta sum;
    for (const auto &hour : door.hours) {
        sum.add(hour.second);
    }
    return sum;
}

// The door's figures after the chunk; *ends whether its first or last
// play must be looked up again (one of them was taken out).
static bool door_write(Writer *w, DoorFold *door, Totals *t, bool *ends) {
    if (!totals_read(w, door->id, t) || !hours_write(w, *door) || !days_write(w, *door, t)) {
        return false;
    }
    bool spanned = t->there && t->hours.plays - hours_of(*door).plays > 0;
    t->all.add(door->all);
    t->players += door->players;
    Moment first = moment_of(t->first_at, 0);
    Moment last = moment_of(t->last_at, INT64_MAX);
    // A play taken out at an end, or an end not known (a lookup that found
    // none while changes waited), is looked up again.
    bool lost = (door->first_out.known && (!first.known || door->first_out.at <= first.at)) ||
                (door->last_out.known && (!last.known || door->last_out.at >= last.at)) ||
                (spanned && (!first.known || !last.known));
    *ends = lost && t->span;
    if (!lost) {
        if (door->first_in.known && (!first.known || door->first_in.at < first.at)) {
            t->first_at = cell_from_moment(door->first_in);
        }
        if (door->last_in.known && (!last.known || door->last_in.at > last.at)) {
            t->last_at = cell_from_moment(door->last_in);
        }
    }
    if (!t->span) {
        t->first_at = Cell();
        t->last_at = Cell();
    }
    return true;
}

// Writes the gathered chunk; the doors whose ends must be found again go
// to *later.
static bool fold_write(sqlite3 *db, Fold *fold, std::vector<std::pair<size_t, Totals>> *later) {
    auto w = std::make_unique<Writer>(db);
    for (DoorFold &door : fold->doors) {
        door.id = id_of(&w->door_add, &w->door_id, door.tag);
        if (door.id < 0) {
            return false;
        }
    }
    if (!pairs_write(w.get(), fold) || !names_write(w.get(), fold)) {
        return false;
    }
    for (size_t i = 0; i < fold->doors.size(); i++) {
        Totals t;
        bool ends = false;
        if (!door_write(w.get(), &fold->doors[i], &t, &ends)) {
            return false;
        }
        if (ends) {
            later->emplace_back(i, t);
        } else if (!totals_write(w.get(), fold->doors[i], t)) {
            return false;
        }
    }
    return true;
}

static bool ends_write(sqlite3 *db, Fold *fold, std::vector<std::pair<size_t, Totals>> *later) {
    if (later->empty()) {
        return true;
    }
    auto w = std::make_unique<Writer>(db);
    for (auto &door : *later) {
        if (!ends_find(w.get(), fold->doors[door.first], &door.second) ||
            !totals_write(w.get(), fold->doors[door.first], door.second)) {
            return false;
        }
    }
    return true;
}

bool fold_apply(sqlite3 *db, Fold *fold) {
    std::vector<std::pair<size_t, Totals>> later;
    return fold_write(db, fold, &later) && ends_write(db, fold, &later);
}
