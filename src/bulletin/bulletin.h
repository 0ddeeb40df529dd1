// Bulletins: the ANSI and ASCII rankings of the entries.
//
// Each writer takes one list of rows (store's entries_load, so that both
// bulletins show the same state of the file), the path to write and the
// trailer for the last line, and rebuilds the file from scratch. The rows
// are listed in the list's order; shares are of the list's exact total.
//
// The ANSI and ASCII writers are layouts of one builder (internal.h): each
// formats the whole bulletin in memory and writes it with one write. The memory, at most a few hundred bytes per entry, is
// their one allocation: it is kept for the next bulletin (and grown when that one
// needs more), so that both bulletins of a run are built in the same place.
// Every file is written through files.h: a regular file is replaced whole
// (so no reader sees a torn bulletin), a FIFO or device is written in
// place, a FIFO that nobody reads is not waited for, and a link another
// user made is not followed. Nothing here throws or talks to the terminal.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "files/files.h"
#include "store/store.h"

enum {
    JSON_PATH_CAP = 92,  // the JSON file's path: 91 characters, as the ANSI bulletin's
};

// True when the whole bulletin was written. False, with *failure (when not
// null) naming the file or directory and the reason, when it could not be
// written or there was no memory to build it in; a file that was there is
// then left as it was, except one written in place whose write failed.
bool bulletin_ansi(const EntryList *list, const char *path, const char *trailer,
                   FileError *failure = nullptr);
bool bulletin_ascii(const EntryList *list, const char *path, const char *trailer,
                    FileError *failure = nullptr);

// The JSON feed (json.cpp): the whole list with the total and each entry's
// rank (its place in the list, from 1), tag, display name, count and
// percentage with one decimal, written at now (UTC) to path (at most
// JSON_PATH_CAP - 1 characters) as the bulletins are written; valid JSON
// whatever bytes the texts hold. False, with *failure filled, when it could
// not be written.
bool bulletin_json(const EntryList *list, const char *path, time_t now, FileError *failure);
