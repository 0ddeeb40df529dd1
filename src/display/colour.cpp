// Colour codes: a backtick and two hexadecimal digits, background first,
// read like the two halves of a PC text attribute byte.
#include <cstdio>
#include <cstring>

#include "display/internal.h"

// PC colour numbers (1 blue, 4 red) to ANSI colour numbers (1 red, 4 blue).
const int colour_map[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Longest sequence: "\x1b[1;5;37;47m" is 12 bytes.
enum { SEQUENCE_CAP = 16 };

static bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Only upper-case digits open a colour code; a backtick before anything
// else is a lone backtick.
static bool is_colour_digit(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    if (is_letter(c)) {
        return c - 55;
    }
    return 0;
}

int visible_length(const char *text) {
    int length = 0;
    for (const char *p = text; *p != '\0'; p++) {
        length += *p == '`' ? -2 : 1;
    }
    return length;
}

// Builds the sequence for a background and a foreground value. A foreground
// beyond 15 (a letter past "F" or a lower-case one) counts as 0, as any
// other byte that is no digit does, so colour_map is never read outside.
// The parameters 30 + entry and 40 + entry are written as "3" and "4" with
// the entry's digit after them.
static void colour_sequence(char *out, size_t cap, int background, int foreground) {
    if (foreground > 15) {
        foreground = 0;
    }
    int bright = foreground > 7 ? 1 : 0;
    char fg = (char)('0' + colour_map[foreground & 7]);
    char bg = (char)('0' + colour_map[background & 7]);
    if (background > 7) {
        std::snprintf(out, cap, "\x1b[%d;5;3%c;4%cm", bright, fg, bg);
    } else {
        std::snprintf(out, cap, "\x1b[%d;3%c;4%cm", bright, fg, bg);
    }
}

void colour_codes(char *text, ColourOutput output) {
    // Every pass removes one backtick and puts none back, so the loop ends.
    for (;;) {
        char *tick = std::strchr(text, '`');
        if (tick == nullptr) {
            return;
        }
        if (!is_colour_digit(tick[1])) {
            if (replace_first(text, MARKUP_CAP, "`", "'") == nullptr) {
                return;
            }
            continue;
        }
        // The foreground byte belongs to the code whatever it is; only the
        // end of the text makes the code two bytes long.
        char code[4] = {'`', tick[1], tick[2], '\0'};
        char sequence[SEQUENCE_CAP] = "";
        if (output == COLOUR_TO_ANSI) {
            colour_sequence(sequence, sizeof sequence, hex_value(code[1]), hex_value(code[2]));
        }
        // No backtick stands before this one, so the first occurrence of the
        // code is this one.
        if (replace_first(text, MARKUP_CAP, code, sequence) == nullptr) {
            return;
        }
    }
}
