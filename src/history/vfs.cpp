// The files SQLite opens beside the history, looked at before SQLite may
// use them: a VFS over the system's default one.
//
// SQLite finds a rollback journal, a write-ahead log and the log's shared
// memory by their names beside the database and trusts whatever is there:
// a hot journal is played back into the database, which may truncate it,
// and the file the journal names as its super-journal is deleted; a log's
// frames are read as the database's pages; a FIFO blocks the open for
// good. So each of them is opened here first, without following a link
// and without waiting, and handed on to SQLite only when it is a regular
// file of the history's owner with a single name, or when it is missing
// and made here first, as that owner's, with the database's mode. Whoever
// else made the file, a link, a FIFO or a device in its place is refused:
// SQLite's open fails with SQLITE_CANTOPEN, and nothing of it is read,
// played back or deleted. One that could not be looked at (an open or a
// status the system refused) fails the same way, with the system's reason
// alone: nothing is said against the file. A file that passed cannot be
// swapped afterwards by another user in a sticky directory (only its owner
// may remove it); a directory that others may write without the sticky
// bit is no safe place for the history at all, and the program directory's
// own check refuses one. A super-journal (a transaction over several
// databases, which quorvel never makes) is never opened.
//
// Only the database file itself is wrapped, for its shared memory, which
// SQLite opens from inside the database's own methods; every other file
// is the default VFS's own. Nothing here allocates.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "history/internal.h"

static const char VFS_NAME[] = "quorvel";

// Why a side file was refused, for the failure of the connection's
// statement; the last refusal only (the program is one thread).
struct Refusal {
    bool set;
    char path[FAILURE_PATH_CAP];
    char reason[FAILURE_REASON_CAP];
};
static Refusal refusal;

static sqlite3_vfs *base_vfs = nullptr;

// The database file: the default VFS's file after this header, and the
// database's name, which SQLite keeps valid until the file is closed.
struct DatabaseFile {
    sqlite3_file base;
    const char *name;
    bool shm_checked;  // the shared memory passed the check and is mapped
    sqlite3_file *inner;
};

static int refuse(const char *path, const char *what) {
    refusal.set = true;
    std::snprintf(refusal.path, sizeof refusal.path, "%s", path);
    std::snprintf(refusal.reason, sizeof refusal.reason,
                  "%s; SQLite's files beside the history must be regular files of its owner", what);
    return SQLITE_CANTOPEN;
}

// A file that could not be looked at, for the system's reason error: no
// refusal of what it is. Told as that, a sysop might remove a log that
// holds committed plays.
static int unusable(const char *path, int error) {
    refusal.set = true;
    std::snprintf(refusal.path, sizeof refusal.path, "%s", path);
    std::snprintf(refusal.reason, sizeof refusal.reason, "%s", std::strerror(error));
    return SQLITE_CANTOPEN;
}

// What lies at path, refused by its lstat when it could not be opened.
static int refuse_unopened(const char *path, int error) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        return unusable(path, error);
    }
    if (S_ISLNK(st.st_mode)) {
        return refuse(path, "a symbolic link");
    }
    return S_ISREG(st.st_mode) ? unusable(path, error) : refuse(path, "not a regular file");
}

// Makes the missing side file at path as the database's owner would:
// with its mode, and as root with its owner and group. SQLITE_OK when it
// was made (or nothing could be made there: SQLite's own open then says
// why), -1 when another process made it first.
static int side_make(const char *path, const struct stat *database) {
    mode_t mode = database->st_mode & 0777;
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return errno == EEXIST ? -1 : SQLITE_OK;
    }
    if (geteuid() == 0) {
        (void)!fchown(fd, database->st_uid, database->st_gid);
    }
    (void)!fchmod(fd, mode);  // the umask may have taken bits off
    close(fd);
    return SQLITE_OK;
}

// SQLITE_OK when the side file at path may be used by SQLite: missing (and
// made here when create is set), or a regular file of the database's owner
// with one name. Otherwise the refusal is noted and SQLITE_CANTOPEN given.
static int side_check(const char *path, const char *database, bool create) {
    struct stat owner;
    if (stat(database, &owner) != 0) {
        return unusable(database, errno);
    }
    // Twice at most: a file another run made between the two opens is looked at.
    for (int tries = 0; tries < 2; tries++) {
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            int made = create ? side_make(path, &owner) : SQLITE_OK;
            if (made == SQLITE_OK) {
                return SQLITE_OK;
            }
            continue;
        }
        if (fd < 0) {
            return errno == ELOOP ? refuse(path, "a symbolic link") : refuse_unopened(path, errno);
        }
        struct stat st;
        int got = fstat(fd, &st);
        int error = errno;
        close(fd);
        if (got != 0) {
            return unusable(path, error);
        }
        if (!S_ISREG(st.st_mode)) {
            return refuse(path, "not a regular file");
        }
        if (st.st_uid != owner.st_uid) {
            return refuse(path, "another user's file");
        }
        if (st.st_nlink != 1) {
            return refuse(path, "a file with more than one name");
        }
        return SQLITE_OK;
    }
    return refuse(path, "made and removed again while it was looked at");
}

static sqlite3_file *inner_of(sqlite3_file *file) {
    return reinterpret_cast<DatabaseFile *>(file)->inner;
}

// The database file's methods: the default VFS's, and a look at the
// shared memory before it is first mapped.
static int db_close(sqlite3_file *f) {
    int code = inner_of(f)->pMethods->xClose(inner_of(f));
    f->pMethods = nullptr;
    return code;
}
static int db_read(sqlite3_file *f, void *buf, int amount, sqlite3_int64 offset) {
    return inner_of(f)->pMethods->xRead(inner_of(f), buf, amount, offset);
}
static int db_write(sqlite3_file *f, const void *buf, int amount, sqlite3_int64 offset) {
    return inner_of(f)->pMethods->xWrite(inner_of(f), buf, amount, offset);
}
static int db_truncate(sqlite3_file *f, sqlite3_int64 size) {
    return inner_of(f)->pMethods->xTruncate(inner_of(f), size);
}
static int db_sync(sqlite3_file *f, int flags) {
    return inner_of(f)->pMethods->xSync(inner_of(f), flags);
}
static int db_file_size(sqlite3_file *f, sqlite3_int64 *size) {
    return inner_of(f)->pMethods->xFileSize(inner_of(f), size);
}
static int db_lock(sqlite3_file *f, int level) {
    return inner_of(f)->pMethods->xLock(inner_of(f), level);
}
static int db_unlock(sqlite3_file *f, int level) {
    return inner_of(f)->pMethods->xUnlock(inner_of(f), level);
}
static int db_check_reserved(sqlite3_file *f, int *out) {
    return inner_of(f)->pMethods->xCheckReservedLock(inner_of(f), out);
}
static int db_file_control(sqlite3_file *f, int op, void *arg) {
    return inner_of(f)->pMethods->xFileControl(inner_of(f), op, arg);
}
static int db_sector_size(sqlite3_file *f) {
    return inner_of(f)->pMethods->xSectorSize(inner_of(f));
}
static int db_device(sqlite3_file *f) {
    return inner_of(f)->pMethods->xDeviceCharacteristics(inner_of(f));
}
static int db_shm_map(sqlite3_file *f, int page, int size, int extend, void volatile **out) {
    auto *file = reinterpret_cast<DatabaseFile *>(f);
    if (!file->shm_checked) {
        char shm[FAILURE_PATH_CAP];
        int n = std::snprintf(shm, sizeof shm, "%s-shm", file->name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof shm) {
            return unusable(file->name, ENAMETOOLONG);
        }
        int code = side_check(shm, file->name, true);
        if (code != SQLITE_OK) {
            return code;
        }
        file->shm_checked = true;
    }
    return inner_of(f)->pMethods->xShmMap(inner_of(f), page, size, extend, out);
}
static int db_shm_lock(sqlite3_file *f, int offset, int n, int flags) {
    return inner_of(f)->pMethods->xShmLock(inner_of(f), offset, n, flags);
}
static void db_shm_barrier(sqlite3_file *f) {
    inner_of(f)->pMethods->xShmBarrier(inner_of(f));
}
static int db_shm_unmap(sqlite3_file *f, int delete_flag) {
    // The next map opens the shared memory again: it is looked at again.
    reinterpret_cast<DatabaseFile *>(f)->shm_checked = false;
    return inner_of(f)->pMethods->xShmUnmap(inner_of(f), delete_flag);
}
static int db_fetch(sqlite3_file *f, sqlite3_int64 offset, int amount, void **out) {
    return inner_of(f)->pMethods->xFetch(inner_of(f), offset, amount, out);
}
static int db_unfetch(sqlite3_file *f, sqlite3_int64 offset, void *page) {
    return inner_of(f)->pMethods->xUnfetch(inner_of(f), offset, page);
}

static sqlite3_io_methods database_methods;

static int vfs_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *out) {
    file->pMethods = nullptr;
    if (flags & SQLITE_OPEN_SUPER_JOURNAL) {
        return refuse(name != nullptr ? name : "", "a super-journal");
    }
    if (name != nullptr && (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL))) {
        int code =
            side_check(name, sqlite3_filename_database(name), (flags & SQLITE_OPEN_CREATE) != 0);
        if (code != SQLITE_OK) {
            return code;
        }
    }
    if (!(flags & SQLITE_OPEN_MAIN_DB)) {
        return base_vfs->xOpen(base_vfs, name, file, flags, out);
    }
    auto *db = reinterpret_cast<DatabaseFile *>(file);
    db->name = name;
    db->shm_checked = false;
    db->inner =
        reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + sizeof(DatabaseFile));
    int code = base_vfs->xOpen(base_vfs, name, db->inner, flags, out);
    if (db->inner->pMethods != nullptr) {
        // Even a failed open may leave a file that must be closed.
        file->pMethods = &database_methods;
    }
    return code;
}

// The rest is the default VFS's, given itself.
static int vfs_delete(sqlite3_vfs *, const char *name, int sync_dir) {
    return base_vfs->xDelete(base_vfs, name, sync_dir);
}
static int vfs_access(sqlite3_vfs *, const char *name, int flags, int *out) {
    return base_vfs->xAccess(base_vfs, name, flags, out);
}
static int vfs_full_pathname(sqlite3_vfs *, const char *name, int cap, char *out) {
    return base_vfs->xFullPathname(base_vfs, name, cap, out);
}
static void *vfs_dl_open(sqlite3_vfs *, const char *name) {
    return base_vfs->xDlOpen(base_vfs, name);
}
static void vfs_dl_error(sqlite3_vfs *, int cap, char *out) {
    base_vfs->xDlError(base_vfs, cap, out);
}
static void (*vfs_dl_sym(sqlite3_vfs *, void *handle, const char *symbol))(void) {
    return base_vfs->xDlSym(base_vfs, handle, symbol);
}
static void vfs_dl_close(sqlite3_vfs *, void *handle) {
    base_vfs->xDlClose(base_vfs, handle);
}
static int vfs_randomness(sqlite3_vfs *, int size, char *out) {
    return base_vfs->xRandomness(base_vfs, size, out);
}
static int vfs_sleep(sqlite3_vfs *, int microseconds) {
    return base_vfs->xSleep(base_vfs, microseconds);
}
static int vfs_current_time(sqlite3_vfs *, double *out) {
    return base_vfs->xCurrentTime(base_vfs, out);
}
static int vfs_last_error(sqlite3_vfs *, int cap, char *out) {
    return base_vfs->xGetLastError(base_vfs, cap, out);
}
static int vfs_current_time_int64(sqlite3_vfs *, sqlite3_int64 *out) {
    return base_vfs->xCurrentTimeInt64(base_vfs, out);
}

static sqlite3_vfs shim;

// The methods, once: the database file's, and the VFS's over the default one.
static bool shim_register() {
    sqlite3_vfs *found = sqlite3_vfs_find(nullptr);
    if (found == nullptr || found->iVersion < 2) {
        return false;
    }
    database_methods.iVersion = 3;
    database_methods.xClose = db_close;
    database_methods.xRead = db_read;
    database_methods.xWrite = db_write;
    database_methods.xTruncate = db_truncate;
    database_methods.xSync = db_sync;
    database_methods.xFileSize = db_file_size;
    database_methods.xLock = db_lock;
    database_methods.xUnlock = db_unlock;
    database_methods.xCheckReservedLock = db_check_reserved;
    database_methods.xFileControl = db_file_control;
    database_methods.xSectorSize = db_sector_size;
    database_methods.xDeviceCharacteristics = db_device;
    database_methods.xShmMap = db_shm_map;
    database_methods.xShmLock = db_shm_lock;
    database_methods.xShmBarrier = db_shm_barrier;
    database_methods.xShmUnmap = db_shm_unmap;
    database_methods.xFetch = db_fetch;
    database_methods.xUnfetch = db_unfetch;
    shim.iVersion = 2;
    shim.szOsFile = static_cast<int>(sizeof(DatabaseFile)) + found->szOsFile;
    shim.mxPathname = found->mxPathname;
    shim.zName = VFS_NAME;
    shim.xOpen = vfs_open;
    shim.xDelete = vfs_delete;
    shim.xAccess = vfs_access;
    shim.xFullPathname = vfs_full_pathname;
    shim.xDlOpen = vfs_dl_open;
    shim.xDlError = vfs_dl_error;
    shim.xDlSym = vfs_dl_sym;
    shim.xDlClose = vfs_dl_close;
    shim.xRandomness = vfs_randomness;
    shim.xSleep = vfs_sleep;
    shim.xCurrentTime = vfs_current_time;
    shim.xGetLastError = vfs_last_error;
    shim.xCurrentTimeInt64 = vfs_current_time_int64;
    base_vfs = found;
    return sqlite3_vfs_register(&shim, 0) == SQLITE_OK;
}

// Without the shim registered, SQLite's open fails for want of the VFS:
// the history is never opened without it.
const char *history_vfs() {
    static bool registered = shim_register();
    (void)registered;
    refusal.set = false;
    return VFS_NAME;
}

bool history_vfs_refusal(Failure *failure) {
    if (!refusal.set) {
        return false;
    }
    failure_note_reason(failure, refusal.path, refusal.reason);
    refusal.set = false;
    return true;
}
