// The builder of every ranking bulletin: a layout's pieces, one after the
// other, into one buffer for the whole bulletin.
//
// The rows are formatted by hand, piece by piece: printf's float conversion
// was most of the time of a run over a long list. Each piece gives exactly
// the bytes of the printf conversion named beside it, which the bulletins
// have always used.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bulletin/internal.h"

static const unsigned char HALF_BLOCK = 0xDF;  // code page 437 upper half block

enum {
    NUMBER_MAX = 20,  // "%lld" of -9223372036854775808
    SHARE_MAX = 40,   // "%3.0f" of -FLT_MAX: a sign and 39 digits
};

static int bar_length(float percentage) {
    float thirds = percentage / 3.0f;
    // Counts from a damaged file can be negative, so the share can fall
    // below 0 or pass 100; the bar stays within its 33 bytes.
    if (thirds >= static_cast<float>(BAR_MAX)) {
        return BAR_MAX;
    }
    return thirds > 0.0f ? static_cast<int>(thirds) : 0;
}

int bar_build(float percentage, char *bar) {
    std::memset(bar, 0, BAR_CAP);
    int n = bar_length(percentage);
    std::memset(bar, HALF_BLOCK, static_cast<size_t>(n));
    return n;
}

// ---------------------------------------------------------------------------
// Pieces. Each writes at p and returns the end of what it wrote.

static char *put_bytes(char *p, const char *bytes, size_t len) {
    std::memcpy(p, bytes, len);
    return p + len;
}

static char *put_text(char *p, const char *text) {
    return put_bytes(p, text, std::strlen(text));
}

// "%-W.Ws": text cut or padded with spaces to width columns.
static char *put_field(char *p, const char *text, size_t width) {
    size_t len = strnlen(text, width);
    std::memcpy(p, text, len);
    std::memset(p + len, ' ', width - len);
    return p + width;
}

// Decimal digits of magnitude, at least min_digits of them (zeros in front).
static char *put_digits(char *p, uint64_t magnitude, int min_digits) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (n < min_digits) {
        digits[n++] = '0';
    }
    while (n > 0) {
        *p++ = digits[--n];
    }
    return p;
}

// "%W.Wd" with min_digits W (the width of W never pads then); "%lld" is
// min_digits 1.
static char *put_integer(char *p, int64_t value, int min_digits) {
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (value < 0) {
        *p++ = '-';
        magnitude = 0 - magnitude;
    }
    return put_digits(p, magnitude, min_digits);
}

// "%Wd" of a number: spaces in front up to width columns.
static char *put_right(char *p, int64_t value, int width) {
    char digits[NUMBER_MAX + 1];
    size_t len = static_cast<size_t>(put_integer(digits, value, 1) - digits);
    for (size_t columns = len; columns < static_cast<size_t>(width); columns++) {
        *p++ = ' ';
    }
    return put_bytes(p, digits, len);
}

// "%W.0f" of the share as a double: the nearest whole number, a tie going
// to the even one, as printf rounds the exact binary value; spaces in front
// up to width columns. A negative share that rounds to 0 keeps its sign
// ("-0").
static char *put_share(char *p, float percentage, int width) {
    double value = percentage;
    bool negative = std::signbit(value);
    double magnitude = negative ? -value : value;
    if (!(magnitude < 1e15)) {
        // No share of 32-bit counts comes near (and none is NaN); printf
        // still gives the bytes of any other value.
        char text[SHARE_MAX + 8];
        int n = std::snprintf(text, sizeof text, "%*.0f", width, value);
        return put_bytes(p, text, n > 0 ? static_cast<size_t>(n) : 0);
    }
    uint64_t whole = static_cast<uint64_t>(magnitude);
    // Exact: both are below 2^50 and whole is the integer part.
    double fraction = magnitude - static_cast<double>(whole);
    if (fraction > 0.5 || (fraction == 0.5 && (whole & 1) != 0)) {
        whole++;
    }
    char digits[24];
    size_t len = static_cast<size_t>(put_digits(digits, whole, 1) - digits);
    for (size_t columns = len + negative; columns < static_cast<size_t>(width); columns++) {
        *p++ = ' ';
    }
    if (negative) {
        *p++ = '-';
    }
    return put_bytes(p, digits, len);
}

static char *put_bar(char *p, float percentage) {
    int n = bar_length(percentage);
    std::memset(p, HALF_BLOCK, static_cast<size_t>(n));
    return p + n;
}

// A rule: its runs with junction between them, and a newline.
static char *put_rule(char *p, const Rule *rule, unsigned char junction) {
    for (size_t i = 0; i < rule->runs; i++) {
        if (i > 0) {
            *p++ = static_cast<char>(junction);
        }
        std::memset(p, rule->line, rule->run[i]);
        p += rule->run[i];
    }
    *p++ = '\n';
    return p;
}

// A row: its pieces, each the value of its column for line; between_len
// holds the lengths of the layout's between, columns each piece's column.
static char *put_row(char *p, const Layout *layout, const size_t *between_len,
                     const Column *const *columns, const Report *report, size_t line) {
    char *row = p;
    for (size_t i = 0; i < layout->row_pieces; i++) {
        p = put_bytes(p, layout->between[i], between_len[i]);
        const Piece *piece = &layout->row[i];
        ColumnValue value = {"", 0, 0.0f};
        if (columns[i] != nullptr) {
            columns[i]->get(report, line, &value);
        }
        switch (piece->kind) {
        case PIECE_FIELD:
            p = put_field(p, value.text, static_cast<size_t>(piece->width));
            break;
        case PIECE_NAME: {
            char *name = p;
            p = put_field(p, value.text, static_cast<size_t>(piece->width));
            name_break(name, static_cast<size_t>(p - name));
            break;
        }
        case PIECE_NUMBER:
            p = put_integer(p, value.number, piece->width);
            break;
        case PIECE_RIGHT:
            p = put_right(p, value.number, piece->width);
            break;
        case PIECE_SHARE:
            p = put_share(p, value.share, piece->width);
            break;
        case PIECE_BAR:
            p = put_bar(p, value.share);
            break;
        }
    }
    p = put_bytes(p, layout->between[layout->row_pieces], between_len[layout->row_pieces]);
    // Cut as the row buffer always cut it, which no row of a 32-bit count
    // and its share reaches.
    return static_cast<size_t>(p - row) < layout->row_cap ? p : row + layout->row_cap - 1;
}

// ---------------------------------------------------------------------------
// The whole bulletin

// The most bytes one row's pieces can make, before the cut.
static size_t row_max(const Layout *layout) {
    size_t max = std::strlen(layout->between[layout->row_pieces]);
    for (size_t i = 0; i < layout->row_pieces; i++) {
        const Piece *piece = &layout->row[i];
        size_t width = piece->width > 0 ? static_cast<size_t>(piece->width) : 0;
        max += std::strlen(layout->between[i]);
        if (piece->kind == PIECE_FIELD || piece->kind == PIECE_NAME) {
            max += width;
        } else if (piece->kind == PIECE_NUMBER || piece->kind == PIECE_RIGHT) {
            max += std::max<size_t>(NUMBER_MAX, width + 1);  // and a sign
        } else if (piece->kind == PIECE_SHARE) {
            max += std::max<size_t>(SHARE_MAX, width);
        } else {
            max += BAR_MAX;
        }
    }
    return max;
}

// The most bytes the whole bulletin can make.
static size_t page_max(const Layout *layout, size_t rows, const char *trailer) {
    size_t rule = 1;  // its newline
    for (size_t i = 0; i < layout->rule.runs; i++) {
        rule += layout->rule.run[i] + 1;
    }
    return std::strlen(layout->frame.title) + 2 + PERIOD_NAME_CAP +
           std::strlen(layout->frame.head) + 2 * rule + rows * row_max(layout) +
           std::strlen(layout->frame.total) + NUMBER_MAX + 1 + std::strlen(trailer) + 2;
}

void layout_build(const Layout *layout, const Report *report, size_t rows, int64_t total,
                  const char *trailer, OutputBytes *out) {
    size_t cap = page_max(layout, rows, trailer);
    if (cap > out->cap) {
        out->data.reset();  // the old one goes first: never both at once
        out->cap = 0;
        out->data.reset(new char[cap]);
        out->cap = cap;
    }
    size_t between_len[ROW_PIECES_MAX + 1];
    const Column *columns[ROW_PIECES_MAX];
    for (size_t i = 0; i <= layout->row_pieces; i++) {
        between_len[i] = std::strlen(layout->between[i]);
    }
    for (size_t i = 0; i < layout->row_pieces; i++) {
        columns[i] = column_find(layout->table, layout->row[i].column);
    }
    char *buf = out->data.get();
    char *p = put_text(buf, layout->frame.title);
    if (layout->frame.period && report->period.bounded) {
        const char *name = report->period.name;
        p = put_bytes(put_bytes(p, ", ", 2), name, strnlen(name, PERIOD_NAME_CAP - 1));
    }
    p = put_text(p, layout->frame.head);
    p = put_rule(p, &layout->rule, layout->rule.top);
    for (size_t line = 0; line < rows; line++) {
        p = put_row(p, layout, between_len, columns, report, line);
    }
    p = put_rule(p, &layout->rule, layout->rule.bottom);
    p = put_text(p, layout->frame.total);
    p = put_integer(p, total, 1);
    *p++ = '\n';
    p = put_text(p, trailer);
    p = put_bytes(p, "\n\r", 2);
    out->len = static_cast<size_t>(p - buf);
}
