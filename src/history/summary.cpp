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

extern const char SUMMARY_SCHEMA[] =
    "CREATE TABLE door_totals(tag TEXT PRIMARY KEY NOT NULL, plays INTEGER NOT NULL, "
    "seconds INTEGER NOT NULL, last_at INTEGER, players INTEGER NOT NULL) WITHOUT ROWID;\n"
    "CREATE TABLE door_days(day INTEGER NOT NULL, tag TEXT NOT NULL, plays INTEGER NOT NULL, "
    "PRIMARY KEY(tag, day)) WITHOUT ROWID;\n"
    "CREATE TABLE door_players(tag TEXT NOT NULL, user_name TEXT NOT NULL, "
    "plays INTEGER NOT NULL, PRIMARY KEY(tag, user_name)) WITHOUT ROWID;\n"
    "CREATE TRIGGER plays_insert AFTER INSERT ON plays BEGIN\n" SUMMARY_ADD("NEW") "END;\n"
    "CREATE TRIGGER plays_delete AFTER DELETE ON plays BEGIN\n" SUMMARY_REMOVE("OLD") "END;\n"
    "CREATE TRIGGER plays_update AFTER UPDATE OF at, tag, user_name, seconds ON plays BEGIN\n"
    SUMMARY_REMOVE("OLD") SUMMARY_ADD("NEW") "END;\n"
    // What is there already, in three scans of plays.
    "INSERT INTO door_totals(tag, plays, seconds, last_at, players) "
    "SELECT tag, count(*), coalesce(sum(seconds), 0), max(at), count(DISTINCT user_name) "
    "FROM plays WHERE tag IS NOT NULL GROUP BY tag;\n"
    "INSERT INTO door_days(day, tag, plays) SELECT " DAY_OF_AT " AS day_of, tag, count(*) "
    "FROM plays WHERE tag IS NOT NULL AND at IS NOT NULL GROUP BY day_of, tag;\n"
    "INSERT INTO door_players(tag, user_name, plays) SELECT tag, user_name, count(*) "
    "FROM plays WHERE tag IS NOT NULL AND user_name IS NOT NULL GROUP BY tag, user_name;\n";
