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

// A line's place in its ranking, from 1.
static void line_rank(const Report *, size_t line, ColumnValue *value) {
    value->number = static_cast<int64_t>(line) + 1;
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
         value->number = report->doors[line].count;
     }},
    {"share", COLUMN_SHARE,
     [](const Report *report, size_t line, ColumnValue *value) {
         value->share = bulletin_percentage(report->doors[line].count, report->total);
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
    {"last_played", COLUMN_TIME, figure<&DoorFigures::last_played>},
    {"plays_7d", COLUMN_NUMBER, figure<&DoorFigures::plays_7d>},
    {"plays_30d", COLUMN_NUMBER, figure<&DoorFigures::plays_30d>},
    {"players", COLUMN_NUMBER, figure<&DoorFigures::players>},
    {"seconds", COLUMN_NUMBER, figure<&DoorFigures::seconds>},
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
};

extern const ColumnTable DOOR_COLUMNS = {DOOR_TABLE, std::size(DOOR_TABLE)};
extern const ColumnTable PLAYER_COLUMNS = {PLAYER_TABLE, std::size(PLAYER_TABLE)};

const Column *column_find(const ColumnTable *table, const char *name) {
    for (size_t i = 0; i < table->count; i++) {
        if (std::strcmp(table->columns[i].name, name) == 0) {
            return &table->columns[i];
        }
    }
    return nullptr;
}
