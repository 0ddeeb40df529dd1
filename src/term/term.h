// Terminal input: modes of file descriptor 0, single-key waits with the
// inactivity limit, the choice prompt and the line entry field.
//
// Only this subsystem touches the terminal's settings, and only through
// term_mode(), which starts from the current settings and changes nothing
// but its own mode's flags. The terminal leaves cooked mode for one wait or
// one line field and is switched back before the wait returns and before
// the inactivity exit. No read ever blocks: a wait polls with 1 ms sleeps.
//
// Returns: term_mode 1 or -1; a key is a signed 8-bit value (bytes 0x80 to
// 0xFF are negative) and -1 also stands for no key. Nothing here throws or
// allocates.
#pragma once

#include <cstdint>
#include <ctime>

enum { TERM_COOKED = 0, TERM_NOECHO = 1, TERM_RAW_BLOCK = 2, TERM_RAW_POLL = 3 };

enum { INACTIVITY_SECONDS = 300 };

// The whole-second clock of the inactivity limit. Tests may point it at a
// clock of their own; the program never changes it.
extern time_t (*term_clock)(time_t *);

int term_mode(int mode);
int key_wait();
int choose_key(const char *set);
void nap(uint32_t microseconds);

// Line entry field and its key layer.
extern unsigned char key_lookahead;  // 0xFF when empty; 0 at program start
void line_field(char *buffer, int width, unsigned char low, unsigned char high);
int key_next();
int key_peek();
int key_take();
