// Records on disk: the codec, single-record reads and writes, and the
// front-to-back scans that count, find, total and load the entries.
//
// While the lock is held, reads come from the image of the file (image.cpp)
// and a record written goes to the file and then to the image. Without the
// lock a single record moves with pread/pwrite on a descriptor opened for
// that one transfer, and a scan opens the file once and reads it a buffer
// at a time.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "store/internal.h"

int32_t count_decode(const unsigned char *p) {
    uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    int32_t count;
    std::memcpy(&count, &v, sizeof count);
    return count;
}

void count_encode(int32_t count, unsigned char *p) {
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

// O_NONBLOCK keeps the open of a FIFO in the file's place from waiting for a
// writer for ever; on a regular file it changes nothing.
int regular_open(const char *path, int flags, struct stat *st) {
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, st) < 0 || !S_ISREG(st->st_mode))) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int entry_open(struct stat *st) {
    char path[STORE_PATH_CAP];
    if (!store_path(path, sizeof path, ENTRY_NAME)) {
        return -1;
    }
    return regular_open(path, O_RDONLY, st);
}

// Opens the entry file for a record write. A missing file is created, but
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

int record_put(const GameEntry *entry, int index, StoreFailure *failure) {
    char path[STORE_PATH_CAP];
    if (!store_path(path, sizeof path, ENTRY_NAME) || index < 0) {
        return 0;
    }
    // Under the lock the file is open already from its reading.
    int kept_error;
    int kept = image_write_fd(&kept_error);
    if (kept < 0 && kept_error != 0) {
        file_error_note(failure, path, kept_error);
        return 0;
    }
    int fd = kept >= 0 ? kept : record_open(path);
    if (fd < 0) {
        file_error_note(failure, path, errno);
        return 0;
    }
    unsigned char bytes[RECORD_SIZE];
    record_encode(entry, bytes);
    ssize_t n = pwrite(fd, bytes, sizeof bytes, record_offset(index));
    // A short write (a full disk) has changed part of a record at most; it
    // is a failure like any other, and errno says why when it set one.
    int error = n < 0 ? errno : ENOSPC;
    if (fd != kept) {
        close(fd);
    }
    if (n != RECORD_SIZE) {
        image_drop();  // what the file holds now is not known here
        file_error_note(failure, path, error);
        return 0;
    }
    image_put(static_cast<size_t>(record_offset(index)), bytes, sizeof bytes);
    return 1;
}

int record_read(GameEntry *entry, int index) {
    if (index < 0) {
        return 0;
    }
    const EntryImage *image = image_get();
    if (image != nullptr) {
        size_t at = static_cast<size_t>(record_offset(index));
        if (!image->exists || image->len < RECORD_SIZE || at > image->len - RECORD_SIZE) {
            return 0;
        }
        record_decode(image->data + at, entry);
        return 1;
    }
    struct stat st;
    int fd = entry_open(&st);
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

int record_write(const GameEntry *entry, int index, StoreFailure *failure) {
    store_lock_exclusive();
    int moved = record_put(entry, index, failure);
    store_unlock();
    return moved;
}

// ---------------------------------------------------------------------------
// Scans

// The one scan of the process: scans never nest, and its buffer is large.
static EntryScan the_scan;

EntryScan *entry_scan() {
    EntryScan *s = &the_scan;
    s->fd = -1;
    s->mem = nullptr;
    s->len = 0;
    s->pos = 0;
    const EntryImage *image = image_get();
    if (image == nullptr) {
        struct stat st;
        s->fd = entry_open(&st);
    } else if (image->exists) {
        s->mem = image->data;
        s->len = image->len;
    }
    return s;
}

// Moves the unread bytes to the front and reads more. True if at least one
// whole record is now buffered.
static bool scan_fill(EntryScan *scan) {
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
            return false;  // end of file (a partial record is no entry) or an error
        }
        scan->len += static_cast<size_t>(n);
    }
    return true;
}

bool scan_next(EntryScan *scan, GameEntry *entry, const unsigned char **raw) {
    const unsigned char *record;
    if (scan->mem != nullptr) {
        if (scan->len - scan->pos < RECORD_SIZE) {
            return false;
        }
        record = scan->mem + scan->pos;
    } else {
        if (scan->fd < 0 || (scan->len - scan->pos < RECORD_SIZE && !scan_fill(scan))) {
            return false;
        }
        record = scan->buf + scan->pos;
    }
    if (entry != nullptr) {
        record_decode(record, entry);
    }
    if (raw != nullptr) {
        *raw = record;
    }
    scan->pos += RECORD_SIZE;
    return true;
}

void scan_end(EntryScan *scan) {
    if (scan->fd >= 0) {
        close(scan->fd);
    }
    scan->fd = -1;
    scan->mem = nullptr;
}

int record_count() {
    EntryScan *scan = entry_scan();
    int n = 0;
    while (n < INT_MAX && scan_next(scan, nullptr, nullptr)) {
        n++;
    }
    scan_end(scan);
    return n;
}

// Whether the tag of a record as it lies in the file reads as tag: the
// stored text up to its zero byte, or its first TAG_MAX bytes when it has
// none, as record_decode gives it.
static bool raw_tag_is(const unsigned char *raw, const char *tag, size_t tag_len) {
    const char *stored = reinterpret_cast<const char *>(raw + offsetof(GameEntry, tag));
    return tag_len <= TAG_MAX && strnlen(stored, TAG_MAX) == tag_len &&
           std::memcmp(stored, tag, tag_len) == 0;
}

int record_find(const char *tag, GameEntry *found) {
    EntryScan *scan = entry_scan();
    size_t tag_len = std::strlen(tag);
    const unsigned char *raw;
    int at = -1;
    for (int i = 0; i < INT_MAX && scan_next(scan, nullptr, &raw); i++) {
        if (raw_tag_is(raw, tag, tag_len)) {
            at = i;
            if (found != nullptr) {
                record_decode(raw, found);
            }
            break;
        }
    }
    scan_end(scan);
    return at;
}

int64_t counts_sum() {
    EntryScan *scan = entry_scan();
    const unsigned char *raw;
    int64_t sum = 0;
    while (scan_next(scan, nullptr, &raw)) {
        sum += count_decode(raw + offsetof(GameEntry, count));  // 2^31 of 2^31 each still fit
    }
    scan_end(scan);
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
