// The summaries of the plays: schema version 3.
//
// The views read what a scan of plays would give from tables beside it,
// kept by folding plays in (fold.cpp) rather than by triggers that do the
// counting: a door run then only appends its row, as a history without
// summaries would, and the work of counting is done in batches.
//
// What is folded in is the prefix of plays up to the rowid summary_state
// names (folded); the plays after it are the tail, which the views count
// from plays themselves, and which the folds take in, in the order of
// their rowids (a door run's play comes last). An outside change of a
// play already folded in (a sysop's DELETE or UPDATE in the shell, the
// editor's rename, an INSERT given a rowid of the prefix) is written by the
// triggers below to summary_changes, signed, with the row as it was or
// became; the next fold applies it. The triggers only compare and copy, so
// every writer of the file (the sqlite3 shell too) keeps the summaries
// right, and the connections that open the file parse little.
//
// The summaries count the plays that the rules in summary_rules let
// through (callers left out by number or by name, plays shorter than a
// minimum); summary_state.rules is their canonical text (cells.cpp). A
// change of rules empties the summaries, and every play is the tail again.
//
//   summary_doors(id, tag), summary_callers(id, caller)
//       ids of the tags and of the callers (the user number, or the name
//       where the drop file gave none) that the tables below are keyed by
//   summary_totals(door, plays, seconds, timed, players, first_at,
//                  last_at, hplays, hseconds, htimed, first_day, last_day)
//       per door, all time: the plays, the known seconds and the plays
//       that have them, the distinct callers, the first and the last play
//       with a time; hplays, hseconds and htimed the same of the plays with
//       a time periods count (a number within HOUR_AT_MIN and HOUR_AT_MAX)
//   summary_hours(hour, door, plays, seconds, timed)
//       per hour (at / 3600, rounded down) and door: the plays in it
//   summary_days(day, door, plays, seconds, timed)
//       per day (at / 86400, rounded down) and door: the plays of every hour BEFORE that
//       day, for each day from first_day (the day after the door's first
//       day with a play) to last_day (the day after its last): a period's
//       edge is one row per door there, whatever the history's size
//   summary_players(caller, door, plays, seconds, timed)
//       per caller and door
//   summary_names(caller, name, plays, last_at, last_row, exact)
//       per caller and the names it played under: the plays, and the
//       latest of them by at, then rowid (exact 0: that latest went, and
//       last_at and last_row only bound the one left)
//
// A play without a tag belongs to no door and is left out of all of them;
// one without a caller is in no caller's row.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "history/internal.h"

static const char *const TRIGGER_NAMES[] = {"plays_insert", "plays_delete", "plays_update"};

static const char *const SUMMARY_TABLE_NAMES[] = {
    "summary_state",  "summary_rules", "summary_changes", "summary_doors",   "summary_callers",
    "summary_totals", "summary_hours", "summary_days",    "summary_players", "summary_names",
};

// The changes the triggers write, with the row as it was (-1) or became
// (1). An insert that does not come after the folded prefix is one, so
// that a door run's own play writes nothing more; every delete and update
// is written, and a fold passes over those of rows in the tail, which it
// counts as they stand (they are written for any row because a test of
// the prefix is parsed by every connection).
#define CHANGE_OF(SIGN, R)                                                                      \
    "(NULL, " SIGN ", " R ".rowid, " R ".at, " R ".tag, " R ".user_number, " R ".user_name, " R \
    ".seconds)"

// Dropped before the tables: a trigger names the tables it writes.
#define SUMMARY_DROP_V2                                                           \
    "DROP TRIGGER IF EXISTS plays_insert; DROP TRIGGER IF EXISTS plays_delete;\n" \
    "DROP TRIGGER IF EXISTS plays_update; DROP TABLE IF EXISTS door_totals;\n"    \
    "DROP TABLE IF EXISTS door_days; DROP TABLE IF EXISTS door_players;\n"

extern const char SUMMARY_TRIGGERS[] =
    "CREATE TRIGGER plays_insert AFTER INSERT ON plays WHEN NEW.rowid <= (SELECT folded FROM "
    "summary_state) BEGIN INSERT INTO summary_changes VALUES " CHANGE_OF("1", "NEW") "; END;\n"
    "CREATE TRIGGER plays_delete AFTER DELETE ON plays BEGIN INSERT INTO summary_changes "
    "VALUES " CHANGE_OF("-1", "OLD") "; END;\n"
    "CREATE TRIGGER plays_update AFTER UPDATE OF rowid, at, tag, user_number, user_name, "
    "seconds ON plays BEGIN INSERT INTO summary_changes VALUES " CHANGE_OF("-1", "OLD") ", " CHANGE_OF(
        "1", "NEW") "; END;\n";

// The tables that hold what has been folded in, empty; made again from
// nothing when the rules change.
extern const char SUMMARY_TABLES[] =
    "CREATE TABLE summary_doors(id INTEGER PRIMARY KEY, tag TEXT NOT NULL UNIQUE);\n"
    "CREATE TABLE summary_callers(id INTEGER PRIMARY KEY, caller NOT NULL UNIQUE);\n"
    "CREATE TABLE summary_totals(door INTEGER PRIMARY KEY, plays INTEGER, seconds INTEGER, "
    "timed INTEGER, players INTEGER, first_at, last_at, hplays INTEGER, hseconds INTEGER, "
    "htimed INTEGER, first_day INTEGER, last_day INTEGER);\n"
    "CREATE TABLE summary_hours(hour INTEGER, door INTEGER, plays INTEGER, seconds INTEGER, "
    "timed INTEGER, PRIMARY KEY(hour, door)) WITHOUT ROWID;\n"
    "CREATE TABLE summary_days(day INTEGER, door INTEGER, plays INTEGER, seconds INTEGER, "
    "timed INTEGER, PRIMARY KEY(day, door)) WITHOUT ROWID;\n"
    "CREATE INDEX summary_days_door ON summary_days(door, day);\n"
    "CREATE TABLE summary_players(caller INTEGER, door INTEGER, plays INTEGER, seconds INTEGER, "
    "timed INTEGER, PRIMARY KEY(caller, door)) WITHOUT ROWID;\n"
    "CREATE TABLE summary_names(caller INTEGER, name TEXT, plays INTEGER, last_at, "
    "last_row INTEGER, exact INTEGER, PRIMARY KEY(caller, name)) WITHOUT ROWID;\n";

extern const char SUMMARY_TABLES_DROP[] =
    "DROP TABLE summary_doors; DROP TABLE summary_callers; DROP TABLE summary_totals;\n"
    "DROP TABLE summary_hours; DROP TABLE summary_days; DROP TABLE summary_players;\n"
    "DROP TABLE summary_names;\n";

// Schema step 3. A history of version 2 loses its summaries of that
// version (built by triggers that counted at every insert) for these; the
// new ones are empty, every play is the tail, and the folds take it in by
// short transactions, so that the step itself is short at any size.
// Dropping big tables is quick with secure_delete at FAST (the caller's
// pragma).
// The state of the folds, the rules and the changes, made afresh.
#define SUMMARY_STATE                                                                           \
    "CREATE TABLE summary_state(folded INTEGER NOT NULL, rules TEXT NOT NULL, checked INTEGER " \
    "NOT NULL);\n"                                                                              \
    "INSERT INTO summary_state VALUES (0, '', -1);\n"                                           \
    "CREATE TABLE summary_rules(kind INTEGER NOT NULL, value NOT NULL COLLATE NOCASE, PRIMARY " \
    "KEY(kind, value)) WITHOUT ROWID;\n"                                                        \
    "CREATE TABLE summary_changes(id INTEGER PRIMARY KEY, sign INTEGER NOT NULL, row INTEGER, " \
    "at, tag, user_number, user_name, seconds);\n"

extern const char SUMMARY_SCHEMA[] = SUMMARY_DROP_V2 SUMMARY_STATE;

// Every table of the summaries gone, whichever were there.
static bool summary_drop_all(sqlite3 *db) {
    for (const char *table : SUMMARY_TABLE_NAMES) {
        std::string sql = std::string("DROP TABLE IF EXISTS ") + table;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return false;
        }
    }
    return true;
}

// The stored rules' text, every play the tail.
static bool summary_rules_set(sqlite3 *db, const HistoryRules *rules) {
    sqlite3_stmt *st = nullptr;
    int code =
        sqlite3_prepare_v2(db, "UPDATE summary_state SET folded = 0, rules = ?1", -1, &st, nullptr);
    std::string text = rules_text(rules);
    if (code == SQLITE_OK) {
        code = sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        code = code == SQLITE_OK ? sqlite3_step(st) : code;
    }
    sqlite3_finalize(st);
    return code == SQLITE_DONE;
}

// ---------------------------------------------------------------------------
// Building the summaries whole

// Runs chunks of limit in transactions of their own until nothing is left.
static bool fold_all(sqlite3 *db) {
    for (;;) {
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return false;
        }
        int result = fold_chunk(db, FOLD_CHUNK_MAX);
        if (result == FOLD_FAILED ||
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        if (result != FOLD_MORE) {
            return true;
        }
    }
}

bool summary_build(sqlite3 *db) {
    HistoryConnection connection;
    connection.db = db;
    Failure failure = {};
    int version = 0;
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
              schema_version(&connection, &version, &failure) &&
              schema_migrate(&connection, version, &failure) &&
              sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return fold_all(db);
}

// ---------------------------------------------------------------------------
// The triggers and tables, as a door run, --check and --repair look at them

// Appends name to the list in names (capacity cap), ", " between.
static void names_add(char *names, size_t cap, const char *name) {
    size_t used = std::strlen(names);
    std::snprintf(names + used, cap - used, "%s%s", used > 0 ? ", " : "", name);
}

// The triggers there of TRIGGER_NAMES, one bit each, from a list of names
// as group_concat gives them (" " between; null for none).
static unsigned triggers_of(const unsigned char *list) {
    unsigned there = 0;
    std::string names = list != nullptr ? reinterpret_cast<const char *>(list) : "";
    names = " " + names + " ";
    for (size_t i = 0; i < sizeof TRIGGER_NAMES / sizeof TRIGGER_NAMES[0]; i++) {
        if (names.find(std::string(" ") + TRIGGER_NAMES[i] + " ") != std::string::npos) {
            there |= 1u << i;
        }
    }
    return there;
}

static void triggers_missing(unsigned there, char *names, size_t cap) {
    names[0] = '\0';
    for (size_t i = 0; i < sizeof TRIGGER_NAMES / sizeof TRIGGER_NAMES[0]; i++) {
        if (!(there & (1u << i))) {
            names_add(names, cap, TRIGGER_NAMES[i]);
        }
    }
}

#define TRIGGERS_THERE                                                                    \
    "(SELECT group_concat(name, ' ') FROM sqlite_master WHERE type = 'trigger' AND name " \
    "IN ('plays_insert', 'plays_delete', 'plays_update'))"

// A door run parses every statement it runs, and the schema's triggers
// take a read of sqlite_master: that is done only when the schema changed
// since the triggers were last all there (summary_state.checked holds the
// schema's cookie then).
bool summary_door_look(const HistoryConnection *connection, int64_t last_row, bool *due,
                       bool *building, char *names, size_t cap) {
    sqlite3 *db = connection->db;
    names[0] = '\0';
    *due = false;
    *building = false;
    sqlite3_stmt *st = nullptr;
    int code = sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &st, nullptr);
    code = code == SQLITE_OK ? sqlite3_step(st) : code;
    int64_t cookie = code == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    if (code != SQLITE_ROW) {
        return false;
    }
    st = nullptr;
    code = sqlite3_prepare_v2(
        db, "SELECT folded, EXISTS (SELECT 1 FROM summary_changes), checked FROM summary_state", -1,
        &st, nullptr);
    code = code == SQLITE_OK ? sqlite3_step(st) : code;
    bool checked = false;
    if (code == SQLITE_ROW) {
        // A longer tail than a door run's few chunks (a migration's, a
        // rebuild's) is left to the runs that build whole: a door run that
        // folded into it would hold up the other nodes' rows with it.
        int64_t tail = last_row - sqlite3_column_int64(st, 0);
        *due = sqlite3_column_int(st, 1) != 0 || (tail >= FOLD_TAIL && tail <= FOLD_DOOR_TAIL_MAX);
        *building = tail > FOLD_DOOR_TAIL_MAX;
        checked = sqlite3_column_int64(st, 2) == cookie;
    }
    sqlite3_finalize(st);
    if (code != SQLITE_ROW) {
        return false;
    }
    if (checked) {
        return true;
    }
    st = nullptr;
    code = sqlite3_prepare_v2(db, "SELECT " TRIGGERS_THERE, -1, &st, nullptr);
    code = code == SQLITE_OK ? sqlite3_step(st) : code;
    if (code == SQLITE_ROW) {
        triggers_missing(triggers_of(sqlite3_column_text(st, 0)), names, cap);
    }
    sqlite3_finalize(st);
    if (code != SQLITE_ROW) {
        return false;
    }
    if (names[0] != '\0') {
        return true;  // told at every run until they are made again
    }
    // The data of the row changes, not the schema: the cookie stays.
    st = nullptr;
    code = sqlite3_prepare_v2(db, "UPDATE summary_state SET checked = ?1", -1, &st, nullptr);
    if (code == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, cookie);
        code = sqlite3_step(st);
    }
    sqlite3_finalize(st);
    return code == SQLITE_DONE;
}

static bool tables_missing(sqlite3 *db, char *names, size_t cap) {
    names[0] = '\0';
    for (const char *table : SUMMARY_TABLE_NAMES) {
        sqlite3_stmt *st = nullptr;
        int code = sqlite3_prepare_v2(
            db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &st, nullptr);
        if (code == SQLITE_OK) {
            sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
            code = sqlite3_step(st);
        }
        sqlite3_finalize(st);
        if (code == SQLITE_DONE) {
            names_add(names, cap, table);
        } else if (code != SQLITE_ROW) {
            return false;
        }
    }
    return true;
}

int summary_check(sqlite3 *db, std::string *differs) {
    char names[HISTORY_NAMES_CAP * 2];
    int problems = recount_differs(db, names, sizeof names);
    *differs = names;
    return problems;
}

// The triggers and tables of the summaries the schema lacks, into
// *health: a look at the schema alone.
static bool schema_look(sqlite3 *db, HistoryHealth *health) {
    sqlite3_stmt *st = nullptr;
    int code = sqlite3_prepare_v2(db, "SELECT " TRIGGERS_THERE, -1, &st, nullptr);
    code = code == SQLITE_OK ? sqlite3_step(st) : code;
    if (code == SQLITE_ROW) {
        triggers_missing(triggers_of(sqlite3_column_text(st, 0)), health->missing_triggers,
                         sizeof health->missing_triggers);
    }
    sqlite3_finalize(st);
    return code == SQLITE_ROW &&
           tables_missing(db, health->missing_tables, sizeof health->missing_tables);
}

bool summary_compare(const HistoryConnection *connection, HistoryHealth *health) {
    sqlite3 *db = connection->db;
    if (!schema_look(db, health)) {
        return false;
    }
    if (health->missing_tables[0] != '\0') {
        return true;  // what is there is rebuilt whole anyway
    }
    return recount_differs(db, health->differing, sizeof health->differing) >= 0;
}

bool summary_mend(const HistoryConnection *connection, const HistoryHealth *found,
                  HistoryMended *mended) {
    // The recount was made before the write lock, as long as it took; under
    // the lock only the schema is looked at again (a sysop may have dropped
    // a trigger since), so that no other run waits for a recount.
    HistoryHealth health;
    if (!schema_look(connection->db, &health)) {
        return false;
    }
    std::snprintf(health.differing, sizeof health.differing, "%s", found->differing);
    sqlite3 *db = connection->db;
    std::snprintf(mended->tables, sizeof mended->tables, "%s", health.missing_tables);
    // A trigger that was missing let changes go unwritten: the summaries
    // are built again too.
    mended->rebuilt = health.missing_tables[0] != '\0' || health.differing[0] != '\0' ||
                      health.missing_triggers[0] != '\0';
    std::snprintf(mended->triggers, sizeof mended->triggers, "%s", health.missing_triggers);
    if (health.missing_triggers[0] != '\0' &&
        (sqlite3_exec(db,
                      "DROP TRIGGER IF EXISTS plays_insert; DROP TRIGGER IF EXISTS plays_delete; "
                      "DROP TRIGGER IF EXISTS plays_update;",
                      nullptr, nullptr, nullptr) != SQLITE_OK ||
         sqlite3_exec(db, SUMMARY_TRIGGERS, nullptr, nullptr, nullptr) != SQLITE_OK)) {
        return false;
    }
    if (!mended->rebuilt) {
        return true;
    }
    // The tables are made again whole (any of them may be the missing one),
    // under the rules that were stored, or none when those are gone.
    HistoryRules rules;
    if (health.missing_tables[0] == '\0' && !rules_read(db, &rules)) {
        rules = HistoryRules();
    }
    return sqlite3_exec(db, "PRAGMA secure_delete = FAST", nullptr, nullptr, nullptr) ==
               SQLITE_OK &&
           summary_drop_all(db) &&
           sqlite3_exec(db, SUMMARY_STATE, nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_exec(db, SUMMARY_TABLES, nullptr, nullptr, nullptr) == SQLITE_OK &&
           rules_store(db, "summary_rules", &rules) && summary_rules_set(db, &rules);
}
