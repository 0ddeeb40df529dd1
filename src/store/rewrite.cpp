// Whole-file rewrites: the sort, the reset and the delete.
//
// Each builds the new file as "quorvel.dat.tmp", with the entry file's
// permission bits and owner, syncs it and renames it over the entry file,
// then syncs the directory; so the entry file is always either the old one
// or the new one. On any failure the temporary file is removed and the entry
// file is left as it was.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "store/internal.h"

// A rewrite in progress: the temporary file and its write buffer.
struct Rewrite {
    int fd;
    bool ok;      // no write has failed yet
    int error;    // errno of the first failed write
    size_t used;  // bytes waiting in buf
    char path[STORE_PATH_CAP];
    char temp[STORE_PATH_CAP];
    unsigned char buf[RECORD_SIZE * 1024];
};

// Rewrites never nest, and the buffer is large.
static Rewrite rewrite;

// Whether the entry file's own permission allows a change. Replacing it by
// rename or removing it needs only the directory's permission, so a rewrite
// asks first, as a write in place would.
static bool entry_writable(const char *path, StoreFailure *failure) {
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failure_note(failure, path, errno);
        return false;
    }
    close(fd);
    return true;
}

static Rewrite *temp_create(const struct stat *like, StoreFailure *failure) {
    Rewrite *rw = &rewrite;
    rw->fd = -1;
    rw->ok = false;
    rw->error = 0;
    rw->used = 0;
    if (!store_path(rw->path, sizeof rw->path, ENTRY_NAME) ||
        !store_path(rw->temp, sizeof rw->temp, TEMP_NAME) || !entry_writable(rw->path, failure)) {
        return nullptr;
    }
    unlink(rw->temp);  // a stale temporary file from a killed run
    rw->fd = open(rw->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (rw->fd < 0) {
        failure_note(failure, rw->temp, errno);
        return nullptr;
    }
    // Keeping the owner matters when root edits a file that the BBS's own
    // user counts into; only root may give a file away, so others fail here
    // harmlessly and the file is theirs anyway.
    if (fchown(rw->fd, like->st_uid, like->st_gid) < 0) {
        errno = 0;
    }
    fchmod(rw->fd, like->st_mode & 07777);
    rw->ok = true;
    return rw;
}

static void temp_flush(Rewrite *rw) {
    if (rw->ok && !write_all(rw->fd, rw->buf, rw->used)) {
        rw->ok = false;
        rw->error = errno;
    }
    rw->used = 0;
}

static void temp_write(Rewrite *rw, const unsigned char *bytes, size_t len) {
    while (len > 0) {
        if (rw->used == sizeof rw->buf) {
            temp_flush(rw);
        }
        size_t n = std::min(len, sizeof rw->buf - rw->used);
        std::memcpy(rw->buf + rw->used, bytes, n);
        rw->used += n;
        bytes += n;
        len -= n;
    }
}

static bool temp_commit(Rewrite *rw, StoreFailure *failure) {
    temp_flush(rw);
    if (rw->ok && fsync(rw->fd) != 0) {
        rw->ok = false;
        rw->error = errno;
    }
    if (close(rw->fd) != 0 && rw->ok) {
        rw->ok = false;
        rw->error = errno;
    }
    if (rw->ok && rename(rw->temp, rw->path) != 0) {
        rw->ok = false;
        rw->error = errno;
    }
    if (!rw->ok) {
        unlink(rw->temp);
        failure_note(failure, rw->temp, rw->error);
        return false;
    }
    store_dir_sync();
    return true;
}

// How a copy of the entry file differs from the file.
enum CopyCounts { COUNTS_KEPT, COUNTS_ZEROED };
enum CopyTail { TAIL_DROPPED, TAIL_KEPT };

// Copies the entry file into a rewrite record by record, leaving out the
// record at skip (none when skip is -1). Returns true when the new file
// replaced the old one; false, with the entry file untouched, otherwise.
static bool rewrite_copy(int skip, CopyCounts counts, CopyTail tail, StoreFailure *failure) {
    struct stat st;
    int fd = entry_open(&st);
    if (fd < 0) {
        // The caller saw the file a moment ago under the lock; only a copy
        // that ignores the lock can have taken it away.
        char path[STORE_PATH_CAP];
        store_path(path, sizeof path, ENTRY_NAME);
        failure_note(failure, path, errno);
        return false;
    }
    Rewrite *rw = temp_create(&st, failure);
    if (rw == nullptr) {
        close(fd);
        return false;
    }
    EntryScan *scan = shared_scan();
    scan_start(scan, fd);
    const unsigned char *raw;
    for (int i = 0; scan_next(scan, nullptr, &raw); i++) {
        if (i == skip) {
            continue;
        }
        unsigned char record[RECORD_SIZE];
        std::memcpy(record, raw, RECORD_SIZE);
        if (counts == COUNTS_ZEROED) {
            count_encode(0, record + offsetof(GameEntry, count));
        }
        temp_write(rw, record, RECORD_SIZE);
    }
    if (tail == TAIL_KEPT) {
        const unsigned char *rest;
        size_t len = scan_rest(scan, &rest);
        temp_write(rw, rest, len);
    }
    scan_end(scan);
    return temp_commit(rw, failure);
}

// The whole entry file in memory, for the sort. False when there is no
// readable file.
static bool file_load(std::vector<unsigned char> *bytes, struct stat *st) {
    int fd = entry_open(st);
    if (fd < 0) {
        return false;
    }
    bytes->clear();
    unsigned char chunk[1 << 16];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close(fd);
            return n == 0;
        }
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
}

static int32_t count_at(const std::vector<unsigned char> &bytes, size_t i) {
    return count_decode(bytes.data() + i * RECORD_SIZE + offsetof(GameEntry, count));
}

// Writes the records of bytes in the given order, then the trailing partial
// record, which stays at the end.
static bool write_sorted(const std::vector<unsigned char> &bytes, const std::vector<size_t> &order,
                         const struct stat *st, StoreFailure *failure) {
    Rewrite *rw = temp_create(st, failure);
    if (rw == nullptr) {
        return false;
    }
    for (size_t i : order) {
        temp_write(rw, &bytes[i * RECORD_SIZE], RECORD_SIZE);
    }
    size_t whole = order.size() * RECORD_SIZE;
    temp_write(rw, bytes.data() + whole, bytes.size() - whole);
    return temp_commit(rw, failure);
}

bool entries_sort(StoreFailure *failure) {
    store_lock_exclusive();
    std::vector<unsigned char> bytes;
    struct stat st;
    bool ok = true;
    if (file_load(&bytes, &st)) {
        size_t n = bytes.size() / RECORD_SIZE;
        // Highest count first; equal counts keep their order, exactly as
        // repeated passes of swapping neighbours in the wrong order would.
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; i++) {
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(), [&bytes](size_t a, size_t b) {
            return count_at(bytes, a) > count_at(bytes, b);
        });
        size_t first_moved = 0;
        while (first_moved < n && order[first_moved] == first_moved) {
            first_moved++;
        }
        if (first_moved < n) {
            ok = write_sorted(bytes, order, &st, failure);
        }
    }
    store_unlock();
    return ok;
}

bool counts_reset(StoreFailure *failure) {
    store_lock_exclusive();
    EntryScan *scan = shared_scan();
    struct stat st;
    scan_start(scan, entry_open(&st));
    bool changed = false;
    const unsigned char *raw;
    while (!changed && scan_next(scan, nullptr, &raw)) {
        changed = count_decode(raw + offsetof(GameEntry, count)) != 0;
    }
    scan_end(scan);
    bool ok = !changed || rewrite_copy(-1, COUNTS_ZEROED, TAIL_KEPT, failure);
    store_unlock();
    return ok;
}

// Deleting the only entry leaves no entry file: the next run is a first use.
static bool entry_file_remove(StoreFailure *failure) {
    char path[STORE_PATH_CAP];
    char temp[STORE_PATH_CAP];
    if (!store_path(path, sizeof path, ENTRY_NAME) || !store_path(temp, sizeof temp, TEMP_NAME) ||
        !entry_writable(path, failure)) {
        return false;
    }
    unlink(temp);
    unlink(path);
    store_dir_sync();
    return true;
}

bool entry_delete(int index, StoreFailure *failure) {
    store_lock_exclusive();
    int n = record_count();
    bool ok = true;
    if (index >= 0 && index < n) {
        ok = n == 1 ? entry_file_remove(failure)
                    : rewrite_copy(index, COUNTS_KEPT, TAIL_DROPPED, failure);
    }
    store_unlock();
    return ok;
}
