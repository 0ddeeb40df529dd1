// The history's writers: the transaction a writer works in, a run's plays
// in one transaction, and a renamed door's rows carried along.
#include "history/history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/files.h"
#include "history/internal.h"
#include "text/cp437.h"

enum {
    // A tag or a name as UTF-8: up to three bytes for each byte of code page 437.
    UTF8_TEXT_CAP = CP437_UTF8_MAX * (HISTORY_TEXT_MAX + 1),
};

// Every run is a connection of its own, and the first connection to open
// a database rebuilds the log's index by reading the whole log (a read and
// a checksum of every frame); it also forgets that the log was folded into
// the database, so SQLite's own checkpoints never let the log start over
// and it grows without end, each run reading all of it. So a run that
// leaves the log at this many frames or more folds it in and empties it,
// unless a reader or a writer is at it (then a later run does). A door run
// adds two or three frames: measured on runs taking turns, every eighth
// run or so paying for the fold and its two syncs costs less than every
// run reading a longer log (at 256 frames the runs took 1.2x the CPU time,
// at 4 and 8 the syncs cost more than they saved).
enum { WAL_FRAMES_MAX = 16 };

// Folding it in and emptying it holds every writer up until the copy and
// its syncs are done: a log longer than this (a build's chunks write
// megabytes) is copied back without the writers' lock instead (SQLite's
// passive checkpoint), and once all of it is in, the next writer starts it
// over from its beginning. 1,024 frames are about 4 MiB.
enum { WAL_TRUNCATE_MAX = 1024 };

// Copies the log back into the database without waiting for anyone or
// holding a writer up; true when all of it is in.
static bool log_copy(HistoryConnection *connection) {
    int frames = 0;
    int copied = 0;
    return sqlite3_wal_checkpoint_v2(connection->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames,
                                     &copied) == SQLITE_OK &&
           copied >= frames;
}

static bool exec(const HistoryConnection *connection, const char *sql, Failure *failure) {
    int code = sqlite3_exec(connection->db, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        failure_from(connection, code, failure);
        return false;
    }
    return true;
}

// Whether the transaction's database is in WAL mode (known once it is read).
static bool journal_is_wal(const HistoryConnection *connection, bool *wal, Failure *failure) {
    sqlite3_stmt *statement = nullptr;
    int code = sqlite3_prepare_v2(connection->db, "PRAGMA journal_mode", -1, &statement, nullptr);
    code = code == SQLITE_OK ? sqlite3_step(statement) : code;
    if (code == SQLITE_ROW) {
        const unsigned char *mode = sqlite3_column_text(statement, 0);
        *wal = mode != nullptr && std::strcmp(reinterpret_cast<const char *>(mode), "wal") == 0;
    } else {
        failure_from(connection, code, failure);
    }
    sqlite3_finalize(statement);
    return code == SQLITE_ROW;
}

// The journal for where the database lies, and the writer's transaction
// with the schema brought up to date. A new database is switched to WAL
// before its first transaction; one that another program made in rollback
// mode is switched after this run's commit (connection->to_wal), so that a
// damaged file the transaction meets is left as it was. HISTORY_NONE for
// an existing-only writer that finds no schema.
static int writer_begin(HistoryConnection *connection, HistoryMode mode, bool fresh, bool network,
                        Failure *failure) {
    const char *setup = network ? "PRAGMA journal_mode=DELETE"
                        : fresh ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL"
                                : "PRAGMA synchronous=NORMAL";
    int version = 0;
    bool wal = network;
    if (!exec(connection, setup, failure) || !exec(connection, "BEGIN IMMEDIATE", failure) ||
        !schema_version(connection, &version, failure) ||
        (!network && !journal_is_wal(connection, &wal, failure))) {
        return HISTORY_FAILED;
    }
    connection->to_wal = !wal;
    if (version == 0 && mode == HISTORY_EXISTING) {
        return HISTORY_NONE;
    }
    int ours = history_schema_version();
    connection->version = version;
    if (version >= ours) {
        return HISTORY_OPEN;
    }
    // Schema steps are not stopped at the deadline; the run's own
    // statements after them have their time afresh.
    connection->bounded = false;
    bool migrated = schema_migrate(connection, version, failure);
    connection->bounded = true;
    clock_gettime(CLOCK_MONOTONIC, &connection->busy_deadline);
    connection->busy_deadline.tv_sec += HISTORY_BUSY_MS / 1000;
    return migrated ? HISTORY_OPEN : HISTORY_FAILED;
}

// Makes the missing database as an empty file of the door user's alone,
// mode 0600 whatever the umask: a user who could read it could hold a
// lock on it or its shared memory and stall every door run's history, or
// a read transaction that keeps the log from starting over. SQLite gives
// its log, shared memory and journal the database's mode, and when root
// runs, its owner; made by root, the database gets the owner and group of
// the directory that holds it, so the board's own user can still write it.
// The errno when it could not be made (0 when it was, or another run made
// it first).
static int database_make(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno == EEXIST ? 0 : errno;
    }
    (void)!fchmod(fd, 0600);  // a umask such as 0277 took the owner's bits too
    char where[FILE_PATH_CAP];
    struct stat dir;
    if (geteuid() == 0 && file_dir_of(path, where, sizeof where) && stat(where, &dir) == 0) {
        (void)!fchown(fd, dir.st_uid, dir.st_gid);
    }
    close(fd);
    return 0;
}

int history_open(HistoryConnection *connection, const char *path, HistoryMode mode,
                 Failure *failure) {
    char real[FILE_PATH_CAP];
    struct stat st;
    if (!history_path(connection, path, real, &st, failure)) {
        return HISTORY_FAILED;
    }
    // An empty file is one whose first run was killed before the schema.
    bool fresh = st.st_mode == 0 || (S_ISREG(st.st_mode) && st.st_size == 0);
    if (fresh && mode != HISTORY_CREATE) {
        return HISTORY_NONE;
    }
    int made = st.st_mode == 0 ? database_make(real) : 0;
    if (made != 0) {
        failure_note(failure, connection_named(connection), made);
        return HISTORY_FAILED;
    }
    int flags = SQLITE_OPEN_READWRITE | (mode == HISTORY_CREATE ? SQLITE_OPEN_CREATE : 0);
    int code = connection_open(connection, real, flags);
    if (code != SQLITE_OK) {
        failure_from(connection, code, failure);
        connection_close(connection);
        return HISTORY_FAILED;
    }
    bool network = path_on_network(real, st.st_mode != 0 ? &st : nullptr);
    // In rollback mode (a database still without its log, or on a network
    // file system) two connections on their way to the write lock meet
    // SQLite's rule against deadlocks, which answers busy at once without
    // the busy handler; nothing has begun then, so the start is tried again
    // until the deadline.
    int result;
    for (int tries = 0;; tries++) {
        result = writer_begin(connection, mode, fresh, network, failure);
        if (result != HISTORY_FAILED ||
            (sqlite3_extended_errcode(connection->db) & 0xFF) != SQLITE_BUSY ||
            !connection_busy_wait(connection, tries)) {
            break;
        }
        if (!sqlite3_get_autocommit(connection->db)) {
            sqlite3_exec(connection->db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    if (result != HISTORY_OPEN) {
        Failure ignored;
        history_close(connection, HISTORY_ROLLBACK, &ignored);
    }
    return result;
}

void fold_close(HistoryConnection *connection) {
    if (connection->db != nullptr && connection->wal_frames >= WAL_FRAMES_MAX) {
        // Without waiting: what was written is committed, and a busy log
        // waits for the next run.
        sqlite3_busy_handler(connection->db, nullptr, nullptr);
        // A long log is copied back first without the writers' lock; what
        // the emptying then copies under it is only what came since. A log
        // copied whole but not emptied (a writer at it) starts over at the
        // next write.
        bool copied = connection->wal_frames > WAL_TRUNCATE_MAX && log_copy(connection);
        if (sqlite3_wal_checkpoint_v2(connection->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                      nullptr) == SQLITE_OK ||
            copied) {
            connection->wal_frames = 0;
        }
    }
}

// Another program made the file in rollback mode: from now on it is in
// WAL mode, so that a reader no longer holds up the writers. A reader at
// it now keeps it as it is until a later run.
static void wal_switch(HistoryConnection *connection) {
    sqlite3_busy_handler(connection->db, nullptr, nullptr);
    sqlite3_exec(connection->db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
}

bool history_close(HistoryConnection *connection, HistoryEnd end, Failure *failure) {
    sqlite3 *db = connection->db;
    bool committed = end == HISTORY_ROLLBACK || exec(connection, "COMMIT", failure);
    if (!sqlite3_get_autocommit(db)) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (committed && end == HISTORY_COMMIT && connection->to_wal) {
        wal_switch(connection);
    }
    if (committed) {
        fold_close(connection);
    }
    connection_close(connection);
    return committed;
}

// One chunk of folding in a write transaction of its own, begun within
// wait_ms or not at all. FOLD_MORE also when the lock was not had.
static int fold_transaction(HistoryConnection *connection, const HistoryRules *rules, int64_t limit,
                            long wait_ms, Failure *failure) {
    clock_gettime(CLOCK_MONOTONIC, &connection->busy_deadline);
    connection->busy_deadline.tv_nsec += wait_ms * 1000000L;
    if (connection->busy_deadline.tv_nsec >= 1000000000L) {
        connection->busy_deadline.tv_sec += 1;
        connection->busy_deadline.tv_nsec -= 1000000000L;
    }
    sqlite3 *db = connection->db;
    int code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        return (code & 0xFF) == SQLITE_BUSY
                   ? FOLD_MORE
                   : (failure_from(connection, code, failure), FOLD_FAILED);
    }
    // Once begun, a chunk's statements are bounded as every other writer's
    // are: no chunk may hold the write lock past another run's wait.
    clock_gettime(CLOCK_MONOTONIC, &connection->busy_deadline);
    connection->busy_deadline.tv_sec += HISTORY_BUSY_MS / 1000;
    FoldState state;
    int result = fold_state(db, &state) ? FOLD_NOTHING : FOLD_FAILED;
    if (result != FOLD_FAILED && rules != nullptr && state.rules != rules_text(rules)) {
        result = fold_reset(db, rules) ? FOLD_MORE : FOLD_FAILED;
    } else if (result != FOLD_FAILED && state.changes > FOLD_CHANGES_MAX) {
        // So many changes that building again is quicker than applying them.
        HistoryRules stored;
        result = rules_read(db, &stored) && fold_reset(db, &stored) ? FOLD_MORE : FOLD_FAILED;
    } else if (result != FOLD_FAILED) {
        result = fold_chunk(db, limit);
    }
    // SQLite ends a transaction itself on some errors (out of memory among
    // them): a chunk that went on after one would have written outside it.
    if (result != FOLD_FAILED && sqlite3_get_autocommit(db) != 0) {
        result = FOLD_FAILED;
    }
    if (result == FOLD_FAILED) {
        failure_from_message(connection, failure);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return FOLD_FAILED;
    }
    code = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        failure_from(connection, code, failure);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return FOLD_FAILED;
    }
    return result;
}

static long long monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000LL + now.tv_nsec / 1000000;
}

bool fold_some(HistoryConnection *connection, const HistoryRules *rules, int chunks, int64_t limit,
               long wait_ms, Failure *failure) {
    if (rules != nullptr) {
        // A look first, as the caller's statements are bounded: a history
        // that cannot even be looked at is not folded into.
        FoldState state;
        if (!fold_state(connection->db, &state)) {
            failure_from_message(connection, failure);
            return false;
        }
        // A run that builds the summaries whole takes even a short tail.
        bool all = chunks == INT32_MAX;
        if (state.rules == rules_text(rules) && !fold_due(&state) && !(all && state.tail > 0)) {
            return true;  // nothing worth a transaction
        }
    }
    int result = FOLD_MORE;
    long long held_ms = 0;
    for (int i = 0; i < chunks && result == FOLD_MORE; i++) {
        if (held_ms >= FOLD_HOLD_MS) {
            struct timespec pause = {0, FOLD_YIELD_MS * 1000000L};
            nanosleep(&pause, nullptr);
            held_ms = 0;
        }
        long long start = monotonic_ms();
        result = fold_transaction(connection, rules, limit, wait_ms, failure);
        held_ms += monotonic_ms() - start;
        // A long fold copies its log back as it goes, so that no door run
        // after it has megabytes to copy under the writers' lock.
        if (connection->wal_frames > WAL_TRUNCATE_MAX && log_copy(connection)) {
            connection->wal_frames = 0;
        }
    }
    if (result == FOLD_FAILED) {
        return false;  // what is left of the caller's time is all it gets
    }
    // The statements after the folds have their time afresh, as a run's
    // own statements after a schema step do.
    clock_gettime(CLOCK_MONOTONIC, &connection->busy_deadline);
    connection->busy_deadline.tv_sec += HISTORY_BUSY_MS / 1000;
    return true;
}

bool fold_due(const FoldState *state) {
    return state->changes > 0 || state->tail >= FOLD_TAIL;
}

long long history_now() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec);
}

// Binds a code page 437 text as UTF-8, or NULL when it is empty. The text
// lands in utf8 (capacity UTF8_TEXT_CAP), which must outlive the step.
static int bind_text(sqlite3_stmt *statement, int column, const char *text, char *utf8) {
    if (text == nullptr || text[0] == '\0') {
        return sqlite3_bind_null(statement, column);
    }
    cp437_to_utf8_bounded(text, utf8, UTF8_TEXT_CAP);
    return sqlite3_bind_text(statement, column, utf8, -1, SQLITE_STATIC);
}

static int bind_number(sqlite3_stmt *statement, int column, long long value, bool known) {
    return known ? sqlite3_bind_int64(statement, column, value)
                 : sqlite3_bind_null(statement, column);
}

static int play_insert(sqlite3_stmt *statement, const Play *play) {
    char tag[UTF8_TEXT_CAP];
    char name[UTF8_TEXT_CAP];
    int code = sqlite3_reset(statement);
    code = code != SQLITE_OK ? code : sqlite3_bind_int64(statement, 1, play->at);
    code = code != SQLITE_OK ? code : bind_text(statement, 2, play->tag, tag);
    code = code != SQLITE_OK ? code : bind_number(statement, 3, play->node, play->node > 0);
    code = code != SQLITE_OK ? code
                             : bind_number(statement, 4, play->user_number, play->user_number > 0);
    code = code != SQLITE_OK ? code : bind_text(statement, 5, play->user_name, name);
    code = code != SQLITE_OK ? code : bind_number(statement, 6, play->seconds, play->seconds >= 0);
    code = code != SQLITE_OK ? code : sqlite3_step(statement);
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

// The end of a writer's one statement: its failure told when code is not
// SQLITE_OK, the statement finalized, the transaction committed (or, after
// a failure, rolled back) and the connection closed. True when committed.
static bool writer_end(HistoryConnection *connection, sqlite3_stmt *statement, int code,
                       Failure *failure) {
    if (code != SQLITE_OK) {
        failure_from(connection, code, failure);
    }
    sqlite3_finalize(statement);
    return history_close(connection, code == SQLITE_OK ? HISTORY_COMMIT : HISTORY_ROLLBACK,
                         failure) &&
           code == SQLITE_OK;
}

// The log's size, when a reader has kept it from starting over for long.
static void log_note(HistoryConnection *connection, HistoryNotes *notes) {
    if (connection->wal_frames < HISTORY_LOG_WARN_PAGES) {
        return;
    }
    int n = std::snprintf(notes->log, sizeof notes->log, "%s-wal", connection_named(connection));
    struct stat st;
    if (n > 0 && static_cast<size_t>(n) < sizeof notes->log && stat(notes->log, &st) == 0) {
        notes->log_bytes = static_cast<long long>(st.st_size);
    }
}

bool history_record(const char *path, const Play *plays, size_t count, HistoryNotes *notes,
                    Failure *failure) {
    *notes = HistoryNotes();
    HistoryConnection connection;
    if (history_open(&connection, path, HISTORY_CREATE, failure) != HISTORY_OPEN) {
        return false;
    }
    sqlite3_stmt *statement = nullptr;
    int code = sqlite3_prepare_v2(connection.db,
                                  "INSERT INTO plays (at, tag, node, user_number, user_name, "
                                  "seconds) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                  -1, &statement, nullptr);
    for (size_t i = 0; i < count && code == SQLITE_OK; i++) {
        code = play_insert(statement, &plays[i]);
    }
    // A schema of this version or older (now brought up to it) must have
    // every trigger of the summaries; a newer one keeps its own. The same
    // look says whether the summaries' work is due.
    bool due = false;
    bool building = false;
    if (code == SQLITE_OK && connection.version <= history_schema_version() &&
        !summary_door_look(&connection, sqlite3_last_insert_rowid(connection.db), &due, &building,
                           notes->missing_triggers, sizeof notes->missing_triggers)) {
        code = sqlite3_errcode(connection.db);
    }
    sqlite3_finalize(statement);
    // The run's rows come first: the summaries' work, when some is due, is
    // a transaction of its own after them, which may fail or find the
    // history busy without costing a row.
    if (code != SQLITE_OK) {
        failure_from(&connection, code, failure);
    }
    bool recorded = code == SQLITE_OK && exec(&connection, "COMMIT", failure);
    if (!sqlite3_get_autocommit(connection.db)) {
        sqlite3_exec(connection.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (recorded && connection.to_wal) {
        wal_switch(&connection);
    }
    if (recorded && due) {
        Failure ignored = {};
        // Only when nobody else writes: a door run that waited for the
        // lock to fold would hold up the others (a build under way, the
        // other nodes' rows) for plays the next run folds as well.
        fold_some(&connection, nullptr, 1, FOLD_CHUNK, 0, &ignored);
    }
    if (recorded) {
        fold_close(&connection);
        // While the summaries are built whole the log is long with the
        // build's chunks, and no reader is to blame for it.
        if (!building) {
            log_note(&connection, notes);
        }
    }
    if (notes->missing_triggers[0] != '\0' || notes->log_bytes > 0) {
        std::snprintf(notes->database, sizeof notes->database, "%s", connection_named(&connection));
    }
    connection_close(&connection);
    return recorded;
}

bool history_rename(const char *path, const char *old_tag, const char *new_tag, Failure *failure) {
    HistoryConnection connection;
    int opened = history_open(&connection, path, HISTORY_EXISTING, failure);
    if (opened != HISTORY_OPEN) {
        return opened == HISTORY_NONE;
    }
    // The sysop's rename runs as long as its rows take: it is no door run.
    connection.bounded = false;
    char old_utf8[UTF8_TEXT_CAP];
    char new_utf8[UTF8_TEXT_CAP];
    sqlite3_stmt *statement = nullptr;
    int code = sqlite3_prepare_v2(connection.db, "UPDATE plays SET tag = ?1 WHERE tag = ?2", -1,
                                  &statement, nullptr);
    code = code != SQLITE_OK ? code : bind_text(statement, 1, new_tag, new_utf8);
    code = code != SQLITE_OK ? code : bind_text(statement, 2, old_tag, old_utf8);
    code = code != SQLITE_OK ? code : sqlite3_step(statement);
    code = code == SQLITE_DONE ? SQLITE_OK : code;
    return writer_end(&connection, statement, code, failure);
}
