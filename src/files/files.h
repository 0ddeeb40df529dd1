// Files: the one way the program writes a file, its rule for links, and
// its hold on the program directory.
//
// Every writer (the store's rewrites of the entry file, the bulletins, the
// feed) goes through file_write(). A regular file is replaced whole: the
// bytes go to PATH.tmp beside it, which is renamed over it, so a reader sees
// the old file or the new one and a run killed at any moment leaves one of
// them; the replacement keeps the old file's permission bits, owner and
// group where the run may give them. A file with more than one hard link,
// or one in a directory where no temporary file can be made, is written in
// place instead, as is anything that is not a regular file: a FIFO (opened
// without waiting for a reader) or a device. A write to a FIFO or a device
// that makes no progress for FILE_STALL_SECONDS is given up. A temporary
// file left by a killed run has the same name, so the next write of that
// file removes it (never writing through it). Writers of one file must take
// turns: the program writes every file under the store's exclusive lock.
//
// Files the program makes are never writable by group or others, whatever
// the umask (FILE_NEW_MODE less the umask), and those a run by root makes
// belong to the program directory's owner and group (see file_home), so
// that the board's own user can replace them at its next run.
//
// Links: a symbolic link is followed only when it belongs to the user
// running the program, to root, or to the owner of the directory that holds
// it (who could replace it anyway); a link another user made is refused
// with FAILURE_LINK_REFUSED, and nothing is read or written through it.
// The rule holds for every link of a path, in its directory parts as well
// as at its end: each directory is reached by descriptor, part by part, so
// nothing put in the way after a part was looked at is followed.
//
// Every failure is a Failure (failure.h): the path it concerns and the
// errno, FAILURE_LINK_REFUSED for another user's link, or a reason text for
// a write given up. Nothing here allocates, throws or talks to the
// terminal. The one lasting state is the program directory that file_home
// was given: a descriptor of it and its owner.
#pragma once

#include <limits.h>
#include <sys/stat.h>

#include <cstddef>

#include "failure/failure.h"

// The suffix of a file's temporary twin.
#define FILE_TEMP_SUFFIX ".tmp"

enum {
    FILE_PATH_CAP = PATH_MAX,  // any path the system can name, and its terminator
    FILE_STALL_SECONDS = 5,    // a FIFO or device that takes nothing for this long is given up
};

// The permission bits of a file the program makes, before the umask: its
// owner may write it, nobody else.
enum : mode_t { FILE_NEW_MODE = 0644 };

// What file_home found.
enum FileHome {
    FILE_HOME_OK,                // the directory and the program are the owner's alone
    FILE_HOME_DIR_WRITABLE,      // group or others may write the directory, which is not sticky
    FILE_HOME_PROGRAM_WRITABLE,  // group or others may write the program
};

// Takes dir ("" for the working directory, or a path ending in "/") as the
// program directory and holds it to its owner. Whoever else may write it
// could replace the program or plant files beside the program's own, so a
// directory whose group or others may write it (without the sticky bit)
// is refused, and so is a program (the file at path program, followed
// through links; a link's own mode means nothing) that they may write. A
// directory that cannot be reached is not refused here: each file's own
// opening then says why. From then on the files under dir are reached
// through one descriptor of it, and a run by root gives the files it makes
// dir's owner and group.
FileHome file_home(const char *dir, const char *program);

// Whether the file of status *st is the board's own: it belongs to the
// program directory's owner (as file_home found it) or to the user running.
bool file_ours(const struct stat *st);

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
// allows at its end, in real (capacity cap; its directory parts as path
// gives them), and the status of what is there in *st (st_mode 0 when
// nothing is: a missing file or directory, or a dangling link). False, with
// *failure filled, when a link is refused, when path cannot be looked at
// (other than missing), or when the links go round.
bool file_resolve(const char *path, char *real, size_t cap, struct stat *st, Failure *failure);

// Opens path (following only links the rule allows; none at its end when
// flags hold O_NOFOLLOW) with flags | O_CLOEXEC | O_NONBLOCK and its status
// in *st. -1 with *failure filled on failure, errno then ENOENT for nothing
// there.
int file_open(const char *path, int flags, struct stat *st, Failure *failure);

// Makes the file at path, which must not exist yet (a link there, even one
// that leads nowhere, is EEXIST), in the directory the link rule reaches:
// permission bits mode less the umask, and by root the program directory's
// owner and group. The descriptor, open with flags | O_CLOEXEC, or -1 with
// *failure filled and errno set.
int file_create(const char *path, int flags, mode_t mode, Failure *failure);

// Makes the renames and removals in the directory that holds path durable.
void file_dir_sync(const char *path);

// The directory part of path ("." for none) and whether it could be had.
bool file_dir_of(const char *path, char *dir, size_t cap);
