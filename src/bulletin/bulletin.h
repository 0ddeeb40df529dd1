// Bulletins: the renderers of a run's report (report.h) into the bytes of
// its outputs.
//
// Every output of a run is one renderer of the one report, so that all of
// them show the same reading of the tally and the history: the door
// bulletins (ANSI and ASCII: the report's listed lines, with the view's
// counts, shares and total), the players' bulletins (the callers ranked by
// plays, in the same frame and colours), the JSON feed (every door, with
// the tally's counts and the history's figures) and the sysop's templates
// (any look, with the report's figures in fields). Each replaces *out
// with the whole output; writing it is the caller's (files.h). The
// bulletins are layouts of one builder that shows the report's columns by
// name (internal.h). The memory, a few hundred bytes per line, is the
// caller's OutputBytes (or the feed's string). Nothing here throws,
// touches a file or talks to the terminal.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "report/report.h"

// A bulletin's bytes, in memory the caller keeps from one bulletin to the
// next: it grows when a bulletin needs more and is never filled beyond the
// bulletin itself, so that a run builds its bulletins in the same place.
struct OutputBytes {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
    size_t len = 0;
};

// The door bulletins: the report's listed lines (report->listed), each its
// display name, its count in the view, its share of the view's total and a
// bar of it, then the view's total and the trailer.
void bulletin_ansi(const Report *report, const char *trailer, OutputBytes *out);
void bulletin_ascii(const Report *report, const char *trailer, OutputBytes *out);

// The players' bulletins: the report's listed players (players_listed),
// each its rank (from 1), the caller's name, plays and most-played door
// (both texts code page 437), then the plays of every player and the
// trailer.
void bulletin_players_ansi(const Report *report, const char *trailer, OutputBytes *out);
void bulletin_players_ascii(const Report *report, const char *trailer, OutputBytes *out);

// The JSON feed: every door of the report in its order, each its rank (its
// place, from 1), tag, display name, tally count and share of the tally's
// total with one decimal, and the program, the time written (UTC) and the
// tally's total at the top; valid JSON whatever bytes the texts hold
// (texts are written as UTF-8 through the whole code page).
//
// With the history read (report->history == HISTORY_READ) the feed also
// tells, per door, last_played (ISO 8601 like "written", or null),
// plays_7d, plays_30d, players and seconds, and history_since at the top;
// with a period also window_days and window_total at the top and each
// door's window_count. A history that could not be read gives the feed
// without those keys.
void bulletin_json(const Report *report, std::string *out);

// ---------------------------------------------------------------------------
// Templates: a bulletin in the board's own look. A template is text of any
// bytes (a board's colour codes, raw ANSI, code page 437 art), written as
// it is but for its fields, "{{name}}" or "{{name:FORMAT}}", and its
// sections, "{{#doors}} ... {{/doors}}" (each listed door),
// "{{#players}} ... {{/players}}" (each listed player) and "{{^players}}
// ... {{/players}}" (when none is listed). A line that holds only a
// section's tag (and spaces or tabs) writes nothing, its line end
// included. "{{lbrace}}" writes "{", so that "{{lbrace}}{" writes "{{";
// any other "{" or "}" is written as it is. The fields, their FORMAT and the
// naming rule for the names they insert are in the manual page.

enum {
    TEMPLATE_MAX = 64 * 1024,             // bytes of a template: a larger one is refused
    TEMPLATE_OUT_MAX = 16 * 1024 * 1024,  // bytes of its output: one that would pass is refused
    TEMPLATE_WIDTH_MAX = 999,             // columns of a field's width
    TEMPLATE_ERROR_CAP = 160,             // what is wrong with a template, and where
};

// What a template's fields need of the history, beyond the view's counts.
enum TemplateNeeds : unsigned {
    TEMPLATE_FIGURES = 1,  // the doors' figures or the first play (ReportRequest::figures)
    TEMPLATE_PLAYERS = 2,  // the players' ranking (ReportRequest::players)
    TEMPLATE_TIMES = 4,    // the view's time figures (ReportRequest::times)
};

// Whether the len bytes of text are a template: true, with what it needs
// in *needs; false with error (capacity cap, always terminated) saying what
// is wrong and on which line: 'line 12: unknown field "{{cuont}}"'.
bool template_check(const char *text, size_t len, unsigned *needs, char *error, size_t cap);

// The template's bulletin of report into *out (replaced). False, with *out
// empty, when text is no template (template_check says why) or its output
// would pass TEMPLATE_OUT_MAX bytes.
bool bulletin_template(const char *text, size_t len, const Report *report, std::string *out);
