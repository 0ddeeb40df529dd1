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

// records.cpp: single records, opening files, scanning.

int32_t count_decode(const unsigned char *p);
void count_encode(int32_t count, unsigned char *p);

// Notes a failure in *failure (which may be null): the path and error, or
// EIO when the failed call left errno 0. A later failure replaces an earlier
// one, so the report names the step that finally gave up.
void failure_note(StoreFailure *failure, const char *path, int error);

// Opens path with flags and returns the descriptor only if it is a regular
// file (its status in *st), else -1.
int regular_open(const char *path, int flags, struct stat *st);
// The entry file opened for reading when it is a regular file, else -1.
int entry_open(struct stat *st);
// Writes all of bytes; false on any failure (errno tells why).
bool write_all(int fd, const unsigned char *bytes, size_t len);
// Writes entry at index into the entry file, creating the file when it is
// missing (never emptying it); the caller holds the exclusive lock.
int record_put(const GameEntry *entry, int index, StoreFailure *failure);

// A front-to-back read of an open file, a buffer of records at a time.
enum { SCAN_RECORDS = 256 };
struct EntryScan {
    int fd;
    size_t len;  // bytes in buf
    size_t pos;  // the next record starts here
    unsigned char buf[RECORD_SIZE * SCAN_RECORDS];
};
void scan_start(EntryScan *scan, int fd);  // takes over fd; -1 scans nothing
// The next whole record, decoded into entry (when not null) and left raw at
// *raw (when not null, valid until the next call). False at the end: the
// unread bytes that remain are a trailing partial record.
bool scan_next(EntryScan *scan, GameEntry *entry, const unsigned char **raw);
void scan_end(EntryScan *scan);  // closes the file
// The bytes after the last whole record read: the trailing partial record
// once scan_next has returned false.
size_t scan_rest(const EntryScan *scan, const unsigned char **bytes);
// The one scan buffer of the process: scans never nest, and it is large.
EntryScan *shared_scan();
