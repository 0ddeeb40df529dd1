// The ANSI and ASCII bulletins, rebuilt from a list of the entries.
//
// The rows are formatted by hand, piece by piece, into one buffer for the
// whole bulletin: printf's float conversion was most of the time of a run
// over a long list. Each piece gives exactly the bytes of the printf
// conversion named beside it, which the bulletins have always used.
#include "bulletin/bulletin.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "files/files.h"

// Both headers read "Quorvel/LNX v1.0, " and this credit. "v1.0" is fixed
// text, as in the banner, not the build's version.
static const char CREDIT[] = "Door Game Usage Statistics";
static const unsigned char HALF_BLOCK = 0xDF;  // code page 437 upper half block

static const char ANSI_HEAD[] = "\x1b[2J\x1b[1;34mQuorvel/LNX v1.0, ";
static const char ANSI_TOTAL[] = "\x1b[1;37mTotal Door Usage: \x1b[1;33m";
static const char ASCII_HEAD[] = "\n\rQuorvel/LNX v1.0, ";
static const char ASCII_RULE[] =
    "===================================+===+====+=================================\n";
static const char ASCII_TOTAL[] = "Total Door Usage: ";

// The pieces of a row around its fields. 0xBA is the double vertical line.
static const char ANSI_BEFORE_NAME[] = "\x1b[1;37m";
static const char ANSI_BEFORE_COUNT[] = " \x1b[1;34m\xba\x1b[1;33m";
static const char ANSI_BEFORE_SHARE[] = "\x1b[1;34m\xba";
static const char ANSI_BEFORE_BAR[] = "%\x1b[1;34m\xba \x1b[1;31m";
static const char ANSI_ROW_END[] = "\x1b[1;34m \n";
static const char ASCII_BEFORE_COUNT[] = " |";
static const char ASCII_BEFORE_SHARE[] = "|";
static const char ASCII_BEFORE_BAR[] = "%| ";
static const char ASCII_ROW_END[] = "\n";

enum {
    NAME_COLUMNS = 34,
    RULE_LEN = 80,        // 79 bytes of frame and the newline
    COUNT_MAX = 11,       // "-2147483648"
    TOTAL_MAX = 20,       // "-9223372036854775808"
    SHARE_MAX = 40,       // "%3.0f" of -FLT_MAX: a sign and 39 digits
    ANSI_ROW_CAP = 164,   // a row was always formatted in a buffer of this
    ASCII_ROW_CAP = 124,  // size and cut to one byte less; no share of
                          // 32-bit counts comes near that
};

// The longest rows the pieces can make, before the cut to the row buffer.
static const size_t ANSI_ROW_MAX = sizeof ANSI_BEFORE_NAME - 1 + NAME_COLUMNS +
                                   sizeof ANSI_BEFORE_COUNT - 1 + COUNT_MAX +
                                   sizeof ANSI_BEFORE_SHARE - 1 + SHARE_MAX +
                                   sizeof ANSI_BEFORE_BAR - 1 + BAR_MAX + sizeof ANSI_ROW_END - 1;
static const size_t ASCII_ROW_MAX =
    NAME_COLUMNS + sizeof ASCII_BEFORE_COUNT - 1 + COUNT_MAX + sizeof ASCII_BEFORE_SHARE - 1 +
    SHARE_MAX + sizeof ASCII_BEFORE_BAR - 1 + BAR_MAX + sizeof ASCII_ROW_END - 1;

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

float bulletin_percentage(int32_t count, int64_t total) {
    if (total == 0) {
        return 0.0f;
    }
    long double share = static_cast<long double>(count) / static_cast<long double>(total);
    return static_cast<float>(share * 100.0L);
}

// ---------------------------------------------------------------------------
// Pieces. Each writes at p and returns the end of what it wrote.

static char *put_bytes(char *p, const char *bytes, size_t len) {
    std::memcpy(p, bytes, len);
    return p + len;
}

// A literal piece, without its terminator.
template <size_t N>
static char *put_piece(char *p, const char (&piece)[N]) {
    return put_bytes(p, piece, N - 1);
}

// "%-34.34s": the display name cut or padded with spaces to 34 columns.
static char *put_name(char *p, const char *name) {
    size_t len = strnlen(name, NAME_COLUMNS);
    std::memcpy(p, name, len);
    std::memset(p + len, ' ', NAME_COLUMNS - len);
    return p + NAME_COLUMNS;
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

// "%3.3d" of a count (min_digits 3; the width of 3 never pads then) and
// "%lld" of a total (min_digits 1).
static char *put_integer(char *p, int64_t value, int min_digits) {
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (value < 0) {
        *p++ = '-';
        magnitude = 0 - magnitude;
    }
    return put_digits(p, magnitude, min_digits);
}

// "%3.0f" of the share as a double: the nearest whole number, a tie going
// to the even one, as printf rounds the exact binary value; spaces in front
// up to 3 columns. A negative share that rounds to 0 keeps its sign ("-0").
static char *put_share(char *p, float percentage) {
    double value = percentage;
    bool negative = std::signbit(value);
    double magnitude = negative ? -value : value;
    if (!(magnitude < 1e15)) {
        // No share of 32-bit counts comes near (and none is NaN); printf
        // still gives the bytes of any other value.
        char text[SHARE_MAX + 8];
        int n = std::snprintf(text, sizeof text, "%3.0f", value);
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
    for (size_t width = len + negative; width < 3; width++) {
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

// The ANSI frame rule: junctions above the three vertical bars of the rows.
static char *put_ansi_rule(char *p, unsigned char junction) {
    static const size_t RUNS[] = {35, 3, 4, 34};
    for (size_t i = 0; i < 4; i++) {
        std::memset(p, 0xCD, RUNS[i]);
        p += RUNS[i];
        if (i < 3) {
            *p++ = static_cast<char>(junction);
        }
    }
    *p++ = '\n';
    return p;
}

// A row as it always came out of its row buffer: cut to one byte less than
// the buffer, which no row of a 32-bit count and its share reaches.
static char *row_cut(char *row, char *end, size_t cap) {
    return static_cast<size_t>(end - row) < cap ? end : row + cap - 1;
}

static char *put_ansi_row(char *p, const EntryRow *entry, int64_t total) {
    float percentage = bulletin_percentage(entry->count, total);
    char *row = p;
    p = put_piece(p, ANSI_BEFORE_NAME);
    p = put_name(p, entry->display);
    p = put_piece(p, ANSI_BEFORE_COUNT);
    p = put_integer(p, entry->count, 3);
    p = put_piece(p, ANSI_BEFORE_SHARE);
    p = put_share(p, percentage);
    p = put_piece(p, ANSI_BEFORE_BAR);
    p = put_bar(p, percentage);
    p = put_piece(p, ANSI_ROW_END);
    return row_cut(row, p, ANSI_ROW_CAP);
}

static char *put_ascii_row(char *p, const EntryRow *entry, int64_t total) {
    float percentage = bulletin_percentage(entry->count, total);
    char *row = p;
    p = put_name(p, entry->display);
    p = put_piece(p, ASCII_BEFORE_COUNT);
    p = put_integer(p, entry->count, 3);
    p = put_piece(p, ASCII_BEFORE_SHARE);
    p = put_share(p, percentage);
    p = put_piece(p, ASCII_BEFORE_BAR);
    p = put_bar(p, percentage);
    p = put_piece(p, ASCII_ROW_END);
    return row_cut(row, p, ASCII_ROW_CAP);
}

// The buffer for a whole bulletin of list's entries, row_max bytes per row;
// null when there is no memory. It is kept for the next bulletin, so that
// a run builds both of its bulletins in the same memory. The fixed part is
// sized for the longer (ANSI) header, rules and total line.
static char *bulletin_buffer(const EntryList *list, size_t row_max, const char *trailer) {
    static std::unique_ptr<char[]> kept;
    static size_t kept_cap = 0;
    size_t fixed = sizeof ANSI_HEAD + sizeof CREDIT + size_t{2} * RULE_LEN + sizeof ANSI_TOTAL +
                   TOTAL_MAX + 4;  // and the line ends
    size_t cap = fixed + std::strlen(trailer) + list->rows.size() * row_max;
    if (cap > kept_cap) {
        kept.reset();  // the old one goes first: never both at once
        kept_cap = 0;
        kept.reset(new (std::nothrow) char[cap]);
        if (kept) {
            kept_cap = cap;
        }
    }
    return kept.get();
}

static bool no_memory(const char *path, FileError *failure) {
    file_error_note(failure, path, ENOMEM);
    return false;
}

bool bulletin_ansi(const EntryList *list, const char *path, const char *trailer,
                   FileError *failure) {
    char *buf = bulletin_buffer(list, ANSI_ROW_MAX, trailer);
    if (buf == nullptr) {
        return no_memory(path, failure);
    }
    char *p = buf;
    p = put_piece(p, ANSI_HEAD);
    p = put_piece(p, CREDIT);
    *p++ = '\n';
    p = put_ansi_rule(p, 0xCB);
    for (const EntryRow &entry : list->rows) {
        p = put_ansi_row(p, &entry, list->total);
    }
    p = put_ansi_rule(p, 0xCA);
    // The total is the exact sum: within 32 bits it reads as "%d" would.
    p = put_piece(p, ANSI_TOTAL);
    p = put_integer(p, list->total, 1);
    *p++ = '\n';
    p = put_bytes(p, trailer, std::strlen(trailer));
    p = put_piece(p, "\n\r");
    return file_write(path, buf, static_cast<size_t>(p - buf), FILE_DERIVED, failure);
}

bool bulletin_ascii(const EntryList *list, const char *path, const char *trailer,
                    FileError *failure) {
    char *buf = bulletin_buffer(list, ASCII_ROW_MAX, trailer);
    if (buf == nullptr) {
        return no_memory(path, failure);
    }
    char *p = buf;
    p = put_piece(p, ASCII_HEAD);
    p = put_piece(p, CREDIT);
    p = put_piece(p, "\n\n");
    p = put_piece(p, ASCII_RULE);
    for (const EntryRow &entry : list->rows) {
        p = put_ascii_row(p, &entry, list->total);
    }
    p = put_piece(p, ASCII_RULE);
    p = put_piece(p, ASCII_TOTAL);
    p = put_integer(p, list->total, 1);
    *p++ = '\n';
    p = put_bytes(p, trailer, std::strlen(trailer));
    p = put_piece(p, "\n\r");
    return file_write(path, buf, static_cast<size_t>(p - buf), FILE_DERIVED, failure);
}
