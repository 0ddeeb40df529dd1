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
// Nothing here throws, writes to the terminal or waits for a key; failures
// are reported by return value with a short reason the caller prints.
#pragma once

#include <cstddef>

enum {
    HISTORY_REASON_CAP = 160,  // why the history could not be read or written
    HISTORY_BUSY_MS = 5000,    // longest wait for a database another process holds
};

// ---------------------------------------------------------------------------
// The caller, from the drop file the BBS wrote for the door (dropfile.cpp)
//
// The kind of file is told by its name, in any case: DOOR.SYS, DOOR32.SYS,
// DORINFOn.DEF (n a node number, or a letter for a node that stays
// unknown) and CHAIN.TXT; then each value is taken from its line number,
// trimmed of spaces and tabs. A line that is missing or empty gives
// nothing. Line ends may be CRLF, LF or both in one file, and the last line
// may have none. Only a regular file is read (opened without blocking, so a
// FIFO or a terminal never stalls the run), at most 64 KiB of it.
//
// The file is read once and closed before dropfile_read returns; no
// memory is allocated.
// ---------------------------------------------------------------------------

enum {
    CALLER_NAME_CAP = 128,           // 127 bytes of the name and the terminator
    DROPFILE_MAX = 64 * 1024,        // a larger file is not a drop file
    CALLER_NUMBER_MAX = 2147483647,  // larger numbers are not trusted
};

// What the drop file says about the caller: 0 for a number it does not
// give (or gives as anything but a whole number from 1 to
// CALLER_NUMBER_MAX), "" for a name it does not give. The name holds the
// file's own bytes (code page 437), cut to CALLER_NAME_CAP - 1 bytes when
// longer, always terminated, and never holds a control byte (a tab inside
// it becomes a space).
struct Caller {
    long long node;
    long long user_number;
    char name[CALLER_NAME_CAP];
};

// Fills caller from the drop file at path. True when path names a drop
// file and it was read (any of its values may still be unknown). False
// when it cannot be read or is not a drop file: caller is then all unknown
// and reason (capacity reason_cap, always terminated when reason_cap > 0)
// holds why, as an errno text ("No such file or directory") or a short
// phrase ("not a regular file", "not a drop file (...)").
bool dropfile_read(const char *path, Caller *caller, char *reason, size_t reason_cap);

// ---------------------------------------------------------------------------
// The plays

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
