// The players' bulletins: the callers who play most, a third pair of
// layouts in the frame and colours of the door bulletins.
#include <iterator>

#include "bulletin/bulletin.h"
#include "bulletin/internal.h"

#define PLAYERS_CREDIT "Door Game Top Players"

// The columns, which the rules' junctions stand between: the rank
// (right-aligned) and a space, a space, the name and a space, the plays
// (right-aligned), and a space and the door. Every row is 79 columns, so
// that a terminal that wraps at the 80th adds no empty line after it.
// Spaces part the caller's name from the frame, whose "|" would make a
// pipe code of a name's first two characters, and five digits of plays
// keep one in front of the plays.
enum {
    RANK_COLUMNS = 4,
    NAME_COLUMNS = 31,
    PLAYS_COLUMNS = 6,
    DOOR_NAME_COLUMNS = 31,
    RANK_RUN = RANK_COLUMNS + 1,
    NAME_RUN = 1 + NAME_COLUMNS + 1,
    PLAYS_RUN = PLAYS_COLUMNS,
    DOOR_RUN = 1 + DOOR_NAME_COLUMNS,
};
static_assert(RANK_RUN + NAME_RUN + PLAYS_RUN + DOOR_RUN + 3 == 79, "a row of 79 columns");

static const Piece PLAYER_ROW[] = {
    {PIECE_RIGHT, "rank", RANK_COLUMNS},
    {PIECE_NAME, "name", NAME_COLUMNS},
    {PIECE_RIGHT, "plays", PLAYS_COLUMNS},
    {PIECE_FIELD, "door", DOOR_NAME_COLUMNS},
};

// The column labels, each over its column: "Rank" over the rank, "Player"
// where the names start (after the frame's space), "Plays" ending where the plays end, "Favourite
// door" where the doors start.
#define PLAYERS_LABELS "Rank   Player                            Plays  Favourite door"
// "Player" stands where the names start, "Plays" ends where the plays
// end, and "Favourite door" starts where the doors start.
static_assert(sizeof "Rank   " - 1 == RANK_RUN + 2 &&
                  sizeof "Rank   Player                            Plays" - 1 ==
                      RANK_RUN + NAME_RUN + PLAYS_RUN + 2 &&
                  sizeof PLAYERS_LABELS - 1 == RANK_RUN + NAME_RUN + PLAYS_RUN + 4 + 14,
              "the labels stand over their columns");

// The rank and plays yellow, the name white, the door cyan, the frame blue;
// the labels white.
static const Layout PLAYERS_ANSI_LAYOUT = {
    {"\x1b[2J\x1b[1;34mQuorvel/LNX v1.0, " PLAYERS_CREDIT, true,
     "\n\x1b[1;37m" PLAYERS_LABELS "\x1b[1;34m\n", "\x1b[1;37mTotal Plays: \x1b[1;33m"},
    {0xCD, 0xCB, 0xCA, 4, {RANK_RUN, NAME_RUN, PLAYS_RUN, DOOR_RUN}},
    &PLAYER_COLUMNS,
    PLAYER_ROW,
    std::size(PLAYER_ROW),
    {"\x1b[1;33m", " \x1b[1;34m\xba \x1b[1;37m", " \x1b[1;34m\xba\x1b[1;33m",
     "\x1b[1;34m\xba \x1b[1;36m", "\x1b[1;34m\n"},
    164,  // as the door bulletin's rows
};

static const Layout PLAYERS_ASCII_LAYOUT = {
    {"\n\rQuorvel/LNX v1.0, " PLAYERS_CREDIT, true, "\n\n" PLAYERS_LABELS "\n", "Total Plays: "},
    {'=', '+', '+', 4, {RANK_RUN, NAME_RUN, PLAYS_RUN, DOOR_RUN}},
    &PLAYER_COLUMNS,
    PLAYER_ROW,
    std::size(PLAYER_ROW),
    {"", " | ", " |", "| ", "\n"},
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
