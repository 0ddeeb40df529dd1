// Bulletins: the ANSI and ASCII rankings of the doors.
//
// Both read the entry file in file order under the store's shared lock and
// rewrite their file from scratch (mode "wt"). A bulletin that cannot be
// opened is skipped without a message. Nothing here allocates or throws.
#pragma once

#include <cstdint>

enum { BAR_MAX = 33, BAR_CAP = 34 };  // 33 half blocks and the terminator

extern char bar_text[BAR_CAP];

// Fills bar_text with percentage / 3 (truncated, 0 to 33) bytes 0xDF.
void bar_build(float percentage);

// The share of count in total as the bulletins show it: worked out in
// extended precision, stored as single precision; 0 when total is 0.
float bulletin_percentage(int32_t count, int64_t total);

void bulletin_ansi();
void bulletin_ascii();
