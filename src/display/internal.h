// What the stages of the display engine share, and what its tests and
// fuzzers reach into: the markup stages one by one, the replacement they
// rest on, the colour and field helpers and the text slots. Nothing outside
// display/ includes this but tests and fuzzers; the program calls show().
//
// Texts handed to the in-place stages (markup_apply, field_codes,
// expand_slots, colour_codes) must live in buffers of at least MARKUP_CAP
// bytes, since a replacement may fill the text up to that capacity.
#pragma once

#include <cstddef>
#include <cstdint>

#include "display/display.h"

enum {
    MARKUP_CAP = 500,     // capacity given to every replacement: 499 characters
    FILE_LINE_MAX = 160,  // bytes of a displayed file taken as one line
    FILE_PAGE_LINES = 20,
    FILE_NEST_MAX = 8,  // show_file() calls active at once, "@" lines included
    SLOT_COUNT = 10,
    SLOT_CAP = 128,
    // Replacements one loop of a stage may make. A guard only: every
    // replacement consumes an occurrence and the text cannot grow past 499
    // characters, so no text needs this many.
    REPLACE_ROUNDS_MAX = 4 * SHOW_TEXT_CAP,
};

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// show.cpp: the paged file display that "@" asks for, and the pause prompt.
int show_file(const char *path);  // 1 if the file was opened, 0 if not
void pause_prompt();

// Runs the stages of show() after formatting and the "@" rule on a work text
// (a buffer of SHOW_TEXT_CAP bytes): field codes, slot codes, byte map
// (unless show_bytes_as_given()), colour codes in ANSI mode, screen codes,
// and last removes every "~SP". Returns the number of "~SP" removed, which
// is the number of pauses owed. Writes nothing; show() and show_file()
// write the text and pause.
int markup_apply(char *text);

// replace.cpp: the bottom of the engine, used by every stage.

// Replaces the first occurrence of find in text (capacity in bytes, the
// terminator included). Returns the position just after the replacement,
// text itself when find does not occur, nullptr when the result would not
// fit (text unchanged). The replacement must not lie inside text.
char *replace_first(char *text, size_t capacity, const char *find, const char *replacement);

// Replaces every occurrence of find in text, one at a time with capacity
// MARKUP_CAP, searching again from the start after each one, so that an
// occurrence formed by a replacement is replaced too. Stops at the first
// refusal. Returns the number of replacements made.
int replace_every(char *text, const char *find, const char *replacement);

// colour.cpp: a backtick, a background and a foreground hexadecimal digit.
extern const int colour_map[8];
// What colour_codes() makes of each code: its ANSI sequence, or nothing
// (the code is removed).
enum ColourOutput { COLOUR_TO_ANSI, COLOUR_REMOVED };
void colour_codes(char *text, ColourOutput output);
int hex_value(char c);
int visible_length(const char *text);

// fields.cpp: field and slot codes.
extern char text_slots[SLOT_COUNT][SLOT_CAP];
void field_codes(char *text);
void expand_slots(char *text);
void slot_set_text(int slot, const char *text);
void slot_set_number(int slot, int32_t value);

// The justifiers cut a text whose visible length passes the width, keeping
// its beginning and every colour code that starts before the cut; otherwise
// they pad it with spaces to the width. justify_left pads in place: the
// caller's buffer must have room for the width plus three bytes for every
// backtick, and the terminator. justify_right and justify_centre build their
// result in a work area of 192 bytes and copy it back; a result longer than
// 191 characters is not made and the text is left as it was.
void justify_left(char *text, int width);
void justify_right(char *text, int width);
void justify_centre(char *text, int width);
void text_upper(char *text);
void text_lower(char *text);
