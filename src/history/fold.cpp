// Folding plays into the summaries (summary.cpp tells what they are): the
// changes the triggers wrote, then the tail of plays or the next part of a
// rebuild, a chunk at a time. A chunk is gathered in memory first and then
// written whole, in the caller's transaction, so that the summaries and
// summary_state always agree on what has been folded in.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "history/internal.h"

// ---------------------------------------------------------------------------
// What folding shares (internal.h)

Statement::Statement(sqlite3 *db, const char *sql) : db_(db), sql_(sql) {}

Statement::~Statement() {
    sqlite3_finalize(st_);
}

bool Statement::reset() {
    if (code_ == -1) {
        code_ = sqlite3_prepare_v2(db_, sql_, -1, &st_, nullptr);
    }
    if (code_ != SQLITE_OK) {
        return false;
    }
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    bind_code_ = SQLITE_OK;
    return true;
}

void Statement::bind(int col, int64_t value) {
    int code = sqlite3_bind_int64(st_, col, value);
    bind_code_ = bind_code_ != SQLITE_OK ? bind_code_ : code;
}

void Statement::bind(int col, const Cell &cell) {
    int code = cell_bind(st_, col, cell);
    bind_code_ = bind_code_ != SQLITE_OK ? bind_code_ : code;
}

int Statement::step() {
    return bind_code_ != SQLITE_OK ? bind_code_ : sqlite3_step(st_);
}

bool Statement::run() {
    return step() == SQLITE_DONE;
}

bool moment_after(const Moment &a, const Moment &b) {
    return a.known && (!b.known || a.at > b.at || (a.at == b.at && a.row > b.row));
}

Moment moment_of(const Cell &at, int64_t row) {
    Moment m;
    int64_t second;
    m.known = cell_second(at, &second);
    m.at = at.type == SQLITE_FLOAT ? at.real : static_cast<double>(at.integer);
    m.row = row;
    return m;
}

// The seconds of a play as the summaries add them: an integer as it is, a
// real cut to its whole seconds; any other is no known time.
static bool seconds_of(const Cell &cell, int64_t *seconds) {
    if (cell.type == SQLITE_INTEGER) {
        *seconds = cell.integer;
        return true;
    }
    if (cell.type == SQLITE_FLOAT && cell.real > -9e18 && cell.real < 9e18) {
        *seconds = static_cast<int64_t>(cell.real);
        return true;
    }
    return false;
}

namespace {

// A play taken into the chunk, with its sign (1 in, -1 out).
struct FoldRow {
    int sign = 1;
    int64_t row = 0;
    Cell at;
    Cell tag;
    Cell caller;  // the user number, or the name where there is none
    Cell name;
    Cell seconds;
    bool counted = true;  // the stored rules let it through
    bool prefix = true;   // a change: of a row in the folded prefix
};

}  // namespace

// ---------------------------------------------------------------------------
// The rows a chunk takes

// The columns a chunk reads of a play, from alias p (of plays, or of
// summary_changes, whose columns are named as plays' are) with ROW its
// rowid: rowid, at, tag, the caller, the name, the seconds and whether the
// stored rules let it through.
#define FOLD_COLUMNS(ROW)                                                    \
    ROW ", p.at, p.tag, coalesce(p.user_number, p.user_name), p.user_name, " \
        "p.seconds, " RULES_PASS("p", "summary_rules")

// Reads every row of st into rows: from column first on as FOLD_COLUMNS
// gives them, the sign from column sign (or 1 for sign < 0), the value of
// column 0 of the last row into *last. False on SQLite's failure.
static bool rows_read(sqlite3_stmt *st, int first, int sign, std::vector<FoldRow> *rows,
                      int64_t *last) {
    int code;
    while ((code = sqlite3_step(st)) == SQLITE_ROW) {
        FoldRow row;
        row.sign = sign >= 0 && sqlite3_column_int(st, sign) < 0 ? -1 : 1;
        row.row = sqlite3_column_int64(st, first);
        row.at = cell_of(st, first + 1);
        row.tag = cell_of(st, first + 2);
        row.caller = cell_of(st, first + 3);
        row.name = cell_of(st, first + 4);
        row.seconds = cell_of(st, first + 5);
        row.counted = sqlite3_column_int(st, first + 6) != 0;
        row.prefix =
            sqlite3_column_count(st) <= first + 7 || sqlite3_column_int(st, first + 7) != 0;
        *last = sqlite3_column_int64(st, 0);
        rows->push_back(std::move(row));
    }
    return code == SQLITE_DONE;
}

// ---------------------------------------------------------------------------
// Gathering

// The index of tag's door in the chunk, added when new.
static size_t door_for(Fold *fold, const Cell &tag) {
    auto found = fold->door_of.emplace(cell_key(tag), fold->doors.size());
    if (found.second) {
        fold->doors.emplace_back();
        fold->doors.back().tag = tag;
    }
    return found.first->second;
}

static void moment_keep(Moment *first, Moment *last, const Moment &m) {
    if (!m.known) {
        return;
    }
    if (!first->known || m.at < first->at || (m.at == first->at && m.row < first->row)) {
        *first = m;
    }
    if (moment_after(m, *last)) {
        *last = m;
    }
}

static void row_gather(const FoldRow &row, Fold *fold) {
    if (!row.counted || row.tag.type == SQLITE_NULL) {
        return;  // left out by the rules, or of no door
    }
    size_t index = door_for(fold, row.tag);
    DoorFold *door = &fold->doors[index];
    Delta d;
    d.plays = row.sign;
    int64_t seconds = 0;
    if (seconds_of(row.seconds, &seconds)) {
        d.seconds = row.sign * seconds;
        d.timed = row.sign;
    }
    door->all.add(d);
    int64_t second;
    Moment moment = moment_of(row.at, row.row);
    if (cell_second(row.at, &second)) {
        door->hours[floor_div(second, HOUR_SECONDS)].add(d);
        if (row.sign > 0) {
            moment_keep(&door->first_in, &door->last_in, moment);
        } else {
            moment_keep(&door->first_out, &door->last_out, moment);
        }
    }
    if (row.caller.type == SQLITE_NULL) {
        return;
    }
    std::string caller = cell_key(row.caller);
    PairFold *pair = &fold->pairs[caller + '\0' + std::to_string(index)];
    pair->caller = row.caller;
    pair->door = index;
    pair->delta.add(d);
    if (row.name.type == SQLITE_NULL) {
        return;
    }
    NameFold *name = &fold->names[caller + '\0' + cell_key(row.name)];
    name->caller = row.caller;
    name->name = row.name;
    name->plays += row.sign;
    Moment *latest = row.sign > 0 ? &name->latest_in : &name->latest_out;
    if (!latest->known && !moment.known && latest->row < moment.row) {
        latest->row = moment.row;  // no time: the rowid alone
    }
    if (moment_after(moment, *latest)) {
        *latest = moment;
    }
}

// ---------------------------------------------------------------------------
// Chunks

// The changes, oldest first, up to limit; they are gone once folded. A
// change of a row past the folded prefix is taken and passed over: the
// tail holds that row as it stands.
static bool changes_take(sqlite3 *db, int64_t folded, int64_t limit, std::vector<FoldRow> *rows,
                         size_t *taken) {
    Statement st(db, "SELECT id, sign, " FOLD_COLUMNS(
                         "p.row") ", p.row <= ?2 FROM summary_changes p ORDER BY id LIMIT ?1");
    if (!st.reset()) {
        return false;
    }
    st.bind(1, limit);
    st.bind(2, folded);
    int64_t last = 0;
    std::vector<FoldRow> all;
    if (!rows_read(st.get(), 2, 1, &all, &last)) {
        return false;
    }
    *taken = all.size();
    for (FoldRow &row : all) {
        if (row.prefix) {
            rows->push_back(std::move(row));
        }
    }
    if (all.empty()) {
        return true;
    }
    Statement gone(db, "DELETE FROM summary_changes WHERE id <= ?1");
    if (!gone.reset()) {
        return false;
    }
    gone.bind(1, last);
    return gone.run();
}

// The next plays of the tail, up to limit, in the order of their rowids.
static bool tail_take(sqlite3 *db, int64_t folded, int64_t limit, std::vector<FoldRow> *rows) {
    Statement st(db, "SELECT p.rowid, " FOLD_COLUMNS(
                         "p.rowid") " FROM plays p WHERE p.rowid > ?1 ORDER BY p.rowid LIMIT ?2");
    if (!st.reset()) {
        return false;
    }
    st.bind(1, folded);
    st.bind(2, limit);
    int64_t last = folded;
    if (!rows_read(st.get(), 1, -1, rows, &last)) {
        return false;
    }
    Statement moved(db, "UPDATE summary_state SET folded = ?1");
    if (!moved.reset()) {
        return false;
    }
    moved.bind(1, last);
    return moved.run();
}

int fold_chunk(sqlite3 *db, int64_t limit) {
    Statement place(db, "SELECT folded FROM summary_state");
    if (!place.reset() || place.step() != SQLITE_ROW) {
        return FOLD_FAILED;
    }
    int64_t folded = sqlite3_column_int64(place.get(), 0);
    std::vector<FoldRow> rows;
    size_t changes = 0;
    bool ok = changes_take(db, folded, limit, &rows, &changes);
    int64_t room = limit - static_cast<int64_t>(changes);
    size_t before = rows.size();
    if (ok && room > 0) {
        ok = tail_take(db, folded, room, &rows);
    }
    if (!ok) {
        return FOLD_FAILED;
    }
    int64_t tail = static_cast<int64_t>(rows.size() - before);
    Fold fold;
    for (const FoldRow &row : rows) {
        row_gather(row, &fold);
    }
    if (!fold_apply(db, &fold)) {
        return FOLD_FAILED;
    }
    if (changes == 0 && tail == 0) {
        return FOLD_NOTHING;
    }
    return room <= 0 || tail >= room ? FOLD_MORE : FOLD_DONE;
}

bool fold_reset(sqlite3 *db, const HistoryRules *rules) {
    // The old summaries are dropped without overwriting their pages first:
    // at millions of rows that is the difference between a short
    // transaction and one that holds every other run up.
    Statement state(db, "UPDATE summary_state SET folded = 0, rules = ?1");
    std::string text = rules_text(rules);
    if (sqlite3_exec(db, "PRAGMA secure_delete = FAST", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, SUMMARY_TABLES_DROP, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, SUMMARY_TABLES, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "DELETE FROM summary_changes", nullptr, nullptr, nullptr) != SQLITE_OK ||
        !rules_store(db, "summary_rules", rules) || !state.reset()) {
        return false;
    }
    Cell rules_cell;
    rules_cell.type = SQLITE_TEXT;
    rules_cell.bytes = text;
    state.bind(1, rules_cell);
    return state.run();
}

bool fold_state(sqlite3 *db, FoldState *state) {
    Statement st(db,
                 "SELECT folded, rules, (SELECT max(id) - min(id) + 1 FROM summary_changes), "
                 "(SELECT max(rowid) FROM plays) FROM summary_state");
    if (!st.reset() || st.step() != SQLITE_ROW) {
        return false;
    }
    sqlite3_stmt *s = st.get();
    state->folded = sqlite3_column_int64(s, 0);
    const unsigned char *rules = sqlite3_column_text(s, 1);
    state->rules = rules != nullptr ? reinterpret_cast<const char *>(rules) : "";
    state->changes = sqlite3_column_int64(s, 2);
    state->tail = sqlite3_column_int64(s, 3) - state->folded;
    return true;
}
