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
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    SHOW_TEXT_CAP = 512,  // formatted text and work text of one show() call
    MARKUP_CAP = 500,     // capacity given to every replacement: 499 characters
    FILE_LINE_MAX = 160,  // bytes of a displayed file taken as one line
    FILE_PAGE_LINES = 20,
    SLOT_COUNT = 10,
    SLOT_CAP = 128,
};

void show(const char *format, ...) __attribute__((format(printf, 1, 2)));
int show_file(const char *path);  // 1 if the file was opened, 0 if not
void pause_prompt();

// Replaces the first occurrence of find in text (capacity in bytes, the
// terminator included). Returns the position just after the replacement,
// text itself when find does not occur, nullptr when the result would not
// fit (text unchanged).
char *replace_first(char *text, size_t capacity, const char *find, const char *replacement);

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
void justify_left(char *text, int width);
void justify_right(char *text, int width);
void justify_centre(char *text, int width);
void text_upper(char *text);
void text_lower(char *text);
