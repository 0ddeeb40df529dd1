// The markup pipeline of show(): the byte map, the screen codes and the
// order of the stages.
#include "display/internal.h"

// Texts are written as given instead of through the byte map.
static bool bytes_as_given = false;

void show_bytes_as_given(bool on) {
    bytes_as_given = on;
}

// Code page 437 bytes the caller's texts hold in place of the double lines.
static void byte_map(char *text) {
    if (bytes_as_given) {
        return;
    }
    replace_every(text, "\x94", "\xcd");
    replace_every(text, "\x80", "\xbb");
}

// "~SM" becomes a single line feed; a carriage return, where one is wanted,
// is the terminal's own output processing.
static void screen_codes(char *text) {
    replace_every(text, "~SM", "\n");
    replace_every(text, "~SC", "\x1b[2J\x1b[1;1H");
}

int markup_apply(char *text) {
    field_codes(text);
    expand_slots(text);
    byte_map(text);
    colour_codes(text, COLOUR_TO_ANSI);
    screen_codes(text);
    return replace_every(text, "~SP", "");
}
