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

// The run's own plays in the history's figures, as they are in its counts
// (the run reads the history before its plays are recorded) and as the
// rules let the views count them. A caller's play makes a player of a door
// (of all time, and of the period) the caller had not played before. The
// players' ranking adds them as it reads (players_rank).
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
    bool caller = own->user_number > 0 || !name.empty();
    int64_t at = own->at;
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
        door->players += caller && played.insert(tag).second;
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
// the tally's order.
static void lines_rank(Report *report) {
    std::vector<size_t> order(report->doors.size());
    for (size_t i = 0; i < order.size(); i++) {
        order[i] = i;
    }
    const std::vector<DoorLine> &doors = report->doors;
    std::stable_sort(order.begin(), order.end(),
                     [&doors](size_t a, size_t b) { return doors[a].count > doors[b].count; });
    std::vector<DoorLine> ranked(order.size());
    for (size_t i = 0; i < order.size(); i++) {
        ranked[i] = doors[order[i]];
    }
    report->doors.swap(ranked);
}

// The players' ranking from the history, in its read transaction (kept
// open since the history was read): a caller is the user number where the
// drop file gave one, else the name; each with its plays of the report's
// doors and the door played most (of doors played as often, the one ranked
// first), shown by the name of its latest play that has one, and with the
// run's own plays, which its history does not hold yet. The history ranks
// while it steps through its rows, so that memory stays a row per caller.
static bool players_rank(const ReportRequest *request, ReportRead *read, const RunPlays *own,
                         Report *report) {
    std::vector<std::string> tags(report->doors.size());
    for (size_t i = 0; i < report->doors.size(); i++) {
        cp437_to_utf8(report->doors[i].tag, &tags[i]);
    }
    PlayerPlays mine;
    mine.user_number = own->user_number;
    if (own->caller_name[0] != '\0') {
        cp437_to_utf8(own->caller_name, &mine.name);
    }
    for (const char *counted : own->tags) {
        mine.tags.emplace_back();
        cp437_to_utf8(counted, &mine.tags.back());
    }
    mine.seconds = own->seconds;
    mine.at = own->at;
    HistoryPeriod period;
    period.from = request->period.from;
    period.to = request->period.to;
    std::vector<PlayerRow> rows;
    if (read->reader == nullptr ||
        !history_players_read(read->reader, request->period.bounded ? &period : nullptr, tags,
                              &mine, &rows)) {
        return false;
    }
    report->players.resize(rows.size());
    report->players_total = 0;
    for (size_t i = 0; i < rows.size(); i++) {
        PlayerLine *line = &report->players[i];
        line->name.swap(rows[i].name);
        line->plays = rows[i].plays;
        line->seconds = rows[i].seconds;
        line->timed = rows[i].timed;
        line->door = rows[i].door;
        report->players_total += rows[i].plays;
    }
    return true;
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
    if (request->period.bounded) {
        lines_rank(report);
    }
    report->has_since = history->has_since;
    report->since = history->since;
    if (request->players && !players_rank(request, read, own, report)) {
        report->history = HISTORY_UNREAD;
        report->history_failure = read->reader->failure;
        report->players.clear();
    }
    report->listed = listed(request->listed_max, report->doors.size());
    report->players_listed = listed(request->listed_max, report->players.size());
}
