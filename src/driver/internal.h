// What the driver's files share, and what its tests reach into besides the
// run itself. Nothing outside driver/ includes this but tests.
#pragma once

#include <limits.h>

#include <cstddef>
#include <ctime>

#include "driver/driver.h"
#include "failure/failure.h"

// ---------------------------------------------------------------------------
// names.cpp: how the run names its directory and itself.

// Shortens path in place to everything up to and including its last "/".
// No "/" gives the empty text; a path whose only "/" comes first gives "/".
void dirname_in_place(char *path);

// How the run's messages name the program directory and the program: the
// directory made absolute, so that a sysop can act on a message wherever
// the run was started from. Worked out only when a message needs them (a
// door run makes no system call for them).
struct Names {
    const char *program_dir;     // as the run has it: "" or ending in "/"
    const char *argv0;           // or null
    bool ready;                  // dir and program are worked out
    char dir[PATH_MAX + 1];      // ends in "/"
    char program[PATH_MAX + 1];  // the full path to run the program by
};

// The names, worked out on the first call.
const Names *names_ready(Names *names);

// ---------------------------------------------------------------------------
// dropfile.cpp: the caller, from the drop file the BBS wrote for the door.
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

// values.cpp: the numbers of -m, -w and -d. Each is false for anything
// but digits within its bounds.
enum : long long { SECONDS_MAX = 2147483647 };  // keeps the history's sums exact in 64 bits
// -m: from 1 up, saturating at SIZE_MAX (a number past any list lists every
// entry).
bool listed_max_parse(const char *value, size_t *n);
// -w: from 1 to WINDOW_DAYS_MAX.
bool window_parse(const char *value, int *days);
// -d: from 0 to SECONDS_MAX.
bool seconds_parse(const char *value, long long *seconds);

// Writes the text of --help to standard output: every option on a line of
// its own, the exit statuses, and the command that shows the manual page
// for the way the running executable was installed (argv0 is its path as
// started, for when the system cannot say where it is).
void help_write(const char *argv0);

// ---------------------------------------------------------------------------
// views.cpp: the run's views of the play history.

enum {
    WINDOW_DAYS_MAX = 36500,  // -w: a hundred years
    PLAYERS_BASE_CAP = 88,    // -U BASE: 87 characters, so that BASE.ans fits a path of 91
};

// What a run asks of the history: period bulletins (window_days above 0,
// written to ansi_path and ascii_path unless skipped), the players'
// bulletins (players_base not empty: BASE.ans and BASE.asc) and the feed
// (json_path not null). listed_max cuts the bulletins' rows (0 lists all).
struct ViewRequest {
    int window_days;
    const char *ansi_path;  // null: that period bulletin is not written
    const char *ascii_path;
    const char *players_base;  // "" or null: no players' bulletins
    const char *json_path;     // null: no feed
    const char *trailer;
    size_t listed_max;
    // A run that counted no use (the sysop's, cron's) brings the history's
    // summaries up to date before it reads; a door run leaves what is
    // long to later runs and reads the plays instead.
    bool door_run;
};

// What became of it. history_failed: the history could not be read
// (failure says why); the period and players' bulletins were then not
// written and the feed was written without the history's keys.
// not_written: a file could not be written (told) or the list could not
// be read.
struct ViewOutcome {
    bool history_failed = false;
    Failure failure = {};
    bool not_written = false;
};

// Reads the history of the store's directory first, with no lock held,
// then writes everything asked under the store's exclusive lock from one
// list of the entries, at the run's time now.
void views_write(const ViewRequest *request, time_t now, ViewOutcome *outcome);
