// Usage record store: the entry file of fixed 68-byte records.
//
// The entry file is program_dir + "quorvel.dat": GameEntry records back to
// back, no header; a trailing partial record is not an entry. Every
// operation opens and closes the file itself. Operations that change the
// file, and every read-modify-write sequence, hold an exclusive advisory
// lock on the program directory, which other copies of the program respect;
// whole-file rewrites go through "quorvel.dat.tmp" and an atomic rename, so
// a run killed at any moment leaves either the old file or the new one.
// No lock is ever held while waiting for a key. Write failures are reported
// through show() and one key_wait() after the lock is released.
//
// Returns: record operations give the number of records moved (1 or 0),
// finders an index or -1. Nothing here throws; only entries_sort allocates.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    TAG_CAP = 21,      // 20 characters and the terminator
    DISPLAY_CAP = 43,  // 40 characters, terminator, two unused bytes
    TAG_MAX = 20,
    DISPLAY_MAX = 40,
    RECORD_SIZE = 68,
    STORE_PATH_CAP = 92,  // program_dir + "quorvel.dat.tmp" must fit
};

// One door's record, identical in memory and on disk (count little-endian).
struct GameEntry {
    char tag[TAG_CAP];
    char display[DISPLAY_CAP];
    int32_t count;
};
static_assert(sizeof(GameEntry) == RECORD_SIZE, "a record is 68 bytes");
static_assert(offsetof(GameEntry, tag) == 0, "tag at offset 0");
static_assert(offsetof(GameEntry, display) == 21, "display at offset 21");
static_assert(offsetof(GameEntry, count) == 64, "count at offset 64");

extern GameEntry current_entry;  // the entry that the driver, editor and bulletins work on
extern int entry_total;          // number of entries as last counted

// Single records. record_read fills entry only when a whole record was read,
// and always leaves its texts terminated within their fields.
int record_read(GameEntry *entry, int index);
int record_write(const GameEntry *entry, int index);
int record_write_temp(const GameEntry *entry, int index);

// Scans: each opens the file once and reads its records in order, leaving
// the last entry read in current_entry.
int record_count();
int record_find(const char *tag);
int32_t counts_total();  // saturates at the 32-bit limits
int64_t counts_sum();    // the exact sum

// Changes, each under the exclusive lock.
void entry_add_default();
void entry_delete(int index);
void entries_sort();
void counts_reset();
// Counts one use of the first entry whose tag equals tag: 1 if counted,
// 0 if no entry has that tag (or the write failed). A count already at the
// largest 32-bit value stays there.
int entry_count_use(const char *tag);

// The editor's changes. The sysop chose an entry from a screen drawn a while
// ago, and other copies may have sorted the file since; these find the entry
// shown (same tag and display name) at index or, if it has moved, wherever
// it is now, and change it there under the exclusive lock. They return the
// entry's index now, or -1 when it is gone (nothing is changed then).
enum { FIELD_NONE, FIELD_COUNT, FIELD_TAG, FIELD_DISPLAY };
// Copies one field (or none) of value into the stored entry and writes the
// entry back; current_entry then holds what was written.
int entry_update(int index, const GameEntry *shown, int field, const GameEntry *value);
int entry_delete_shown(int index, const GameEntry *shown);

// Sequential reading under the shared lock, for writers that need a
// consistent view of the whole file (the bulletins).
struct EntryScan {
    int fd;
    size_t len;
    size_t pos;
    unsigned char buf[RECORD_SIZE * 256];
};
void store_lock_shared();  // nests; released by store_unlock
void store_unlock();
int scan_open(EntryScan *scan);                    // 1 opened, 0 no file
int scan_next(EntryScan *scan, GameEntry *entry);  // 1 an entry, 0 at the end
void scan_close(EntryScan *scan);

// Decodes one on-disk record (68 bytes) into entry, texts bounded.
void record_decode(const unsigned char *bytes, GameEntry *entry);
void record_encode(const GameEntry *entry, unsigned char *bytes);

// 1 if path names the entry file itself (by any name, links included).
int entry_file_is(const char *path);

// Builds program_dir + name into path (capacity STORE_PATH_CAP): 1 if it fit.
int store_path(char *path, size_t cap, const char *name);
