// The door bulletins, ANSI and ASCII: their layouts over the report's lines.
#include "bulletin/bulletin.h"

#include <cstring>
#include <iterator>

#include "bulletin/internal.h"

// Both headers read "Quorvel/LNX v1.0, " and this credit. "v1.0" is fixed
// text, as in the banner, not the build's version.
#define CREDIT "Door Game Usage Statistics"

// The columns of a door's row, which the rules' junctions stand between:
// the name and a space, the count, the share and its per cent sign, and a
// space and the bar (the ASCII rule ends one byte short of that).
enum {
    NAME_COLUMNS = 34,
    COUNT_DIGITS = 3,
    SHARE_COLUMNS = 3,
    NAME_RUN = NAME_COLUMNS + 1,
    COUNT_RUN = COUNT_DIGITS,
    SHARE_RUN = SHARE_COLUMNS + 1,
    BAR_RUN = 1 + BAR_MAX,
};

// Both bulletins' rows: the name, the view's count, its share and the bar.
static const Piece DOOR_ROW[] = {
    {PIECE_FIELD, "display", NAME_COLUMNS},
    {PIECE_NUMBER, "count", COUNT_DIGITS},
    {PIECE_SHARE, "share", SHARE_COLUMNS},
    {PIECE_BAR, "share", 0},
};

// 0xCD is the double horizontal line, 0xCB and 0xCA the double T pointing
// down and up, 0xBA the double vertical line. The total is the exact sum:
// within 32 bits it reads as "%d" would.
static const Layout ANSI_LAYOUT = {
    {"\x1b[2J\x1b[1;34mQuorvel/LNX v1.0, " CREDIT, false, "\n",
     "\x1b[1;37mTotal Door Usage: \x1b[1;33m"},
    {0xCD, 0xCB, 0xCA, 4, {NAME_RUN, COUNT_RUN, SHARE_RUN, BAR_RUN}},
    &DOOR_COLUMNS,
    DOOR_ROW,
    std::size(DOOR_ROW),
    {"\x1b[1;37m", " \x1b[1;34m\xba\x1b[1;33m", "\x1b[1;34m\xba", "%\x1b[1;34m\xba \x1b[1;31m",
     "\x1b[1;34m \n"},
    164,  // a row was always formatted in a buffer of this size
};

static const Layout ASCII_LAYOUT = {
    {"\n\rQuorvel/LNX v1.0, " CREDIT, false, "\n\n", "Total Door Usage: "},
    {'=', '+', '+', 4, {NAME_RUN, COUNT_RUN, SHARE_RUN, BAR_RUN - 1}},
    &DOOR_COLUMNS,
    DOOR_ROW,
    std::size(DOOR_ROW),
    {"", " |", "|", "%| ", "\n"},
    124,  // and this one
};

float bulletin_percentage(int64_t count, int64_t total) {
    if (total == 0) {
        return 0.0f;
    }
    long double share = static_cast<long double>(count) / static_cast<long double>(total);
    return static_cast<float>(share * 100.0L);
}

void bulletin_ansi(const Report *report, const char *trailer, OutputBytes *out) {
    layout_build(&ANSI_LAYOUT, report, report->listed, count_shown(report, report->total), trailer,
                 out);
}

void bulletin_ascii(const Report *report, const char *trailer, OutputBytes *out) {
    layout_build(&ASCII_LAYOUT, report, report->listed, count_shown(report, report->total), trailer,
                 out);
}
