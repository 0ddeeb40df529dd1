// Display engine: show() and its markup stages.
//
// show() formats like printf into a text of its own, runs the stages (field
// codes, slot codes, byte map, colour codes, screen codes) in place, writes
// the result literally to standard output and then performs one pause per
// "~SP". It does not flush. Every replacement goes through replace_first()
// with capacity MARKUP_CAP, so no stage makes a text longer than 499
// characters, and every stage ends on any input. Nothing here allocates or
// throws; show() is re-entered (pauses, "@" files) and each call owns its
// buffers.
//
// How the engine settles texts that break the rules:
// - A formatted text longer than 511 characters is cut quietly to 511.
// - A replacement that would pass 499 characters is refused and ends the
//   loop that asked for it; the code it was for stays in the text as written.
//   A text already longer than 499 characters therefore takes no replacement
//   that leaves it longer than 499, not even one that shortens it.
// - A field code that cannot be read (count or width missing, written with a
//   leading zero, too long to fit, or the text ending before it is complete)
//   ends the handling of its kind; later kinds still run.
// - A replacement that holds the very code it replaces (a slot whose text
//   names its own slot) is not searched again, so that code stays as text.
// - "@" files nest at most FILE_NEST_MAX deep; a deeper one is not opened.
// - A colour code's foreground character that is a letter beyond "F", or a
//   lower-case letter, counts as 0, like any other byte that is no digit.
// - The slot setters ignore a slot number outside 0 to 9 and cut a text to
//   127 characters.
//
// Texts handed to the in-place stages (markup_apply, field_codes,
// expand_slots, colour_codes) must live in buffers of at least MARKUP_CAP
// bytes, since a replacement may fill the text up to that capacity.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    SHOW_TEXT_CAP = 512,  // formatted text and work text of one show() call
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

void show(const char *format, ...) __attribute__((format(printf, 1, 2)));
int show_file(const char *path);  // 1 if the file was opened, 0 if not
void pause_prompt();

// Runs the stages of show() after formatting and the "@" rule on a work text
// (a buffer of SHOW_TEXT_CAP bytes): field codes, slot codes, byte map,
// colour codes in ANSI mode, screen codes, and last removes every "~SP".
// Returns the number of "~SP" removed, which is the number of pauses owed.
// Writes nothing; show() and show_file() write the text and pause.
int markup_apply(char *text);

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

// Colour codes: a backtick, a background and a foreground hexadecimal digit.
extern const int colour_map[8];
void colour_codes(char *text, int ansi);  // ansi != 0: to ANSI; 0: removed
int hex_value(char c);
int visible_length(const char *text);

// Field and slot codes.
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
