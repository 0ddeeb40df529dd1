// What the driver's files share, and what its tests reach into besides the
// run itself. Nothing outside driver/ includes this but tests.
#pragma once

#include <cstddef>
#include <ctime>

#include "driver/driver.h"

// Shortens path in place to everything up to and including its last "/".
// No "/" gives the empty text; a path whose only "/" comes first gives "/".
void dirname_in_place(char *path);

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
    WINDOW_DAYS_MAX = 36500,        // -w: a hundred years
    PLAYERS_BASE_CAP = 88,          // -U BASE: 87 characters, so that BASE.ans fits a path of 91
    VIEW_OUTCOME_REASON_CAP = 256,  // why the history could not be read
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
};

// What became of it. history_failed: the history could not be read (reason
// says why); the period and players' bulletins were then not written and
// the feed was written without the history's keys. not_written: a file
// could not be written (logged) or the list could not be made.
struct ViewOutcome {
    bool history_failed = false;
    bool foreign_link = false;  // the history's path was another user's link
    char reason[VIEW_OUTCOME_REASON_CAP] = "";
    bool not_written = false;
};

// Reads the history of the store's directory first, with no lock held,
// then writes everything asked under the store's exclusive lock from one
// list of the entries, at the run's time now.
void views_write(const ViewRequest *request, time_t now, ViewOutcome *outcome);
