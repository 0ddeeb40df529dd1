// A connection to the history: the path made free of links, SQLite opened
// on it with the connection's own busy handler and log hook, and SQLite's
// errors told as failures.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/files.h"
#include "history/internal.h"

// File systems whose locks or shared memory WAL cannot rely on (statfs's
// f_type): NFS, SMB, CIFS and SMB2.
static const long NETWORK_FILE_SYSTEMS[] = {0x6969, 0x517B, 0xFF534D42, 0xFE534D42};

// Virtual machine steps between two looks at the deadline: a few
// microseconds of work, and a look costs a reading of the clock.
enum { PROGRESS_STEPS = 1000 };

// How failures name the database: its real directory and its own name,
// into named (capacity FAILURE_PATH_CAP); the path as given where the
// directory cannot be resolved. Only a failure needs it: a run that opens
// the history spends no system call on it.
static void real_named(const char *path, char *named) {
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    char parent[FILE_PATH_CAP];
    char dir[FILE_PATH_CAP];
    int n = -1;
    if (file_dir_of(path, parent, sizeof parent) && realpath(parent, dir) != nullptr) {
        n = std::snprintf(named, FAILURE_PATH_CAP, "%s%s%s", dir,
                          std::strcmp(dir, "/") == 0 ? "" : "/", name);
    }
    if (n < 0 || n >= FAILURE_PATH_CAP) {
        std::snprintf(named, FAILURE_PATH_CAP, "%s", path);
    }
}

const char *connection_named(HistoryConnection *connection) {
    char named[FAILURE_PATH_CAP];
    real_named(connection->path, named);
    std::memcpy(connection->path, named, std::strlen(named) + 1);
    return connection->path;
}

// SQLite opens a database by its whole path, which it makes from the
// working directory for a relative one and refuses past its own limit,
// shorter than the system's. Such a path is told as too long before any
// file is made, rather than leaving an empty database that no later run
// could open.
static bool sqlite_can_name(HistoryConnection *connection, const char *real, Failure *failure) {
    sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
    size_t whole = std::strlen(real);
    if (real[0] != '/') {
        char cwd[FILE_PATH_CAP];
        whole += getcwd(cwd, sizeof cwd) != nullptr ? std::strlen(cwd) + 1 : sizeof cwd;
    }
    if (vfs == nullptr || whole < static_cast<size_t>(vfs->mxPathname)) {
        return true;
    }
    failure_note(failure, connection_named(connection), ENAMETOOLONG);
    return false;
}

// The path is made free of links so that SQLite may open it refusing any.
bool history_path(HistoryConnection *connection, const char *path, char *real, struct stat *st,
                  Failure *failure) {
    int n = std::snprintf(connection->path, sizeof connection->path, "%s", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof connection->path) {
        failure_note(failure, path, ENAMETOOLONG);
        return false;
    }
    char at[FILE_PATH_CAP];
    Failure error = {};
    errno = 0;
    if (!file_resolve(path, at, sizeof at, st, &error)) {
        // Whichever link of a chain was refused, the message names the database.
        failure_note(failure, connection_named(connection), error.error);
        return false;
    }
    if (std::strcmp(at, path) == 0) {
        std::memcpy(real, path, std::strlen(path) + 1);
        return sqlite_can_name(connection, real, failure);
    }
    // A link led elsewhere: that directory may be reached through links too.
    char where[FILE_PATH_CAP];
    char dir[FILE_PATH_CAP];
    const char *slash = std::strrchr(at, '/');
    const char *name = slash != nullptr ? slash + 1 : at;
    if (!file_dir_of(at, dir, sizeof dir) || realpath(dir, where) == nullptr) {
        int reason = errno != 0 ? errno : ENAMETOOLONG;
        failure_note(failure, connection_named(connection), reason);
        return false;
    }
    n = std::snprintf(real, FILE_PATH_CAP, "%s%s%s", where, std::strcmp(where, "/") == 0 ? "" : "/",
                      name);
    if (n < 0 || n >= FILE_PATH_CAP) {
        failure_note(failure, connection_named(connection), ENAMETOOLONG);
        return false;
    }
    return sqlite_can_name(connection, real, failure);
}

// Takes the place of SQLite's automatic checkpoint: the count only.
static int wal_counted(void *connection, sqlite3 *, const char *, int count) {
    static_cast<HistoryConnection *>(connection)->wal_frames = count;
    return SQLITE_OK;
}

static long long ms_until(const struct timespec *deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline->tv_sec - now.tv_sec) * 1000LL + (deadline->tv_nsec - now.tv_nsec) / 1000000;
}

// Sleeps a little longer each time, as SQLite's own timeout does, until the
// deadline of the whole connection has passed.
int connection_busy_wait(void *connection, int tries) {
    static const int DELAYS_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    long long left = ms_until(&static_cast<HistoryConnection *>(connection)->busy_deadline);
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

// SQLite's progress handler: stops the statement (SQLITE_INTERRUPT) once
// the connection's deadline has passed, unless the connection is unbounded.
static int past_deadline(void *connection) {
    auto *c = static_cast<HistoryConnection *>(connection);
    return c->bounded && ms_until(&c->busy_deadline) <= 0;
}

int connection_open(HistoryConnection *connection, const char *real, int flags) {
    connection->db = nullptr;
    // One thread uses a connection: SQLite need not take its mutex at every
    // call, which a view that steps through millions of summary rows pays
    // for at each column it reads.
    flags |= SQLITE_OPEN_NOMUTEX;
    int code = sqlite3_open_v2(real, &connection->db, flags | SQLITE_OPEN_NOFOLLOW, history_vfs());
    if (code != SQLITE_OK && sqlite3_extended_errcode(connection->db) == SQLITE_CANTOPEN_SYMLINK) {
        // SQLite refuses a link anywhere on the way: a program directory
        // reached through one is opened by its real directory instead.
        char named[FAILURE_PATH_CAP];
        real_named(real, named);
        sqlite3_close(connection->db);
        connection->db = nullptr;
        code = sqlite3_open_v2(named, &connection->db, flags | SQLITE_OPEN_NOFOLLOW, history_vfs());
    }
    if (code != SQLITE_OK) {
        return code;
    }
    sqlite3_db_config(connection->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &connection->busy_deadline);
    connection->busy_deadline.tv_sec += HISTORY_BUSY_MS / 1000;
    sqlite3_busy_handler(connection->db, connection_busy_wait, connection);
    connection->bounded = true;
    sqlite3_progress_handler(connection->db, PROGRESS_STEPS, past_deadline, connection);
    connection->wal_frames = 0;
    connection->to_wal = false;
    sqlite3_wal_hook(connection->db, wal_counted, connection);
    return SQLITE_OK;
}

void connection_close(HistoryConnection *connection) {
    sqlite3_close(connection->db);  // a null pointer is a harmless no-op
    connection->db = nullptr;
}

// A statement the progress handler stopped at the deadline.
static void stopped(const HistoryConnection *connection, Failure *failure) {
    char reason[FAILURE_REASON_CAP];
    std::snprintf(reason, sizeof reason,
                  "a statement ran past %d s and was stopped (a trigger that does not end?)",
                  HISTORY_BUSY_MS / 1000);
    char named[FAILURE_PATH_CAP];
    real_named(connection->path, named);
    failure_note_reason(failure, named, reason);
}

void failure_from(const HistoryConnection *connection, int code, Failure *failure) {
    sqlite3 *db = connection->db;
    char named[FAILURE_PATH_CAP];
    real_named(connection->path, named);
    int primary = code & 0xFF;
    int error = db != nullptr ? sqlite3_system_errno(db) : 0;
    if (history_vfs_refusal(failure)) {
        return;  // a file beside the database, named with why it was not used
    }
    if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && error != 0) {
        failure_note(failure, named, error);
    } else if (primary == SQLITE_INTERRUPT) {
        stopped(connection, failure);
    } else if (primary == SQLITE_BUSY) {
        char reason[FAILURE_REASON_CAP];
        std::snprintf(reason, sizeof reason, "%s (waited %d s)", sqlite3_errstr(code),
                      HISTORY_BUSY_MS / 1000);
        failure_note_reason(failure, named, reason);
    } else {
        failure_note_reason(failure, named,
                            db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    }
}

void failure_from_message(const HistoryConnection *connection, Failure *failure) {
    if (history_vfs_refusal(failure)) {
        return;
    }
    if (sqlite3_errcode(connection->db) == SQLITE_INTERRUPT) {
        stopped(connection, failure);
        return;
    }
    char named[FAILURE_PATH_CAP];
    real_named(connection->path, named);
    failure_note_reason(failure, named, sqlite3_errmsg(connection->db));
}

bool path_on_network(const char *path, const struct stat *st) {
    // A file system on a block device (a major number of its own) is no
    // network file system; those have device numbers of major 0, as do
    // tmpfs and others, which statfs tells apart.
    if (st != nullptr && st->st_mode != 0 && major(st->st_dev) != 0) {
        return false;
    }
    struct statfs fs;
    if (statfs(path, &fs) != 0) {
        return false;
    }
    for (long type : NETWORK_FILE_SYSTEMS) {
        if (static_cast<long>(fs.f_type) == type) {
            return true;
        }
    }
    return false;
}
