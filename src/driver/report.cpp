// The build of the run's one report: the tally's rows joined with the
// history's figures, the run's own plays added, ranked, and cut for -m.
//
// Every view takes this one path: all time is the view without a period,
// where the tally's order is the ranking; a period ranks the doors by their
// plays in it. The tags cross from code page 437 to UTF-8 once, here, for
// both joins (the doors' figures and the callers' plays).
#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/internal.h"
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

// One more play of tag by the caller name, of seconds (negative: unknown):
// the pair's plays, or a new pair.
static void caller_play_add(std::vector<CallerPlays> *callers, const std::string &name,
                            const std::string &tag, long long seconds) {
    CallerPlays *pair = nullptr;
    for (CallerPlays &p : *callers) {
        if (p.name == name && p.tag == tag) {
            pair = &p;
        }
    }
    if (pair == nullptr) {
        callers->push_back({name, tag, 0});
        pair = &callers->back();
    }
    pair->plays++;
    pair->seconds += seconds >= 0 ? seconds : 0;
    pair->timed += seconds >= 0;
}

// The run's own plays in the history's figures, as they are in its counts:
// the run reads the history before its plays are recorded. A caller's play
// makes a player of a door the caller had not played before (within the
// period, for the period's players).
static void own_plays_add(const ReportRequest *request, const RunPlays *own,
                          ReportHistory *history) {
    const Period *period = &request->period;
    std::set<std::string> played = history->caller_doors;
    std::set<std::string> period_played = history->caller_period_doors;
    std::string tag, name;
    if (own->caller_name[0] != '\0') {
        cp437_to_utf8(own->caller_name, &name);
    }
    for (const char *counted : own->tags) {
        tag.clear();
        cp437_to_utf8(counted, &tag);
        DoorFigures *door = &history->doors[tag];
        int64_t at = own->at;
        bool within = !period->bounded || (at >= period->from && at < period->to);
        door->window_count += period->bounded && within;
        door->plays_7d += at >= request->now - 7 * DAY_SECONDS;
        door->plays_30d += at >= request->now - 30 * DAY_SECONDS;
        int64_t seconds = own->seconds >= 0 ? own->seconds : 0;
        bool timed = own->seconds >= 0;
        door->seconds += seconds;
        door->timed += timed;
        bool in_period = period->bounded && within;
        door->window_seconds += in_period ? seconds : 0;
        door->window_timed += in_period && timed;
        door->last_played = std::max(door->last_played, at);
        if (!name.empty() && played.insert(tag).second) {
            door->players++;
        }
        if (!name.empty() && in_period && period_played.insert(tag).second) {
            door->window_players++;
        }
        if (!name.empty() && request->players && within) {
            caller_play_add(&history->callers, name, tag, own->seconds);
        }
    }
    if (!own->tags.empty() && (!history->has_since || own->at < history->since)) {
        history->has_since = true;
        history->since = own->at;
    }
}

// The history's figures into the lines, and the period's plays as the
// view's counts (saturating as the tally's counts do) and total.
static void figures_join(const ReportHistory *history, const std::map<std::string, size_t> &tags,
                         Report *report) {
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
        int64_t window = line.history.window_count;
        line.count = window > INT32_MAX ? INT32_MAX : window;
        report->total += window;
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

struct Ranked {
    const std::string *name;
    int64_t plays;
    size_t door;
    int64_t seconds;
    int64_t timed;
};

// The players' ranking: per caller the plays of the report's doors and the
// door played most (of doors played as often, the one ranked first), most
// plays first, callers with as many by name (as stored, byte by byte).
static void players_rank(const ReportHistory *history, const std::map<std::string, size_t> &tags,
                         const std::vector<size_t> &place, Report *report) {
    // Per caller: the plays of listed doors, and the door played most.
    std::map<std::string, std::pair<Ranked, int64_t>> callers;
    for (const CallerPlays &p : history->callers) {
        auto found = tags.find(p.tag);
        if (found == tags.end()) {
            continue;  // a deleted door, or a tag no door has
        }
        size_t door = place.empty() ? found->second : place[found->second];
        auto it = callers.emplace(p.name, std::make_pair(Ranked{nullptr, 0, door, 0, 0}, -1)).first;
        Ranked *caller = &it->second.first;
        int64_t *most = &it->second.second;
        caller->name = &it->first;
        caller->plays += p.plays;
        caller->seconds += p.seconds;
        caller->timed += p.timed;
        if (p.plays > *most || (p.plays == *most && door < caller->door)) {
            *most = p.plays;
            caller->door = door;
        }
    }
    std::vector<Ranked> ranked;
    ranked.reserve(callers.size());
    for (const auto &caller : callers) {
        ranked.push_back(caller.second.first);
    }
    // Most plays first; the map gave them in name order, which a stable sort keeps.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked &a, const Ranked &b) { return a.plays > b.plays; });
    report->players.resize(ranked.size());
    report->players_total = 0;
    for (size_t i = 0; i < ranked.size(); i++) {
        PlayerLine *line = &report->players[i];
        utf8_to_cp437(ranked[i].name->data(), ranked[i].name->size(), &line->name);
        line->plays = ranked[i].plays;
        line->seconds = ranked[i].seconds;
        line->timed = ranked[i].timed;
        line->door = ranked[i].door;
        report->players_total += ranked[i].plays;
    }
}

static size_t listed(size_t max, size_t lines) {
    return max != 0 && max < lines ? max : lines;
}

void report_build(const ReportRequest *request, ReportRead *read, const RunPlays *own,
                  Report *report) {
    *report = Report();
    report->period = request->period;
    report->written = request->now;
    EntryList list;
    entries_load(&list);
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
    figures_join(history, tags, report);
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
