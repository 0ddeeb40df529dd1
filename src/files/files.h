// Files: the one way the program writes a file, and its rule for links.
//
// Every writer (the store's rewrites of the entry file, both bulletins and
// the feed) goes through file_write(). A regular file is replaced whole: the
// bytes go to PATH.tmp beside it, which is renamed over it, so a reader sees
// the old file or the new one and a run killed at any moment leaves one of
// them; the replacement keeps the old file's permission bits and, where the
// run may, its owner and group (a new file gets the umask's bits). A file
// with more than one hard link, or one in a directory where no temporary
// file can be made, is written in place instead, as is anything that is not
// a regular file: a FIFO (opened without waiting for a reader) or a device.
// A temporary file left by a killed run has the same name, so the next
// write of that file removes it (never writing through it). Writers of one
// file must take turns: the program writes every file under the store's
// exclusive lock.
//
// Links: a symbolic link is followed only when it belongs to the user
// running the program, to root, or to the owner of the directory that holds
// it (who could replace it anyway); a link another user made is refused
// with FAILURE_LINK_REFUSED, and nothing is read or written through it.
//
// Every failure is a Failure (failure.h): the path it concerns and the
// errno, or FAILURE_LINK_REFUSED for another user's link. Nothing here
// allocates, throws or talks to the terminal.
#pragma once

#include <limits.h>
#include <sys/stat.h>

#include <cstddef>

#include "failure/failure.h"

// The suffix of a file's temporary twin.
#define FILE_TEMP_SUFFIX ".tmp"

enum {
    FILE_PATH_CAP = PATH_MAX,  // any path the system can name, and its terminator
};

// How file_write treats the file.
enum FileWriteFlags : unsigned {
    FILE_DERIVED = 0,     // may be written in place where it cannot be replaced
    FILE_DURABLE = 1,     // synced before and after the rename
    FILE_WHOLE_ONLY = 2,  // never written in place: fails instead
};

// Writes len bytes as the file at path, as the header describes. True when
// written; false with *failure filled otherwise. A file that was replaced
// has its new status in *written (when not null).
bool file_write(const char *path, const void *bytes, size_t len, unsigned flags, Failure *failure,
                struct stat *written = nullptr);

// The link rule for path: where it leads after every symbolic link the rule
// allows, in real (capacity cap), and the status of what is there in *st
// (st_mode 0 when nothing is: a missing file or a dangling link). False,
// with *failure filled, when a link is refused, when path cannot be looked
// at (other than missing), or when the links go round.
bool file_resolve(const char *path, char *real, size_t cap, struct stat *st, Failure *failure);

// Opens path (following only links the rule allows) with flags | O_CLOEXEC
// | O_NONBLOCK and its status in *st. -1 with *failure filled on failure,
// errno then ENOENT for nothing there.
int file_open(const char *path, int flags, struct stat *st, Failure *failure);

// Makes the renames and removals in the directory that holds path durable.
void file_dir_sync(const char *path);

// The directory part of path ("." for none) and whether it could be had.
bool file_dir_of(const char *path, char *dir, size_t cap);
