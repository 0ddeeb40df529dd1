// The report's columns: each value a renderer shows of a door's line or a
// player's line, by the name layouts and the feed give it.
#include <cstring>
#include <iterator>

#include "bulletin/internal.h"

// A figure of the history: one row of the table for each field of
// DoorFigures.
template <int64_t DoorFigures::*field>
static void figure(const Report *report, size_t line, ColumnValue *value) {
    value->number = report->doors[line].history.*field;
}

int64_t count_shown(const Report *report, int64_t count) {
    return report->rank == RANK_TIME ? count / HOUR_SECONDS : count;
}

// A line's place in its ranking, from 1.
static void line_rank(const Report *, size_t line, ColumnValue *value) {
    value->number = static_cast<int64_t>(line) + 1;
}

// The view's time played: the period's with one, all time's without;
// unknown where none of the view's plays was timed.
static void view_time(const Report *report, size_t line, ColumnValue *value) {
    const DoorFigures &door = report->doors[line].history;
    bool window = report->period.bounded;
    value->number = window ? door.window_seconds : door.seconds;
    value->known = (window ? door.window_timed : door.timed) > 0;
}

// The view's time per timed play, in whole seconds (cut).
static void view_average(const Report *report, size_t line, ColumnValue *value) {
    const DoorFigures &door = report->doors[line].history;
    bool window = report->period.bounded;
    int64_t timed = window ? door.window_timed : door.timed;
    value->number = timed > 0 ? (window ? door.window_seconds : door.seconds) / timed : 0;
    value->known = timed > 0;
}

static void view_players(const Report *report, size_t line, ColumnValue *value) {
    const DoorFigures &door = report->doors[line].history;
    value->number = report->period.bounded ? door.window_players : door.players;
}

static const Column DOOR_TABLE[] = {
    {"rank", COLUMN_NUMBER, line_rank},
    {"tag", COLUMN_TEXT,
     [](const Report *report, size_t line, ColumnValue *value) {
         value->text = report->doors[line].tag;
     }},
    {"display", COLUMN_TEXT,
     [](const Report *report, size_t line, ColumnValue *value) {
         value->text = report->doors[line].display;
     }},
    {"count", COLUMN_NUMBER,
     [](const Report *report, size_t line, ColumnValue *value) {
         value->number = count_shown(report, report->doors[line].count);
     }},
    {"share", COLUMN_SHARE,
     [](const Report *report, size_t line, ColumnValue *value) {
         value->share = bulletin_percentage(report->doors[line].count, report->total);
     }},
    // The view's figure itself, which shares and bars are of: plays,
    // seconds or callers, as the rank key has it.
    {"figure", COLUMN_NUMBER,
     [](const Report *report, size_t line, ColumnValue *value) {
         value->number = report->doors[line].count;
     }},
    {"count_all", COLUMN_NUMBER,
     [](const Report *report, size_t line, ColumnValue *value) {
         value->number = report->doors[line].count_all;
     }},
    {"share_all", COLUMN_SHARE,
     [](const Report *report, size_t line, ColumnValue *value) {
         value->share = bulletin_percentage(report->doors[line].count_all, report->total_all);
     }},
    {"window_count", COLUMN_NUMBER, figure<&DoorFigures::window_count>},
    {"window_seconds", COLUMN_NUMBER, figure<&DoorFigures::window_seconds>},
    {"window_players", COLUMN_NUMBER, figure<&DoorFigures::window_players>},
    {"last_played", COLUMN_TIME, figure<&DoorFigures::last_played>},
    {"plays_7d", COLUMN_NUMBER, figure<&DoorFigures::plays_7d>},
    {"plays_30d", COLUMN_NUMBER, figure<&DoorFigures::plays_30d>},
    {"players", COLUMN_NUMBER, figure<&DoorFigures::players>},
    {"seconds", COLUMN_NUMBER, figure<&DoorFigures::seconds>},
    {"time", COLUMN_NUMBER, view_time},
    {"average", COLUMN_NUMBER, view_average},
    {"view_players", COLUMN_NUMBER, view_players},
};

static const Column PLAYER_TABLE[] = {
    {"rank", COLUMN_NUMBER, line_rank},
    {"name", COLUMN_TEXT,
     [](const Report *report, size_t line, ColumnValue *value) {
         value->text = report->players[line].name.c_str();
     }},
    {"plays", COLUMN_NUMBER,
     [](const Report *report, size_t line, ColumnValue *value) {
         value->number = report->players[line].plays;
     }},
    {"door", COLUMN_TEXT,
     [](const Report *report, size_t line, ColumnValue *value) {
         value->text = report->doors[report->players[line].door].display;
     }},
    {"time", COLUMN_NUMBER,
     [](const Report *report, size_t line, ColumnValue *value) {
         value->number = report->players[line].seconds;
         value->known = report->players[line].timed > 0;
     }},
};

// The report's own figures; the line is unused.
static const Column REPORT_TABLE[] = {
    {"period", COLUMN_TEXT,
     [](const Report *report, size_t, ColumnValue *value) {
         value->text = report->period.bounded ? report->period.name : "All time";
     }},
    {"days", COLUMN_NUMBER,
     [](const Report *report, size_t, ColumnValue *value) {
         value->number = report->period.days;
         value->known = report->period.bounded;
     }},
    {"total", COLUMN_NUMBER,
     [](const Report *report, size_t, ColumnValue *value) {
         value->number = count_shown(report, report->total);
     }},
    {"written", COLUMN_TIME,
     [](const Report *report, size_t, ColumnValue *value) { value->number = report->written; }},
    {"since", COLUMN_TIME,
     [](const Report *report, size_t, ColumnValue *value) {
         value->number = report->since;
         value->known = report->has_since;
     }},
    {"door_count", COLUMN_NUMBER,
     [](const Report *report, size_t, ColumnValue *value) {
         value->number = static_cast<int64_t>(report->listed);
     }},
    {"player_count", COLUMN_NUMBER,
     [](const Report *report, size_t, ColumnValue *value) {
         value->number = static_cast<int64_t>(report->players_listed);
     }},
};

extern const ColumnTable DOOR_COLUMNS = {DOOR_TABLE, std::size(DOOR_TABLE)};
extern const ColumnTable PLAYER_COLUMNS = {PLAYER_TABLE, std::size(PLAYER_TABLE)};
extern const ColumnTable REPORT_COLUMNS = {REPORT_TABLE, std::size(REPORT_TABLE)};

const Column *column_find(const ColumnTable *table, const char *name) {
    for (size_t i = 0; i < table->count; i++) {
        if (std::strcmp(table->columns[i].name, name) == 0) {
            return &table->columns[i];
        }
    }
    return nullptr;
}
