// Usage record store: the entry file of fixed 68-byte records.
//
// The store is opened on the program directory (store_open) and keeps the
// entry file "quorvel.dat" there: GameEntry records back to back, no header;
// a trailing partial record is not an entry. Without a lock every
// operation opens and closes the file itself and nothing is kept between
// calls. While the caller holds the lock, the store reads the file once,
// keeps it in memory and serves every later read from there until the
// outermost unlock; each change still goes to the file at once.
//
// Other copies of the program may work on the same directory at any moment.
// Every change, and every read-modify-write, holds an exclusive lock on the
// lock file "quorvel.lock", and whole-file rewrites go through
// "quorvel.dat.tmp" and a rename, so a run killed at any moment leaves the
// old file or the new one (the lock rules in full are in lock.cpp). The
// entry file is read through a link only where files.h's rule allows.
//
// The store never writes to the terminal and never waits for a key. A change
// that fails says so by its result and fills a Failure (failure.h) with the
// path it could not write and the errno; showing that to anyone is the
// caller's business, once the call has returned and no lock is held. Every
// Failure parameter may be null.
//
// Returns: single-record calls give the number of records moved (1 or 0),
// finders an index or -1, changes true (done, or there was nothing to do) or
// false (failed, and nothing was changed). Nothing here throws. Memory is
// allocated for the file kept under a lock (its size), for a whole-file
// rewrite (one new copy of the file), for the sort's keys (8 bytes per
// entry) and for entries_load's list; all but the list are freed by the
// outermost unlock. Memory that cannot be had is the process's new-handler's
// to answer (the program ends the run there, driver.h): no call here comes
// back without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "files/files.h"

enum {
    TAG_CAP = 21,      // 20 characters and the terminator
    DISPLAY_CAP = 43,  // 40 characters, terminator, two unused bytes
    TAG_MAX = 20,
    DISPLAY_MAX = 40,
    RECORD_SIZE = 68,
    STORE_DIR_MAX = 76,   // the longest program directory
    STORE_NAME_MAX = 18,  // the longest name in the names table, "quorvel.db-journal"
    STORE_PATH_CAP = STORE_DIR_MAX + STORE_NAME_MAX + 1,  // any path of the program's files
    STORE_LOCK_WAIT = 30,  // seconds a run waits for the lock at most
};

// The program directory's files, each with its one name (names.cpp holds
// the table): the entry file "quorvel.dat", its temporary twin
// "quorvel.dat.tmp", the lock file "quorvel.lock", the play history
// "quorvel.db" with SQLite's companions "-wal", "-shm" and "-journal", and
// the bulletins' default places "quorvel.ans" and "quorvel.asc", and the
// sysop's rules of the history's views "quorvel.conf". Every path and
// every message that names one of them takes the name from here.
enum StoreName {
    STORE_ENTRY,
    STORE_ENTRY_TEMP,
    STORE_LOCK,
    STORE_DB,
    STORE_DB_WAL,
    STORE_DB_SHM,
    STORE_DB_JOURNAL,
    STORE_ANSI,
    STORE_ASCII,
    STORE_CONF,
    STORE_NAMES
};

// One entry's record, identical in memory and on disk (count little-endian):
// what the single-record calls (the editor's, the driver's first read) move.
// Lists are of EntryRow.
struct GameEntry {
    char tag[TAG_CAP];
    char display[DISPLAY_CAP];
    int32_t count;
};
static_assert(sizeof(GameEntry) == RECORD_SIZE, "a record is 68 bytes");
static_assert(offsetof(GameEntry, tag) == 0, "tag at offset 0");
static_assert(offsetof(GameEntry, display) == 21, "display at offset 21");
static_assert(offsetof(GameEntry, count) == 64, "count at offset 64");

// Opens the store on dir, "" for the working directory or a path ending in
// "/". False (and the store unchanged) when dir has another form or is
// longer than STORE_DIR_MAX characters.
bool store_open(const char *dir);

// The name of one of the program directory's files, such as "quorvel.db".
const char *store_name(StoreName name);
// Its path in the store's directory (capacity cap, STORE_PATH_CAP will
// do); false, with path empty, when it does not fit.
bool store_file_path(StoreName name, char *path, size_t cap);
// What path is of the files no output may be written over, by any name
// (links, hard links, any spelling of the directory): "the entry file",
// "the lock file", "the play history" and so on, or null when it is none
// of them (the default bulletins are no such file).
const char *store_file_of(const char *path);

// Why the last read of the entry file found no entry although a file is
// there: false when it did not fail (the file is missing, or no regular
// file, or was read). A link another user made is FAILURE_LINK_REFUSED.
bool store_read_failure(Failure *failure);

// One record: filled only when a whole record was read at index, its texts
// always terminated within their fields.
int record_read(GameEntry *entry, int index);
// Up to count records from index first on, as record_read gives them, in
// one read of the file (a page of the editor's listing is one state of it):
// the number of whole records read.
int records_read(GameEntry *entries, int first, int count);
// The number of whole records, from the file's size (nothing is read).
int record_count();

// One door as the store lists it: the record's fields decoded.
struct EntryRow {
    char tag[TAG_MAX + 1] = {};
    char display[DISPLAY_MAX + 1] = {};
    int32_t count = 0;
};

// Rows of the entry file in file order and the exact sum of their counts.
struct EntryList {
    std::vector<EntryRow> rows;
    int64_t total = 0;
};
// Every whole record, read in one pass under the shared lock, so the list is
// one state of the file. False, with an empty list, when there is no entry
// file to read or it could not be read (store_read_failure tells which).
bool entries_load(EntryList *list);

// The directory lock, for a caller that must act on what it read before
// another copy changes the file: between a lock and its unlock no other copy
// changes the entry file nor reads it under a lock. Locks nest; the store's
// own calls take the lock themselves, and under a caller's lock they read
// the file only once. Never hold it across a wait for a key. The lock call
// says whether the lock is held (the outermost call may wait
// STORE_LOCK_WAIT seconds for it); every call needs its unlock all the
// same. Without the lock reads go on and changes fail, with the failure
// store_lock_failure gives: the lock file and the errno, ETIMEDOUT when the
// wait ran out.
bool store_lock_exclusive();
void store_unlock();
bool store_lock_failure(Failure *failure);

// The first entry whose tag equals tag byte for byte: its index, and the
// entry in *found (when found is not null); -1 and *found untouched if none.
// One read of the file.
int record_find(const char *tag, GameEntry *found);

// Changes, each under the exclusive lock.
bool entry_add_default(Failure *failure);  // "NONE" / "Nothing" / 0 after the last entry
// Adds entry after the last whole entry (over a partial record), making the
// entry file when there is none. A tag is one door's: when another entry
// has entry's tag already (the same bytes) nothing is written, false is
// returned and *taken (when not null) is that entry's index. False with
// *taken -1 when the write failed (*failure says why); true when added.
bool entry_add(const GameEntry *entry, int *taken, Failure *failure);
bool entry_delete(int index, Failure *failure);  // an index past the end changes nothing
bool entries_sort(Failure *failure);             // highest count first, equal counts in file order
bool counts_reset(Failure *failure);             // every count 0
// Counts one use of the first entry whose tag equals tag: 1 counted, 0 no
// entry has that tag, -1 the entry file could not be read or written. A
// count already at the largest 32-bit value stays there.
int entry_count_use(const char *tag, Failure *failure);

// The editor's changes. The sysop chose an entry from a screen drawn a while
// ago, and other copies may have sorted the file since; these find the entry
// shown (same tag and display name) at index or, if it has moved, wherever
// it is now, and change it there under the exclusive lock. They return the
// entry's index now, or -1 when it is gone or the entry file could not be
// read (nothing is changed then); a file that could not be read or written
// fills *failure.
enum EntryField { FIELD_NONE, FIELD_COUNT, FIELD_TAG, FIELD_DISPLAY };
// Copies one field (or none) of value into the stored entry and writes the
// entry back; *written (when not null) then holds what was written.
//
// A tag is one door's: a new tag (FIELD_TAG) that another entry already has
// (the same bytes) is refused, since door runs count only the first entry
// with a tag and a rename onto it would merge two doors' histories. Then
// nothing is written, *written is left alone and tag->taken names that
// entry. tag->owner says whether the entry was the first with its old tag,
// the one door runs count: only then are the history's plays of the old
// tag its own, to carry along. tag (for FIELD_TAG) may be null.
struct TagChange {
    int taken = -1;      // the index of the entry that has the new tag already, or -1
    bool owner = false;  // the entry was the first with its old tag
};
int entry_update(int index, const GameEntry *shown, EntryField field, const GameEntry *value,
                 GameEntry *written, Failure *failure, TagChange *tag = nullptr);
int entry_delete_shown(int index, const GameEntry *shown, Failure *failure);
