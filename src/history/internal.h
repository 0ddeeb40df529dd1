// What the history's files share.
#pragma once

#include <cstddef>

#include "history/history.h"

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
