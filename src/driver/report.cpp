// The build of the run's one report: the tally's rows joined with the
// history's figures, the run's own plays added, ranked, and cut for -m.
//
// Every view takes this one path: all time is the view without a period,
// where the tally's order is the ranking; a period ranks the doors by their
// plays in it. The tags cross from code page 437 to UTF-8 once, here, for
// both joins (the doors' figures and the callers' plays).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/internal.h"
#include "history/history.h"
#include "store/store.h"
#include "text/cp437.h"

static const int64_t DAY_SECONDS = 86400;

static_assert(static_cast<int>(REPORT_TAG_MAX) == static_cast<int>(TAG_MAX) &&
                  static_cast<int>(REPORT_DISPLAY_MAX) == static_cast<int>(DISPLAY_MAX),
              "a door's line holds its record's texts whole");

// The lines of the tally in its order, each with its tally count as the
// view's count.
static void lines_of(const EntryList *list, std::vector<DoorLine> *lines) {
    lines->resize(list->rows.size());
    for (size_t i = 0; i < list->rows.size(); i++) {
        const EntryRow &row = list->rows[i];
        DoorLine *line = &(*lines)[i];
        std::memcpy(line->tag, row.tag, sizeof line->tag);
        std::memcpy(line->display, row.display, sizeof line->display);
        line->count_all = row.count;
        line->count = row.count;
    }
}

// The doors' tags as the history stores them, each with its first line: a
// tag listed twice gets the history's figures at its first place only.
static std::map<std::string, size_t> tag_lines(const std::vector<DoorLine> &lines) {
    std::map<std::string, size_t> tags;
    std::string tag;
    for (size_t i = 0; i < lines.size(); i++) {
        tag.clear();
        cp437_to_utf8(lines[i].tag, &tag);
        tags.emplace(tag, i);
    }
    return tags;
}

// The run's caller as the players' ranking knows callers: its user number,
// or where there is none its name.
static bool same_caller(const CallerPlays &pair, long long user_number, const std::string &name) {
    return user_number != 0 ? pair.user_number == user_number
                            : pair.user_number == 0 && pair.name == name;
}

// The run's play at the time at, recorded under name, is its caller's
// latest: that name becomes the one the caller is shown by (and the
// history's latest name of the caller, for a pair not yet there).
static void caller_name_take(ReportHistory *history, long long user_number, const std::string &name,
                             int64_t at) {
    if (name.empty() || at < history->caller_name_at) {
        return;
    }
    history->caller_name = name;
    history->caller_name_at = at;
    for (CallerPlays &pair : history->callers) {
        if (same_caller(pair, user_number, name) && at >= pair.name_at) {
            pair.name = name;
            pair.name_at = at;
        }
    }
}

// One more play of tag by the run's caller, of seconds (negative:
// unknown): the pair's plays, or a new pair, shown by the caller's latest
// name.
static void caller_play_add(ReportHistory *history, long long user_number, const std::string &name,
                            const std::string &tag, long long seconds) {
    CallerPlays *pair = nullptr;
    for (CallerPlays &p : history->callers) {
        if (same_caller(p, user_number, name) && p.tag == tag) {
            pair = &p;
            break;
        }
    }
    if (pair == nullptr) {
        CallerPlays added = {name, tag, 0, user_number, 0};
        if (user_number != 0) {
            added.name = history->caller_name;
            added.name_at = history->caller_name_at;
        }
        history->callers.push_back(added);
        pair = &history->callers.back();
    }
    pair->plays++;
    pair->seconds += seconds >= 0 ? seconds : 0;
    pair->timed += seconds >= 0;
}

// The run's own plays in the history's figures, as they are in its counts
// (the run reads the history before its plays are recorded) and as the
// rules let the views count them. A caller's play makes a player of a door
// (of all time, and of the period) the caller had not played before.
static void own_plays_add(const ReportRequest *request, const RunPlays *own,
                          ReportHistory *history) {
    const Period *period = &request->period;
    std::string tag, name;
    if (own->caller_name[0] != '\0') {
        cp437_to_utf8(own->caller_name, &name);
    }
    if (own->tags.empty() ||
        !history_rules_pass(&request->rules, own->user_number, name.empty() ? nullptr : name.data(),
                            name.size(), own->seconds >= 0, static_cast<double>(own->seconds))) {
        return;
    }
    bool caller = own->user_number != 0 || !name.empty();
    int64_t at = own->at;
    if (request->players && own->user_number != 0) {
        caller_name_take(history, own->user_number, name, at);
    }
    bool within = period->bounded && at >= period->from && at < period->to;
    std::set<std::string> played = history->caller_doors;
    std::set<std::string> period_played = history->caller_period_doors;
    int64_t seconds = own->seconds >= 0 ? own->seconds : 0;
    for (const char *counted : own->tags) {
        tag.clear();
        cp437_to_utf8(counted, &tag);
        DoorFigures *door = &history->doors[tag];
        if (within) {
            door->window_count++;
            door->window_seconds += seconds;
            door->window_timed += own->seconds >= 0;
            door->window_players += caller && period_played.insert(tag).second;
        }
        door->plays_7d += at >= request->now - 7 * DAY_SECONDS;
        door->plays_30d += at >= request->now - 30 * DAY_SECONDS;
        door->seconds += seconds;
        door->timed += own->seconds >= 0;
        door->last_played = std::max(door->last_played, at);
        bool player = history->players_by_name ? !name.empty() : caller;
        door->players += player && played.insert(tag).second;
        if (caller && request->players && (within || !period->bounded)) {
            caller_play_add(history, own->user_number, name, tag, own->seconds);
        }
    }
    if (within && caller && !history->caller_in_period) {
        history->period_players++;
        history->caller_in_period = true;
    }
    if (!history->has_since || at < history->since) {
        history->has_since = true;
        history->since = at;
    }
}

// A line's figure in the view of a period, by the rank key: its plays
// (saturating as the tally's counts do), its seconds or its callers.
static int64_t line_figure(RankKey rank, const DoorFigures *figures) {
    switch (rank) {
    case RANK_TIME:
        return figures->window_seconds;
    case RANK_PLAYERS:
        return figures->window_players;
    case RANK_PLAYS:
        break;
    }
    return figures->window_count > INT32_MAX ? INT32_MAX : figures->window_count;
}

// The history's figures into the lines, and the period's figures as the
// view's counts and total: the sum of the lines' plays or seconds exact,
// or the period's distinct callers, each of whom counts once however many
// doors they played.
static void figures_join(const ReportHistory *history, const std::map<std::string, size_t> &tags,
                         RankKey rank, Report *report) {
    for (const auto &door : history->doors) {
        auto found = tags.find(door.first);
        if (found != tags.end()) {
            report->doors[found->second].history = door.second;
        }
    }
    if (!report->period.bounded) {
        return;
    }
    report->total = 0;
    for (DoorLine &line : report->doors) {
        line.count = line_figure(rank, &line.history);
        report->total +=
            rank == RANK_TIME ? line.history.window_seconds : line.history.window_count;
    }
    if (rank == RANK_PLAYERS) {
        report->total = history->period_players;
    }
}

// Ranks the lines by the view's count, highest first, lines with as many in
// the tally's order; *place then holds each tally line's place in the
// ranking.
static void lines_rank(Report *report, std::vector<size_t> *place) {
    std::vector<size_t> order(report->doors.size());
    for (size_t i = 0; i < order.size(); i++) {
        order[i] = i;
    }
    const std::vector<DoorLine> &doors = report->doors;
    std::stable_sort(order.begin(), order.end(),
                     [&doors](size_t a, size_t b) { return doors[a].count > doors[b].count; });
    std::vector<DoorLine> ranked(order.size());
    place->resize(order.size());
    for (size_t i = 0; i < order.size(); i++) {
        ranked[i] = doors[order[i]];
        (*place)[order[i]] = i;
    }
    report->doors.swap(ranked);
}

// One caller of the ranking: the plays of the report's doors, the door
// played most (and how often), and the name shown with the time of the
// play it is from.
struct Ranked {
    int64_t plays = 0;
    size_t door = 0;
    int64_t most = -1;
    std::string name;
    int64_t name_at = 0;
    long long user_number = 0;
    int64_t seconds = 0;
    int64_t timed = 0;
};

// The players' ranking: a caller is the user number where the drop file
// gave one, else the name; each with its plays of the report's doors and
// the door played most (of doors played as often, the one ranked first),
// shown by the name of its latest play that has one. Most plays first,
// callers with as many by name (as stored, byte by byte) and then by
// number. A caller known by no name has no line.
static void players_rank(const ReportHistory *history, const std::map<std::string, size_t> &tags,
                         const std::vector<size_t> &place, Report *report) {
    std::map<std::pair<long long, std::string>, Ranked> callers;
    for (const CallerPlays &p : history->callers) {
        auto found = tags.find(p.tag);
        if (found == tags.end()) {
            continue;  // a deleted door, or a tag no door has
        }
        size_t door = place.empty() ? found->second : place[found->second];
        Ranked *caller = &callers[{p.user_number, p.user_number != 0 ? "" : p.name}];
        caller->user_number = p.user_number;
        caller->plays += p.plays;
        caller->seconds += p.seconds;
        caller->timed += p.timed;
        if (p.plays > caller->most || (p.plays == caller->most && door < caller->door)) {
            caller->most = p.plays;
            caller->door = door;
        }
        if (!p.name.empty() && (caller->name.empty() || p.name_at > caller->name_at)) {
            caller->name = p.name;
            caller->name_at = p.name_at;
        }
    }
    std::vector<const Ranked *> ranked;
    ranked.reserve(callers.size());
    for (const auto &caller : callers) {
        if (!caller.second.name.empty()) {
            ranked.push_back(&caller.second);
        }
    }
    std::sort(ranked.begin(), ranked.end(), [](const Ranked *a, const Ranked *b) {
        if (a->plays != b->plays) {
            return a->plays > b->plays;
        }
        return a->name != b->name ? a->name < b->name : a->user_number < b->user_number;
    });
    report->players.resize(ranked.size());
    report->players_total = 0;
    for (size_t i = 0; i < ranked.size(); i++) {
        PlayerLine *line = &report->players[i];
        utf8_to_cp437(ranked[i]->name.data(), ranked[i]->name.size(), &line->name);
        line->plays = ranked[i]->plays;
        line->seconds = ranked[i]->seconds;
        line->timed = ranked[i]->timed;
        line->door = ranked[i]->door;
        report->players_total += ranked[i]->plays;
    }
}

static size_t listed(size_t max, size_t lines) {
    return max != 0 && max < lines ? max : lines;
}

void report_build(const ReportRequest *request, ReportRead *read, const RunPlays *own,
                  Report *report) {
    *report = Report();
    report->period = request->period;
    report->rank = request->period.bounded ? request->rank : RANK_PLAYS;
    report->rules_excluded = request->rules.users.size() + request->rules.names.size();
    report->rules_minimum = request->rules.minimum;
    report->written = request->now;
    EntryList list;
    if (!entries_load(&list)) {
        store_read_failure(&report->tally_failure);
    }
    lines_of(&list, &report->doors);
    report->total_all = list.total;
    report->total = list.total;
    std::vector<EntryRow>().swap(list.rows);  // the lines hold it all now
    report->history = read->state;
    if (read->state == HISTORY_UNREAD) {
        report->history_failure = read->failure;
    }
    if (read->state != HISTORY_READ) {
        report->listed = listed(request->listed_max, report->doors.size());
        return;
    }
    ReportHistory *history = &read->history;
    own_plays_add(request, own, history);
    std::map<std::string, size_t> tags = tag_lines(report->doors);
    figures_join(history, tags, report->rank, report);
    std::vector<size_t> place;
    if (request->period.bounded) {
        lines_rank(report, &place);
    }
    report->has_since = history->has_since;
    report->since = history->since;
    if (request->players) {
        players_rank(history, tags, place, report);
    }
    report->listed = listed(request->listed_max, report->doors.size());
    report->players_listed = listed(request->listed_max, report->players.size());
}
