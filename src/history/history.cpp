// The history database: opening it the one safe way, writing a run's plays
// in one transaction, and carrying a renamed door's rows.
#include "history/history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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
    UTF8_TEXT_CAP = CP437_UTF8_MAX * CALLER_NAME_CAP,
};

// File systems whose locks or shared memory WAL cannot rely on (statfs's
// f_type): NFS, SMB, CIFS and SMB2.
static const long NETWORK_FILE_SYSTEMS[] = {0x6969, 0x517B, 0xFF534D42, 0xFE534D42};

// The end of the wait for a busy database, for the connection open now.
// One connection is open at a time, so one deadline serves.
static struct timespec busy_deadline;

// The frames in the write-ahead log after the connection's last commit.
static int wal_frames;

// Every run is a connection of its own, and the first connection to open
// a database rebuilds the log's index by reading the whole log; it also
// forgets that the log was folded into the database, so SQLite's own
// checkpoints never let the log start over and it grows without end, each
// run reading all of it. So a run that leaves the log at this many frames
// or more folds it in and empties it (about one run in fifty), unless a
// reader or a writer is at it (then a later run does).
enum { WAL_FRAMES_MAX = 256 };

// Takes the place of SQLite's automatic checkpoint: the count only.
static int wal_counted(void *frames, sqlite3 *, const char *, int count) {
    *static_cast<int *>(frames) = count;
    return SQLITE_OK;
}

static long long ms_until(const struct timespec *deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline->tv_sec - now.tv_sec) * 1000LL + (deadline->tv_nsec - now.tv_nsec) / 1000000;
}

// SQLite's busy handler: sleeps a little longer each time, as SQLite's own
// timeout does, until the deadline of the whole open has passed.
static int busy_wait(void *deadline, int tries) {
    static const int DELAYS_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    long long left = ms_until(static_cast<const struct timespec *>(deadline));
    if (left <= 0) {
        return 0;
    }
    const int steps = static_cast<int>(sizeof DELAYS_MS / sizeof DELAYS_MS[0]);
    long long delay = tries < steps ? DELAYS_MS[tries] : DELAYS_MS[steps - 1];
    delay = delay < left ? delay : left;
    struct timespec pause = {static_cast<time_t>(delay / 1000),
                             static_cast<long>(delay % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
    return 1;
}

void failure_from(sqlite3 *db, int code, HistoryFailure *failure) {
    failure->foreign_link = false;
    int primary = code & 0xFF;
    int error = db != nullptr ? sqlite3_system_errno(db) : 0;
    if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && error != 0) {
        std::snprintf(failure->reason, sizeof failure->reason, "%s", std::strerror(error));
    } else if (primary == SQLITE_BUSY) {
        std::snprintf(failure->reason, sizeof failure->reason, "%s (waited %d s)",
                      sqlite3_errstr(code), HISTORY_BUSY_MS / 1000);
    } else {
        std::snprintf(failure->reason, sizeof failure->reason, "%s",
                      db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    }
}

static void failure_text(HistoryFailure *failure, bool foreign_link, const char *reason) {
    failure->foreign_link = foreign_link;
    std::snprintf(failure->reason, sizeof failure->reason, "%s", reason);
}

// The path is made free of links so that SQLite may open it refusing any.
bool history_path(const char *dir, char *real, struct stat *st, HistoryFailure *failure) {
    char at[FILE_PATH_CAP];
    char path[FILE_PATH_CAP];
    if (realpath(dir[0] != '\0' ? dir : ".", at) == nullptr) {
        failure_text(failure, false, std::strerror(errno));
        return false;
    }
    int n = std::snprintf(path, sizeof path, "%s%squorvel.db", at,
                          std::strcmp(at, "/") == 0 ? "" : "/");
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        failure_text(failure, false, std::strerror(ENAMETOOLONG));
        return false;
    }
    FileError error = {};
    errno = 0;
    if (!file_resolve(path, at, sizeof at, st, &error)) {
        failure_text(failure, error.error == FILE_LINK_REFUSED,
                     error.error == FILE_LINK_REFUSED
                         ? "is a link made by another user; not followed"
                         : std::strerror(error.error));
        return false;
    }
    if (std::strcmp(at, path) == 0) {
        std::memcpy(real, path, std::strlen(path) + 1);
        return true;
    }
    // A link led elsewhere: that directory may be reached through links too.
    char where[FILE_PATH_CAP];
    const char *slash = std::strrchr(at, '/');
    const char *name = slash != nullptr ? slash + 1 : at;
    if (!file_dir_of(at, path, sizeof path) || realpath(path, where) == nullptr) {
        failure_text(failure, false, std::strerror(errno != 0 ? errno : ENAMETOOLONG));
        return false;
    }
    n = std::snprintf(real, FILE_PATH_CAP, "%s%s%s", where, std::strcmp(where, "/") == 0 ? "" : "/",
                      name);
    if (n < 0 || n >= FILE_PATH_CAP) {
        failure_text(failure, false, std::strerror(ENAMETOOLONG));
        return false;
    }
    return true;
}

static bool on_network(const char *where) {
    struct statfs fs;
    if (statfs(where, &fs) != 0) {
        return false;
    }
    for (long type : NETWORK_FILE_SYSTEMS) {
        if (static_cast<long>(fs.f_type) == type) {
            return true;
        }
    }
    return false;
}

static bool exec(sqlite3 *db, const char *sql, HistoryFailure *failure) {
    int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        failure_from(db, code, failure);
        return false;
    }
    return true;
}

// The journal for where the database lies, and the writer's transaction
// with the schema brought up to date. HISTORY_NONE for an existing-only
// writer that finds no schema.
static int writer_begin(sqlite3 *db, HistoryMode mode, bool fresh, bool network,
                        HistoryFailure *failure) {
    const char *setup = network ? "PRAGMA journal_mode=DELETE"
                        : fresh ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL"
                                : "PRAGMA synchronous=NORMAL";
    int version = 0;
    if (!exec(db, setup, failure) || !exec(db, "BEGIN IMMEDIATE", failure) ||
        !schema_version(db, &version, failure)) {
        return HISTORY_FAILED;
    }
    if (version == 0 && mode == HISTORY_EXISTING) {
        return HISTORY_NONE;
    }
    return schema_migrate(db, version, failure) ? HISTORY_OPEN : HISTORY_FAILED;
}

// Makes the missing database as an empty file that others may not open,
// mode 0640 less the umask: a user who could read it could hold a lock on
// it or its shared memory and stall every door run's history. SQLite gives
// its log, shared memory and journal the database's mode, and when root
// runs, its owner; made by root, the database gets the owner and group of
// the directory that holds it, so the board's own user can still write it.
// The errno when it could not be made (0 when it was, or another run made
// it first).
static int database_make(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        return errno == EEXIST ? 0 : errno;
    }
    char where[FILE_PATH_CAP];
    struct stat dir;
    if (geteuid() == 0 && file_dir_of(path, where, sizeof where) && stat(where, &dir) == 0) {
        (void)!fchown(fd, dir.st_uid, dir.st_gid);
    }
    close(fd);
    return 0;
}

int history_open(const char *dir, HistoryMode mode, sqlite3 **db, HistoryFailure *failure) {
    *db = nullptr;
    char path[FILE_PATH_CAP];
    struct stat st;
    if (!history_path(dir, path, &st, failure)) {
        return HISTORY_FAILED;
    }
    // An empty file is one whose first run was killed before the schema.
    bool fresh = st.st_mode == 0 || (S_ISREG(st.st_mode) && st.st_size == 0);
    if (fresh && mode != HISTORY_CREATE) {
        return HISTORY_NONE;
    }
    int made = st.st_mode == 0 ? database_make(path) : 0;
    if (made != 0) {
        failure_text(failure, false, std::strerror(made));
        return HISTORY_FAILED;
    }
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW |
                (mode == HISTORY_CREATE ? SQLITE_OPEN_CREATE : 0);
    sqlite3 *opened = nullptr;
    int code = sqlite3_open_v2(path, &opened, flags, nullptr);
    if (code != SQLITE_OK) {
        failure_from(opened, code, failure);
        sqlite3_close(opened);
        return HISTORY_FAILED;
    }
    sqlite3_db_config(opened, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &busy_deadline);
    busy_deadline.tv_sec += HISTORY_BUSY_MS / 1000;
    sqlite3_busy_handler(opened, busy_wait, &busy_deadline);
    wal_frames = 0;
    sqlite3_wal_hook(opened, wal_counted, &wal_frames);
    bool network = on_network(path);
    // In rollback mode (a database still without its log, or on a network
    // file system) two connections on their way to the write lock meet
    // SQLite's rule against deadlocks, which answers busy at once without
    // the busy handler; nothing has begun then, so the start is tried again
    // until the deadline.
    int result;
    for (int tries = 0;; tries++) {
        result = writer_begin(opened, mode, fresh, network, failure);
        if (result != HISTORY_FAILED || (sqlite3_extended_errcode(opened) & 0xFF) != SQLITE_BUSY ||
            !busy_wait(&busy_deadline, tries)) {
            break;
        }
        if (!sqlite3_get_autocommit(opened)) {
            sqlite3_exec(opened, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    if (result != HISTORY_OPEN) {
        HistoryFailure ignored;
        history_close(opened, HISTORY_ROLLBACK, &ignored);
        return result;
    }
    *db = opened;
    return HISTORY_OPEN;
}

bool history_close(sqlite3 *db, HistoryEnd end, HistoryFailure *failure) {
    bool committed = end == HISTORY_ROLLBACK || exec(db, "COMMIT", failure);
    if (!sqlite3_get_autocommit(db)) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (committed && wal_frames >= WAL_FRAMES_MAX) {
        // Without waiting: the rows are committed, and a busy log waits for the next run.
        sqlite3_busy_handler(db, nullptr, nullptr);
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    sqlite3_close(db);
    return committed;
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
    const Caller *caller = play->caller;
    int code = sqlite3_reset(statement);
    code = code != SQLITE_OK ? code : sqlite3_bind_int64(statement, 1, play->at);
    code = code != SQLITE_OK ? code : bind_text(statement, 2, play->tag, tag);
    code = code != SQLITE_OK ? code
                             : bind_number(statement, 3, caller ? caller->node : 0,
                                           caller != nullptr && caller->node > 0);
    code = code != SQLITE_OK ? code
                             : bind_number(statement, 4, caller ? caller->user_number : 0,
                                           caller != nullptr && caller->user_number > 0);
    code =
        code != SQLITE_OK ? code : bind_text(statement, 5, caller ? caller->name : nullptr, name);
    code = code != SQLITE_OK ? code : bind_number(statement, 6, play->seconds, play->seconds >= 0);
    code = code != SQLITE_OK ? code : sqlite3_step(statement);
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

bool history_record(const char *dir, const Play *plays, size_t count, HistoryFailure *failure) {
    sqlite3 *db = nullptr;
    if (history_open(dir, HISTORY_CREATE, &db, failure) != HISTORY_OPEN) {
        return false;
    }
    sqlite3_stmt *statement = nullptr;
    int code = sqlite3_prepare_v2(db,
                                  "INSERT INTO plays (at, tag, node, user_number, user_name, "
                                  "seconds) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                  -1, &statement, nullptr);
    for (size_t i = 0; i < count && code == SQLITE_OK; i++) {
        code = play_insert(statement, &plays[i]);
    }
    if (code != SQLITE_OK) {
        failure_from(db, code, failure);
    }
    sqlite3_finalize(statement);
    return history_close(db, code == SQLITE_OK ? HISTORY_COMMIT : HISTORY_ROLLBACK, failure) &&
           code == SQLITE_OK;
}

bool history_rename(const char *dir, const char *old_tag, const char *new_tag,
                    HistoryFailure *failure) {
    sqlite3 *db = nullptr;
    int opened = history_open(dir, HISTORY_EXISTING, &db, failure);
    if (opened != HISTORY_OPEN) {
        return opened == HISTORY_NONE;
    }
    char old_utf8[UTF8_TEXT_CAP];
    char new_utf8[UTF8_TEXT_CAP];
    sqlite3_stmt *statement = nullptr;
    int code =
        sqlite3_prepare_v2(db, "UPDATE plays SET tag = ?1 WHERE tag = ?2", -1, &statement, nullptr);
    code = code != SQLITE_OK ? code : bind_text(statement, 1, new_tag, new_utf8);
    code = code != SQLITE_OK ? code : bind_text(statement, 2, old_tag, old_utf8);
    code = code != SQLITE_OK ? code : sqlite3_step(statement);
    code = code == SQLITE_DONE ? SQLITE_OK : code;
    if (code != SQLITE_OK) {
        failure_from(db, code, failure);
    }
    sqlite3_finalize(statement);
    return history_close(db, code == SQLITE_OK ? HISTORY_COMMIT : HISTORY_ROLLBACK, failure) &&
           code == SQLITE_OK;
}
