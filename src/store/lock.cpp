// The store's directory and the lock on it.
//
// The lock rules, for every file of the store:
// - The lock is an flock() on the directory itself, not on the entry file:
//   the directory outlives every rename of the files in it, and a directory
//   the user may only read can still be locked.
// - Every change holds it exclusively from the read it is based on to its
//   last write, so that no use counted by another copy is lost; a reader
//   that needs one state of the whole file (entries_load) holds it shared.
// - Locks nest within a process: an operation built of others (a delete
//   that finds its entry first) takes the lock once and the inner calls only
//   count. The outermost call decides the kind.
// - No lock is ever held while the program waits for a key: the store never
//   waits, and its callers report failures after the call has returned.
// - Where no lock can be had (the directory cannot be opened), reads go on
//   and writes fail on their own.
// - While the lock is held the entry file is read once and kept in memory
//   (image.cpp); the outermost unlock forgets it, since another copy may
//   change the file as soon as the lock is gone.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/internal.h"

const char ENTRY_NAME[] = "quorvel.dat";
const char TEMP_NAME[] = "quorvel.dat.tmp";

// The store's one lasting state.
static struct {
    char dir[STORE_DIR_MAX + 1];  // "" (the working directory) or ending in "/"
    int lock_fd = -1;             // the open directory while a lock is held
    int lock_depth = 0;           // nested lock calls not yet unlocked
    bool lock_taken = false;      // flock() succeeded on lock_fd
} store;

bool store_open(const char *dir) {
    size_t len = std::strlen(dir);
    if (len > STORE_DIR_MAX) {
        return false;
    }
    std::memcpy(store.dir, dir, len + 1);
    image_drop();  // it was of the last directory's file
    return true;
}

bool store_path(char *path, size_t cap, const char *name) {
    size_t dir = std::strlen(store.dir);
    size_t len = std::strlen(name);
    if (cap == 0 || dir + len >= cap) {
        if (cap > 0) {
            path[0] = '\0';
        }
        return false;
    }
    std::memcpy(path, store.dir, dir);
    std::memcpy(path + dir, name, len + 1);
    return true;
}

// The directory as a path to open: an empty one is the working directory.
static const char *dir_to_open() {
    return store.dir[0] != '\0' ? store.dir : ".";
}

static void store_lock(int operation) {
    if (store.lock_depth++ > 0) {
        return;
    }
    store.lock_fd = open(dir_to_open(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (store.lock_fd < 0) {
        return;
    }
    int r;
    while ((r = flock(store.lock_fd, operation)) < 0 && errno == EINTR) {
    }
    store.lock_taken = r == 0;
}

void store_lock_shared() {
    store_lock(LOCK_SH);
}

void store_lock_exclusive() {
    store_lock(LOCK_EX);
}

void store_unlock() {
    if (store.lock_depth == 0 || --store.lock_depth > 0) {
        return;
    }
    image_drop();
    store.lock_taken = false;
    if (store.lock_fd >= 0) {
        close(store.lock_fd);  // closing the last descriptor releases the flock
        store.lock_fd = -1;
    }
}

bool store_locked() {
    return store.lock_depth > 0 && store.lock_taken;
}

void store_dir_sync() {
    if (store.lock_fd >= 0) {
        fsync(store.lock_fd);  // the directory is open already for its lock
        return;
    }
    int fd = open(dir_to_open(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}
