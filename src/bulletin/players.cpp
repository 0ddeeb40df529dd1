// The players' bulletins: the callers who play most, in the frame and
// colours of the door bulletins.
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "bulletin/bulletin.h"

#define PLAYERS_CREDIT "Door Game Top Players"

enum {
    ANSI_ROW_CAP = 164,  // as the door bulletins' rows
    ASCII_ROW_CAP = 124,
};

// The rules: junctions above the row's three separators, after the rank,
// the name and the plays.
static std::string players_rule(char line, char junction, size_t last) {
    return std::string(4, line) + junction + std::string(34, line) + junction +
           std::string(3, line) + junction + std::string(last, line) + "\n";
}

// A row as snprintf makes it in a buffer of cap bytes: cut to cap - 1.
static void put_row(std::string *out, const char *text, int n, size_t cap) {
    if (n > 0) {
        out->append(text, static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1);
    }
}

static void put_player(std::string *out, bool ansi, long long rank, const PlayerLine &row) {
    char text[ANSI_ROW_CAP];
    long long plays = row.plays;
    if (ansi) {
        int n = std::snprintf(text, ANSI_ROW_CAP,
                              "\x1b[1;33m%3.3lld \x1b[1;34m\xba\x1b[1;37m%-33.33s \x1b[1;34m\xba"
                              "\x1b[1;33m%3.3lld\x1b[1;34m\xba \x1b[1;36m%-34.34s\x1b[1;34m \n",
                              rank, row.name, plays, row.door);
        put_row(out, text, n, ANSI_ROW_CAP);
    } else {
        int n = std::snprintf(text, ASCII_ROW_CAP, "%3.3lld |%-33.33s |%3.3lld| %-34.34s\n", rank,
                              row.name, plays, row.door);
        put_row(out, text, n, ASCII_ROW_CAP);
    }
}

static bool players_build(const PlayersList *list, bool ansi, const char *trailer,
                          std::string *out) {
    try {
        *out = ansi ? "\x1b[2J\x1b[1;34mQuorvel/LNX v1.0, " PLAYERS_CREDIT "\n"
                    : "\n\rQuorvel/LNX v1.0, " PLAYERS_CREDIT "\n\n";
        *out += ansi ? players_rule('\xcd', '\xcb', 35) : players_rule('=', '+', 34);
        long long rank = 0;
        for (const PlayerLine &row : list->rows) {
            put_player(out, ansi, ++rank, row);
        }
        *out += ansi ? players_rule('\xcd', '\xca', 35) : players_rule('=', '+', 34);
        *out += ansi ? "\x1b[1;37mTotal Plays: \x1b[1;33m" : "Total Plays: ";
        *out += std::to_string(list->total) + "\n" + trailer + "\n\r";
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

static bool players_write(const PlayersList *list, bool ansi, const char *path, const char *trailer,
                          FileError *failure) {
    std::string text;
    if (!players_build(list, ansi, trailer, &text)) {
        file_error_note(failure, path, ENOMEM);
        return false;
    }
    return file_write(path, text.data(), text.size(), FILE_DERIVED, failure);
}

bool bulletin_players_ansi(const PlayersList *list, const char *path, const char *trailer,
                           FileError *failure) {
    return players_write(list, true, path, trailer, failure);
}

bool bulletin_players_ascii(const PlayersList *list, const char *path, const char *trailer,
                            FileError *failure) {
    return players_write(list, false, path, trailer, failure);
}
