// Failures: the one record of what could not be done, and the one wording
// of each kind of failure for the messages.
//
// Every layer that can fail (files, store, history, the run's views) fills
// a Failure: the path it was working on and either an errno, a kind of its
// own (FAILURE_LINK_REFUSED) or a reason text (SQLite's messages, a drop
// file that is no drop file). Nothing here touches a file, allocates,
// throws or writes to the terminal: failure_text builds a message line
// into the caller's buffer, and display.h's failure_tell writes it.
#pragma once

#include <limits.h>

#include <cstddef>

enum {
    FAILURE_PATH_CAP = PATH_MAX,  // any path the system can name, and its terminator
    FAILURE_REASON_CAP = 160,     // a reason text: SQLite's messages are far shorter
    FAILURE_TEXT_CAP = FAILURE_PATH_CAP + FAILURE_REASON_CAP + 64,  // a whole message line
};

// Failure::error beside the errno values, which are all above 0.
enum {
    FAILURE_LINK_REFUSED = -1,  // path is a symbolic link another user made
    FAILURE_REASON = -2,        // reason says why, in words of its own
};

struct Failure {
    char path[FAILURE_PATH_CAP];
    int error;  // an errno value, FAILURE_LINK_REFUSED or FAILURE_REASON; 0 for none
    char reason[FAILURE_REASON_CAP];
};

// Fills *failure (which may be null) with path and the errno error; an
// error of 0 (a call that failed without saying why) becomes EIO. A path
// longer than the capacity is cut (the message still says why).
void failure_note(Failure *failure, const char *path, int error);
// The same with a reason text in place of an errno (FAILURE_REASON).
void failure_note_reason(Failure *failure, const char *path, const char *reason);

// What the message says was not done with the path.
enum FailureVerb {
    FAILURE_WRITE,      // "cannot write PATH: REASON"
    FAILURE_READ,       // "cannot read PATH: REASON"
    FAILURE_LOCK,       // "cannot lock PATH: REASON"
    FAILURE_READ_DROP,  // "cannot read the drop file PATH: REASON"
};

// The message line of failure, without "quorvel: " and the line end, into
// out (capacity cap, always terminated when cap > 0): "cannot VERB PATH:
// REASON", the reason the errno's text or the reason text; for a refused
// link, whatever the verb, "PATH is a link made by another user; not
// followed". True when it fit whole.
bool failure_text(const Failure *failure, FailureVerb verb, char *out, size_t cap);
