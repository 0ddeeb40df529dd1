// What the bulletin folder's files share and the tests reach, and nothing
// outside it uses: the bar and the share, the report's columns by name,
// and a ranking bulletin as data (layout.cpp builds every one). See
// bulletin.h for the public face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bulletin/bulletin.h"
#include "report/report.h"

enum {
    BAR_MAX = 33,  // bytes of a bar at 99 % and more
    BAR_CAP = 34,  // 33 half blocks and the terminator
};

// Fills bar (capacity BAR_CAP) with percentage / 3 (truncated, 0 to 33)
// bytes 0xDF and a terminator; returns that number of bytes.
int bar_build(float percentage, char *bar);

// The share of count in total as the bulletins and the feed show it: worked
// out in extended precision, stored as single precision; 0 when total is 0.
float bulletin_percentage(int64_t count, int64_t total);

// ---------------------------------------------------------------------------
// The report's columns (columns.cpp): every value a renderer can show of a
// line, by name. A renderer finds its columns by name once and asks each
// for the value of a line; a new figure is a row here.

enum ColumnKind {
    COLUMN_TEXT,    // text: code page 437
    COLUMN_NUMBER,  // number
    COLUMN_SHARE,   // share: per cent
    COLUMN_TIME,    // number: Unix seconds, 0 for none
};

struct ColumnValue {
    const char *text;
    int64_t number;
    float share;
};

struct Column {
    const char *name;
    ColumnKind kind;
    void (*get)(const Report *report, size_t line, ColumnValue *value);
};

struct ColumnTable {
    const Column *columns;
    size_t count;
};

// The columns of a line of report->doors: rank, tag, display, count (the
// view's), share (of the view's total), count_all (the tally's), share_all
// (of the tally's total), window_count, last_played, plays_7d, plays_30d,
// players, seconds.
extern const ColumnTable DOOR_COLUMNS;
// The columns of a line of report->players: rank, name, plays, door (the
// display name of the caller's most-played door).
extern const ColumnTable PLAYER_COLUMNS;

// The column of table named name, or null.
const Column *column_find(const ColumnTable *table, const char *name);

// ---------------------------------------------------------------------------
// Layouts

// Every ranking bulletin is framed alike: a head, a rule, one line a row, a
// rule, the total line ("\n" after the total) and the trailer, then "\n\r".
// A Layout holds what differs as data and layout_build() puts it together
// into one text. To make a layout:
// - frame: the text before the top rule, and the text before the total.
// - rule: the byte the rules are drawn with, the byte at the junctions of
//   the top and of the bottom rule, and the runs between the junctions. A
//   junction stands above each separator of the rows, so the runs are the
//   widths of the row's columns. A rule ends with "\n".
// - table: the columns the rows show (DOOR_COLUMNS, PLAYER_COLUMNS).
// - row: the pieces of one row, in order, each showing the column it names
//   of the table: PIECE_FIELD a text cut or padded with spaces to width
//   columns ("%-W.Ws"); PIECE_NUMBER a number with at least width digits,
//   zeros in front ("%W.Wd"); PIECE_SHARE a share rounded to a whole
//   number, spaces in front up to width columns ("%W.0f" of it as a
//   double); PIECE_BAR the bar of a share. Layouts that show the same
//   columns share one such table.
// - between: the fixed texts of a row, one more than its pieces: before
//   each piece, and the last after them (the row's end and its newline).
// - row_cap: the buffer a row is formatted in: a row that does not fit is
//   cut to row_cap - 1 bytes, as snprintf into a buffer of that size cuts.
// A new bulletin is one more such table and a renderer that passes its
// lines.

enum PieceKind { PIECE_FIELD, PIECE_NUMBER, PIECE_SHARE, PIECE_BAR };

struct Piece {
    PieceKind kind;
    const char *column;  // the column's name in the layout's table
    int width;           // columns, or least digits
};

enum { RULE_RUNS_MAX = 8, ROW_PIECES_MAX = 8 };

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

struct Layout {
    Frame frame;
    Rule rule;
    const ColumnTable *table;
    const Piece *row;
    size_t row_pieces;  // at most ROW_PIECES_MAX
    const char *between[ROW_PIECES_MAX + 1];
    size_t row_cap;
};

// The bulletin of layout with the first rows lines of report, total and
// trailer, into *out (replaced). A piece whose column the table lacks
// shows an empty text or 0 (the tests hold every layout to its table).
void layout_build(const Layout *layout, const Report *report, size_t rows, int64_t total,
                  const char *trailer, OutputBytes *out);
