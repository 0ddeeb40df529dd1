// The history database: opening it the one safe way, writing a run's plays
// in one transaction, and carrying a renamed door's rows.
#include "history/history.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "history/internal.h"
#include "text/cp437.h"

enum {
    HISTORY_PATH_CAP = 256,
    // A tag or a name as UTF-8: up to three bytes for each byte of code page 437.
    UTF8_TEXT_CAP = CP437_UTF8_MAX * CALLER_NAME_CAP,
};

// File systems whose locks or shared memory WAL cannot rely on (statfs's
// f_type): NFS, SMB, CIFS and SMB2.
static const long NETWORK_FILE_SYSTEMS[] = {0x6969, 0x517B, 0xFF534D42, 0xFE534D42};

// The end of the wait for a busy database, for the connection open now.
// One connection is open at a time, so one deadline serves.
static struct timespec busy_deadline;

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

enum PathState { PATH_MISSING, PATH_FOUND, PATH_FOLLOWED, PATH_FOREIGN_LINK };

// What lies at path: nothing, a file (or directory...), a symbolic link that
// may be followed, or another user's link. *st is what the path names
// (through a followed link); st_size 0 when missing.
static PathState path_state(const char *dir, const char *path, struct stat *st) {
    if (lstat(path, st) != 0) {
        st->st_size = 0;
        return PATH_MISSING;
    }
    if (!S_ISLNK(st->st_mode)) {
        return PATH_FOUND;
    }
    uid_t owner = st->st_uid;
    struct stat holder;
    bool ours = owner == geteuid() || owner == 0 ||
                (stat(dir[0] != '\0' ? dir : ".", &holder) == 0 && holder.st_uid == owner);
    if (!ours) {
        return PATH_FOREIGN_LINK;
    }
    if (stat(path, st) != 0) {
        st->st_size = 0;  // a link to nothing yet: the database is made where it points
    }
    return PATH_FOLLOWED;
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
// with the schema brought up to date. HISTORY_ABSENT for an existing-only
// writer that finds no schema.
static HistoryOpen writer_begin(sqlite3 *db, HistoryMode mode, bool fresh, bool network,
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
        return HISTORY_ABSENT;
    }
    return schema_migrate(db, version, failure) ? HISTORY_OPENED : HISTORY_FAILED;
}

HistoryOpen history_open(const char *dir, HistoryMode mode, sqlite3 **db, HistoryFailure *failure) {
    *db = nullptr;
    char path[HISTORY_PATH_CAP];
    int n = std::snprintf(path, sizeof path, "%squorvel.db", dir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        failure_text(failure, false, std::strerror(ENAMETOOLONG));
        return HISTORY_FAILED;
    }
    struct stat st;
    PathState state = path_state(dir, path, &st);
    if (state == PATH_FOREIGN_LINK) {
        failure_text(failure, true, "is a link made by another user; not followed");
        return HISTORY_FAILED;
    }
    // An empty file is one whose first run was killed before the schema.
    bool fresh = state == PATH_MISSING || (S_ISREG(st.st_mode) && st.st_size == 0);
    if (fresh && mode != HISTORY_CREATE) {
        return HISTORY_ABSENT;
    }
    int flags = mode == HISTORY_READ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    flags |= mode == HISTORY_CREATE ? SQLITE_OPEN_CREATE : 0;
    flags |= state == PATH_FOLLOWED ? 0 : SQLITE_OPEN_NOFOLLOW;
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
    HistoryOpen result = HISTORY_OPENED;
    if (mode == HISTORY_READ) {
        int version = 0;
        result = !schema_version(opened, &version, failure) ? HISTORY_FAILED
                 : version == 0                             ? HISTORY_ABSENT
                                                            : HISTORY_OPENED;
    } else {
        bool network = on_network(state == PATH_MISSING ? (dir[0] != '\0' ? dir : ".") : path);
        result = writer_begin(opened, mode, fresh, network, failure);
    }
    if (result != HISTORY_OPENED) {
        HistoryFailure ignored;
        history_close(opened, false, &ignored);
        return result;
    }
    *db = opened;
    return HISTORY_OPENED;
}

bool history_close(sqlite3 *db, bool commit, HistoryFailure *failure) {
    bool committed = !commit || exec(db, "COMMIT", failure);
    if (!sqlite3_get_autocommit(db)) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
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
    if (history_open(dir, HISTORY_CREATE, &db, failure) != HISTORY_OPENED) {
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
    return history_close(db, code == SQLITE_OK, failure) && code == SQLITE_OK;
}

bool history_rename(const char *dir, const char *old_tag, const char *new_tag,
                    HistoryFailure *failure) {
    sqlite3 *db = nullptr;
    HistoryOpen opened = history_open(dir, HISTORY_EXISTING, &db, failure);
    if (opened != HISTORY_OPENED) {
        return opened == HISTORY_ABSENT;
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
    return history_close(db, code == SQLITE_OK, failure) && code == SQLITE_OK;
}
