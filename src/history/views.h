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
// The figures are per tag as stored (UTF-8); history_match joins them with
// an entry list, whose tags are code page 437: plays of a tag that no entry
// has (a deleted door, a mistyped tag) are left out, and an entry whose tag
// appears twice gets them at its first place only. Windows count the plays
// at or after their start, to the second. They allocate (a few dozen bytes
// per door or caller); nothing here throws or writes to the terminal.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "history/history.h"
#include "store/store.h"

extern const char SUMMARY_SCHEMA[];  // schema step 2: the summaries, built from plays
enum { SUMMARY_VERSION = 2 };

enum {
    DAY_SECONDS = 86400,
    WINDOW_DAYS_MAX = 36500,
};

struct HistoryReader {
    sqlite3 *db = nullptr;
    int version = 0;  // PRAGMA user_version
    char reason[HISTORY_REASON_CAP] = "";
};

// One of HistoryOpen. dir is "" or ends in "/".
int history_read_open(HistoryReader *reader, const char *dir);
void history_read_close(HistoryReader *reader);

// Fills every row's history figures at now (whole seconds): window_count,
// the plays at or after now - window_days x 86,400 s (window_days 0 asks
// for none), and, for the feed (feed true), last_played, plays_7d,
// plays_30d, players and seconds; a run that asks for a window only reads
// no more than it needs. Rows whose door has no play keep 0. totals gets
// the window's total and the earliest play's time, when there is one.
// False with reason set when the history could not be read; the rows then
// hold whatever was filled.
struct HistoryTotals {
    int64_t window_total = 0;
    bool has_since = false;
    int64_t since = 0;
};
bool history_fill(HistoryReader *reader, EntryList *list, time_t now, int window_days, bool feed,
                  HistoryTotals *totals);

// One caller of the players' ranking: the name back in code page 437 (a
// character with none becomes "?"), the plays of listed doors and the index
// in the list of the door the caller played most (ties: the earlier one).
struct PlayerRow {
    std::string name;  // code page 437
    int64_t plays = 0;
    size_t door = 0;
};
// Every known caller (user_name not null) with a play of a listed door,
// most plays first, ties by name (as stored, byte by byte); window_days 0
// for all time. False with reason set when the history could not be read.
bool history_players(HistoryReader *reader, const EntryList *list, time_t now, int window_days,
                     std::vector<PlayerRow> *rows);

// The first second of a window of days ending at now.
int64_t window_start(time_t now, int days);
