// The summaries of the plays: schema version 2.
//
// Three tables hold what the views would otherwise scan the plays for, and
// triggers on plays keep them equal to that scan whatever changes the rows:
// a door run's insert, a sysop's DELETE in the sqlite3 shell, the editor's
// UPDATE of a renamed door's tag (and an UPDATE of a play's time, caller or
// seconds). Only SQLite's built-in functions are used, so the shell and any
// other program that writes the file keep them right too.
//
//   door_totals(tag, plays, seconds, last_at, players)
//       per door: its plays, the sum of the known seconds, the latest at,
//       and the number of distinct callers (user_name) that played it
//   door_days(day, tag, plays)
//       per UTC day (at / 86,400, rounded down) and door: its plays
//   door_players(tag, user_name, plays)
//       per door and caller: the caller's plays of it
//
// A play without a tag belongs to no door and is left out of all three; one
// without at counts in door_totals and in no day; one without user_name in
// no caller's row. door_days keeps the day of a time that is not a whole
// number as the time divided by 86,400 (or the text itself), so that "day >=
// first whole day" holds exactly when "at >= that day's first second" does,
// for whatever a sysop stored. A door's row goes when its last play goes.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "history/internal.h"

// The statements that count row R of plays (NEW or OLD) in, and out of,
// the summaries, as a trigger's body writes them.
#define DAY_OF(R)                                                 \
    "(CASE typeof(" R ".at) WHEN 'integer' THEN (" R ".at - ((" R \
    ".at % 86400) + 86400) "                                      \
    "% 86400) / 86400 WHEN 'real' THEN " R ".at / 86400.0 ELSE " R ".at END)"

// The caller's count goes up before the caller's row is made: "first
// appears" is "no row yet".
#define SUMMARY_ADD(R)                                                                         \
    "INSERT INTO door_totals(tag, plays, seconds, last_at, players) "                          \
    "SELECT " R ".tag, 1, coalesce(" R ".seconds, 0), " R ".at, 0 WHERE " R                    \
    ".tag IS NOT NULL "                                                                        \
    "ON CONFLICT(tag) DO UPDATE SET plays = plays + 1, seconds = seconds + excluded.seconds, " \
    "last_at = CASE WHEN last_at IS NULL OR excluded.last_at > last_at "                       \
    "THEN excluded.last_at ELSE last_at END;\n"                                                \
    "INSERT INTO door_days(day, tag, plays) SELECT " DAY_OF(                                   \
        R) ", " R ".tag, 1 WHERE " R ".tag IS NOT NULL AND " R                                 \
           ".at IS NOT NULL "                                                                  \
           "ON CONFLICT(day, tag) DO UPDATE SET plays = plays + 1;\n"                          \
           "UPDATE door_totals SET players = players + 1 WHERE tag = " R ".tag AND " R         \
           ".user_name IS NOT NULL AND NOT EXISTS (SELECT 1 FROM door_players WHERE tag = " R  \
           ".tag AND user_name = " R                                                           \
           ".user_name);\n"                                                                    \
           "INSERT INTO door_players(tag, user_name, plays) SELECT " R ".tag, " R              \
           ".user_name, 1 WHERE " R ".tag IS NOT NULL AND " R                                  \
           ".user_name IS NOT NULL "                                                           \
           "ON CONFLICT(tag, user_name) DO UPDATE SET plays = plays + 1;\n"

// The latest play of a door whose latest play went is found from its
// latest day left: the plays from that day on, through the index on at.
#define SUMMARY_REMOVE(R)                                                                        \
    "UPDATE door_days SET plays = plays - 1 WHERE day = " DAY_OF(                                \
        R) " AND tag = " R                                                                       \
           ".tag;\n"                                                                             \
           "DELETE FROM door_days WHERE day = " DAY_OF(                                          \
               R) " AND tag = " R                                                                \
                  ".tag AND plays <= 0;\n"                                                       \
                  "UPDATE door_players SET plays = plays - 1 WHERE tag = " R                     \
                  ".tag AND user_name = " R                                                      \
                  ".user_name;\n"                                                                \
                  "UPDATE door_totals SET players = players - 1 WHERE tag = " R ".tag AND " R    \
                  ".user_name IS NOT NULL AND EXISTS (SELECT 1 FROM door_players WHERE tag = " R \
                  ".tag AND user_name = " R                                                      \
                  ".user_name AND plays <= 0);\n"                                                \
                  "DELETE FROM door_players WHERE tag = " R ".tag AND user_name = " R            \
                  ".user_name AND plays <= 0;\n"                                                 \
                  "UPDATE door_totals SET plays = plays - 1, seconds = seconds - coalesce(" R    \
                  ".seconds, 0), last_at = CASE WHEN " R ".at IS NULL OR " R                     \
                  ".at < last_at THEN last_at ELSE (SELECT max(at) FROM plays WHERE tag = " R    \
                  ".tag AND at >= coalesce((SELECT max(day) FROM door_days WHERE tag = " R       \
                  ".tag) * 86400 - 86400, -9223372036854775808)) END WHERE tag = " R             \
                  ".tag;\n"                                                                      \
                  "DELETE FROM door_totals WHERE tag = " R ".tag AND plays <= 0;\n"

// The plain day of a play, for building door_days from plays.
#define DAY_OF_AT                                                                         \
    "(CASE typeof(at) WHEN 'integer' THEN (at - ((at % 86400) + 86400) % 86400) / 86400 " \
    "WHEN 'real' THEN at / 86400.0 ELSE at END)"

// The tables, made outright by the schema step and only where missing by a
// repair (IF is "" or "IF NOT EXISTS ").
#define SUMMARY_TABLES(IF)                                                                  \
    "CREATE TABLE " IF                                                                      \
    "door_totals(tag TEXT PRIMARY KEY NOT NULL, plays INTEGER NOT NULL, "                   \
    "seconds INTEGER NOT NULL, last_at INTEGER, players INTEGER NOT NULL) WITHOUT ROWID;\n" \
    "CREATE TABLE " IF                                                                      \
    "door_days(day INTEGER NOT NULL, tag TEXT NOT NULL, plays INTEGER NOT NULL, "           \
    "PRIMARY KEY(tag, day)) WITHOUT ROWID;\n"                                               \
    "CREATE TABLE " IF                                                                      \
    "door_players(tag TEXT NOT NULL, user_name TEXT NOT NULL, "                             \
    "plays INTEGER NOT NULL, PRIMARY KEY(tag, user_name)) WITHOUT ROWID;\n"

#define TRIGGER_INSERT \
    "CREATE TRIGGER plays_insert AFTER INSERT ON plays BEGIN\n" SUMMARY_ADD("NEW") "END;\n"
#define TRIGGER_DELETE \
    "CREATE TRIGGER plays_delete AFTER DELETE ON plays BEGIN\n" SUMMARY_REMOVE("OLD") "END;\n"
#define TRIGGER_UPDATE                                                                  \
    "CREATE TRIGGER plays_update AFTER UPDATE OF at, tag, user_name, seconds ON plays " \
    "BEGIN\n" SUMMARY_REMOVE("OLD") SUMMARY_ADD("NEW") "END;\n"

// Each summary as a recount of plays would make it, in its own columns.
#define RECOUNT_TOTALS                                                                     \
    "SELECT tag, count(*), coalesce(sum(seconds), 0), max(at), count(DISTINCT user_name) " \
    "FROM plays WHERE tag IS NOT NULL GROUP BY tag"
#define RECOUNT_DAYS                                                                          \
    "SELECT " DAY_OF_AT                                                                       \
    " AS day_of, tag, count(*) FROM plays WHERE tag IS NOT NULL AND at IS NOT NULL GROUP BY " \
    "day_of, tag"
#define RECOUNT_PLAYERS                                                                      \
    "SELECT tag, user_name, count(*) FROM plays WHERE tag IS NOT NULL AND user_name IS NOT " \
    "NULL GROUP BY tag, user_name"

// What is there already, in three scans of plays.
#define SUMMARY_FILL                                                                 \
    "INSERT INTO door_totals(tag, plays, seconds, last_at, players) " RECOUNT_TOTALS \
    ";\n"                                                                            \
    "INSERT INTO door_days(day, tag, plays) " RECOUNT_DAYS                           \
    ";\n"                                                                            \
    "INSERT INTO door_players(tag, user_name, plays) " RECOUNT_PLAYERS ";\n"

extern const char SUMMARY_SCHEMA[] =
    SUMMARY_TABLES("") TRIGGER_INSERT TRIGGER_DELETE TRIGGER_UPDATE SUMMARY_FILL;

// A named part of the summaries and its SQL.
struct SummaryPart {
    const char *name;
    const char *sql;
};

// The triggers on plays that keep the summaries, each with its CREATE
// TRIGGER statement as the schema step made it.
static const SummaryPart TRIGGERS[] = {
    {"plays_insert", TRIGGER_INSERT},
    {"plays_delete", TRIGGER_DELETE},
    {"plays_update", TRIGGER_UPDATE},
};

// The rows of a summary that differ from a recount of plays, counted by
// their key once: a row that is wrong, one too many, or one missing.
#define DIFFERENCE(TABLE, COLUMNS, KEY, RECOUNT)                                 \
    "WITH r(" COLUMNS ") AS (" RECOUNT "), t AS (SELECT " COLUMNS " FROM " TABLE \
    ") SELECT count(*) FROM (SELECT " KEY                                        \
    " FROM (SELECT * FROM t EXCEPT SELECT * FROM r) "                            \
    "UNION SELECT " KEY " FROM (SELECT * FROM r EXCEPT SELECT * FROM t))"

// The summary tables, each with a query of one number: the rows in which
// it differs from a recount of plays (0 when it equals one).
static const SummaryPart TABLES[] = {
    {"door_totals",
     DIFFERENCE("door_totals", "tag, plays, seconds, last_at, players", "tag", RECOUNT_TOTALS)},
    {"door_days", DIFFERENCE("door_days", "day, tag, plays", "tag, day", RECOUNT_DAYS)},
    {"door_players",
     DIFFERENCE("door_players", "tag, user_name, plays", "tag, user_name", RECOUNT_PLAYERS)},
};

// Makes a missing summary table and fills all three afresh from plays;
// the triggers and plays are not touched.
static const char REBUILD[] =
    SUMMARY_TABLES("IF NOT EXISTS ") "DELETE FROM door_totals; DELETE FROM door_days; "
                                     "DELETE FROM door_players;\n" SUMMARY_FILL;

// Appends name to the list in names (capacity cap), ", " between.
static void names_add(char *names, size_t cap, const char *name) {
    size_t used = std::strlen(names);
    std::snprintf(names + used, cap - used, "%s%s", used > 0 ? ", " : "", name);
}

static bool in_schema(sqlite3 *db, const char *type, const char *name, bool *there) {
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2", -1,
                                &st, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(st, 1, type, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, name, -1, SQLITE_STATIC);
        rc = sqlite3_step(st);
    }
    *there = rc == SQLITE_ROW;
    sqlite3_finalize(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

static bool number_of(sqlite3 *db, const char *sql, long long *n) {
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    rc = rc == SQLITE_OK ? sqlite3_step(st) : rc;
    if (rc == SQLITE_ROW) {
        *n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_ROW;
}

// The names of the triggers there of TRIGGERS, one bit each in *there.
static bool triggers_there(sqlite3 *db, unsigned *there) {
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'trigger'", -1,
                                &st, nullptr);
    *there = 0;
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char *name = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        for (size_t i = 0; name != nullptr && i < sizeof TRIGGERS / sizeof TRIGGERS[0]; i++) {
            *there |= std::strcmp(name, TRIGGERS[i].name) == 0 ? 1u << i : 0;
        }
        rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

// One statement, as every door run asks it.
bool summary_triggers_missing(const HistoryConnection *connection, char *names, size_t cap) {
    names[0] = '\0';
    unsigned there = 0;
    if (!triggers_there(connection->db, &there)) {
        return false;
    }
    for (size_t i = 0; i < sizeof TRIGGERS / sizeof TRIGGERS[0]; i++) {
        if (!(there & (1u << i))) {
            names_add(names, cap, TRIGGERS[i].name);
        }
    }
    return true;
}

bool summary_compare(const HistoryConnection *connection, HistoryHealth *health) {
    sqlite3 *db = connection->db;
    if (!summary_triggers_missing(connection, health->missing_triggers,
                                  sizeof health->missing_triggers)) {
        return false;
    }
    for (const SummaryPart &table : TABLES) {
        bool there = false;
        long long differ = 0;
        if (!in_schema(db, "table", table.name, &there) ||
            (there && !number_of(db, table.sql, &differ))) {
            return false;
        }
        if (!there) {
            names_add(health->missing_tables, sizeof health->missing_tables, table.name);
        } else if (differ > 0) {
            char part[64];
            std::snprintf(part, sizeof part, "%s (%lld row%s)", table.name, differ,
                          differ == 1 ? "" : "s");
            names_add(health->differing, sizeof health->differing, part);
        }
    }
    return true;
}

bool summary_mend(const HistoryConnection *connection, HistoryMended *mended) {
    HistoryHealth health;
    if (!summary_compare(connection, &health)) {
        return false;
    }
    std::snprintf(mended->tables, sizeof mended->tables, "%s", health.missing_tables);
    mended->rebuilt = health.missing_tables[0] != '\0' || health.differing[0] != '\0';
    if (mended->rebuilt &&
        sqlite3_exec(connection->db, REBUILD, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return false;
    }
    for (const SummaryPart &trigger : TRIGGERS) {
        bool there = false;
        if (!in_schema(connection->db, "trigger", trigger.name, &there)) {
            return false;
        }
        if (there) {
            continue;
        }
        if (sqlite3_exec(connection->db, trigger.sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            return false;
        }
        names_add(mended->triggers, sizeof mended->triggers, trigger.name);
    }
    return true;
}
