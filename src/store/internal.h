// What the files of the store share and nothing outside it uses. See
// store.h for the public face. The files call downward only:
//
//   rewrite.cpp, entries.cpp, rows.cpp   changes and lists
//   records.cpp                          the codec, single records, scans
//   paths.cpp                            the program's files by their place
//   lock.cpp                             the store's state: its directory,
//                                        the lock, the image, the entry file
//                                        opened
//   names.cpp                            the names of the program's files
//   image.cpp                            the entry file's bytes in memory
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "store/store.h"

// ---------------------------------------------------------------------------
// image.cpp: the entry file's bytes in memory, and nothing else. It knows
// no lock and opens no file: lock.cpp keeps the one image of the process
// and says when it is read and dropped.

enum ImageState {
    IMAGE_UNREAD,   // not read since the lock was taken (or nothing held)
    IMAGE_MISSING,  // read: there is no entry file to read
    IMAGE_READ,     // read: data holds the file
    IMAGE_FAILED,   // read: the file is there but could not be read
};

struct EntryImage {
    ImageState state;
    struct stat st;       // the file's status when read (IMAGE_READ)
    unsigned char *data;  // the file's bytes (new[]): whole records and a partial one
    size_t len;
    size_t cap;
    int fd;           // the file, kept open for writing too, or -1
    int write_error;  // why it could not be opened for writing, or 0
};

// Reads all of fd (whose status is *st) into im: IMAGE_READ, or false with
// errno when a read failed.
bool image_fill(EntryImage *im, int fd, const struct stat *st);
// Frees the bytes and closes the descriptor: IMAGE_UNREAD again.
void image_clear(EntryImage *im);
// The same bytes as were written at offset of the file (the image grows
// when they reach past its end, as the file did).
void image_put(EntryImage *im, size_t offset, const unsigned char *bytes, size_t len);
// The file replaced by the len bytes at data (from new[], taken over) with
// status *st.
void image_take(EntryImage *im, unsigned char *data, size_t len, const struct stat *st);

// ---------------------------------------------------------------------------
// names.cpp: what each of the program's files is, for a message that
// refuses to write an output over it ("the entry file"); null for one an
// output may replace (a default bulletin).
const char *store_name_what(StoreName name);

// ---------------------------------------------------------------------------
// lock.cpp: the store's state.

// The directory the store was opened on ("" or ending in "/").
const char *store_dir();
// The path builder: the store's directory + name into path (capacity cap).
// False, with path empty, when it does not fit: a cut path would name
// another file.
bool store_path(char *path, size_t cap, const char *name);

// True while this process holds the lock (shared or exclusive), so that no
// other copy can change the entry file.
bool store_locked();
// Under an exclusive lock taken by a change: false, with *failure naming the
// lock file and why, when it could not be had, or with the read failure
// when the entry file is there but could not be read (the change must
// fail then).
bool store_lock_change(Failure *failure);

// Opens the entry file for reading (flags O_RDONLY) or for reading and
// writing (O_RDWR), following only links the rule of files.h allows: the
// descriptor of the regular file, its status in *st. -1 when there is no
// entry to read: nothing there, or no regular file (noted as no entry), or
// a file that could not be opened (noted as the read failure that
// store_read_failure reports). *error (O_RDWR only) says why a file that
// could be opened for reading could not be opened for writing.
int entry_open(int flags, struct stat *st, int *error);
// Notes a failed read of an open entry file: the path and errno.
void entry_read_failed(int error);

// The image of the entry file while the lock is held, read now if it has
// not been; null when no lock is held (read the file instead then).
const EntryImage *store_image();
// After a change of the entry file under the lock: the record written at
// offset, the file replaced whole, or the file changed in a way the image
// cannot follow (it is read again when next needed).
void store_image_put(size_t offset, const unsigned char *bytes, size_t len);
void store_image_take(unsigned char *data, size_t len, const struct stat *st);
void store_image_drop();
// How to write a record into the entry file under the lock: the image's
// descriptor, or -1 and in *error why the file may not be written, or -1
// and *error 0 when there is no image to ask (open the file as usual then).
int store_image_fd(int *error);

// ---------------------------------------------------------------------------
// records.cpp: the codec's pieces, single records and scans.

int32_t count_decode(const unsigned char *p);
void count_encode(int32_t count, unsigned char *p);

// Writes entry at index into the entry file, creating the file when it is
// missing (never emptying it); the caller holds the exclusive lock.
int record_put(const GameEntry *entry, int index, Failure *failure);

// A front-to-back read of the entry file's records: from the image while
// the lock is held, else from the file a buffer of records at a time. The
// caller owns the scan (on its stack); scans may nest, each its own.
// The fuzz build reads a few records at a time (QUORVEL_SCAN_RECORDS), so
// that files of ordinary size cross the buffer's edge.
#ifndef QUORVEL_SCAN_RECORDS
#define QUORVEL_SCAN_RECORDS 256
#endif
enum { SCAN_RECORDS = QUORVEL_SCAN_RECORDS };
struct EntryScan {
    int fd;                    // the file being read, or -1
    const unsigned char *mem;  // the image being read, or null
    size_t len;                // bytes in buf (or in mem)
    size_t pos;                // the next record starts here
    unsigned char buf[RECORD_SIZE * SCAN_RECORDS];
};
// Starts scan on the entry file (a scan of nothing when there is no
// readable file); false when there is none to read.
bool scan_begin(EntryScan *scan);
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
bool store_lock_shared();

// record_write creates the file when it is missing; a negative index writes
// nothing and fills no failure.
int record_write(const GameEntry *entry, int index, Failure *failure);

// Scans: each reads the file once, front to back (record_find in store.h too).
int32_t counts_total();  // saturates at the 32-bit limits
int64_t counts_sum();    // the exact sum

// The on-disk form of one record (68 bytes), texts bounded when decoded.
void record_decode(const unsigned char *bytes, GameEntry *entry);
void record_encode(const GameEntry *entry, unsigned char *bytes);
