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
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "history/history.h"

// ---------------------------------------------------------------------------
// connection.cpp

// The database at path, in real (capacity FAILURE_PATH_CAP) with no link
// at its end, and connection->path set to path. A link at the file is
// followed only as the files layer's rule allows (another user's link
// fails with FAILURE_LINK_REFUSED). *st is what is there (st_mode 0 for
// nothing). False with *failure filled otherwise.
bool history_path(HistoryConnection *connection, const char *path, char *real, struct stat *st,
                  Failure *failure);

// connection->path as failures name it, resolved in place: the real
// directory and the file's own name (or the path as it was, where the
// directory cannot be resolved).
const char *connection_named(HistoryConnection *connection);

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

// Whether path (whose status is *st, when known) is on a network file
// system, where WAL's shared memory does not work.
bool path_on_network(const char *path, const struct stat *st);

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

// summary.cpp: the summaries of schema step 3 (what they are and how they
// follow the plays is told there).
extern const char SUMMARY_SCHEMA[];       // the state, the rules, the changes; v2's summaries gone
extern const char SUMMARY_TABLES[];       // the summaries themselves, empty
extern const char SUMMARY_TABLES_DROP[];  // and gone again, before a rebuild
extern const char SUMMARY_TRIGGERS[];     // the triggers that write the changes
enum { SUMMARY_VERSION = 3 };

// A door run's one look after its rows: whether folding is worth a
// transaction after the play of rowid last_row (changes wait, or the tail
// is FOLD_TAIL plays or more, and no more than FOLD_DOOR_TAIL_MAX) into *due,
// whether a longer tail waits for the runs that build whole into *building, and the triggers of
// the summaries the schema lacks into names (capacity cap, ", " between, "" for none). False when
// the schema could not be read.
bool summary_door_look(const HistoryConnection *connection, int64_t last_row, bool *due,
                       bool *building, char *names, size_t cap);
// The triggers and tables of the summaries the schema lacks, and each
// table there against a recount of the plays folded in, into *health.
// False on SQLite's error (the connection holds it).
bool summary_compare(const HistoryConnection *connection, HistoryHealth *health);
// Inside the caller's transaction: makes the missing triggers, and when a
// summary table was missing or differed (as *found, the recount made
// before the transaction, says) or a trigger was missing, so that changes
// went unwritten, empties the summaries and starts building them afresh
// (the folds after it take every play in); *mended says what. Plays are
// not touched. False on SQLite's error.
bool summary_mend(const HistoryConnection *connection, const HistoryHealth *found,
                  HistoryMended *mended);

// ---------------------------------------------------------------------------
// cells.cpp: values kept past their statement, and the rules.

// One value of a column: its type (SQLITE_INTEGER, SQLITE_FLOAT,
// SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL) and what it holds.
struct Cell {
    int type = 5;  // SQLITE_NULL
    int64_t integer = 0;
    double real = 0;
    std::string bytes;  // a text or a blob
};

struct sqlite3_stmt;

// Column col of the row st is on.
Cell cell_of(sqlite3_stmt *st, int col);
// Binds cell as parameter col (from 1); SQLite's result.
int cell_bind(sqlite3_stmt *st, int col, const Cell &cell);
// A key that tells cells apart as SQLite compares the values of a column
// without affinity: 7 and '7' differ, 7 and 7.0 do not.
std::string cell_key(const Cell &cell);
bool cell_is_number(const Cell &cell);
// The order of two cells as SQLite sorts them with the BINARY collation
// (null, numbers by value, texts, blobs byte by byte): -1, 0 or 1; 0 is
// also what IS says of them.
int cell_compare(const Cell &a, const Cell &b);

enum : int64_t {
    // The times a period counts: a play whose at is a number within these
    // (the years 1697 to 2242) lies in an hour and a day; any other (none,
    // a text, a time far off) counts in all-time figures only, so that no
    // garbage time makes the summaries span millennia.
    HOUR_AT_MIN = -(int64_t{1} << 33),
    HOUR_AT_MAX = int64_t{1} << 33,
    HOUR_SECONDS = 3600,
    DAY_SECONDS = 86400,
};

// The whole second (the floor) of a cell that is a time periods count;
// false for any other.
bool cell_second(const Cell &cell, int64_t *second);

// The floor of a / b, for b > 0.
inline int64_t floor_div(int64_t a, int64_t b) {
    return a / b - (a % b < 0 ? 1 : 0);
}

// The kinds of summary_rules' rows (and of a view's own rules table).
enum { RULE_USER = 1, RULE_NAME = 2, RULE_MINIMUM = 3 };

// The rules as one text, the same for the same rules in any order or
// spelling of case: what summary_state.rules holds.
std::string rules_text(const HistoryRules *rules);
// The distinct exclude rules (a name repeated in another case once).
int rules_count(const HistoryRules *rules);
// Replaces the rows of table (summary_rules, or a view's own) with rules.
bool rules_store(sqlite3 *db, const char *table, const HistoryRules *rules);
// The rules of summary_rules.
bool rules_read(sqlite3 *db, HistoryRules *rules);

// The plays the summaries count, as they were when folded in (for a CTE,
// with the columns of plays and rowid): the folded prefix of plays as it
// stands, less the rows that changes wait for, plus those rows as their
// first waiting change found them (when it took one out; a row its first
// change put in was not there). Read so, the summaries equal their
// recount at any moment, changes waiting or not.
#define FOLDED_PLAYS                                                                            \
    "SELECT p.rowid AS rowid, p.at, p.tag, p.user_number, p.user_name, p.seconds FROM plays p " \
    "WHERE p.rowid <= (SELECT folded FROM summary_state) AND p.rowid NOT IN (SELECT row FROM "  \
    "summary_changes) UNION ALL SELECT c.row, c.at, c.tag, c.user_number, c.user_name, "        \
    "c.seconds FROM summary_changes c JOIN (SELECT row, min(id) AS id FROM summary_changes "    \
    "WHERE row <= (SELECT folded FROM summary_state) GROUP BY row) m ON c.id = m.id WHERE "     \
    "c.sign < 0"

// Whether row R of plays passes the rules of table T (kinds as above).
#define RULES_PASS(R, T)                                                                           \
    "((" R ".user_number IS NULL OR " R ".user_number NOT IN (SELECT value FROM " T                \
    " WHERE kind = 1)) AND (" R ".user_name IS NULL OR " R                                         \
    ".user_name COLLATE NOCASE NOT IN (SELECT value FROM " T " WHERE kind = 2)) AND (typeof(" R    \
    ".seconds) NOT IN ('integer', 'real') OR " R ".seconds >= coalesce((SELECT max(value) FROM " T \
    " WHERE kind = 3), " R ".seconds)))"

// ---------------------------------------------------------------------------
// fold.cpp: folding plays into the summaries, each call inside the
// caller's write transaction.

// What fold_chunk did.
enum FoldResult {
    FOLD_FAILED = -1,  // SQLite failed: roll back
    FOLD_NOTHING = 0,  // there was nothing to fold
    FOLD_DONE = 1,     // it folded the rest
    FOLD_MORE = 2,     // it folded limit plays; more wait
};

// Folds up to limit plays: the changes first, then the tail's next ones.
int fold_chunk(sqlite3 *db, int64_t limit);

// Empties the summaries, to build them again under rules: every play is
// then the tail, folded in as the tail always is.
bool fold_reset(sqlite3 *db, const HistoryRules *rules);

// What summary_state and its neighbours say.
struct FoldState {
    int64_t folded = 0;
    std::string rules;    // the rules' text (rules_text)
    int64_t changes = 0;  // about the changes waiting (their span of ids)
    int64_t tail = 0;     // about the plays after the folded ones
};

// False when there is no summary_state to read.
bool fold_state(sqlite3 *db, FoldState *state);

// ---------------------------------------------------------------------------
// views.cpp: the readers' queries.

// A play's known seconds as the summaries add them (an integer, a real cut
// to whole seconds; any other is none), whether its time is one a period
// counts, and who played it: all over alias p of plays.
#define SECS \
    "CASE WHEN typeof(p.seconds) IN ('integer', 'real') THEN CAST(p.seconds AS INTEGER) END"
#define TIMED_AT "typeof(p.at) IN ('integer', 'real') AND p.at >= -8589934592 AND p.at < 8589934592"
// The whole second (the floor) of a time TIMED_AT passes, and the floor of
// X / N for an integer X of either sign (SQLite's / truncates).
#define AT_SECOND "(CAST(p.at AS INTEGER) - (p.at < CAST(p.at AS INTEGER)))"
#define FLOOR_DIV(X, N) "((" X " - ((" X " % " N ") + " N ") % " N ") / " N ")"
#define CALLER "coalesce(p.user_number, p.user_name)"

// Runs format with the reader's test for the plays after the summaries put
// in for every {T} and its rules' test for every {R}, both over alias p of
// plays, binding values to ?1 on, and hands each row to take. False with
// the reader's failure set when SQLite failed.
bool reader_rows(HistoryReader *reader, const char *format, const int64_t *values, int n,
                 const std::function<void(sqlite3_stmt *)> &take);
// A column as text ("" for none), bytes as stored.
std::string column_text(sqlite3_stmt *st, int column);

// ---------------------------------------------------------------------------
// history.cpp: folding in transactions of its own.

enum : int64_t {
    FOLD_TAIL = 64,             // plays after the folded ones that make a fold due
    FOLD_CHUNK = 2048,          // plays a chunk of a door run's or its view's fold takes
    FOLD_CHUNK_MAX = 16384,     // and of a run that builds the summaries whole
    FOLD_DOOR_TAIL_MAX = 8192,  // the longest tail a door run folds into
    FOLD_SOME_CHUNKS = 4,       // chunks a view of a door run folds at most
    FOLD_WAIT_MS = 250,         // the longest wait for the write lock before a chunk
    FOLD_CHANGES_MAX = 100000,  // changes past which building again is quicker
    // A long fold lets the write lock go for FOLD_YIELD_MS once it has held
    // it FOLD_HOLD_MS in chunks: longer than the longest sleep of another
    // run's busy wait (100 ms), so that every run waiting then finds the
    // lock free at least once, instead of finding the next chunk begun at
    // each try.
    FOLD_HOLD_MS = 400,
    FOLD_YIELD_MS = 150,
};

// Whether state shows folding worth a transaction: changes wait or the
// tail is FOLD_TAIL plays or more.
bool fold_due(const FoldState *state);

// Folds up to chunks chunks of limit plays, each in a write transaction of
// its own begun within wait_ms (FOLD_WAIT_MS, or 0 for a door run's; or
// not at all: the rest waits for a later run). With rules (not null) that are not those of the
// summaries, first empties them to build them under rules. False, with *failure filled, when SQLite
// failed; what was committed before stays.
bool fold_some(HistoryConnection *connection, const HistoryRules *rules, int chunks, int64_t limit,
               long wait_ms, Failure *failure);

// Folds the log into the database when it has grown past its bound: the
// end of a connection that wrote.
void fold_close(HistoryConnection *connection);

// ---------------------------------------------------------------------------
// summary.cpp: the summaries as a whole, for --check and --repair.

// recount.cpp: the number of summaries that differ from a recount of the
// plays folded in (under the stored rules), their names with the rows
// that differ in differs (capacity cap); -1 on SQLite's error.
int recount_differs(sqlite3 *db, char *differs, size_t cap);

// Compares every summary with a recount of the plays folded in (under the
// stored rules): the number of summaries that differ, their names in
// *differs; -1 when SQLite failed. Fold first (summary_build) to check
// the history as it stands: pending changes are not in the summaries yet.
int summary_check(sqlite3 *db, std::string *differs);
// Brings the schema up to date and folds every play in, in transactions
// of their own. False when SQLite failed.
bool summary_build(sqlite3 *db);

// ---------------------------------------------------------------------------
// views.cpp: the figures, as the report's read asks them.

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

// ---------------------------------------------------------------------------
// fold.cpp and fold_write.cpp: what a chunk gathers and writes.

// What plays add to a figure (or take away: every field signed).
struct Delta {
    int64_t plays = 0;
    int64_t seconds = 0;
    int64_t timed = 0;  // plays whose seconds are known
    void add(const Delta &d) {
        plays += d.plays;
        seconds += d.seconds;
        timed += d.timed;
    }
};

// The time of a play in the order "latest" follows: at, then the rowid.
// known is false for a play without a time periods count.
struct Moment {
    bool known = false;
    double at = 0;
    int64_t row = 0;
};

// Whether a comes after b (a known time after none).
bool moment_after(const Moment &a, const Moment &b);
// The moment of a play whose at is at.
Moment moment_of(const Cell &at, int64_t row);

// One door's part of a chunk.
struct DoorFold {
    Cell tag;
    int64_t id = 0;
    Delta all;
    std::map<int64_t, Delta> hours;  // the plays that lie in an hour, by hour
    Moment first_in, last_in;        // the earliest and latest play taken in
    Moment first_out, last_out;      // and taken out
    int64_t players = 0;             // callers that begin or cease to have a play of it
};

// One caller's part of a door's.
struct PairFold {
    Cell caller;
    size_t door = 0;  // index into Fold::doors
    Delta delta;
};

// One caller's plays under one name.
struct NameFold {
    Cell caller;
    Cell name;
    int64_t plays = 0;
    Moment latest_in, latest_out;
};

// The whole of one chunk, gathered before anything is written.
struct Fold {
    std::vector<DoorFold> doors;
    std::map<std::string, size_t> door_of;  // by cell_key of the tag
    std::map<std::string, PairFold> pairs;  // by caller key, a zero byte, door index
    std::map<std::string, NameFold> names;  // by caller key, a zero byte, name
    std::map<std::string, int64_t> caller_ids;
};

// A statement of a chunk, prepared at its first reset (a chunk prepares
// only the statements its plays need) and run as often as needed. sql
// must outlive it.
class Statement {
   public:
    Statement(sqlite3 *db, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *get() {
        return st_;
    }
    bool reset();  // ready for binding; false when it could not be prepared
    // A binding that fails (SQLite out of memory) makes the next step fail
    // with its result: no statement runs with a parameter left unbound.
    void bind(int col, int64_t value);
    void bind(int col, const Cell &cell);
    int step();  // SQLite's result
    bool run();  // a statement that returns no row: true when it was done

   private:
    sqlite3 *db_;
    const char *sql_;
    sqlite3_stmt *st_ = nullptr;
    int code_ = -1;      // SQLite's result of the preparing; -1 before it
    int bind_code_ = 0;  // the first binding since the reset that failed (out of memory)
};

// Writes a gathered chunk into the summaries, summary_state already
// moved on for it: the ids, the callers' and names' rows, each door's
// hours, days and totals, and the first and last play of a door that lost
// one, looked up again. False on SQLite's error (roll back).
bool fold_apply(sqlite3 *db, Fold *fold);
