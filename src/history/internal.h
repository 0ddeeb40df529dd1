// What the history's files share. They call downward only:
//
//   check.cpp              a sysop's check of the whole file, and the
//                          mending of the summaries
//   history.cpp            the writers: a run's plays, a renamed door
//   views.cpp              the readers' figures
//   schema.cpp             the schema's steps (summary.cpp: step 2, its
//                          comparison with a recount and its mending)
//   connection.cpp         a connection opened the one safe way, its
//                          callbacks, and SQLite's errors as failures
//   vfs.cpp                the files SQLite opens beside the database,
//                          looked at before it may use them
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "history/history.h"

// ---------------------------------------------------------------------------
// connection.cpp

// The database at path with no symbolic link in it, in real (capacity
// FAILURE_PATH_CAP), and connection->path set to how failures name it: the
// real directory and the file's own name. A link at the file is followed
// only as the files layer's rule allows (another user's link fails with
// FAILURE_LINK_REFUSED). *st is what is there (st_mode 0 for nothing).
// False with *failure filled otherwise.
bool history_path(HistoryConnection *connection, const char *path, char *real, struct stat *st,
                  Failure *failure);

// Opens real (from history_path) with SQLite's flags, refusing any link,
// with the connection's busy handler (HISTORY_BUSY_MS from now in all) and
// its log hook in place. SQLite's result: where it is not SQLITE_OK, the
// connection still holds SQLite's error until connection_close.
int connection_open(HistoryConnection *connection, const char *real, int flags);
// Closes the connection (none open is no harm).
void connection_close(HistoryConnection *connection);

// SQLite's busy handler over the connection's deadline: true (try again)
// after a short sleep, false once the deadline has passed.
int connection_busy_wait(void *connection, int tries);

// Fills failure with the connection's last error, code being what the call
// returned: the errno where SQLite could not open or read a file, SQLite's
// text otherwise (a busy database with the time waited).
void failure_from(const HistoryConnection *connection, int code, Failure *failure);
// Fills failure with SQLite's message of the connection's last error.
void failure_from_message(const HistoryConnection *connection, Failure *failure);

// Whether path is on a network file system, where WAL's shared memory
// does not work.
bool path_on_network(const char *path);

// ---------------------------------------------------------------------------
// vfs.cpp

// The name of the VFS every connection to the history opens with (made
// known to SQLite on the first call), and a fresh start for the refusals.
// A journal, log or shared memory beside the database that is not a
// regular file of the database's owner with one name (or missing) is
// refused: SQLite's open of it fails with SQLITE_CANTOPEN; so does one that
// could not be looked at, whose refusal is the system's reason alone.
const char *history_vfs();
// Fills failure with the last refusal since history_vfs (the side file's
// path and why) and forgets it. False when nothing was refused.
bool history_vfs_refusal(Failure *failure);

// ---------------------------------------------------------------------------
// history.cpp: the writers' transaction.

enum HistoryMode {
    HISTORY_CREATE,    // make the database when missing (a counted use)
    HISTORY_EXISTING,  // an existing database with the schema only (the editor)
};

// Opens the history at path for writing: the connection inside BEGIN
// IMMEDIATE with the schema brought up to date. HISTORY_NONE when mode is
// HISTORY_EXISTING and there is no database or none with the schema. End
// with history_close.
int history_open(HistoryConnection *connection, const char *path, HistoryMode mode,
                 Failure *failure);

// Commits the transaction (HISTORY_COMMIT) or rolls it back and closes the
// connection. False, with *failure filled, when the commit failed.
enum HistoryEnd { HISTORY_COMMIT, HISTORY_ROLLBACK };
bool history_close(HistoryConnection *connection, HistoryEnd end, Failure *failure);

// ---------------------------------------------------------------------------
// schema.cpp

// The database's PRAGMA user_version into *version (0: no schema yet).
// False, with *failure filled, when it could not be read.
bool schema_version(const HistoryConnection *connection, int *version, Failure *failure);

// Brings the schema from version up to this program's inside the caller's
// transaction: every step whose user_version is above version, in order.
// False, with *failure filled, when a step failed.
bool schema_migrate(const HistoryConnection *connection, int version, Failure *failure);

// summary.cpp: schema step 2, the summaries of the plays that the views
// read, and the triggers that keep them; built from plays when applied.
extern const char SUMMARY_SCHEMA[];
enum { SUMMARY_VERSION = 2 };

// The triggers of the summaries that the connection's schema lacks, in
// names (capacity cap, ", " between, "" for none). False when the schema
// could not be read.
bool summary_triggers_missing(const HistoryConnection *connection, char *names, size_t cap);
// The triggers and tables of the summaries the schema lacks, and each
// table there against a recount of plays, into *health. False on
// SQLite's error (the connection holds it).
bool summary_compare(const HistoryConnection *connection, HistoryHealth *health);
// Inside the caller's transaction: makes the missing summary tables and
// fills all three afresh from plays when any was missing or differed, and
// makes the missing triggers; *mended says what. Plays are not touched.
// False on SQLite's error.
bool summary_mend(const HistoryConnection *connection, HistoryMended *mended);

// ---------------------------------------------------------------------------
// scan.cpp: the views counted from plays itself, in the reader's read
// transaction: what the summaries cannot give.

// Makes the request's rules the reader's SQL function quorvel_rules (the
// rules must outlive the queries); false with the reader's failure set.
bool scan_rules_set(HistoryReader *reader, const PlayRules *rules);
// Whether the rules leave any play out.
bool scan_rules_any(const PlayRules *rules);
// The period's figures of every tag (plays, seconds, callers), its callers
// of all tags, and which tags the run's caller (may be null) played in it.
bool scan_window(HistoryReader *reader, const ReportRequest *request, const ReportCaller *caller,
                 ReportHistory *history);
// The feed's figures of every tag under the rules, the first play, and
// which tags the run's caller (may be null) played.
bool scan_feed(HistoryReader *reader, const ReportRequest *request, const ReportCaller *caller,
               ReportHistory *history);
// Each door's plays of known time, all time, under the rules (the
// templates' time figures of all time; a period's come with scan_window).
bool scan_timed(HistoryReader *reader, const ReportRequest *request, ReportHistory *history);
// Every pair of a caller and a tag with its plays (and their known seconds
// and the plays of them whose time is known) within the period (all
// time for none), each caller with a number shown by its latest name, and
// that name of the run's caller (may be null).
bool scan_callers(HistoryReader *reader, const ReportRequest *request, const ReportCaller *caller,
                  ReportHistory *history);
