// The players' bulletins: the callers who play most, a third pair of
// layouts in the frame and colours of the door bulletins.
#include <iterator>

#include "bulletin/bulletin.h"
#include "bulletin/internal.h"

#define PLAYERS_CREDIT "Door Game Top Players"

// The columns, which the rules' junctions stand between: the rank and a
// space, the name and a space, the plays, and a space and the door (the
// ASCII rule ends one byte short of that, as the door bulletin's does).
enum {
    RANK_DIGITS = 3,
    NAME_COLUMNS = 33,
    PLAYS_DIGITS = 3,
    DOOR_NAME_COLUMNS = 34,
    RANK_RUN = RANK_DIGITS + 1,
    NAME_RUN = NAME_COLUMNS + 1,
    PLAYS_RUN = PLAYS_DIGITS,
    DOOR_RUN = 1 + DOOR_NAME_COLUMNS,
};

static const Piece PLAYER_ROW[] = {
    {PIECE_NUMBER, "rank", RANK_DIGITS},
    {PIECE_FIELD, "name", NAME_COLUMNS},
    {PIECE_NUMBER, "plays", PLAYS_DIGITS},
    {PIECE_FIELD, "door", DOOR_NAME_COLUMNS},
};

// The rank and plays yellow, the name white, the door cyan, the frame blue.
static const Layout PLAYERS_ANSI_LAYOUT = {
    {"\x1b[2J\x1b[1;34mQuorvel/LNX v1.0, " PLAYERS_CREDIT "\n",
     "\x1b[1;37mTotal Plays: \x1b[1;33m"},
    {0xCD, 0xCB, 0xCA, 4, {RANK_RUN, NAME_RUN, PLAYS_RUN, DOOR_RUN}},
    &PLAYER_COLUMNS,
    PLAYER_ROW,
    std::size(PLAYER_ROW),
    {"\x1b[1;33m", " \x1b[1;34m\xba\x1b[1;37m", " \x1b[1;34m\xba\x1b[1;33m",
     "\x1b[1;34m\xba \x1b[1;36m", "\x1b[1;34m \n"},
    164,  // as the door bulletin's rows
};

static const Layout PLAYERS_ASCII_LAYOUT = {
    {"\n\rQuorvel/LNX v1.0, " PLAYERS_CREDIT "\n\n", "Total Plays: "},
    {'=', '+', '+', 4, {RANK_RUN, NAME_RUN, PLAYS_RUN, DOOR_RUN - 1}},
    &PLAYER_COLUMNS,
    PLAYER_ROW,
    std::size(PLAYER_ROW),
    {"", " |", " |", "| ", "\n"},
    124,
};

void bulletin_players_ansi(const Report *report, const char *trailer, OutputBytes *out) {
    layout_build(&PLAYERS_ANSI_LAYOUT, report, report->players_listed, report->players_total,
                 trailer, out);
}

void bulletin_players_ascii(const Report *report, const char *trailer, OutputBytes *out) {
    layout_build(&PLAYERS_ASCII_LAYOUT, report, report->players_listed, report->players_total,
                 trailer, out);
}
