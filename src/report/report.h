// The report: everything a run's outputs show, as data.
//
// A run builds one report (driver/report.cpp) from one reading of the
// tally and one read transaction of the play history, and every output is
// a renderer of it (bulletin/): the door bulletins, the players' bulletins
// and the feed. This header holds the types only: no store, no history, no
// function. A figure of a door is one field of DoorFigures, filled by one
// column of the history's query and shown by one column of the renderers'
// table (bulletin/columns.cpp); a new figure is one of each.
//
// Texts are code page 437 bytes, as the tally and the bulletins hold them;
// the history's own texts (ReportHistory) are UTF-8, as stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "failure/failure.h"

enum {
    REPORT_TAG_MAX = 20,      // a tag, as the entry file's record holds it
    REPORT_DISPLAY_MAX = 40,  // a display name, likewise
    PERIOD_NAME_CAP = 48,     // "the last 36500 days" and the terminator, with room
};

// What a view counts: all time, or the plays of a half-open range of
// seconds [from, to). "-w 30" is [now - 30 days, INT64_MAX): every play
// from that second on, the run's own included. Every period a run asks
// for today runs on past the run's time, so the history's window queries
// count from `from` on; a period that ends (a calendar month) needs them
// to stop at `to` as well.
struct Period {
    bool bounded = false;             // false: all time (from, to and days unused)
    int64_t from = 0;                 // the first second counted
    int64_t to = 0;                   // the first second no longer counted
    int days = 0;                     // the length -w gave in days (the feed's window_days)
    char name[PERIOD_NAME_CAP] = "";  // "the last 30 days"; "" for all time
};

// What the lines are ranked by, highest first; lines with as many keep the
// tally's order. RANK_PLAYS is the view's count. In a view of all time by
// plays the tally's own order is the ranking (the run sorted it by count,
// unless -n asked for the file's order).
// RANK_TIME (seconds played) and RANK_PLAYERS (distinct callers) are the
// history's figures of the period (window_seconds, window_players).
enum RankKey { RANK_PLAYS, RANK_TIME, RANK_PLAYERS };

// Which plays a view of the history counts (quorvel.conf): every play but
// those of an excluded user number, those recorded under an excluded name
// (matched whole, A-Z and a-z alike, every other byte exact) and those
// whose known seconds are under the minimum (a play of unknown time is
// never cut). No rules: every play counts.
struct PlayRules {
    std::vector<long long> users;    // excluded user numbers
    std::vector<std::string> names;  // excluded names, UTF-8
    long long minimum = 0;           // seconds; 0 for no minimum
};

// What a run asks of its report.
struct ReportRequest {
    Period period;
    RankKey rank = RANK_PLAYS;
    PlayRules rules;
    size_t listed_max = 0;  // -m: the lines a bulletin lists; 0 lists every line
    bool figures = false;   // the history's figures of every door (the feed)
    bool players = false;   // the players' ranking (-U)
    int64_t now = 0;        // the run's time, Unix seconds (UTC)
};

// What the history says of one door; all 0 without a history or a play.
// A caller is the board's user number where the drop file gave one, the
// name otherwise; every figure counts the plays the request's rules let
// through.
struct DoorFigures {
    int64_t window_count = 0;    // plays within the period (0 for all time)
    int64_t window_seconds = 0;  // their time where known
    int64_t window_timed = 0;    // and how many of them have a known time
    int64_t window_players = 0;  // distinct callers among them (with the players rank key)
    int64_t last_played = 0;     // the latest play, Unix seconds; 0 for none
    int64_t plays_7d = 0;        // plays within the 7 days before the run
    int64_t plays_30d = 0;       // and the 30 days
    int64_t plays = 0;           // plays, all time
    int64_t players = 0;         // distinct callers, all time
    int64_t seconds = 0;         // time callers spent in it, where known, all time
    int64_t timed = 0;           // plays with a known time, all time
};

// One door of the report.
struct DoorLine {
    char tag[REPORT_TAG_MAX + 1] = {};
    char display[REPORT_DISPLAY_MAX + 1] = {};
    int64_t count = 0;      // the view's count: count_all, or the period's plays
    int32_t count_all = 0;  // the tally's count, all time
    DoorFigures history;
};

// One caller of the players' ranking.
struct PlayerLine {
    std::string name;     // code page 437 ("?" for a character it has no byte for)
    int64_t plays = 0;    // plays of the report's doors within the period
    int64_t seconds = 0;  // their time where known
    size_t door = 0;      // the line in Report::doors of the door played most
};

// The history's state for the report.
enum HistoryState {
    HISTORY_NOT_ASKED,  // no output needed it, and it was not read
    HISTORY_READ,       // read (a missing history is read as one without plays)
    HISTORY_UNREAD,     // it could not be read: history_failure says why
};

struct Report {
    std::vector<DoorLine> doors;  // every door, in rank order
    size_t listed = 0;            // the lines a bulletin lists, after -m
    int64_t total = 0;            // the view's total: the sum of the lines' counts
    int64_t total_all = 0;        // the tally's exact total
    Period period;
    int64_t written = 0;  // the run's time, Unix seconds (UTC)
    HistoryState history = HISTORY_NOT_ASKED;
    Failure history_failure = {};
    bool has_since = false;  // since holds the history's first play
    int64_t since = 0;
    std::vector<PlayerLine> players;  // most plays first, callers with as many by name
    size_t players_listed = 0;        // after -m
    int64_t players_total = 0;        // the plays of every player, listed or not
};

// ---------------------------------------------------------------------------
// What the history gives the build, read before the tally (history.h).

// The run's own caller, whose plays the build adds to the history's
// figures: the history tells which of tags (those the run counted) the
// caller had played before.
struct ReportCaller {
    long long number = 0;        // the board's user number; 0 unknown
    std::string name;            // UTF-8; "" unknown
    std::set<std::string> tags;  // UTF-8
};

struct ReportHistory {
    std::map<std::string, DoorFigures> doors;  // by tag as stored (UTF-8)
    std::set<std::string> caller_doors;  // the tags the run's own caller has played (the feed)
    int64_t period_players = 0;          // distinct callers of the period (players rank key)
    bool has_since = false;              // since holds the first play of all
    int64_t since = 0;
};
