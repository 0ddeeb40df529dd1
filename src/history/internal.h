// What the history's files share.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "history/history.h"

// The connection itself, for the writers that write more than plays.
enum HistoryMode {
    HISTORY_CREATE,    // make the database when missing (a counted use)
    HISTORY_EXISTING,  // an existing database with the schema only (the editor)
};

// Opens dir's history for writing: *db inside BEGIN IMMEDIATE with the
// schema brought up to date. HISTORY_NONE when mode is HISTORY_EXISTING and
// there is no database or none with the schema. End with history_close.
int history_open(const char *dir, HistoryMode mode, sqlite3 **db, HistoryFailure *failure);

// Commits the transaction (HISTORY_COMMIT) or rolls it back and closes db.
// False, with *failure filled, when the commit failed.
enum HistoryEnd { HISTORY_COMMIT, HISTORY_ROLLBACK };
bool history_close(sqlite3 *db, HistoryEnd end, HistoryFailure *failure);

// The schema's version this program makes: the last step's user_version.
int history_schema_version();

// dir's database path with no symbolic link in it, in real (capacity
// FILE_PATH_CAP): the directory as the system knows it, and a link at the
// file followed only as the files layer's rule allows (another user's link
// fails with failure->foreign_link set). *st is what is there (st_mode 0
// for nothing). False with *failure filled otherwise.
bool history_path(const char *dir, char *real, struct stat *st, HistoryFailure *failure);

// db's PRAGMA user_version into *version (0: no schema yet). False, with
// *failure filled, when it could not be read.
bool schema_version(sqlite3 *db, int *version, HistoryFailure *failure);

// Brings db's schema from version up to this program's inside the caller's
// transaction: every step whose user_version is above version, in order.
// False, with *failure filled, when a step failed.
bool schema_migrate(sqlite3 *db, int version, HistoryFailure *failure);

// Fills failure with db's last error (or what the errno said, where SQLite
// could not open a file).
void failure_from(sqlite3 *db, int code, HistoryFailure *failure);

// summary.cpp: schema step 2, the summaries of the plays that the views
// read, and the triggers that keep them; built from plays when applied.
extern const char SUMMARY_SCHEMA[];
enum { SUMMARY_VERSION = 2 };
