// Templates, filled: a template's parts with the report's figures, and the
// naming rule over the names they insert.
//
// Widths count bytes: one code page 437 byte is one column on a caller's
// screen. A text is cut to its width (keeping its first columns, however
// aligned) and padded with spaces; a number is never cut. A field without
// a figure writes nothing but its width's spaces.
#include <time.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bulletin/internal.h"

static const unsigned char HALF_BLOCK = 0xDF;     // the bulletins' bar byte
static const unsigned char PIPE_STAND_IN = 0xB3;  // the box's vertical line: "|" to the eye
static const unsigned char AT_STAND_IN = 0xA6;    // "ª", the nearest code page 437 has to "@"

enum {
    // A value's text: a date's strftime output, or a number padded with
    // zeros to the widest width.
    VALUE_CAP = 1024,
};
static_assert(static_cast<int>(VALUE_CAP) > static_cast<int>(TEMPLATE_WIDTH_MAX),
              "a number padded with zeros fits");

// What a render keeps: the output, which of its bytes are names', and the
// tables of each scope.
struct Fill {
    const char *text;  // the template
    const std::vector<TemplatePart> *parts;
    const Report *report;
    std::string *out;
    std::vector<unsigned char> name;  // a flag a byte of out
    bool full;                        // the output would pass TEMPLATE_OUT_MAX
};

static const ColumnTable *table_of(FieldScope scope) {
    switch (scope) {
    case SCOPE_DOOR:
        return &DOOR_COLUMNS;
    case SCOPE_PLAYER:
        return &PLAYER_COLUMNS;
    case SCOPE_REPORT:
        break;
    }
    return &REPORT_COLUMNS;
}

static void put(Fill *f, const char *bytes, size_t len, bool name) {
    if (f->full || f->out->size() + len > TEMPLATE_OUT_MAX) {
        f->full = true;
        return;
    }
    f->out->append(bytes, len);
    f->name.resize(f->out->size(), name ? 1 : 0);
}

static void put_spaces(Fill *f, size_t n) {
    static const char SPACES[] = "                                ";
    while (n > 0 && !f->full) {
        size_t step = n < sizeof SPACES - 1 ? n : sizeof SPACES - 1;
        put(f, SPACES, step, false);
        n -= step;
    }
}

// cells bytes 0xDF, then spaces up to width.
static void put_bar(Fill *f, int64_t cells, int width) {
    std::string bar(static_cast<size_t>(cells), static_cast<char>(HALF_BLOCK));
    put(f, bar.data(), bar.size(), false);
    put_spaces(f, static_cast<size_t>(width - cells));
}

// ⌊width × count ÷ whole⌋, within 0 and width: a count below 0 or past the
// whole (a damaged entry file, a tally left unsorted) draws no cell or all.
static int64_t cells_of(int64_t count, int64_t whole, int width) {
    if (whole <= 0 || count <= 0) {
        return 0;
    }
    if (count >= whole) {
        return width;
    }
    if (whole <= INT64_MAX / TEMPLATE_WIDTH_MAX) {
        return width * count / whole;  // count < whole: no overflow
    }
    long double cells = static_cast<long double>(width) * static_cast<long double>(count) /
                        static_cast<long double>(whole);
    return static_cast<int64_t>(cells);
}

// A date by the template's format. strftime's conversions take no
// argument, so a format that is no literal cannot make it read one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
static size_t date_text(char *buf, size_t cap, const char *format, const struct tm *local) {
    return strftime(buf, cap, format, local);
}
#pragma GCC diagnostic pop

// The value's text for its form into buf (capacity VALUE_CAP); its length.
static size_t value_text(const TemplatePart *part, const Column *column, const ColumnValue *value,
                         char *buf) {
    int n = 0;
    switch (part->field->form) {
    case FORM_NUMBER:
        n = std::snprintf(buf, VALUE_CAP, "%lld", static_cast<long long>(value->number));
        break;
    case FORM_TEXT:
    case FORM_NAME:
        n = std::snprintf(buf, VALUE_CAP, "%s", value->text);
        break;
    case FORM_PERCENT:
        // As the bulletins' "%3.0f": the nearest whole number of the share.
        n = std::snprintf(buf, VALUE_CAP, "%.0f", static_cast<double>(value->share));
        break;
    case FORM_SHARE:
        // As the feed's percent: one decimal, and no "-0.0".
        n = std::snprintf(buf, VALUE_CAP, "%.1f", static_cast<double>(value->share));
        if (std::strcmp(buf, "-0.0") == 0) {
            n = std::snprintf(buf, VALUE_CAP, "0.0");
        }
        break;
    case FORM_HOURS: {
        long long s = value->number > 0 ? static_cast<long long>(value->number) : 0;
        n = std::snprintf(buf, VALUE_CAP, "%lld:%02lld", s / 3600, s / 60 % 60);
        break;
    }
    case FORM_MINUTES: {
        long long s = value->number > 0 ? static_cast<long long>(value->number) : 0;
        n = std::snprintf(buf, VALUE_CAP, "%lld:%02lld", s / 60, s % 60);
        break;
    }
    case FORM_DATE: {
        char format[VALUE_CAP];
        const FieldSpec *shape = &part->shape;
        const char *fallback =
            std::strcmp(column->name, "written") == 0 ? "%Y-%m-%d %H:%M" : "%Y-%m-%d";
        std::snprintf(format, sizeof format, "%.*s",
                      shape->format != nullptr ? static_cast<int>(shape->format_len) : -1,
                      shape->format != nullptr ? shape->format : fallback);
        time_t at = static_cast<time_t>(value->number);
        struct tm local;
        // strftime says 0 both for an empty result and for one that does
        // not fit; either way the date is written as nothing.
        n = localtime_r(&at, &local) != nullptr
                ? static_cast<int>(date_text(buf, VALUE_CAP, format, &local))
                : 0;
        break;
    }
    case FORM_BAR:
    case FORM_TOPBAR:
        break;
    }
    if (n < 0) {
        n = 0;
    }
    return static_cast<size_t>(n) < VALUE_CAP ? static_cast<size_t>(n) : VALUE_CAP - 1;
}

// "-12" padded with zeros to width: the zeros after the sign.
static size_t zero_pad(char *buf, size_t len, size_t width) {
    if (len >= width || width >= VALUE_CAP) {
        return len;
    }
    size_t sign = buf[0] == '-' ? 1 : 0;
    size_t zeros = width - len;
    std::memmove(buf + sign + zeros, buf + sign, len - sign);
    std::memset(buf + sign, '0', zeros);
    return width;
}

// A name's control bytes (from an entry file made by hand: neither the
// editor nor a drop file gives one) as "?", as the history's names have them.
static void controls_out(char *buf, size_t len) {
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(buf[i]);
        if (c < 0x20 || c == 0x7F) {
            buf[i] = '?';
        }
    }
}

// One field of line (of its scope's lines) into the output.
static void field_put(Fill *f, const TemplatePart *part, size_t line) {
    const TemplateField *field = part->field;
    const Column *column = column_find(table_of(field->scope), field->column);
    ColumnValue value = {"", 0, 0.0f};
    if (column != nullptr) {
        column->get(f->report, line, &value);
    }
    size_t width = static_cast<size_t>(part->shape.width);
    if (field->form == FORM_BAR || field->form == FORM_TOPBAR) {
        const Report *r = f->report;
        int64_t whole = field->form == FORM_BAR ? r->total
                        : r->doors.empty()      ? 0
                                                : r->doors[0].count;
        put_bar(f, cells_of(value.number, whole, part->shape.width), part->shape.width);
        return;
    }
    // A time of 0 is no time: the door was never played.
    bool none = column != nullptr && column->kind == COLUMN_TIME && value.number == 0;
    if (!value.known || column == nullptr || none) {
        put_spaces(f, width);
        return;
    }
    char buf[VALUE_CAP];
    size_t len = value_text(part, column, &value, buf);
    bool name = field->form == FORM_NAME;
    if (name) {
        controls_out(buf, len);
    }
    if (part->shape.zero) {
        len = zero_pad(buf, len, width);
    }
    bool text = field->form == FORM_TEXT || field->form == FORM_NAME || field->form == FORM_DATE;
    if (width > 0 && text && len > width) {
        len = width;  // a text keeps its first columns, however aligned
    }
    size_t pad = width > len ? width - len : 0;
    if (part->shape.right) {
        put_spaces(f, pad);
    }
    put(f, buf, len, name);
    if (!part->shape.right) {
        put_spaces(f, pad);
    }
}

// The parts [from, to) for line.
static void parts_put(Fill *f, size_t from, size_t to, size_t line);

// A section at parts[open] for each of its lines; the index past its close.
static size_t section_put(Fill *f, size_t open) {
    const TemplatePart *part = &(*f->parts)[open];
    size_t close = part->close;
    const Report *r = f->report;
    switch (part->section) {
    case SECTION_DOORS:
        for (size_t line = 0; line < r->listed && !f->full; line++) {
            parts_put(f, open + 1, close, line);
        }
        break;
    case SECTION_PLAYERS:
        for (size_t line = 0; line < r->players_listed && !f->full; line++) {
            parts_put(f, open + 1, close, line);
        }
        break;
    case SECTION_NO_PLAYERS:
        if (r->players_listed == 0) {
            parts_put(f, open + 1, close, 0);
        }
        break;
    }
    return close + 1;
}

static void parts_put(Fill *f, size_t from, size_t to, size_t line) {
    size_t i = from;
    while (i < to && !f->full) {
        const TemplatePart *part = &(*f->parts)[i];
        switch (part->kind) {
        case PART_TEXT:
            put(f, f->text + part->start, part->len, false);
            i++;
            break;
        case PART_FIELD:
            field_put(f, part, line);
            i++;
            break;
        case PART_OPEN:
            i = section_put(f, i);
            break;
        case PART_CLOSE:
            i++;
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// The naming rule

static bool printable(unsigned char c) {
    return c > 0x20 && c < 0x7F;
}

static bool hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

static bool any_name(const std::vector<unsigned char> &name, size_t from, size_t to) {
    for (size_t i = from; i <= to; i++) {
        if (name[i] != 0) {
            return true;
        }
    }
    return false;
}

// The end of the @-code whose "@" is at i: the index of its closing "@",
// or 0 for none.
static size_t at_code_end(const std::string &out, size_t i) {
    size_t j = i + 1;
    while (j < out.size() && printable(static_cast<unsigned char>(out[j])) && out[j] != '@') {
        j++;
    }
    return j < out.size() && out[j] == '@' && j > i + 1 ? j : 0;
}

static bool x_code_at(const std::string &o, size_t i) {
    return i + 3 < o.size() && o[i] == '@' && (o[i + 1] == 'X' || o[i + 1] == 'x') &&
           hex_digit(static_cast<unsigned char>(o[i + 2])) &&
           hex_digit(static_cast<unsigned char>(o[i + 3]));
}

// The "@" at i: an @X code that a name's byte takes part in loses its "@".
static void x_break(std::string *out, const std::vector<unsigned char> &name, size_t i) {
    if (x_code_at(*out, i) && any_name(name, i, i + 3)) {
        (*out)[i] = static_cast<char>(AT_STAND_IN);
    }
}

static bool pipe_code_at(const std::string &o, size_t i) {
    return i + 2 < o.size() && o[i] == '|' && printable(static_cast<unsigned char>(o[i + 1])) &&
           printable(static_cast<unsigned char>(o[i + 2]));
}

// A pipe code at i that a name's byte takes part in loses its "|".
static void pipe_break(std::string *out, const std::vector<unsigned char> &name, size_t i) {
    if (pipe_code_at(*out, i) && any_name(name, i, i + 2)) {
        (*out)[i] = static_cast<char>(PIPE_STAND_IN);
    }
}

// Whether the "@" at i is part of a code of the template's bytes alone: one
// it opens, or a pipe code it is a character of.
static bool in_own_code(const std::string &o, const std::vector<unsigned char> &name, size_t i) {
    size_t end = at_code_end(o, i);
    for (size_t back = 1; back <= 2 && back <= i; back++) {
        if (pipe_code_at(o, i - back) && !any_name(name, i - back, i - back + 2)) {
            return true;
        }
    }
    return (x_code_at(o, i) && !any_name(name, i, i + 3)) || (end != 0 && !any_name(name, i, end));
}

// The @-code the "@" at i opens, as a board reads them (from the left, each
// taken whole): one a name's byte takes part in loses one "@": the name's
// where it has one, else the template's that opens no code of its own, else
// the first. Returns the closing "@" of the template's own code, which
// opens no other (an @X code still), or 0.
static size_t at_break(std::string *out, const std::vector<unsigned char> &name, size_t i) {
    std::string &o = *out;
    size_t end = at_code_end(o, i);
    if (end == 0) {
        return 0;
    }
    if (!any_name(name, i, end)) {
        return end;
    }
    // Where neither is the name's, the template's code at the first stays
    // whole if the last opens none.
    bool last =
        name[end] != 0 || (name[i] == 0 && in_own_code(o, name, i) && !in_own_code(o, name, end));
    o[last ? end : i] = static_cast<char>(AT_STAND_IN);
    return 0;
}

void template_names_break(std::string *out, const std::vector<unsigned char> &name) {
    size_t closer = 0;  // the closing "@" of the code read last, if any
    bool closed = false;
    for (size_t i = 0; i < out->size(); i++) {
        char c = (*out)[i];
        if (c == '|') {
            pipe_break(out, name, i);
            continue;
        }
        if (c != '@') {
            continue;
        }
        x_break(out, name, i);
        if ((*out)[i] != '@' || (closed && i == closer)) {
            continue;
        }
        size_t end = at_break(out, name, i);
        if (end != 0) {
            closer = end;
            closed = true;
            i = end - 1;  // the closer is read next, for an @X code alone
        }
    }
}

void name_break(char *name, size_t len) {
    std::string text(name, len);
    template_names_break(&text, std::vector<unsigned char>(len, 1));
    std::memcpy(name, text.data(), len);
}

bool bulletin_template(const char *text, size_t len, const Report *report, std::string *out) {
    out->clear();
    std::vector<TemplatePart> parts;
    unsigned needs = 0;
    char error[TEMPLATE_ERROR_CAP];
    if (!template_parse(text, len, &parts, &needs, error, sizeof error)) {
        return false;
    }
    tzset();  // dates are local: the zone as TZ says now
    Fill f = {text, &parts, report, out, {}, false};
    parts_put(&f, 0, parts.size(), 0);
    if (f.full) {
        out->clear();
        return false;
    }
    template_names_break(out, f.name);
    return true;
}
