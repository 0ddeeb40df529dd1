// What the files of the store share and nothing outside it uses: paths in
// the store's directory, the directory lock, the record codec's pieces and
// opening files safely. See store.h for the public face.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "store/store.h"

extern const char ENTRY_NAME[];  // "quorvel.dat"
extern const char TEMP_NAME[];   // "quorvel.dat.tmp"

// lock.cpp: paths and the directory lock.

// Builds the store's directory + name into path (capacity cap). False, with
// path empty, when it does not fit: a cut path would name another file.
bool store_path(char *path, size_t cap, const char *name);
void store_dir_sync();  // makes renames and removals in it durable
// True while this process holds the directory lock (shared or exclusive),
// so that no other copy can change the entry file.
bool store_locked();

// image.cpp: the entry file in memory while the lock is held.
//
// Under the lock no other copy changes the entry file, so the first read of
// it under a lock keeps the whole file here and every later read under the
// same lock uses these bytes instead of the file. Every change made under
// the lock goes to the file first and then, once it is done, to the image
// as well (or drops the image, so that the next read reads the file
// again). The outermost unlock drops it: the image never outlives the lock.
struct EntryImage {
    bool exists;          // the entry file is a regular file that could be opened
    struct stat st;       // its status when read, when it exists
    unsigned char *data;  // the file's bytes: whole records and a partial one
    size_t len;
    size_t cap;
    int fd;           // the process's image: the file, open for writing too, or -1
    int write_error;  // why it could not be opened for writing, or 0
};
// The image, read now if it has not been: null when no lock is held or the
// file could not be read into memory (read the file instead then).
const EntryImage *image_get();
// Reads the entry file into *image (not the process's image): false only
// when there was no memory for it. image_free releases what it holds.
bool image_read(EntryImage *image);
void image_free(EntryImage *image);
// How to write a record into the entry file under the lock: the image's
// descriptor (the file was opened for writing when it was read), or -1 and
// in *error why the file may not be written, or -1 and *error 0 when there
// is no image to ask (open the file as usual then).
int image_write_fd(int *error);
void image_drop();
// After a record was written at offset of the entry file: the same bytes
// in the image (which grows when they reach past its end, as the file did).
void image_put(size_t offset, const unsigned char *bytes, size_t len);
// After a rewrite replaced the entry file: the new file's bytes, taken over
// (free()d by the image), and its status.
void image_replace(unsigned char *data, size_t len, const struct stat *st);

// records.cpp: single records, opening files, scanning.

int32_t count_decode(const unsigned char *p);
void count_encode(int32_t count, unsigned char *p);

// Opens path with flags and returns the descriptor only if it is a regular
// file (its status in *st), else -1.
int regular_open(const char *path, int flags, struct stat *st);
// The entry file opened for reading when it is a regular file, else -1.
int entry_open(struct stat *st);
// Writes entry at index into the entry file, creating the file when it is
// missing (never emptying it); the caller holds the exclusive lock.
int record_put(const GameEntry *entry, int index, StoreFailure *failure);

// A front-to-back read of the entry file's records: from the image while
// the lock is held, else from the file a buffer of records at a time.
enum { SCAN_RECORDS = 256 };
struct EntryScan {
    int fd;                    // the file being read, or -1
    const unsigned char *mem;  // the image being read, or null
    size_t len;                // bytes in buf (or in mem)
    size_t pos;                // the next record starts here
    unsigned char buf[RECORD_SIZE * SCAN_RECORDS];
};
// Starts the one scan of the process on the entry file (a scan of nothing
// when there is no readable file). Scans never nest.
EntryScan *entry_scan();
// The next whole record, decoded into entry (when not null) and left raw at
// *raw (when not null, valid until the next call). False at the end: the
// unread bytes that remain are a trailing partial record.
bool scan_next(EntryScan *scan, GameEntry *entry, const unsigned char **raw);
void scan_end(EntryScan *scan);  // closes the file

// ---------------------------------------------------------------------------
// The rest of the store's operations: its own files call them, and the
// tests and fuzzers reach the store through them; no other folder does.

// The shared kind of the directory lock (store.h's lock): other copies may
// read under theirs at the same time, none changes the file. Locks nest and
// the outermost call decides the kind.
void store_lock_shared();

// record_write creates the file when it is missing; a negative index writes
// nothing and fills no failure.
int record_write(const GameEntry *entry, int index, StoreFailure *failure);

// Scans: each reads the file once, front to back.
// The first entry whose tag equals tag byte for byte: its index, and the
// entry in *found (when found is not null); -1 and *found untouched if none.
int record_find(const char *tag, GameEntry *found);
int32_t counts_total();  // saturates at the 32-bit limits
int64_t counts_sum();    // the exact sum

// The on-disk form of one record (68 bytes), texts bounded when decoded.
void record_decode(const unsigned char *bytes, GameEntry *entry);
void record_encode(const GameEntry *entry, unsigned char *bytes);
