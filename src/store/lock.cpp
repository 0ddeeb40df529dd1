// The store's state: its directory, the lock, the image of the entry file,
// and how the entry file is opened.
//
// The lock rules, for every file of the store:
// - The lock is an open-file-description lock (fcntl F_OFD_SETLKW) on
//   "quorvel.lock" beside the entry file: the lock file outlives every rename
//   of the files it guards, and such locks hold across the hosts of a
//   network file system. The file is the board's user's alone: made with
//   mode 0600 whatever the umask (by root: with the directory's owner and
//   group), since a shared lock needs no more than a reading of the file
//   and any reader could hold up every run; a lock file of another user is
//   refused.
// - Every change holds it exclusively from the read it is based on to its
//   last write, so that no use counted by another copy is lost; a reader
//   that needs one state of the whole file (entries_load) holds it shared.
// - Locks nest within a process: an operation built of others (a delete
//   that finds its entry first) takes the lock once and the inner calls only
//   count. The outermost call decides the kind.
// - No lock is ever held while the program waits for a key, and no wait for
//   the lock lasts past STORE_LOCK_WAIT seconds.
// - Where no lock can be had, reads go on without it and changes fail.
// - While the lock is held the entry file is read once and kept in memory
//   (the image); the outermost unlock forgets it, since another copy may
//   change the file as soon as the lock is gone.
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store/internal.h"

// The store's one lasting state.
static struct {
    char dir[STORE_DIR_MAX + 1];  // "" (the working directory) or ending in "/"
    int lock_fd = -1;             // the lock file while a lock is held
    int lock_depth = 0;           // nested lock calls not yet unlocked
    bool lock_taken = false;      // the lock is held on lock_fd
    Failure lock_failure = {};    // why the outermost lock could not be had
    Failure read_failure = {};    // why the entry file could not be read last
    EntryImage image = {IMAGE_UNREAD, {}, nullptr, 0, 0, -1, 0};
} store;

bool store_open(const char *dir) {
    size_t len = std::strlen(dir);
    if (len > STORE_DIR_MAX || (len > 0 && dir[len - 1] != '/')) {
        return false;
    }
    store_image_drop();  // it was of the last directory's file
    std::memcpy(store.dir, dir, len + 1);
    return true;
}

const char *store_dir() {
    return store.dir;
}

bool store_path(char *path, size_t cap, const char *name) {
    int n = std::snprintf(path, cap, "%s%s", store.dir, name);
    if (n < 0 || static_cast<size_t>(n) >= cap) {
        if (cap > 0) {
            path[0] = '\0';
        }
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The lock

static void on_alarm(int) {}

// Waits for the lock (l) on fd for at most STORE_LOCK_WAIT seconds: 0, or
// the errno of the failure, ETIMEDOUT when the time ran out. An alarm
// interrupts the wait; the caller's handler and timer come back after.
static int lock_wait(int fd, struct flock *l) {
    struct sigaction sa = {}, old_sa;
    sa.sa_handler = on_alarm;  // no SA_RESTART: the alarm ends the wait
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_sa);
    struct itimerval old_timer, timer = {};
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int error = ETIMEDOUT;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left_ms = STORE_LOCK_WAIT * 1000L - (now.tv_sec - start.tv_sec) * 1000L -
                       (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (left_ms <= 0) {
            break;
        }
        timer.it_value.tv_sec = left_ms / 1000;
        timer.it_value.tv_usec = (left_ms % 1000) * 1000 + 1;
        setitimer(ITIMER_REAL, &timer, &old_timer);
        int r = fcntl(fd, F_OFD_SETLKW, l);
        int saved = errno;
        timer = {};
        setitimer(ITIMER_REAL, &old_timer, nullptr);
        if (r == 0 || saved != EINTR) {
            error = r == 0 ? 0 : saved;
            break;
        }
    }
    sigaction(SIGALRM, &old_sa, nullptr);
    return error;
}

// Opens the lock file, making it when it is missing: mode 0600 whatever
// the umask, and when root makes it, the program directory's owner and
// group (files.h), so that the board's own user can still open it; never
// through a link. A shared lock needs only a reading of the file, so the
// file is its owner's alone: one that its group or others may read (as an
// older version made it, 0660) is made so, and one of another user is
// refused (EPERM). -1 with errno, and *refused filled for a link of
// another user on the way (the program directory reached through one).
static int lock_open(const char *path, Failure *refused) {
    const int flags = O_RDWR | O_NOFOLLOW;
    struct stat st;
    int fd = file_open(path, flags, &st, refused);
    if (fd < 0 && errno == ENOENT) {
        fd = file_create(path, O_RDWR, 0600, refused);
        if (fd >= 0) {
            fchmod(fd, 0600);  // the umask may have taken bits the owner needs
            return fd;
        }
        fd = errno == EEXIST ? file_open(path, flags, &st, refused) : -1;
    }
    if (fd < 0) {
        return -1;
    }
    if (!file_ours(&st)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    if ((st.st_mode & 077) != 0) {
        fchmod(fd, st.st_mode & 07700);
    }
    return fd;
}

static void lock_take(short kind) {
    char path[STORE_PATH_CAP];
    store_path(path, sizeof path, store_name(STORE_LOCK));
    store.lock_failure = {};
    Failure refused = {};
    store.lock_fd = lock_open(path, &refused);
    int error = store.lock_fd < 0 ? errno : 0;
    if (error == 0) {
        struct flock l = {};
        l.l_type = kind;
        l.l_whence = SEEK_SET;  // the whole file: start 0, length 0
        error = fcntl(store.lock_fd, F_OFD_SETLK, &l) == 0 ? 0 : errno;
        if (error == EAGAIN || error == EACCES) {
            error = lock_wait(store.lock_fd, &l);
        }
    }
    store.lock_taken = error == 0;
    if (error == 0 && kind == F_WRLCK) {
        // No rewrite is under way while the lock is held exclusively: a
        // temporary file there was left by a run killed in one.
        char temp[STORE_PATH_CAP];
        if (store_path(temp, sizeof temp, store_name(STORE_ENTRY_TEMP))) {
            unlink(temp);
        }
    }
    if (error != 0 && refused.error == FAILURE_LINK_REFUSED) {
        store.lock_failure = refused;
    } else if (error != 0) {
        failure_note(&store.lock_failure, path, error);
        if (store.lock_fd >= 0) {
            close(store.lock_fd);
            store.lock_fd = -1;
        }
    }
}

static bool store_lock(short kind) {
    if (store.lock_depth++ == 0) {
        lock_take(kind);
    }
    return store.lock_taken;
}

bool store_lock_shared() {
    return store_lock(F_RDLCK);
}

bool store_lock_exclusive() {
    return store_lock(F_WRLCK);
}

void store_unlock() {
    if (store.lock_depth == 0 || --store.lock_depth > 0) {
        return;
    }
    store_image_drop();
    store.lock_taken = false;
    if (store.lock_fd >= 0) {
        close(store.lock_fd);  // closing the last descriptor releases the lock
        store.lock_fd = -1;
    }
}

bool store_locked() {
    return store.lock_depth > 0 && store.lock_taken;
}

bool store_lock_failure(Failure *failure) {
    if (store.lock_failure.error == 0) {
        return false;
    }
    if (failure != nullptr) {
        *failure = store.lock_failure;
    }
    return true;
}

bool store_lock_change(Failure *failure) {
    if (!store_locked()) {
        if (failure != nullptr) {
            *failure = store.lock_failure;
            if (failure->error == 0) {
                failure_note(failure, store.dir, ENOLCK);
            }
        }
        return false;
    }
    // Every change is made from a reading of the file under the lock, and a
    // file that is there but could not be read gives none: taken for an
    // empty or shorter list, it would have a record written over another.
    if (store_image()->state != IMAGE_FAILED) {
        return true;
    }
    store_read_failure(failure);
    return false;
}

// ---------------------------------------------------------------------------
// The entry file and its image

// A failure to open the entry file that means a file is there but cannot be
// read, as against nothing there to read (ENOENT: missing, or a link that
// leads nowhere).
static bool read_failure(int error) {
    return error != ENOENT;
}

int entry_open(int flags, struct stat *st, int *error) {
    char path[STORE_PATH_CAP];
    store.read_failure = {};
    if (!store_path(path, sizeof path, store_name(STORE_ENTRY))) {
        return -1;
    }
    Failure failure = {};
    int fd = file_open(path, flags, st, &failure);
    if (fd < 0 && flags != O_RDONLY && failure.error != FAILURE_LINK_REFUSED &&
        read_failure(failure.error)) {
        *error = failure.error;  // perhaps only read-only: try that
        failure = {};
        fd = file_open(path, O_RDONLY, st, &failure);
    }
    if (fd >= 0 && !S_ISREG(st->st_mode)) {
        close(fd);  // a directory or a FIFO in its place is no entry file
        return -1;
    }
    if (fd < 0 && read_failure(failure.error)) {
        store.read_failure = failure;
    }
    return fd;
}

void entry_read_failed(int error) {
    char path[STORE_PATH_CAP];
    store_path(path, sizeof path, store_name(STORE_ENTRY));
    failure_note(&store.read_failure, path, error);
}

bool store_read_failure(Failure *failure) {
    if (store.read_failure.error == 0) {
        return false;
    }
    if (failure != nullptr) {
        *failure = store.read_failure;
    }
    return true;
}

// Reads the entry file into the image, opened for writing as well when the
// file allows it (else write_error says why not).
static void image_load(EntryImage *im) {
    image_clear(im);
    int write_error = 0;
    struct stat st;
    int fd = entry_open(O_RDWR, &st, &write_error);
    if (fd < 0) {
        im->state = store.read_failure.error != 0 ? IMAGE_FAILED : IMAGE_MISSING;
        return;
    }
    if (!image_fill(im, fd, &st)) {
        entry_read_failed(errno);
        close(fd);
        image_clear(im);
        im->state = IMAGE_FAILED;
        return;
    }
    if (write_error != 0) {
        close(fd);
    } else {
        im->fd = fd;
    }
    im->write_error = write_error;
}

const EntryImage *store_image() {
    if (!store_locked()) {
        return nullptr;
    }
    if (store.image.state == IMAGE_UNREAD) {
        image_load(&store.image);
    }
    return &store.image;
}

void store_image_put(size_t offset, const unsigned char *bytes, size_t len) {
    if (store.image.state == IMAGE_READ) {
        image_put(&store.image, offset, bytes, len);
    } else {
        store_image_drop();  // a file created just now: read it again
    }
}

void store_image_take(unsigned char *data, size_t len, const struct stat *st) {
    if (!store_locked()) {
        delete[] data;
        return;
    }
    image_take(&store.image, data, len, st);
}

void store_image_drop() {
    image_clear(&store.image);
}

int store_image_fd(int *error) {
    *error = 0;
    if (store.image.state != IMAGE_READ || !store_locked()) {
        return -1;
    }
    *error = store.image.write_error;
    return store.image.fd;
}
