// The views: what the bulletins and the feed show of the play history.
//
// history_read_open opens DIR/quorvel.db read-only and creates nothing. A
// missing file, an empty one, or one whose schema was never made is no
// history: every figure is 0 and nothing is played. A database of schema
// version 2 or later is read from its summaries (summary.cpp); one of
// version 1, which no door run has migrated yet, from a scan of plays. A
// file that cannot be read (damaged, not a regular file, no permission,
// busy past the wait) fails with the reason; the caller says so.
//
// The figures are read per tag as stored (UTF-8) and then joined with an
// entry list, whose tags are code page 437: plays of a tag that no entry
// has (a deleted door, a mistyped tag) are left out, and an entry whose tag
// appears twice gets them at its first place only. Windows count the plays
// at or after their start, to the second. They allocate (a few dozen bytes
// per door or caller); nothing here throws or writes to the terminal.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "history/history.h"
#include "store/store.h"

extern const char SUMMARY_SCHEMA[];  // schema step 2: the summaries, built from plays
enum { SUMMARY_VERSION = 2 };

enum { DAY_SECONDS = 86400 };

struct HistoryReader {
    sqlite3 *db = nullptr;
    int version = 0;  // PRAGMA user_version
    char reason[HISTORY_REASON_CAP] = "";
};

// One of HistoryOpen (history.h). dir is "" or ends in "/".
int history_read_open(HistoryReader *reader, const char *dir);
void history_read_close(HistoryReader *reader);

// The first second of a window of days ending at now.
int64_t window_start(time_t now, int days);

// What the history says of one tag (UTF-8, as stored).
struct TagFigures {
    int64_t window = 0;  // plays at or after the window's start
    int64_t plays_7d = 0;
    int64_t plays_30d = 0;
    int64_t players = 0;  // distinct callers, all time
    int64_t seconds = 0;  // known seconds, all time
    bool played = false;  // last_at holds the latest play
    int64_t last_at = 0;
};

struct HistoryView {
    std::map<std::string, TagFigures> doors;
    bool has_since = false;  // since holds the earliest play of all
    int64_t since = 0;
};

// Reads the figures of every tag at now (whole seconds): the window of
// window_days days (0 for none), and for the feed (feed true) the 7- and
// 30-day counts and the all-time figures; a run that asks for a window
// only reads no more than it needs. A reader with no history gives an
// empty view. False with reason set when the history could not be read.
// The history is read before the entry list is loaded, so that no store
// lock is held while SQLite may wait for a busy database.
bool history_view_read(HistoryReader *reader, time_t now, int window_days, bool feed,
                       HistoryView *view);

// Puts the view's figures into the rows of list (every row's history
// figures 0 first) and the sum of their window counts into *window_total.
// False when there was no memory for the join.
bool history_view_fill(const HistoryView *view, EntryList *list, int64_t *window_total);

// One caller's plays of one tag.
struct CallerPlays {
    std::string name;  // UTF-8, as stored
    std::string tag;
    int64_t plays;
};

// Every pair of a known caller (user_name not null) and a tag, with its
// plays, all time (window_days 0) or within the window. False with reason
// set when the history could not be read.
bool history_callers_read(HistoryReader *reader, time_t now, int window_days,
                          std::vector<CallerPlays> *plays);

// One row of the players' ranking: the name in code page 437 (a character
// with no byte there becomes "?"), the plays of listed doors and the index
// in the list of the door the caller played most (ties: the one listed
// first).
struct PlayerRow {
    std::string name;
    int64_t plays = 0;
    size_t door = 0;
};

// The callers with a play of a door of list, most plays first, ties by name
// (as stored, byte by byte). False when there was no memory.
bool history_players_rank(const std::vector<CallerPlays> *plays, const EntryList *list,
                          std::vector<PlayerRow> *rows);
