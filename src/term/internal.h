// What the terminal layer's tests reach into: the mode switch, the key
// layer under line_field(), nap(), and the clock of the inactivity limit.
// Nothing outside term/ includes this but tests; the program waits through
// term.h.
#pragma once

#include <cstdint>
#include <ctime>

#include "term/term.h"

// The modes of fd 0. TERM_COOKED turns echo and line editing on,
// TERM_NOECHO turns echo off and drops unread input, TERM_RAW_BLOCK and
// TERM_RAW_POLL turn line editing off with VMIN/VTIME 1/1 and 0/0. Every
// other setting stays as found.
enum TermMode : int { TERM_COOKED = 0, TERM_NOECHO = 1, TERM_RAW_BLOCK = 2, TERM_RAW_POLL = 3 };

// Switches fd 0 to mode: 1 when the settings are in force, -1 when they
// cannot be read or applied; a value outside TermMode writes "BAD OPTION"
// and returns -1 without touching the terminal.
int term_mode(TermMode mode);

// Points the whole-second clock of the inactivity limit at a clock of the
// test's own; the program keeps time(). A wait looks at such a clock every
// millisecond, at time() once a second.
void term_clock_set(time_t (*clock)(time_t *));

// Sleeps for whole milliseconds: the duration is given in microseconds and
// cut to milliseconds (microseconds / 1000, at least 1), since the sleep is a
// poll() with a millisecond timeout. nap(1000) sleeps 1 ms.
void nap(uint32_t microseconds);

// The key layer of the line field. The lookahead holds one byte read ahead:
// 0xFF when empty, 0 at program start.
unsigned char key_lookahead();
void key_lookahead_set(unsigned char byte);

// One read of one byte if a byte is waiting: 1 (the byte is now the
// lookahead), 0 (nothing waiting) or -1 (the read failed).
int key_peek();

// The lookahead's key (emptying it), or else one read straight from fd 0
// if a byte is waiting; -1 when there is none.
int key_take();
