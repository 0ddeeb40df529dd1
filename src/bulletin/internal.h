// What the bulletin folder's files share and the tests reach, and nothing
// outside it uses: the bar and the share, the feed's text, and a ranking
// bulletin as data (layout.cpp builds every one). See bulletin.h for the
// public face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "files/files.h"
#include "store/store.h"

enum {
    BAR_MAX = 33,  // bytes of a bar at 99 % and more
    BAR_CAP = 34,  // 33 half blocks and the terminator
};

// Fills bar (capacity BAR_CAP) with percentage / 3 (truncated, 0 to 33)
// bytes 0xDF and a terminator; returns that number of bytes.
int bar_build(float percentage, char *bar);

// The share of count in total as the bulletins and the feed show it: worked
// out in extended precision, stored as single precision; 0 when total is 0.
float bulletin_percentage(int32_t count, int64_t total);

// The feed's text of list at now (json.cpp), with the history's keys when
// history is not null (bulletin.h). It allocates: the text grows with the
// list.
struct FeedHistory;
void json_build(const EntryList *list, time_t now, std::string *out,
                const FeedHistory *history = nullptr);

// ---------------------------------------------------------------------------

// Every ranking bulletin is framed alike: a head, a rule, one line a row, a
// rule, the total line ("\n" after the total) and the trailer, then "\n\r".
// A Layout holds what differs as data and layout_build() puts it together
// into one text. To make a layout:
// - frame: the text before the top rule, and the text before the total.
// - rule: the byte the rules are drawn with, the byte at the junctions of
//   the top and of the bottom rule, and the runs between the junctions. A
//   junction stands above each separator of the rows, so the runs are the
//   widths of the row's columns. A rule ends with "\n".
// - row: the pieces of one row, in order, each showing one of the row's
//   values as values() gives them: PIECE_FIELD the text texts[field] cut
//   or padded with spaces to width columns ("%-W.Ws"); PIECE_NUMBER
//   numbers[field] with at least width digits, zeros in front ("%W.Wd");
//   PIECE_SHARE the share rounded to a whole number, spaces in front up to
//   width columns ("%W.0f" of it as a double); PIECE_BAR the share's bar.
//   Layouts that show the same columns share one such table.
// - between: the fixed texts of a row, one more than its pieces: before
//   each piece, and the last after them (the row's end and its newline).
// - row_cap: the buffer a row is formatted in: a row that does not fit is
//   cut to row_cap - 1 bytes, as snprintf into a buffer of that size cuts.
// - values: fills the values of the row at index of the list the layout
//   is built from (the list is whatever that layout's writer passes).
// A new bulletin is one more such table and a writer that passes its list.

enum PieceKind { PIECE_FIELD, PIECE_NUMBER, PIECE_SHARE, PIECE_BAR };

struct Piece {
    PieceKind kind;
    int field;  // which of the row's texts or numbers
    int width;  // columns, or least digits
};

enum { RULE_RUNS_MAX = 8, ROW_PIECES_MAX = 8, ROW_TEXTS = 4, ROW_NUMBERS = 4 };

struct Frame {
    const char *head;   // before the top rule
    const char *total;  // before the total
};

struct Rule {
    unsigned char line;    // the byte a rule is drawn with
    unsigned char top;     // at the junctions of the top rule
    unsigned char bottom;  // and of the bottom rule
    size_t runs;           // runs of line, in run
    size_t run[RULE_RUNS_MAX];
};

// What one row shows.
struct RowValues {
    const char *texts[ROW_TEXTS];
    int64_t numbers[ROW_NUMBERS];
    float share;  // per cent, for PIECE_SHARE and PIECE_BAR
};

struct Layout {
    Frame frame;
    Rule rule;
    const Piece *row;
    size_t row_pieces;  // at most ROW_PIECES_MAX
    const char *between[ROW_PIECES_MAX + 1];
    size_t row_cap;
    void (*values)(const void *list, size_t index, RowValues *out);
};

// The bulletin of layout with rows rows of list, total and trailer: its
// text and in *len its length, in memory kept for the next bulletin (so
// that a run builds all of its bulletins in the same place).
const char *layout_build(const Layout *layout, const void *list, size_t rows, int64_t total,
                         const char *trailer, size_t *len);
// The same bulletin written to path as every file is (files.h): true when
// written; false with *failure filled otherwise.
bool layout_write(const Layout *layout, const void *list, size_t rows, int64_t total,
                  const char *trailer, const char *path, Failure *failure);
