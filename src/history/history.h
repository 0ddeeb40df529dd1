// Play history: who played which door, when, and for how long.
//
// Every counted use becomes one row of the table plays in the SQLite
// database "quorvel.db" in the program directory (beside the entry file):
//
//     CREATE TABLE plays (at INTEGER, tag TEXT, node INTEGER,
//                         user_number INTEGER, user_name TEXT, seconds INTEGER);
//     CREATE INDEX plays_at ON plays (at);
//
// at is the time of the use in Unix seconds (UTC), tag the tag as counted,
// node, user_number and user_name the caller from the BBS's drop file,
// seconds the time spent in the door; each NULL when unknown. Texts are
// UTF-8, converted from code page 437. The schema is a public interface:
// sysops' queries and web pages read it. PRAGMA user_version is the number
// of schema steps applied (schema.cpp); a newer database is used as it is.
//
// The database is in WAL mode with synchronous=NORMAL (a committed row
// survives the process's death at any moment) and the write-ahead log is
// left for the next run rather than folded in at every close; on a network
// file system (NFS, SMB/CIFS), where WAL's shared memory does not work, it
// uses the rollback journal. A busy database is waited for at most
// HISTORY_BUSY_MS in all. A database that cannot be read or written is
// reported and left as it is: nothing here ever rewrites, empties or
// deletes a file that is not a database. A symbolic link at the path is
// followed only when it belongs to the user running, to root or to the
// owner of the directory; another user's link is refused.
//
// A file without the schema (empty, or left by a first run killed while
// making it) is a new history for a writer and no history for a reader.
// Nothing here throws, writes to the terminal or waits for a key.
#pragma once

#include <cstddef>

enum {
    CALLER_NAME_CAP = 128,     // a caller's name from a drop file and its terminator
    HISTORY_REASON_CAP = 160,  // why the history could not be read or written
    HISTORY_BUSY_MS = 5000,    // longest wait for a database another process holds
};

// The caller as the drop file names them: 0 is an unknown number, "" an
// unknown name. The name is code page 437 bytes as in the file.
struct Caller {
    long long node;
    long long user_number;
    char name[CALLER_NAME_CAP];
};

// Reads the drop file at path (DOOR.SYS, DOOR32.SYS, DORINFOn.DEF or
// CHAIN.TXT, told by its name). True with *caller filled, what is unknown
// left 0 or ""; false with *caller all unknown and reason (capacity
// reason_cap) saying why the file is not read.
bool dropfile_read(const char *path, Caller *caller, char *reason, size_t reason_cap);

// One counted use.
struct Play {
    long long at;          // Unix seconds, UTC
    const char *tag;       // code page 437, as counted
    const Caller *caller;  // null when unknown
    long long seconds;     // time in the door; negative when unknown
};

// Why the history was not written: the reason text, and whether the path
// was another user's symbolic link (the reason then says only that).
struct HistoryFailure {
    bool foreign_link;
    char reason[HISTORY_REASON_CAP];
};

// Records count plays in one transaction in dir's history ("" or a path
// ending in "/"), making the database and its schema when there is none.
// True when every row was committed; false, with *failure filled, when none
// was.
bool history_record(const char *dir, const Play *plays, size_t count, HistoryFailure *failure);

// Gives the rows of old_tag to new_tag (both code page 437), one UPDATE in
// an existing history; a missing database or one without the schema is
// left alone and is no failure. False, with *failure filled, when the rows
// could not be changed.
bool history_rename(const char *dir, const char *old_tag, const char *new_tag,
                    HistoryFailure *failure);

// ---------------------------------------------------------------------------
// The connection itself, for code that writes more than plays. The views
// read through their own read-only connection (views.h).

struct sqlite3;

enum HistoryOpen {
    HISTORY_FAILED = -1,  // the reason says why; nothing is open
    HISTORY_NONE = 0,     // no history: nothing was opened
    HISTORY_OPEN = 1,
};

enum HistoryMode {
    HISTORY_CREATE,    // make the database when missing (a counted use)
    HISTORY_EXISTING,  // an existing database with the schema only (the editor)
};

// Opens dir's history for writing: *db inside BEGIN IMMEDIATE with the
// schema brought up to date. HISTORY_NONE when mode is HISTORY_EXISTING and
// there is no database or none with the schema. End with history_close.
int history_open(const char *dir, HistoryMode mode, sqlite3 **db, HistoryFailure *failure);

// Commits the transaction when commit is true (else rolls it back) and
// closes db. False, with *failure filled, when the commit failed.
bool history_close(sqlite3 *db, bool commit, HistoryFailure *failure);

// The schema's version this program makes: the last step's user_version.
int history_schema_version();
