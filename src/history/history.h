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
// which SQLite's callbacks are given. The deadline bounds the statements of
// a door run and of the views too (through SQLite's progress handler), so
// that no trigger or query that never ends can hang a run: what runs past
// it is stopped as interrupted. Schema steps and a sysop's --check and
// --repair are not stopped.
//
// The database is in WAL mode with synchronous=NORMAL (a committed row
// survives the process's death at any moment) and the write-ahead log is
// left for the next run rather than folded in at every close; on a network
// file system (NFS, SMB/CIFS), where WAL's shared memory does not work, it
// uses the rollback journal. The database is made with mode 0600, the door
// user's alone, and SQLite's files beside it take its mode. A busy database
// is waited for at most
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
#include <string>
#include <vector>

#include "failure/failure.h"
#include "report/report.h"

enum {
    HISTORY_BUSY_MS = 5000,  // longest wait for a database another process holds
    HISTORY_TEXT_MAX = 127,  // bytes of code page 437 a tag or a caller's name is recorded with
    // Pages in the log (about 4 MiB of 4,096-byte pages) past which a run
    // says the log grows: a run folds it in at 256, so only a reader that
    // held on across some 150 door runs lets it come this far.
    HISTORY_LOG_WARN_PAGES = 1024,
    HISTORY_NAMES_CAP = 160,  // a list of the summaries' parts and their counts, ", " between
};

struct sqlite3;

// One open database and the state its callbacks keep.
struct HistoryConnection {
    sqlite3 *db = nullptr;
    char path[FAILURE_PATH_CAP] = "";    // the database as failures name it
    struct timespec busy_deadline = {};  // the end of the wait for a busy database
    int wal_frames = 0;                  // frames in the log after the last commit
    bool to_wal = false;                 // a writer's history on a local disk not yet in WAL mode
    bool bounded = true;  // statements stop at busy_deadline (not a schema step or a check)
    int version = 0;      // the schema's version a writer found, before its steps
};

// ---------------------------------------------------------------------------
// The rules: which plays the views count (report.h's PlayRules, from
// quorvel.conf). Every play is recorded; the rules change what the views
// count, never what plays holds. The summaries follow the rules the last
// view was built with: a view run with other rules builds them again (in
// short transactions: no other run waits long for it).
using HistoryRules = PlayRules;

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

// What a commit found beside its rows, for the run to tell: the log's size
// when it has grown past HISTORY_LOG_WARN_PAGES pages, and the triggers
// the schema lacks. The log starts over
// once its pages are folded into the database, which no run can do while a
// reader (an sqlite3 shell or a script holding a read transaction) still
// reads an older state: then every commit makes it longer.
struct HistoryNotes {
    long long log_bytes = 0;          // the log's size, or 0 when it is not past the mark
    char log[FAILURE_PATH_CAP] = "";  // the log's path, as failures name the database
    // Triggers of the summaries that the schema lacks (", " between): the
    // summaries then no longer follow the plays, until a repair.
    char missing_triggers[HISTORY_NAMES_CAP] = "";
    char database[FAILURE_PATH_CAP] = "";  // the database, as failures name it
};

// The current second in Unix time, read from the precise clock: time() may
// read a coarse one that lags by up to a tick, so that a play a moment
// after midnight would be recorded in the day before.
long long history_now();

// Records count plays in one transaction in the history at path, making
// the database and its schema when there is none. True when every row was
// committed (*notes then says what else the run should tell); false, with
// *failure filled, when none was.
bool history_record(const char *path, const Play *plays, size_t count, HistoryNotes *notes,
                    Failure *failure);

// ---------------------------------------------------------------------------
// The check: what a sysop's --check finds, and what --repair mends. A door
// run meets only the pages its own statements read, so damage elsewhere in
// the file, an edited summary or a dropped trigger are the check's to find
// (a door run says only that a trigger is missing).

// What the check found. The history is whole when SQLite's integrity_check
// finds nothing wrong and, at this program's schema version, every trigger
// and summary table is there and each summary equals a recount of plays.
// At another version (1: not migrated yet; a newer one) only the file is
// checked.
struct HistoryHealth {
    int version = 0;                              // PRAGMA user_version
    long long plays = 0;                          // rows of plays (not counted when damaged)
    int problems = 0;                             // integrity_check's findings, up to 100
    char first_problem[FAILURE_REASON_CAP] = "";  // the first of them, in SQLite's words
    char missing_triggers[HISTORY_NAMES_CAP] = "";
    char missing_tables[HISTORY_NAMES_CAP] = "";
    char differing[HISTORY_NAMES_CAP] = "";  // "door_days (2 rows), ..."
};

bool history_whole(const HistoryHealth *health);

// The schema's version this program makes: the last step's user_version.
int history_schema_version();

// Checks the history at path, read-only, every page and every summary;
// damage found is looked for once more, on a connection of its own, and
// is damage only when found again. HISTORY_NONE for no history (nothing
// to check), HISTORY_OPEN with
// *health filled, HISTORY_FAILED with *failure filled when it could not be
// read at all.
int history_check(const char *path, HistoryHealth *health, Failure *failure);

// What a repair did: the schema brought up to this program's version (its
// summaries built), or the summary tables made and filled afresh from the
// plays, and the missing triggers made.
struct HistoryMended {
    bool migrated = false;
    bool rebuilt = false;
    char tables[HISTORY_NAMES_CAP] = "";    // summary tables that were missing
    char triggers[HISTORY_NAMES_CAP] = "";  // triggers made
};

// Mends the summaries and their triggers of the history at path (never
// plays, never a newer schema's), as *found (history_check's findings just
// before) calls for: the missing triggers made and the summaries emptied
// in one short transaction, then built again in chunks of a short
// transaction each, so that the other nodes' runs go on meanwhile.
// HISTORY_NONE for no history, HISTORY_OPEN when done (*mended says what),
// HISTORY_FAILED with *failure filled when it could not be finished (the
// summaries are then right as far as they were built, and the next runs
// build the rest). A damaged file is the caller's to refuse: SQLite mends
// no pages.
int history_repair(const char *path, const HistoryHealth *found, HistoryMended *mended,
                   Failure *failure);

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
// The views: what a report shows of the play history.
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
// A period is the plays whose at is a number of seconds within [from, to)
// (and within the years 1697 to 2242); a play without such a time counts
// in all-time figures only. The figures are read per tag as stored
// (UTF-8); the report's build joins them with the tally. They allocate (a
// few dozen bytes per door or caller); nothing here throws or writes to
// the terminal.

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
    int tail = 0;             // which plays follow the summaries (views.cpp)
    bool tail_short = false;  // few enough to be read by rowid
    bool own_rules = false;   // the rules are in the reader's own table, not the summaries'
    bool reading = false;     // the read transaction is open
};

// Whether the rules let a view count a play of user_number (0: none),
// name (name_len bytes of UTF-8; null: none) and seconds (timed false:
// unknown, which no minimum leaves out). The views apply it to every row,
// and the report's build to the run's own plays.
bool history_rules_pass(const PlayRules *rules, long long user_number, const char *name,
                        size_t name_len, bool timed, double seconds);

// One of HistoryOpen, for the database at path.
int history_read_open(HistoryReader *reader, const char *path);
void history_read_close(HistoryReader *reader);

// A period: the plays with from <= at < to (to HISTORY_NO_END for no end).
enum : int64_t { HISTORY_NO_END = INT64_MAX };
struct HistoryPeriod {
    int64_t from = 0;
    int64_t to = HISTORY_NO_END;
};

// Reads what request asks (report.h), in one read transaction that stays
// open until history_read_close, as the reader's rules let the views
// count: the figures of a bounded period (each door's plays, their known
// seconds and timed plays; with a rank key other than plays or the time
// figures each door's distinct callers and those of every door; and which of
// caller's tags the caller played in it), with figures every door's
// figures at request->now and the first play of all, and which of
// caller's tags the caller played (caller may be null). The players' ranking is read after the
// tally, in the same transaction (history_players_read). A reader with no history gives an empty
// history. False, with the reader's failure set and *history empty, when the history could not be
// read. The history is opened before the tally, so that no store lock is held while SQLite may wait
// for a busy database; reads in a read transaction already begun never wait.
bool history_report_read(HistoryReader *reader, const ReportRequest *request,
                         const ReportCaller *caller, ReportHistory *history);

// One row of the players' ranking: the name in code page 437 (a character
// with no byte there becomes "?"), the plays of the listed doors and
// their known seconds (and how many of them are timed), and the index in
// tags of the door the caller played most.
struct PlayerRow {
    std::string name;
    int64_t plays = 0;
    int64_t seconds = 0;
    int64_t timed = 0;  // the plays whose time is known
    size_t door = 0;
};

// The run's own plays, which its history does not hold yet: the caller as
// the drop file gave it (user number 0 and name "" unknown), the tags it
// counted (UTF-8) and its seconds (negative: unknown), at its time.
struct PlayerPlays {
    long long user_number = 0;
    std::string name;
    std::vector<std::string> tags;
    long long seconds = -1;
    long long at = 0;
};

// The players' ranking of the period (all time when period is null), in
// the reader's read transaction, with own's plays added (own may be null;
// they count as the reader's rules let them): one caller is the board's
// user number where the drop file gave one and the name otherwise, shown
// by the name of its latest play with a name (of all time, by at); a
// caller known by no name has no row. Counted are its plays of the doors
// of tags (UTF-8, in the order of the ranking; a tag listed twice counts at
// its first place); its door is the one it played most, of doors played as
// often the first. Most plays first, callers with as many by name (as
// stored, byte by byte), then by user number (a caller by name first).
// Memory stays within a few dozen bytes per caller
// and door. False with the reader's failure set when the history could not
// be read.
bool history_players_read(HistoryReader *reader, const HistoryPeriod *period,
                          const std::vector<std::string> &tags, const PlayerPlays *own,
                          std::vector<PlayerRow> *rows);
