// Bulletins: the ANSI and ASCII rankings of the entries.
//
// Each writer takes one list of the entries (store's entries_load, so that
// both bulletins show the same state of the file), the path to write and the
// trailer for the last line, and rebuilds the file from scratch. The entries
// are listed in the list's order; shares are of the list's exact total.
// Nothing here allocates, throws or talks to the terminal.
#pragma once

#include <cstdint>

#include "store/store.h"

enum { BAR_MAX = 33, BAR_CAP = 34 };  // 33 half blocks and the terminator

// Fills bar (capacity BAR_CAP) with percentage / 3 (truncated, 0 to 33)
// bytes 0xDF and a terminator; returns that number of bytes.
int bar_build(float percentage, char *bar);

// The share of count in total as the bulletins show it: worked out in
// extended precision, stored as single precision; 0 when total is 0.
float bulletin_percentage(int32_t count, int64_t total);

// True when the bulletin was written; false when path could not be opened
// (nothing is written then).
bool bulletin_ansi(const EntryList *list, const char *path, const char *trailer);
bool bulletin_ascii(const EntryList *list, const char *path, const char *trailer);
