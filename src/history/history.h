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
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "store/store.h"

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
// What opening the history gives. The connection itself, for the history's
// own writers, is in history/internal.h; the views read through their own
// read-only connection (below).

struct sqlite3;

enum HistoryOpen {
    HISTORY_FAILED = -1,  // the reason says why; nothing is open
    HISTORY_NONE = 0,     // no history: nothing was opened
    HISTORY_OPEN = 1,
};

// ---------------------------------------------------------------------------
// The views: what the bulletins and the feed show of the play history.
//
// history_read_open opens DIR/quorvel.db read-only and creates nothing. A
// missing file, an empty one, or one whose schema was never made is no
// history: every figure is 0 and nothing is played. A database of schema
// version 2 or later is read from its summaries (summary.cpp); one of
// version 1, which no door run has migrated yet, from a scan of plays. A
// file that cannot be read (damaged, not a regular file, no permission,
// busy past the wait) fails with the reason; the caller says so.
//
// The figures are read per tag as stored (UTF-8) and then joined with an
// entry list, whose tags are code page 437: plays of a tag that no entry
// has (a deleted door, a mistyped tag) are left out, and an entry whose tag
// appears twice gets them at its first place only. Windows count the plays
// at or after their start, to the second. They allocate (a few dozen bytes
// per door or caller); nothing here throws or writes to the terminal.

struct HistoryReader {
    sqlite3 *db = nullptr;
    int version = 0;  // PRAGMA user_version
    char reason[HISTORY_REASON_CAP] = "";
    bool foreign_link = false;  // the path was another user's symbolic link
};

// One of HistoryOpen. dir is "" or ends in "/".
int history_read_open(HistoryReader *reader, const char *dir);
void history_read_close(HistoryReader *reader);

// What the history says of one tag (UTF-8, as stored).
struct TagFigures {
    int64_t window = 0;  // plays at or after the window's start
    int64_t plays_7d = 0;
    int64_t plays_30d = 0;
    int64_t players = 0;  // distinct callers, all time
    int64_t seconds = 0;  // known seconds, all time
    bool played = false;  // last_at holds the latest play
    int64_t last_at = 0;
};

struct HistoryView {
    std::map<std::string, TagFigures> doors;
    bool has_since = false;  // since holds the earliest play of all
    int64_t since = 0;
};

// Reads the figures of every tag at now (whole seconds): the window of
// window_days days (0 for none), and with VIEW_FEED the 7- and 30-day
// counts and the all-time figures the feed shows; a run that asks for a window
// only reads no more than it needs. A reader with no history gives an
// empty view. False with reason set when the history could not be read.
// The history is read before the entry list is loaded, so that no store
// lock is held while SQLite may wait for a busy database.
enum ViewFigures { VIEW_WINDOW_ONLY, VIEW_FEED };
bool history_view_read(HistoryReader *reader, time_t now, int window_days, ViewFigures figures,
                       HistoryView *view);

// Puts the view's figures into the rows of list (every row's history
// figures 0 first) and the sum of their window counts into *window_total.
// False when there was no memory for the join.
bool history_view_fill(const HistoryView *view, EntryList *list, int64_t *window_total);

// One caller's plays of one tag.
struct CallerPlays {
    std::string name;  // UTF-8, as stored
    std::string tag;
    int64_t plays;
};

// Every pair of a known caller (user_name not null) and a tag, with its
// plays, all time (window_days 0) or within the window. False with reason
// set when the history could not be read.
bool history_callers_read(HistoryReader *reader, time_t now, int window_days,
                          std::vector<CallerPlays> *plays);

// One row of the players' ranking: the name in code page 437 (a character
// with no byte there becomes "?"), the plays of listed doors and the index
// in the list of the door the caller played most (ties: the one listed
// first).
struct PlayerRow {
    std::string name;
    int64_t plays = 0;
    size_t door = 0;
};

// The callers with a play of a door of list, most plays first, ties by name
// (as stored, byte by byte). False when there was no memory.
bool history_players_rank(const std::vector<CallerPlays> *plays, const EntryList *list,
                          std::vector<PlayerRow> *rows);
