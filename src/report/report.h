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
    PERIOD_NAME_CAP = 48,  // "24 September 2026", "Last 36500 days" and the terminator, with room
};

// What a view counts: all time, or the plays of a half-open range of
// seconds [from, to). "-w 30" is [now - 30 days, INT64_MAX): every play
// from that second on, the run's own included. A calendar period (a year,
// a month or a day of the machine's local calendar) is [its first second,
// the first second after it), each end a local midnight.
struct Period {
    bool bounded = false;   // false: all time (from, to, days and calendar unused)
    bool calendar = false;  // a year, month or day of the local calendar
    int64_t from = 0;       // the first second counted
    int64_t to = 0;         // the first second no longer counted
    int days = 0;           // the days -w gave, or the calendar days of a calendar period
    // What the outputs call it: "All time", "Last day", "Last 30 days",
    // "2026", "December 2026", "24 December 2026".
    char name[PERIOD_NAME_CAP] = "All time";
};

// What the lines of a period are ranked by, highest first; lines with as
// many keep the tally's order. In a view of all time the tally's own order
// is the ranking (the run sorted it by count, unless -n asked for the
// file's order), and the key is RANK_PLAYS.
enum RankKey {
    RANK_PLAYS,    // the plays in the period
    RANK_TIME,     // the known seconds of those plays
    RANK_PLAYERS,  // the distinct callers among them
};

// Which plays the views count (quorvel.conf). Every play is recorded; a
// view leaves out every play of an excluded user number, every play
// recorded under an excluded name (the whole name, A-Z and a-z alike,
// every other byte exact), and every play whose known seconds are fewer
// than minimum (a play of unknown time is never left out for it). Each
// rule is there once.
struct PlayRules {
    std::vector<long long> users;    // excluded user numbers
    std::vector<std::string> names;  // excluded names, UTF-8
    long long minimum = 0;           // seconds; 0 for none
};

// What a run asks of its report.
struct ReportRequest {
    Period period;
    RankKey rank = RANK_PLAYS;
    PlayRules rules;
    size_t listed_max = 0;  // -m: the lines a bulletin lists; 0 lists every line
    bool figures = false;   // the history's figures of every door (the feed)
    bool players = false;   // the players' ranking (-U)
    bool times = false;     // the view's time figures: each door's and player's (-T)
    int64_t now = 0;        // the run's time, Unix seconds (UTC)
};

// What the history says of one door; all 0 without a history or a play.
// A caller is the board's user number where the drop file gave one, the
// name otherwise; every figure counts the plays the request's rules let
// through.
struct DoorFigures {
    int64_t window_count = 0;    // plays within the period (0 for all time)
    int64_t window_seconds = 0;  // their known seconds
    int64_t window_timed = 0;    // those of them whose time is known
    int64_t window_players = 0;  // the distinct callers among them
    int64_t last_played = 0;     // the latest play, Unix seconds; 0 for none
    int64_t plays_7d = 0;        // plays within the 7 days before the run
    int64_t plays_30d = 0;       // and the 30 days
    int64_t players = 0;         // distinct callers, all time
    int64_t seconds = 0;         // time callers spent in it, where known, all time
    int64_t timed = 0;           // plays whose time is known, all time
};

// One door of the report.
struct DoorLine {
    char tag[REPORT_TAG_MAX + 1] = {};
    char display[REPORT_DISPLAY_MAX + 1] = {};
    // The view's figure: count_all for all time; in a period the rank key's:
    // its plays (at most INT32_MAX, as the tally's counts), its seconds, or
    // its distinct callers. The renderers show seconds as whole hours.
    int64_t count = 0;
    int32_t count_all = 0;  // the tally's count, all time
    DoorFigures history;
};

// One caller of the players' ranking.
struct PlayerLine {
    std::string name;     // code page 437 ("?" for a character it has no byte for)
    int64_t plays = 0;    // plays of the report's doors within the period
    int64_t seconds = 0;  // and the time of those whose time is known
    int64_t timed = 0;    // those plays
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
    // The view's total: the sum of the lines' counts, or with RANK_PLAYERS
    // the distinct callers of the period (a caller of two doors is one).
    int64_t total = 0;
    int64_t total_all = 0;  // the tally's exact total
    Period period;
    RankKey rank = RANK_PLAYS;
    size_t rules_excluded = 0;    // the exclude rules the history's figures follow
    long long rules_minimum = 0;  // and the minimum of seconds
    int64_t written = 0;          // the run's time, Unix seconds (UTC)
    Failure tally_failure = {};   // the tally is there but could not be read: why (error 0 else)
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
// caller had played before, as the rules let it count, all time and in the
// period. The caller is the user number where the drop file gave one.
struct ReportCaller {
    std::string name;            // UTF-8; "" unknown
    std::set<std::string> tags;  // UTF-8
    long long user_number = 0;   // 0: unknown
};

struct ReportHistory {
    std::map<std::string, DoorFigures> doors;  // by tag as stored (UTF-8)
    std::set<std::string> caller_doors;  // the tags the run's own caller has played (the feed)
    std::set<std::string> caller_period_doors;  // and has played within the period
    bool caller_in_period = false;              // the caller played any door in the period
    int64_t period_players = 0;                 // the distinct callers of the period (RANK_PLAYERS)
    bool has_since = false;                     // since holds the first play of all
    int64_t since = 0;
};
