// The entry file and every operation on it.
//
// Single-record reads and writes use pread/pwrite on a descriptor opened for
// the one transfer. Scans read the file once, front to back. Rewrites of the
// whole file (sort, reset, delete) build "quorvel.dat.tmp", sync it and
// rename it over the entry file, so that the entry file is always either the
// old one or the new one. All changes hold an exclusive flock() on the
// program directory: the directory outlives every rename of the files in it.
#include "store/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "display/display.h"
#include "driver/driver.h"
#include "term/term.h"

GameEntry current_entry;
int entry_total = 0;

static const char ENTRY_NAME[] = "quorvel.dat";
static const char TEMP_NAME[] = "quorvel.dat.tmp";

// ---------------------------------------------------------------------------
// Paths and the directory lock

int store_path(char *path, size_t cap, const char *name) {
    size_t dir = std::strlen(run_settings.program_dir);
    size_t len = std::strlen(name);
    if (cap == 0 || dir + len >= cap) {
        if (cap > 0) {
            path[0] = '\0';
        }
        return 0;  // refused whole: a cut path would name another file
    }
    std::memcpy(path, run_settings.program_dir, dir);
    std::memcpy(path + dir, name, len + 1);
    return 1;
}

// The program directory as a path to open; an empty program_dir is the
// working directory.
static const char *program_dir_path() {
    return run_settings.program_dir[0] ? run_settings.program_dir : ".";
}

static int lock_fd = -1;
static int lock_depth = 0;
// A write that failed while the lock was held; reported once it is released,
// because the report waits for a key.
static char failed_path[STORE_PATH_CAP];
static int failure_pending = 0;

static void store_lock(int operation) {
    if (lock_depth++ > 0) {
        return;
    }
    lock_fd = open(program_dir_path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_fd < 0) {
        return;  // no lock to be had: reads go on, writes fail on their own
    }
    while (flock(lock_fd, operation) < 0 && errno == EINTR) {
    }
}

void store_lock_shared() {
    store_lock(LOCK_SH);
}

static void store_lock_exclusive() {
    store_lock(LOCK_EX);
}

static void report_failure() {
    if (!failure_pending) {
        return;
    }
    failure_pending = 0;
    show("~SMUnable to write to %s~SM~SP", failed_path);
    key_wait();
}

void store_unlock() {
    if (lock_depth == 0 || --lock_depth > 0) {
        return;
    }
    if (lock_fd >= 0) {
        close(lock_fd);  // closing the last descriptor releases the flock
        lock_fd = -1;
    }
    report_failure();
}

static void note_failure(const char *path) {
    size_t len = strnlen(path, sizeof failed_path - 1);
    std::memcpy(failed_path, path, len);
    failed_path[len] = '\0';
    failure_pending = 1;
}

// ---------------------------------------------------------------------------
// Records on disk

static int32_t count_decode(const unsigned char *p) {
    uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    int32_t count;
    std::memcpy(&count, &v, sizeof count);
    return count;
}

static void count_encode(int32_t count, unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, &count, sizeof v);
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

void record_decode(const unsigned char *bytes, GameEntry *entry) {
    std::memcpy(entry->tag, bytes + offsetof(GameEntry, tag), TAG_CAP);
    std::memcpy(entry->display, bytes + offsetof(GameEntry, display), DISPLAY_CAP);
    entry->count = count_decode(bytes + offsetof(GameEntry, count));
    // A file from outside may hold texts without their zero byte; they end
    // at their longest length so that no reader runs past the field.
    if (std::memchr(entry->tag, 0, TAG_MAX + 1) == nullptr) {
        entry->tag[TAG_MAX] = '\0';
    }
    if (std::memchr(entry->display, 0, DISPLAY_MAX + 1) == nullptr) {
        entry->display[DISPLAY_MAX] = '\0';
    }
}

void record_encode(const GameEntry *entry, unsigned char *bytes) {
    std::memcpy(bytes + offsetof(GameEntry, tag), entry->tag, TAG_CAP);
    std::memcpy(bytes + offsetof(GameEntry, display), entry->display, DISPLAY_CAP);
    count_encode(entry->count, bytes + offsetof(GameEntry, count));
}

static off_t record_offset(int index) {
    return static_cast<off_t>(index) * RECORD_SIZE;
}

static int write_all(int fd, const unsigned char *bytes, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, bytes, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return 0;
        }
        bytes += n;
        len -= static_cast<size_t>(n);
    }
    return 1;
}

// Opens path with flags and returns the descriptor only if it is a regular
// file (its status in *st), else -1. O_NONBLOCK keeps the open of a FIFO in
// the file's place from waiting for a writer for ever; on a regular file it
// changes nothing.
static int regular_open(const char *path, int flags, struct stat *st) {
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, st) < 0 || !S_ISREG(st->st_mode))) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The entry file, opened for reading when it is a regular file.
static int entry_open(struct stat *st) {
    char path[STORE_PATH_CAP];
    if (!store_path(path, sizeof path, ENTRY_NAME)) {
        return -1;
    }
    return regular_open(path, O_RDONLY, st);
}

// Whether the entry file's own permission allows a change. Replacing it by
// rename or removing it needs only the directory's permission, so a rewrite
// asks first, as a write in place would. A refusal is noted for the report.
static int entry_writable(const char *path) {
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        note_failure(path);
        return 0;
    }
    close(fd);
    return 1;
}

// Opens the named file for a record write. A missing file is created, but
// never through a symbolic link that points nowhere (O_EXCL refuses it): the
// link may name a disk that is not mounted, and a fresh list there would
// hide the real one.
static int record_open(const char *path) {
    struct stat st;
    int fd = regular_open(path, O_RDWR, &st);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    return fd;
}

// Writes one record at index into the named file, creating the file when it
// does not exist (never emptying it). 1 written, 0 not written, -1 the file
// could not be opened.
static int record_put(const char *name, const GameEntry *entry, int index) {
    char path[STORE_PATH_CAP];
    if (!store_path(path, sizeof path, name)) {
        return -1;
    }
    if (index < 0) {
        return 0;
    }
    int fd = record_open(path);
    if (fd < 0) {
        note_failure(path);
        return -1;
    }
    unsigned char bytes[RECORD_SIZE];
    record_encode(entry, bytes);
    ssize_t n = pwrite(fd, bytes, sizeof bytes, record_offset(index));
    close(fd);
    return n == RECORD_SIZE;
}

static int record_put_locked(const char *name, const GameEntry *entry, int index) {
    store_lock_exclusive();
    int moved = record_put(name, entry, index);
    store_unlock();
    return moved > 0;
}

int record_read(GameEntry *entry, int index) {
    struct stat st;
    int fd = index < 0 ? -1 : entry_open(&st);
    if (fd < 0) {
        return 0;
    }
    unsigned char bytes[RECORD_SIZE];
    ssize_t n = pread(fd, bytes, sizeof bytes, record_offset(index));
    close(fd);
    if (n != RECORD_SIZE) {
        return 0;
    }
    record_decode(bytes, entry);
    return 1;
}

int record_write(const GameEntry *entry, int index) {
    return record_put_locked(ENTRY_NAME, entry, index);
}

int record_write_temp(const GameEntry *entry, int index) {
    return record_put_locked(TEMP_NAME, entry, index);
}

// ---------------------------------------------------------------------------
// Scans

int scan_open(EntryScan *scan) {
    scan->len = 0;
    scan->pos = 0;
    struct stat st;
    scan->fd = entry_open(&st);
    return scan->fd >= 0;
}

// Moves the unread bytes to the front and reads more. 1 if at least one
// whole record is now buffered.
static int scan_fill(EntryScan *scan) {
    size_t left = scan->len - scan->pos;
    std::memmove(scan->buf, scan->buf + scan->pos, left);
    scan->len = left;
    scan->pos = 0;
    while (scan->len < RECORD_SIZE) {
        ssize_t n = read(scan->fd, scan->buf + scan->len, sizeof scan->buf - scan->len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return 0;  // end of file (a partial record is no entry) or an error
        }
        scan->len += static_cast<size_t>(n);
    }
    return 1;
}

int scan_next(EntryScan *scan, GameEntry *entry) {
    if (scan->fd < 0) {
        return 0;
    }
    if (scan->len - scan->pos < RECORD_SIZE && !scan_fill(scan)) {
        return 0;
    }
    record_decode(scan->buf + scan->pos, entry);
    scan->pos += RECORD_SIZE;
    return 1;
}

void scan_close(EntryScan *scan) {
    if (scan->fd >= 0) {
        close(scan->fd);
    }
    scan->fd = -1;
}

// The scan buffer is large; one per process is enough, since scans never nest.
static EntryScan shared_scan;

int record_count() {
    int n = 0;
    scan_open(&shared_scan);
    while (n < INT_MAX && scan_next(&shared_scan, &current_entry)) {
        n++;
    }
    scan_close(&shared_scan);
    return n;
}

int record_find(const char *tag) {
    int found = -1;
    scan_open(&shared_scan);
    for (int i = 0; i < INT_MAX && scan_next(&shared_scan, &current_entry); i++) {
        if (std::strcmp(current_entry.tag, tag) == 0) {
            found = i;
            break;
        }
    }
    scan_close(&shared_scan);
    return found;
}

int64_t counts_sum() {
    int64_t sum = 0;
    scan_open(&shared_scan);
    while (scan_next(&shared_scan, &current_entry)) {
        sum += current_entry.count;  // 2^31 entries of 2^31 each still fit
    }
    scan_close(&shared_scan);
    return sum;
}

int32_t counts_total() {
    int64_t sum = counts_sum();
    if (sum > INT32_MAX) {
        return INT32_MAX;
    }
    if (sum < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(sum);
}

// ---------------------------------------------------------------------------
// Whole-file rewrites

static void dir_sync() {
    int fd = open(program_dir_path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// A rewrite of the whole entry file goes to a fresh temporary file with the
// entry file's permission bits and owner; temp_commit syncs it and renames
// it over the entry file. On any failure the temporary file is removed, the
// entry file is left as it was, and the failure is noted for the report.
struct Rewrite {
    int fd;
    int ok;
    size_t used;  // bytes waiting in buf
    char path[STORE_PATH_CAP];
    char temp[STORE_PATH_CAP];
    unsigned char buf[RECORD_SIZE * 1024];
};

static int temp_create(Rewrite *rw, const struct stat *like) {
    rw->fd = -1;
    rw->ok = 0;
    rw->used = 0;
    if (!store_path(rw->path, sizeof rw->path, ENTRY_NAME) ||
        !store_path(rw->temp, sizeof rw->temp, TEMP_NAME)) {
        return 0;
    }
    if (!entry_writable(rw->path)) {
        return 0;
    }
    unlink(rw->temp);  // a stale temporary file from a killed run
    rw->fd = open(rw->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (rw->fd < 0) {
        note_failure(rw->temp);
        return 0;
    }
    // Keeping the owner matters when root edits a file that the BBS's own
    // user counts into; only root may give a file away, so others fail here
    // harmlessly and the file is theirs anyway.
    if (fchown(rw->fd, like->st_uid, like->st_gid) < 0) {
        errno = 0;
    }
    fchmod(rw->fd, like->st_mode & 07777);
    rw->ok = 1;
    return 1;
}

static void temp_flush(Rewrite *rw) {
    rw->ok = rw->ok && write_all(rw->fd, rw->buf, rw->used);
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

static int temp_commit(Rewrite *rw) {
    temp_flush(rw);
    int ok = rw->ok && fsync(rw->fd) == 0;
    ok = close(rw->fd) == 0 && ok;
    if (!ok || rename(rw->temp, rw->path) < 0) {
        unlink(rw->temp);
        note_failure(rw->temp);
        return 0;
    }
    dir_sync();
    return 1;
}

// Copies the entry file into a rewrite record by record, leaving out the
// record at skip (or none when skip is -1) and, when zero_counts is set,
// writing every count as 0. A trailing partial record is copied only when
// keep_tail is set. Returns 1 when the new file replaced the old one.
static int rewrite_copy(int skip, int zero_counts, int keep_tail) {
    struct stat st;
    int fd = entry_open(&st);
    if (fd < 0) {
        return 0;
    }
    static Rewrite rw;  // large; rewrites never nest
    if (!temp_create(&rw, &st)) {
        close(fd);
        return 0;
    }
    EntryScan *scan = &shared_scan;
    scan->fd = fd;
    scan->len = scan->pos = 0;
    GameEntry entry;
    for (int i = 0; scan_next(scan, &entry); i++) {
        if (i == skip) {
            continue;
        }
        unsigned char *record = scan->buf + scan->pos - RECORD_SIZE;
        if (zero_counts) {
            count_encode(0, record + offsetof(GameEntry, count));
        }
        temp_write(&rw, record, RECORD_SIZE);
    }
    if (keep_tail) {
        temp_write(&rw, scan->buf + scan->pos, scan->len - scan->pos);
    }
    scan_close(scan);
    return temp_commit(&rw);
}

// The whole entry file in memory, for the sort. Returns 0 when there is no
// readable file.
static int file_load(std::vector<unsigned char> *bytes, struct stat *st) {
    int fd = entry_open(st);
    if (fd < 0) {
        return 0;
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

void entries_sort() {
    store_lock_exclusive();
    std::vector<unsigned char> bytes;
    struct stat st;
    if (file_load(&bytes, &st)) {
        size_t n = bytes.size() / RECORD_SIZE;
        entry_total = static_cast<int>(std::min<size_t>(n, INT_MAX));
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
            static Rewrite rw;  // large; rewrites never nest
            if (temp_create(&rw, &st)) {
                for (size_t i = 0; i < n; i++) {
                    temp_write(&rw, &bytes[order[i] * RECORD_SIZE], RECORD_SIZE);
                }
                // A trailing partial record stays at the end.
                temp_write(&rw, bytes.data() + n * RECORD_SIZE, bytes.size() - n * RECORD_SIZE);
                temp_commit(&rw);
            }
        }
    }
    store_unlock();
}

void counts_reset() {
    store_lock_exclusive();
    int n = 0;
    int changed = 0;
    // The last entry stays in current_entry with its count cleared, as
    // resetting one record at a time would leave it.
    scan_open(&shared_scan);
    while (scan_next(&shared_scan, &current_entry)) {
        changed |= current_entry.count != 0;
        n++;
    }
    scan_close(&shared_scan);
    if (changed) {
        rewrite_copy(-1, 1, 1);
    }
    if (n > 0) {
        current_entry.count = 0;
    }
    store_unlock();
}

void entry_delete(int index) {
    store_lock_exclusive();
    int n = record_count();
    if (index >= 0 && index < n) {
        if (n == 1) {
            // No entry is kept: the entry file goes, and the next run is a
            // first use.
            char path[STORE_PATH_CAP];
            char temp[STORE_PATH_CAP];
            store_path(path, sizeof path, ENTRY_NAME);
            store_path(temp, sizeof temp, TEMP_NAME);
            if (entry_writable(path)) {
                unlink(temp);
                unlink(path);
                dir_sync();
            }
        } else {
            rewrite_copy(index, 0, 0);
        }
    }
    entry_total = record_count();
    store_unlock();
}

void entry_add_default() {
    store_lock_exclusive();
    int index = record_count();  // after the last whole record, over any partial one
    std::memset(&current_entry, 0, sizeof current_entry);
    std::snprintf(current_entry.tag, sizeof current_entry.tag, "%s", "NONE");
    std::snprintf(current_entry.display, sizeof current_entry.display, "%s", "Nothing");
    current_entry.count = 0;
    record_put(ENTRY_NAME, &current_entry, index);
    entry_total = record_count();
    store_unlock();
}

int entry_count_use(const char *tag) {
    store_lock_exclusive();
    int counted = 0;
    int index = record_find(tag);
    if (index >= 0) {
        if (current_entry.count < INT32_MAX) {
            current_entry.count++;
        }
        counted = record_put(ENTRY_NAME, &current_entry, index) > 0;
    }
    store_unlock();
    return counted;
}

// ---------------------------------------------------------------------------
// Changes to an entry chosen on an earlier screen

static int same_door(const GameEntry *a, const GameEntry *b) {
    return std::strcmp(a->tag, b->tag) == 0 && std::strcmp(a->display, b->display) == 0;
}

// Where the entry shown now stands: index if it is still there, else the
// first entry with its tag and display name, else -1. Call under the lock.
static int entry_locate(int index, const GameEntry *shown) {
    GameEntry entry;
    if (record_read(&entry, index) && same_door(&entry, shown)) {
        return index;
    }
    int found = -1;
    scan_open(&shared_scan);
    for (int i = 0; i < INT_MAX && scan_next(&shared_scan, &entry); i++) {
        if (same_door(&entry, shown)) {
            found = i;
            break;
        }
    }
    scan_close(&shared_scan);
    return found;
}

int entry_update(int index, const GameEntry *shown, int field, const GameEntry *value) {
    store_lock_exclusive();
    int at = entry_locate(index, shown);
    if (at >= 0 && record_read(&current_entry, at)) {
        if (field == FIELD_COUNT) {
            current_entry.count = value->count;
        } else if (field == FIELD_TAG) {
            std::memcpy(current_entry.tag, value->tag, sizeof current_entry.tag);
        } else if (field == FIELD_DISPLAY) {
            std::memcpy(current_entry.display, value->display, sizeof current_entry.display);
        }
        record_put(ENTRY_NAME, &current_entry, at);
    }
    store_unlock();
    return at;
}

int entry_delete_shown(int index, const GameEntry *shown) {
    store_lock_exclusive();
    int at = entry_locate(index, shown);
    if (at >= 0) {
        entry_delete(at);  // nests inside this lock
    }
    store_unlock();
    return at;
}

int entry_file_is(const char *path) {
    char entry[STORE_PATH_CAP];
    struct stat a, b;
    return store_path(entry, sizeof entry, ENTRY_NAME) && stat(path, &a) == 0 &&
           stat(entry, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
