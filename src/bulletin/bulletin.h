// Bulletins: the ANSI and ASCII rankings of the entries.
//
// Each writer takes one list of rows (store's entries_load, so that both
// bulletins show the same state of the file), the path to write and the
// trailer for the last line, and rebuilds the file from scratch. The rows
// are listed in the list's order; shares are of the list's exact total.
//
// The ANSI and ASCII writers are layouts of one builder (internal.h): each
// formats the whole bulletin in memory and writes it with one write. The memory, at most a few
// hundred bytes per entry, is their one allocation: it is kept for the next bulletin (and grown
// when that one needs more), so that both bulletins of a run are built in the same place. Every
// file is written through files.h: a regular file is replaced whole (so no reader sees a torn
// bulletin), a FIFO or device is written in place, a FIFO that nobody reads is not waited for, and
// a link another user made is not followed. Nothing here throws or talks to the terminal.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "files/files.h"
#include "store/store.h"

enum {
    JSON_PATH_CAP = 92,  // the JSON file's path: 91 characters, as the ANSI bulletin's
};

// True when the whole bulletin was written. False, with *failure (when not
// null) naming the file or directory and the reason, when it could not be
// written; a file that was there is then left as it was, except one
// written in place whose write failed.
bool bulletin_ansi(const EntryList *list, const char *path, const char *trailer,
                   Failure *failure = nullptr);
bool bulletin_ascii(const EntryList *list, const char *path, const char *trailer,
                    Failure *failure = nullptr);

// The players' bulletins (players.cpp): callers ranked by plays, each
// row its rank (from 1), the caller's name, plays and most-played door
// (both texts code page 437), a total line and the trailer; in the ANSI
// and ASCII bulletins' frame and colours, and written as they are.
struct PlayerLine {
    const char *name;
    int64_t plays;
    const char *door;
};
struct PlayersList {
    std::vector<PlayerLine> rows;
    int64_t total = 0;
};
bool bulletin_players_ansi(const PlayersList *list, const char *path, const char *trailer,
                           Failure *failure = nullptr);
bool bulletin_players_ascii(const PlayersList *list, const char *path, const char *trailer,
                            Failure *failure = nullptr);

// The JSON feed (json.cpp): the whole list with the total and each entry's
// rank (its place in the list, from 1), tag, display name, count and
// percentage with one decimal, written at now (UTC) to path (at most
// JSON_PATH_CAP - 1 characters) as the bulletins are written; valid JSON
// whatever bytes the texts hold. False, with *failure filled, when it could
// not be written.
//
// With history (not null) the feed also tells the play history: per door
// last_played (ISO 8601 like "written", or null), plays_7d, plays_30d,
// players and seconds from the rows, and history_since at the top; with a
// window (window_days above 0) also window_days and window_total at the top
// and each door's window_count. The list's order and ranks are the
// caller's: a run with a window passes the list ranked by it. Null gives
// the feed without those keys.
struct FeedHistory {
    int window_days = 0;
    int64_t window_total = 0;
    bool has_since = false;  // since holds the earliest play
    int64_t since = 0;
};
bool bulletin_json(const EntryList *list, const char *path, time_t now, Failure *failure,
                   const FeedHistory *history = nullptr);
