// What the files of files/ share, and nothing outside it uses. See files.h
// for the public face.
//
//   write.cpp   writing a file: in place, or replaced whole
//   place.cpp   the link rule: where a path leads, reached by descriptor;
//               the program directory and who owns what the run makes
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "files/files.h"

// Where a path leads by the link rule: the directory that holds it (a
// descriptor, so that nothing put in the way since can redirect an
// operation there) and its name in that directory.
struct Place {
    int dir;                   // O_PATH descriptor of the directory, or -1 when that is missing
    bool dir_owned;            // dir is this place's to close (not the program directory's)
    char text[FILE_PATH_CAP];  // the path that names it: the path as given, or a link's target
    char base[NAME_MAX + 1];   // its name in dir ("." for a path that ends in "/")
    struct stat st;            // what is there; st_mode 0 when nothing is
    bool through_link;         // base is a link of /proc naming what has no path of its own
};

// Finds the place of path: every link of its directory parts by the rule,
// and at its end too when follow_last is set (else a link there is what is
// there). A missing directory gives a place with dir -1 and nothing there.
// False, with *failure filled, when a link is refused or a part cannot be
// looked at; place_close is due either way.
bool place_find(const char *path, bool follow_last, Place *place, Failure *failure);
void place_close(Place *place);

// Opens what is at place with flags | O_CLOEXEC | O_NONBLOCK, never through
// a link but a /proc one the place was found through: -1 with errno.
int place_open(const Place *place, int flags);

// Who a file made by user maker should belong to: true, with the program
// directory's owner and group, when maker is root and file_home was given
// a directory; false when the file stays the maker's.
bool file_new_owner(uid_t maker, uid_t *uid, gid_t *gid);
// Gives the file just made at fd (its status in *st, brought up to date)
// to file_new_owner's owner and group, where that applies.
void file_give_away(int fd, struct stat *st);
