// Play history: who played which door, when, and for how long.
//
// Nothing here throws or talks to the terminal; failures are reported by
// return value with a short reason the caller prints.
#pragma once

#include <cstddef>

// ---------------------------------------------------------------------------
// The caller, from the drop file the BBS wrote for the door (dropfile.cpp)
//
// The kind of file is told by its name, in any case: DOOR.SYS, DOOR32.SYS,
// DORINFOn.DEF (n a node number, or a letter for a node that stays
// unknown) and CHAIN.TXT; then each value is taken from its line number,
// trimmed of spaces and tabs. A line that is missing or empty gives
// nothing. Line ends may be CRLF, LF or both in one file, and the last line
// may have none. Only a regular file is read (opened without blocking, so a
// FIFO or a terminal never stalls the run), at most 64 KiB of it.
//
// The file is read once and closed before dropfile_read returns; no
// memory is allocated.
// ---------------------------------------------------------------------------

enum {
    CALLER_NAME_CAP = 128,           // 127 bytes of the name and the terminator
    DROPFILE_MAX = 64 * 1024,        // a larger file is not a drop file
    CALLER_NUMBER_MAX = 2147483647,  // larger numbers are not trusted
};

// What the drop file says about the caller: 0 for a number it does not
// give (or gives as anything but a whole number from 1 to
// CALLER_NUMBER_MAX), "" for a name it does not give. The name holds the
// file's own bytes (code page 437), cut to CALLER_NAME_CAP - 1 bytes when
// longer, always terminated, and never holds a control byte (a tab inside
// it becomes a space).
struct Caller {
    long long node;
    long long user_number;
    char name[CALLER_NAME_CAP];
};

// Fills caller from the drop file at path. True when path names a drop
// file and it was read (any of its values may still be unknown). False
// when it cannot be read or is not a drop file: caller is then all unknown
// and reason (capacity reason_cap, always terminated when reason_cap > 0)
// holds why, as an errno text ("No such file or directory") or a short
// phrase ("not a regular file", "not a drop file (...)").
bool dropfile_read(const char *path, Caller *caller, char *reason, size_t reason_cap);
