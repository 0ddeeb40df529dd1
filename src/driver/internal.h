// What the driver's files share: the run's views of the play history.
#pragma once

#include <cstddef>

#include "bulletin/bulletin.h"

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
    char reason[VIEW_OUTCOME_REASON_CAP] = "";
    bool not_written = false;
};

// Reads the history of the store's directory first, with no lock held,
// then writes everything asked under the store's exclusive lock from one
// list of the entries, at the run's time now.
void views_write(const ViewRequest *request, time_t now, ViewOutcome *outcome);
