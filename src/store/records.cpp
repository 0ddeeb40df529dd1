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

// Opens the entry file for a record write. A missing file is created, but
// never through a symbolic link that points nowhere (O_EXCL refuses it): the
// link may name a disk that is not mounted, and a fresh list there would
// hide the real one. A link another user made is not followed. The new
// file is made as files.h makes files: never writable by group or others,
// and by root with the program directory's owner, whose door runs write it.
static int record_open(const char *path, Failure *failure) {
    struct stat st;
    Failure why = {};
    int fd = file_open(path, O_RDWR, &st, &why);
    if (fd >= 0 && !S_ISREG(st.st_mode)) {
        close(fd);
        failure_note(failure, path, EINVAL);
        return -1;
    }
    if (fd < 0 && why.error == ENOENT) {
        fd = file_create(path, O_RDWR, FILE_NEW_MODE, &why);
    }
    if (fd < 0 && failure != nullptr) {
        *failure = why;
    }
    return fd;
}

int record_put(const GameEntry *entry, int index, Failure *failure) {
    char path[STORE_PATH_CAP];
    if (!store_path(path, sizeof path, store_name(STORE_ENTRY)) || index < 0) {
        return 0;
    }
    // Under the lock the file is open already from its reading.
    int kept_error;
    int kept = store_image_fd(&kept_error);
    if (kept < 0 && kept_error != 0) {
        failure_note(failure, path, kept_error);
        return 0;
    }
    int fd = kept >= 0 ? kept : record_open(path, failure);
    if (fd < 0) {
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
        store_image_drop();  // what the file holds now is not known here
        failure_note(failure, path, error);
        return 0;
    }
    store_image_put(static_cast<size_t>(record_offset(index)), bytes, sizeof bytes);
    return 1;
}

int records_read(GameEntry *entries, int first, int count) {
    if (first < 0 || count <= 0) {
        return 0;
    }
    const EntryImage *image = store_image();
    if (image != nullptr) {
        size_t whole = image->state == IMAGE_READ ? image->len / RECORD_SIZE : 0;
        int n = 0;
        for (; n < count && static_cast<size_t>(first) + static_cast<size_t>(n) < whole; n++) {
            size_t at = (static_cast<size_t>(first) + static_cast<size_t>(n)) * RECORD_SIZE;
            record_decode(image->data + at, &entries[n]);
        }
        return n;
    }
    struct stat st;
    int fd = entry_open(O_RDONLY, &st, nullptr);
    if (fd < 0) {
        return 0;
    }
    // A page at a time: a long read is one pread per sixteen records.
    enum { READ_RECORDS = 16 };
    unsigned char bytes[RECORD_SIZE * READ_RECORDS];
    int n = 0;
    while (n < count) {
        int want = std::min(count - n, static_cast<int>(READ_RECORDS));
        off_t at = record_offset(first) + static_cast<off_t>(n) * RECORD_SIZE;
        ssize_t got = pread(fd, bytes, static_cast<size_t>(want) * RECORD_SIZE, at);
        if (got < 0) {
            entry_read_failed(errno);
            break;
        }
        int whole = static_cast<int>(static_cast<size_t>(got) / RECORD_SIZE);
        for (int i = 0; i < whole; i++) {
            record_decode(bytes + static_cast<size_t>(i) * RECORD_SIZE, &entries[n + i]);
        }
        n += whole;
        if (whole < want) {
            break;
        }
    }
    close(fd);
    return n;
}

int record_read(GameEntry *entry, int index) {
    return records_read(entry, index, 1);
}

int record_write(const GameEntry *entry, int index, Failure *failure) {
    store_lock_exclusive();
    int moved = store_lock_change(failure) ? record_put(entry, index, failure) : 0;
    store_unlock();
    return moved;
}

// ---------------------------------------------------------------------------
// Scans

bool scan_begin(EntryScan *scan) {
    scan->fd = -1;
    scan->mem = nullptr;
    scan->len = 0;
    scan->pos = 0;
    const EntryImage *image = store_image();
    if (image == nullptr) {
        struct stat st;
        scan->fd = entry_open(O_RDONLY, &st, nullptr);
        return scan->fd >= 0;
    }
    if (image->state == IMAGE_READ) {
        scan->mem = image->data;
        scan->len = image->len;
        return true;
    }
    return false;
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
        if (n < 0) {
            entry_read_failed(errno);  // an error is no end of the file
            return false;
        }
        if (n == 0) {
            return false;  // the end: a partial record is no entry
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
    // From the file's size, without reading it: an editor over a long list
    // shows its first screen without a pass over every record. The bytes
    // after the last whole record are no entry.
    size_t bytes = 0;
    const EntryImage *image = store_image();
    if (image != nullptr) {
        bytes = image->state == IMAGE_READ ? image->len : 0;
    } else {
        struct stat st;
        int fd = entry_open(O_RDONLY, &st, nullptr);
        if (fd < 0) {
            return 0;
        }
        close(fd);
        bytes = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    }
    size_t whole = bytes / RECORD_SIZE;
    return whole > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(whole);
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
    EntryScan scan_buffer;
    EntryScan *scan = &scan_buffer;
    scan_begin(scan);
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
    EntryScan scan_buffer;
    EntryScan *scan = &scan_buffer;
    scan_begin(scan);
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
