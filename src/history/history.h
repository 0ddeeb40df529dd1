// Play history: who played which door, when, and for how long.
//
// Every counted use becomes one row of the table plays in an SQLite
// database, the program directory's "quorvel.db" (beside the entry file);
// every call here takes the database's path, so that histories of more
// than one directory can be open at once:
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
// Each connection keeps its own state (the deadline of its wait for a busy
// database, the frames its commits left in the log) in a HistoryConnection,
// which SQLite's callbacks are given.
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
// are reported by return value and a Failure (failure.h) naming the
// database by its real directory, with SQLite's reason or the errno.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "failure/failure.h"

struct EntryList;

enum {
    HISTORY_BUSY_MS = 5000,  // longest wait for a database another process holds
    HISTORY_TEXT_MAX = 127,  // bytes of code page 437 a tag or a caller's name is recorded with
};

struct sqlite3;

// One open database and the state its callbacks keep.
struct HistoryConnection {
    sqlite3 *db = nullptr;
    char path[FAILURE_PATH_CAP] = "";    // the database as failures name it
    struct timespec busy_deadline = {};  // the end of the wait for a busy database
    int wal_frames = 0;                  // frames in the log after the last commit
};

// ---------------------------------------------------------------------------
// The rules: which plays the views count (quorvel.conf). Every play is
// recorded; the views leave out the plays of an excluded user number, the
// plays recorded under an excluded name (matched whole, A-Z and a-z alike,
// every other byte exact) and the plays whose known seconds are under the
// minimum (a play of unknown time is never cut). The summaries follow the
// rules the last view was built with: a view run with other rules builds
// them again (in short transactions: no other run waits long for it).
struct HistoryRules {
    std::vector<long long> users;    // excluded user numbers
    std::vector<std::string> names;  // excluded names, UTF-8
    long long minimum = 0;           // seconds; 0 for no minimum
};

// ---------------------------------------------------------------------------
// The plays

// One counted use. The caller's node and user number are 0 when unknown,
// the name "" (each is then NULL in the row); texts past HISTORY_TEXT_MAX
// bytes are recorded cut.
struct Play {
    long long at;           // Unix seconds, UTC
    const char *tag;        // code page 437, as counted
    long long node;         // from the drop file, or 0
    long long user_number;  // from the drop file, or 0
    const char *user_name;  // code page 437, from the drop file, or ""
    long long seconds;      // time in the door; negative when unknown
};

// Records count plays in one transaction in the history at path, making
// the database and its schema when there is none. True when every row was
// committed; false, with *failure filled, when none was.
bool history_record(const char *path, const Play *plays, size_t count, Failure *failure);

// Gives the rows of old_tag to new_tag (both code page 437), one UPDATE in
// an existing history; a missing database or one without the schema is
// left alone and is no failure. False, with *failure filled, when the rows
// could not be changed.
bool history_rename(const char *path, const char *old_tag, const char *new_tag, Failure *failure);

// ---------------------------------------------------------------------------
// What opening the history gives. The writers' transaction is in
// history/internal.h; the views read through their own read-only
// connection (below).

enum HistoryOpen {
    HISTORY_FAILED = -1,  // the reason says why; nothing is open
    HISTORY_NONE = 0,     // no history: nothing was opened
    HISTORY_OPEN = 1,
};

// ---------------------------------------------------------------------------
// The views: what the bulletins and the feed show of the play history.
//
// history_read_open opens the database and creates nothing. A missing
// file, an empty one, or one whose schema was never made is no history:
// every figure is 0 and nothing is played. A file that cannot be read
// (damaged, not a regular file, no permission, busy past the wait) fails
// with the reason; the caller says so.
//
// The figures are those of a scan of plays with the reader's rules
// applied, however they are had: a history of schema version 3 from its
// summaries (summary.cpp) and the plays not yet folded into them; an
// older one, or one whose summaries follow other rules and that this run
// may not write, from plays alone. Before it reads, a reader that may
// write folds waiting plays in and, when its rules are not those the
// summaries follow, starts building them again; it does at most what its
// budget allows, each chunk a short transaction of its own, so that no
// other run waits on it for long. Then every figure comes from one read
// transaction, which history_read_close ends.
//
// A period is the plays whose at is a number of seconds from 0 on within
// [from, to); a play without such a time counts in all-time figures only.
// The figures are read per tag as stored (UTF-8) and then joined with an
// entry list, whose tags are code page 437: plays of a tag that no entry
// has (a deleted door, a mistyped tag) are left out, and an entry whose tag
// appears twice gets them at its first place only. They allocate (a few
// dozen bytes per door or caller); nothing here throws or writes to the
// terminal.

// How much of the summaries' work a reader may do before it reads.
enum HistoryFoldBudget {
    HISTORY_FOLD_NONE,  // none: read as the file is
    HISTORY_FOLD_SOME,  // a few short chunks (a door run's view)
    HISTORY_FOLD_ALL,   // until the summaries are whole (a run of the sysop's or of cron)
};

// How a reader counts, once open.
enum HistorySource {
    SOURCE_PLAYS = 0,      // from plays alone
    SOURCE_SUMMARIES = 1,  // from the summaries and the plays after them
};

struct HistoryReader {
    HistoryConnection connection;
    int version = 0;       // PRAGMA user_version
    Failure failure = {};  // why it could not be read
    // Set before history_read_open:
    HistoryRules rules;  // the rules the figures follow
    int budget = HISTORY_FOLD_SOME;
    // What history_read_open found:
    int source = SOURCE_PLAYS;
    int tail = 0;            // which plays follow the summaries (views.cpp)
    bool own_rules = false;  // the rules are in the reader's own table, not the summaries'
    bool reading = false;    // the read transaction is open
};

// One of HistoryOpen, for the database at path.
int history_read_open(HistoryReader *reader, const char *path);
void history_read_close(HistoryReader *reader);

// A period: the plays with from <= at < to (to HISTORY_NO_END for no end).
enum : int64_t { HISTORY_NO_END = INT64_MAX };
struct HistoryPeriod {
    int64_t from = 0;
    int64_t to = HISTORY_NO_END;
};

// What the history says of one tag (UTF-8, as stored).
struct TagFigures {
    int64_t window = 0;          // plays within the period
    int64_t window_seconds = 0;  // their known seconds
    int64_t window_timed = 0;    // those of them whose seconds are known
    int64_t window_players = 0;  // the distinct callers among them (asked for)
    int64_t plays_7d = 0;
    int64_t plays_30d = 0;
    int64_t plays = 0;    // all time
    int64_t players = 0;  // distinct callers, all time
    int64_t seconds = 0;  // known seconds, all time
    int64_t timed = 0;    // plays with known seconds, all time
    bool played = false;  // last_at holds the latest play with a time
    int64_t last_at = 0;
};

struct HistoryView {
    std::map<std::string, TagFigures> doors;
    bool has_since = false;  // since holds the earliest play of all
    int64_t since = 0;
    int64_t period_players = 0;  // distinct callers of the period (asked for)
};

// What a view asks for.
struct HistoryAsk {
    bool window = false;  // the period's figures
    HistoryPeriod period;
    bool window_players = false;  // and its distinct callers, per door and in all
    bool feed = false;            // the 7- and 30-day plays, the all-time figures, since
    int64_t now = 0;              // for the 7 and 30 days
};

// Reads what ask asks into *view (emptied first). A reader with no history
// gives an empty view. False with the reader's failure set when the history
// could not be read. The history is read before the entry list is loaded,
// so that no store lock is held while SQLite may wait for a busy database.
bool history_figures_read(HistoryReader *reader, const HistoryAsk *ask, HistoryView *view);

// Puts the view's figures into the rows of list (every row's history
// figures 0 first) and the sum of their window counts into *window_total.
void history_view_fill(const HistoryView *view, EntryList *list, int64_t *window_total);

// One row of the players' ranking: the name in code page 437 (a character
// with no byte there becomes "?"), the plays of the listed doors and
// their known seconds, and the index in the list of the door the caller
// played most.
struct PlayerRow {
    std::string name;
    int64_t plays = 0;
    int64_t seconds = 0;
    size_t door = 0;
};

// The players' ranking of the period (all time when period is null), in
// the reader's read transaction: one caller is the board's user number
// where the drop file gave one and the name otherwise, shown by the name of
// its latest play with a name (of all time, by at); a caller known by no
// name has no row. Counted are its plays of the doors of tags (UTF-8, in
// list order; a tag listed twice counts at its first place); its door is
// the one it played most, of doors played as often the first listed. Most
// plays first, callers with as many by name (as stored, byte by byte).
// Memory stays within a few dozen bytes per caller and door. False with
// the reader's failure set when the history could not be read.
bool history_players_read(HistoryReader *reader, const HistoryPeriod *period,
                          const std::vector<std::string> &tags, std::vector<PlayerRow> *rows);
