// What the bulletin folder's files share and the tests reach, and nothing
// outside it uses: the bar and the share, the report's columns by name,
// and a ranking bulletin as data (layout.cpp builds every one). See
// bulletin.h for the public face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
    bool known = true;  // false: the line has no such figure (a door nobody timed)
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

enum { HOUR_SECONDS = 3600 };

// A count or total of the view as the bulletins show it: the plays or the
// callers as they are, and time played (RANK_TIME, seconds) in whole hours,
// rounded down.
int64_t count_shown(const Report *report, int64_t count);

// The columns of a line of report->doors: rank, tag, display, count (the
// view's, as count_shown shows it), share (of the view's total), figure
// (the view's figure itself, which the share is of), count_all (the
// tally's), share_all (of the tally's total), window_count, last_played, plays_7d, plays_30d,
// players, seconds (all time), and the view's time (its seconds played),
// average (seconds per timed play) and view_players, each the period's
// with one; time and average are unknown where no play was timed.
extern const ColumnTable DOOR_COLUMNS;
// The columns of a line of report->players: rank, name, plays, door (the
// display name of the caller's most-played door), time (the seconds of
// the plays counted, unknown where none was timed).
extern const ColumnTable PLAYER_COLUMNS;
// The columns of the report as a whole (the line is unused): period (its
// name, "All time" for all time), days (unknown for all time), total (the
// view's, as count_shown shows it), written, since (unknown without a first play), door_count and
// player_count (the lines listed after -m).
extern const ColumnTable REPORT_COLUMNS;

// The column of table named name, or null.
const Column *column_find(const ColumnTable *table, const char *name);

// ---------------------------------------------------------------------------
// Layouts

// Every ranking bulletin is framed alike: a head, a rule, one line a row, a
// rule, the total line ("\n" after the total) and the trailer, then "\n\r".
// A Layout holds what differs as data and layout_build() puts it together
// into one text. To make a layout:
// - frame: the title (without its line end), whether the title names a
//   bounded period (", " and its name after it), the text after the title
//   and before the top rule (its line end, and a line of column labels),
//   and the text before the total.
// - rule: the byte the rules are drawn with, the byte at the junctions of
//   the top and of the bottom rule, and the runs between the junctions. A
//   junction stands above each separator of the rows, so the runs are the
//   widths of the row's columns. A rule ends with "\n".
// - table: the columns the rows show (DOOR_COLUMNS, PLAYER_COLUMNS).
// - row: the pieces of one row, in order, each showing the column it names
//   of the table: PIECE_FIELD a text cut or padded with spaces to width
//   columns ("%-W.Ws"); PIECE_NAME the same of a caller's name, written by
//   the naming rule (name_break), which a layout must follow with a space
//   or a byte that ends every code; PIECE_NUMBER a number with at least width digits,
//   zeros in front ("%W.Wd"); PIECE_RIGHT a number with spaces in front up
//   to width columns ("%Wd"); PIECE_SHARE a share rounded to a whole
//   number, spaces in front up to width columns ("%W.0f" of it as a
//   double); PIECE_BAR the bar of a share. Layouts that show the same
//   columns share one such table.
// - between: the fixed texts of a row, one more than its pieces: before
//   each piece, and the last after them (the row's end and its newline).
// - row_cap: the buffer a row is formatted in: a row that does not fit is
//   cut to row_cap - 1 bytes, as snprintf into a buffer of that size cuts.
// A new bulletin is one more such table and a renderer that passes its
// lines.

enum PieceKind { PIECE_FIELD, PIECE_NAME, PIECE_NUMBER, PIECE_RIGHT, PIECE_SHARE, PIECE_BAR };

struct Piece {
    PieceKind kind;
    const char *column;  // the column's name in the layout's table
    int width;           // columns, or least digits
};

enum { RULE_RUNS_MAX = 8, ROW_PIECES_MAX = 8 };

struct Frame {
    const char *title;  // the first line, without its end
    bool period;        // the title names a bounded period after ", "
    const char *head;   // after the title, before the top rule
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

// ---------------------------------------------------------------------------
// Templates (template.cpp parses, fill.cpp renders): a template is read
// into parts, each a run of its bytes, a field or a section's tag.

// Where a field may stand, and whose figure it shows.
enum FieldScope {
    SCOPE_REPORT,  // anywhere: the report's own (REPORT_COLUMNS)
    SCOPE_DOOR,    // inside {{#doors}}: the door's line (DOOR_COLUMNS)
    SCOPE_PLAYER,  // inside {{#players}}: the player's line (PLAYER_COLUMNS)
};

// How a field writes its column's value.
enum FieldForm {
    FORM_NUMBER,   // decimal
    FORM_TEXT,     // the text as it is (the program's own: the period's name)
    FORM_NAME,     // a name: written by the naming rule (template_names_break)
    FORM_PERCENT,  // a share as a whole number, rounded as the bulletins round it
    FORM_SHARE,    // a share with one decimal
    FORM_BAR,      // width cells of the view's total, then spaces
    FORM_TOPBAR,   // the same of the first line's count
    FORM_HOURS,    // seconds as H:MM
    FORM_MINUTES,  // seconds as M:SS
    FORM_DATE,     // Unix seconds by strftime in local time
};

struct TemplateField {
    const char *name;  // as a template names it
    FieldScope scope;
    const char *column;  // in its scope's table
    FieldForm form;
    unsigned needs;  // TEMPLATE_FIGURES, TEMPLATE_PLAYERS
};

enum TemplateSection {
    SECTION_DOORS,       // {{#doors}}: each listed door
    SECTION_PLAYERS,     // {{#players}}: each listed player
    SECTION_NO_PLAYERS,  // {{^players}}: once when no player is listed
};

enum TemplatePartKind { PART_TEXT, PART_FIELD, PART_OPEN, PART_CLOSE };

// How a field is written: [<|>][0][width][format].
struct FieldSpec {
    bool right = false;            // right-aligned (zero padding is too)
    bool zero = false;             // a number padded with zeros
    int width = 0;                 // columns; 0 for the value's own width
    const char *format = nullptr;  // a date's strftime format, or null
    size_t format_len = 0;
};

struct TemplatePart {
    TemplatePartKind kind = PART_TEXT;
    size_t start = 0;  // PART_TEXT: its bytes in the template
    size_t len = 0;
    const TemplateField *field = nullptr;  // PART_FIELD
    FieldSpec shape;
    TemplateSection section = SECTION_DOORS;  // PART_OPEN, PART_CLOSE
    size_t close = 0;                         // PART_OPEN: the index of its close
};

// Parses the len bytes of text into *parts (replaced); true when text is a
// template. False with error (capacity cap, always terminated) saying what
// is wrong and where: 'line 12: unknown field "{{cuont}}"'. *needs gets
// what its fields need of the history.
bool template_parse(const char *text, size_t len, std::vector<TemplatePart> *parts, unsigned *needs,
                    char *error, size_t cap);

// The naming rule over a rendered output: wherever the bytes marked in
// name (one flag a byte of out, nonzero for a name's byte) take part in
// what a board would read as a code, its introducer is written as a byte
// no board reads as one: "|" as 0xB3 and "@" as 0xA6. A pipe code is "|"
// and two printable characters; an @X code "@", X and two hexadecimal
// digits; an @-code "@", printable characters and "@" again. Codes of the
// template's own bytes alone are left as they are.
void template_names_break(std::string *out, const std::vector<unsigned char> &name);

// The same over the len bytes of one name alone, in place.
void name_break(char *name, size_t len);
