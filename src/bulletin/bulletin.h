// Bulletins: the ANSI and ASCII rankings of the entries.
//
// Each writer takes one list of the entries (store's entries_load, so that
// both bulletins show the same state of the file), the path to write and the
// trailer for the last line, and rebuilds the file from scratch. The entries
// are listed in the list's order; shares are of the list's exact total.
//
// The ANSI and ASCII writers format the whole bulletin in memory and write
// it with one write. The memory, at most a few hundred bytes per entry, is
// their one allocation: it is kept for the next bulletin (and grown when that one
// needs more), so that both bulletins of a run are built in the same place.
// A regular file gets the room for the bulletin reserved first and is cut
// to its length after the write, so that a full disk leaves the old
// bulletin whole; anything else that can be opened for writing (a FIFO with
// a reader, /dev/null) just gets the bytes. A FIFO that nobody reads is not
// waited for. Nothing here throws or talks to the terminal.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "store/store.h"

enum {
    BAR_MAX = 33,        // bytes of a bar at 99 % and more
    BAR_CAP = 34,        // 33 half blocks and the terminator
    JSON_PATH_CAP = 92,  // the JSON file's path: 91 characters, as the ANSI bulletin's
};

// Fills bar (capacity BAR_CAP) with percentage / 3 (truncated, 0 to 33)
// bytes 0xDF and a terminator; returns that number of bytes.
int bar_build(float percentage, char *bar);

// The share of count in total as the bulletins show it: worked out in
// extended precision, stored as single precision; 0 when total is 0.
float bulletin_percentage(int32_t count, int64_t total);

// True when the whole bulletin was written. False when path could not be
// opened (nothing is written then), when there was no room for it or no
// memory to build it in (the file is left as it was), or when the write
// itself failed; *error (when error is not null) then holds the errno.
bool bulletin_ansi(const EntryList *list, const char *path, const char *trailer,
                   int *error = nullptr);
bool bulletin_ascii(const EntryList *list, const char *path, const char *trailer,
                    int *error = nullptr);

// The JSON feed (json.cpp): the whole list with the total and each entry's
// rank (its place in the list, from 1), tag, display name, count and
// percentage with one decimal, written at now (UTC). It allocates: the text
// grows with the list. out holds valid JSON for any entries whatever bytes
// their texts hold.
void json_build(const EntryList *list, time_t now, std::string *out);
// Writes the feed to path (at most JSON_PATH_CAP - 1 characters) through a
// temporary file beside it and a rename. 0 when written, else the errno.
int bulletin_json(const EntryList *list, const char *path, time_t now);
