// Whole-file rewrites: the sort, the reset and the delete.
//
// Each builds the new file's bytes in memory from the entry file's image
// and has files.h replace the entry file whole and durably with them
// (through "quorvel.dat.tmp", with the entry file's permission bits and
// owner); so the entry file is always either the old one or the new one.
// On any failure the temporary file is removed and the entry file is left
// as it was. Once the new file is in place its bytes are the image.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "store/internal.h"

// Whether the entry file's own permission allows a change. Replacing it by
// rename or removing it needs only the directory's permission, so a rewrite
// asks first, as a write in place would. Under the lock the answer is known
// from the file's reading.
static bool entry_writable(const char *path, Failure *failure) {
    int error;
    if (store_image_fd(&error) >= 0) {
        return true;
    }
    if (error != 0) {
        failure_note(failure, path, error);
        return false;
    }
    struct stat st;
    int fd = file_open(path, O_WRONLY, &st, failure);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// Replaces the entry file by the len bytes at data (from new[], taken
// over: they become the image, or are freed). True when the new file is in
// place; false, with the entry file untouched, otherwise.
static bool rewrite_commit(unsigned char *data, size_t len, Failure *failure) {
    char path[STORE_PATH_CAP];
    struct stat st;
    bool ok = store_path(path, sizeof path, store_name(STORE_ENTRY)) &&
              entry_writable(path, failure) &&
              file_write(path, data, len, FILE_DURABLE | FILE_WHOLE_ONLY, failure, &st);
    if (!ok) {
        delete[] data;
        return false;
    }
    store_image_take(data, len, &st);
    return true;
}

static int32_t count_at(const EntryImage *image, size_t i) {
    return count_decode(image->data + i * RECORD_SIZE + offsetof(GameEntry, count));
}

static bool sorted_already(const EntryImage *image, size_t n) {
    for (size_t i = 1; i < n; i++) {
        if (count_at(image, i - 1) < count_at(image, i)) {
            return false;
        }
    }
    return true;
}

// The sort key of record i: its count, highest first, and then its place,
// so that equal counts keep their order (exactly as repeated passes of
// swapping neighbours in the wrong order would) and a plain sort of the
// keys is a stable sort of the records.
static uint64_t sort_key(int32_t count, size_t i) {
    uint32_t rising = static_cast<uint32_t>(count) ^ 0x80000000u;  // order of the counts
    return static_cast<uint64_t>(~rising) << 32 | static_cast<uint32_t>(i);
}

// The records of image in the order by count, then its partial record.
static bool write_sorted(const EntryImage *image, size_t n, Failure *failure) {
    // Places fit the key's 32 bits: a file of 2^32 records (292 GB) is far
    // past what the image could hold.
    auto *keys = new uint64_t[n];
    auto *data = new unsigned char[image->len];
    for (size_t i = 0; i < n; i++) {
        keys[i] = sort_key(count_at(image, i), i);
    }
    std::sort(keys, keys + n);
    for (size_t i = 0; i < n; i++) {
        size_t from = static_cast<uint32_t>(keys[i]);
        std::memcpy(data + i * RECORD_SIZE, image->data + from * RECORD_SIZE, RECORD_SIZE);
    }
    delete[] keys;
    size_t whole = n * RECORD_SIZE;
    std::memcpy(data + whole, image->data + whole, image->len - whole);
    return rewrite_commit(data, image->len, failure);
}

// A change of the whole file, made from its bytes; index is the entry it is
// about (the delete's), or unused.
using Rewrite = bool (*)(const EntryImage *image, int index, Failure *failure);

// Makes change under the exclusive lock from the entry file's bytes. No file
// is nothing to change. False, with failure filled, when there was no memory
// for the bytes or the change failed.
static bool rewrite_locked(Rewrite change, int index, Failure *failure) {
    store_lock_exclusive();
    bool ok = store_lock_change(failure);
    const EntryImage *image = ok ? store_image() : nullptr;
    if (image != nullptr && image->state == IMAGE_READ) {
        ok = change(image, index, failure);
    }
    store_unlock();
    return ok;
}

static bool sort_change(const EntryImage *image, int, Failure *failure) {
    size_t n = image->len / RECORD_SIZE;
    if (n > UINT32_MAX) {
        // Past the sort key's places: 292 GB of records, which no image holds.
        char path[STORE_PATH_CAP];
        store_file_path(STORE_ENTRY, path, sizeof path);
        failure_note(failure, path, EFBIG);
        return false;
    }
    return sorted_already(image, n) || write_sorted(image, n, failure);
}

bool entries_sort(Failure *failure) {
    return rewrite_locked(sort_change, -1, failure);
}

// Copies image with every count 0, the partial record kept.
static bool write_reset(const EntryImage *image, Failure *failure) {
    auto *data = new unsigned char[image->len];
    std::memcpy(data, image->data, image->len);
    for (size_t at = 0; at + RECORD_SIZE <= image->len; at += RECORD_SIZE) {
        count_encode(0, data + at + offsetof(GameEntry, count));
    }
    return rewrite_commit(data, image->len, failure);
}

static bool reset_change(const EntryImage *image, int, Failure *failure) {
    size_t n = image->len / RECORD_SIZE;
    bool changed = false;
    for (size_t i = 0; i < n && !changed; i++) {
        changed = count_at(image, i) != 0;
    }
    return !changed || write_reset(image, failure);
}

bool counts_reset(Failure *failure) {
    return rewrite_locked(reset_change, -1, failure);
}

// Deleting the only entry leaves no entry file: the next run is a first use.
static bool entry_file_remove(Failure *failure) {
    char path[STORE_PATH_CAP];
    char temp[STORE_PATH_CAP];
    if (!store_path(path, sizeof path, store_name(STORE_ENTRY)) ||
        !store_path(temp, sizeof temp, store_name(STORE_ENTRY_TEMP)) ||
        !entry_writable(path, failure)) {
        return false;
    }
    unlink(temp);
    if (unlink(path) != 0 && errno != ENOENT) {
        failure_note(failure, path, errno);  // the entry stays, and the image with it
        return false;
    }
    store_image_drop();
    file_dir_sync(path);
    return true;
}

// Copies the n whole records of image but the one at skip; the partial
// record is dropped.
static bool write_without(const EntryImage *image, size_t n, size_t skip, Failure *failure) {
    size_t len = (n - 1) * RECORD_SIZE;
    auto *data = new unsigned char[len];
    size_t before = skip * RECORD_SIZE;
    std::memcpy(data, image->data, before);
    std::memcpy(data + before, image->data + before + RECORD_SIZE, len - before);
    return rewrite_commit(data, len, failure);
}

static bool delete_change(const EntryImage *image, int index, Failure *failure) {
    size_t n = std::min<size_t>(image->len / RECORD_SIZE, INT_MAX);
    if (index < 0 || static_cast<size_t>(index) >= n) {
        return true;  // past the end: nothing to delete
    }
    return n == 1 ? entry_file_remove(failure)
                  : write_without(image, n, static_cast<size_t>(index), failure);
}

bool entry_delete(int index, Failure *failure) {
    return rewrite_locked(delete_change, index, failure);
}
