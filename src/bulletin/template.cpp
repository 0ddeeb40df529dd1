// Templates, read: a template's bytes into parts (internal.h), each a run
// of its bytes, a field with its shape, or a section's tag, and every fault
// told with its line.
//
// A tag is "{{", then anything but a line end, then the first "}}" after
// it; a "{{" whose line has no "}}" after it is a fault, so that a typing
// slip never passes into a bulletin as text. Sections do not nest.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "bulletin/internal.h"

// Every field a template may name. A name stands in one scope only but
// "rank" and "name" and "time", which doors and players both have.
static const TemplateField FIELDS[] = {
    {"rank", SCOPE_DOOR, "rank", FORM_NUMBER, 0},
    {"tag", SCOPE_DOOR, "tag", FORM_NAME, 0},
    {"name", SCOPE_DOOR, "display", FORM_NAME, 0},
    {"count", SCOPE_DOOR, "count", FORM_NUMBER, 0},
    {"percent", SCOPE_DOOR, "share", FORM_PERCENT, 0},
    {"share", SCOPE_DOOR, "share", FORM_SHARE, 0},
    {"bar", SCOPE_DOOR, "figure", FORM_BAR, 0},
    {"topbar", SCOPE_DOOR, "figure", FORM_TOPBAR, 0},
    {"time", SCOPE_DOOR, "time", FORM_HOURS, TEMPLATE_FIGURES | TEMPLATE_TIMES},
    {"average", SCOPE_DOOR, "average", FORM_MINUTES, TEMPLATE_FIGURES | TEMPLATE_TIMES},
    {"last_played", SCOPE_DOOR, "last_played", FORM_DATE, TEMPLATE_FIGURES},
    {"players", SCOPE_DOOR, "view_players", FORM_NUMBER, TEMPLATE_FIGURES | TEMPLATE_TIMES},
    {"plays_7d", SCOPE_DOOR, "plays_7d", FORM_NUMBER, TEMPLATE_FIGURES},
    {"plays_30d", SCOPE_DOOR, "plays_30d", FORM_NUMBER, TEMPLATE_FIGURES},
    {"rank", SCOPE_PLAYER, "rank", FORM_NUMBER, TEMPLATE_PLAYERS},
    {"name", SCOPE_PLAYER, "name", FORM_NAME, TEMPLATE_PLAYERS},
    {"plays", SCOPE_PLAYER, "plays", FORM_NUMBER, TEMPLATE_PLAYERS},
    {"time", SCOPE_PLAYER, "time", FORM_HOURS, TEMPLATE_PLAYERS | TEMPLATE_TIMES},
    {"door", SCOPE_PLAYER, "door", FORM_NAME, TEMPLATE_PLAYERS},
    {"period", SCOPE_REPORT, "period", FORM_TEXT, 0},
    {"days", SCOPE_REPORT, "days", FORM_NUMBER, 0},
    {"total", SCOPE_REPORT, "total", FORM_NUMBER, 0},
    {"written", SCOPE_REPORT, "written", FORM_DATE, 0},
    {"since", SCOPE_REPORT, "since", FORM_DATE, TEMPLATE_FIGURES},
    {"door_count", SCOPE_REPORT, "door_count", FORM_NUMBER, 0},
    {"player_count", SCOPE_REPORT, "player_count", FORM_NUMBER, TEMPLATE_PLAYERS},
};

static const struct {
    const char *name;  // the tag without its braces
    TemplatePartKind kind;
    TemplateSection section;
} SECTION_TAGS[] = {
    {"#doors", PART_OPEN, SECTION_DOORS},        {"#players", PART_OPEN, SECTION_PLAYERS},
    {"^players", PART_OPEN, SECTION_NO_PLAYERS}, {"/doors", PART_CLOSE, SECTION_DOORS},
    {"/players", PART_CLOSE, SECTION_PLAYERS},
};

// What a template says in place of "{{" itself.
static const char LBRACE[] = "lbrace";

// The scope a section's body is in.
static FieldScope scope_of(TemplateSection section) {
    switch (section) {
    case SECTION_DOORS:
        return SCOPE_DOOR;
    case SECTION_PLAYERS:
        return SCOPE_PLAYER;
    case SECTION_NO_PLAYERS:
        break;
    }
    return SCOPE_REPORT;
}

// The parser's state: where it is, and the fault once there is one.
struct Parser {
    const char *text;
    size_t len;
    size_t line;  // of pos, from 1
    size_t pos;
    std::vector<TemplatePart> *parts;
    unsigned needs;
    char *error;
    size_t cap;
    size_t open;       // the open section's part, or SIZE_MAX
    size_t open_line;  // and its line
};

// A fault: "line N: ", then before, the tag as written and after; an
// unclosed tag is shown without the "}}" it lacks.
static bool fault(Parser *p, size_t line, const char *before, const char *tag, size_t tag_len,
                  const char *after, bool closed = true) {
    // A long tag is shown by its start: the message keeps its line number.
    enum { TAG_SHOWN = 48 };
    int shown = tag_len > TAG_SHOWN ? TAG_SHOWN : static_cast<int>(tag_len);
    std::snprintf(p->error, p->cap, "line %zu: %s\"{{%.*s%s%s\"%s", line, before, shown, tag,
                  tag_len > TAG_SHOWN ? "..." : "", closed ? "}}" : "", after);
    return false;
}

static bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

static bool is_numeric(FieldForm form) {
    return form == FORM_NUMBER || form == FORM_PERCENT || form == FORM_SHARE ||
           form == FORM_HOURS || form == FORM_MINUTES;
}

// The shape after a field's ":" (shape_len bytes) for field: [<|>][0][width]
// and, for a date, its format; false when it is no shape for that field. A
// bar takes its width alone.
static bool shape_parse(const TemplateField *field, const char *shape, size_t shape_len,
                        FieldSpec *out) {
    size_t i = 0;
    bool bar = field->form == FORM_BAR || field->form == FORM_TOPBAR;
    if (i < shape_len && (shape[i] == '<' || shape[i] == '>') && !bar) {
        out->right = shape[i++] == '>';
    }
    if (i < shape_len && shape[i] == '0' && is_numeric(field->form)) {
        out->zero = true;
        i++;
    }
    size_t digits = i;
    int width = 0;
    while (i < shape_len && is_digit(shape[i]) && width <= TEMPLATE_WIDTH_MAX) {
        width = width * 10 + (shape[i++] - '0');
    }
    bool has_width = i > digits;
    if (width > TEMPLATE_WIDTH_MAX || (has_width && width == 0) || (out->zero && !has_width)) {
        return false;
    }
    out->width = width;
    if (field->form == FORM_DATE && i < shape_len) {
        out->format = shape + i;
        out->format_len = shape_len - i;
        i = shape_len;
    }
    return i == shape_len && shape_len > 0 && (!bar || width > 0);
}

// The field the tag names within scope, or null; *known says whether the
// name is a field at all.
static const TemplateField *field_find(const char *name, size_t len, FieldScope scope,
                                       bool *known) {
    *known = false;
    for (const TemplateField &field : FIELDS) {
        if (std::strlen(field.name) != len || std::memcmp(field.name, name, len) != 0) {
            continue;
        }
        *known = true;
        if (field.scope == scope || field.scope == SCOPE_REPORT) {
            return &field;
        }
    }
    return nullptr;
}

// A field's tag (without its braces): its part, or a fault.
static bool field_tag(Parser *p, const char *tag, size_t len) {
    const char *colon = static_cast<const char *>(std::memchr(tag, ':', len));
    size_t name_len = colon != nullptr ? static_cast<size_t>(colon - tag) : len;
    FieldScope scope = p->open == SIZE_MAX ? SCOPE_REPORT : scope_of((*p->parts)[p->open].section);
    bool known = false;
    const TemplateField *field = field_find(tag, name_len, scope, &known);
    if (field == nullptr && !known) {
        return fault(p, p->line, "unknown field ", tag, len, "");
    }
    if (field == nullptr) {
        return fault(p, p->line, "", tag, len,
                     " stands outside its section ({{#doors}} for a door's field, "
                     "{{#players}} for a player's)");
    }
    TemplatePart part;
    part.kind = PART_FIELD;
    part.field = field;
    if (colon != nullptr && !shape_parse(field, colon + 1, len - name_len - 1, &part.shape)) {
        return fault(p, p->line, "bad width or format in ", tag, len, "");
    }
    if (colon == nullptr && (field->form == FORM_BAR || field->form == FORM_TOPBAR)) {
        return fault(p, p->line, "", tag, len, " needs its width, as in {{bar:30}}");
    }
    p->needs |= field->needs;
    p->parts->push_back(part);
    return true;
}

// A section's tag: its part, or a fault; *found false when the tag is none.
static bool section_tag(Parser *p, const char *tag, size_t len, bool *found) {
    *found = len > 0 && (tag[0] == '#' || tag[0] == '^' || tag[0] == '/');
    if (!*found) {
        return true;
    }
    for (const auto &known : SECTION_TAGS) {
        if (std::strlen(known.name) != len || std::memcmp(known.name, tag, len) != 0) {
            continue;
        }
        TemplatePart part;
        part.kind = known.kind;
        part.section = known.section;
        if (known.kind == PART_OPEN) {
            if (p->open != SIZE_MAX) {
                return fault(p, p->line, "", tag, len,
                             " stands inside another section (sections do not nest)");
            }
            p->open = p->parts->size();
            p->open_line = p->line;
            p->needs |= known.section == SECTION_DOORS ? 0u : unsigned{TEMPLATE_PLAYERS};
        } else {
            TemplateSection open =
                p->open == SIZE_MAX ? SECTION_DOORS : (*p->parts)[p->open].section;
            bool matches = open == known.section ||
                           (open == SECTION_NO_PLAYERS && known.section == SECTION_PLAYERS);
            if (p->open == SIZE_MAX || !matches) {
                return fault(p, p->line, "", tag, len, " closes no open section");
            }
            (*p->parts)[p->open].close = p->parts->size();
            p->open = SIZE_MAX;
        }
        p->parts->push_back(part);
        return true;
    }
    return fault(p, p->line, "unknown section ", tag, len, "");
}

// Adds the bytes [start, end) of the template as text.
static void text_add(Parser *p, size_t start, size_t end) {
    if (end <= start) {
        return;
    }
    TemplatePart part;
    part.kind = PART_TEXT;
    part.start = start;
    part.len = end - start;
    p->parts->push_back(part);
}

// Counts the line ends in [from, to).
static void lines_pass(Parser *p, size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
        p->line += p->text[i] == '\n';
    }
}

static bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Whether the tag [open, close) (close past its "}}") stands alone on its
// line, with only spaces or tabs around it: then *from is where its line
// starts and *to past its line end (or the template's end).
static bool alone_on_line(const Parser *p, size_t open, size_t close, size_t *from, size_t *to) {
    size_t start = open;
    while (start > 0 && is_blank(p->text[start - 1])) {
        start--;
    }
    if (start > 0 && p->text[start - 1] != '\n') {
        return false;
    }
    size_t end = close;
    while (end < p->len && is_blank(p->text[end])) {
        end++;
    }
    if (end + 1 < p->len && p->text[end] == '\r' && p->text[end + 1] == '\n') {
        end += 2;
    } else if (end < p->len && p->text[end] == '\n') {
        end++;
    } else if (end != p->len) {
        return false;
    }
    *from = start;
    *to = end;
    return true;
}

// The next tag from p->pos: its text before it, then its part; false on a
// fault. *done when no tag is left.
static bool tag_next(Parser *p, bool *done) {
    const char *at = nullptr;
    for (size_t i = p->pos; i + 1 < p->len; i++) {
        if (p->text[i] == '{' && p->text[i + 1] == '{') {
            at = p->text + i;
            break;
        }
    }
    if (at == nullptr) {
        text_add(p, p->pos, p->len);
        lines_pass(p, p->pos, p->len);
        *done = true;
        return true;
    }
    size_t open = static_cast<size_t>(at - p->text);
    lines_pass(p, p->pos, open);
    size_t body = open + 2, end = body;
    while (end + 1 < p->len && p->text[end] != '\n' &&
           !(p->text[end] == '}' && p->text[end + 1] == '}')) {
        end++;
    }
    if (end + 1 >= p->len || p->text[end] != '}') {
        size_t stop = end < p->len && p->text[end] == '\n' ? end : p->len;
        stop -= stop > body && p->text[stop - 1] == '\r';
        return fault(p, p->line, "", p->text + body, stop - body, " is not closed on its line",
                     false);
    }
    const char *tag = p->text + body;
    size_t tag_len = end - body;
    size_t close = end + 2;
    bool section = false;
    size_t from = 0, to = 0;
    bool alone = tag_len > 0 && (tag[0] == '#' || tag[0] == '^' || tag[0] == '/') &&
                 alone_on_line(p, open, close, &from, &to);
    text_add(p, p->pos, alone ? from : open);
    bool ok = true;
    if (tag_len == sizeof LBRACE - 1 && std::memcmp(tag, LBRACE, tag_len) == 0) {
        // The "{" is the second byte of the tag's own "{{".
        text_add(p, open + 1, open + 2);
    } else {
        ok = section_tag(p, tag, tag_len, &section) && (section || field_tag(p, tag, tag_len));
    }
    if (!ok) {
        return false;
    }
    p->pos = alone ? to : close;
    lines_pass(p, close, p->pos);
    *done = false;
    return true;
}

bool template_parse(const char *text, size_t len, std::vector<TemplatePart> *parts, unsigned *needs,
                    char *error, size_t cap) {
    parts->clear();
    Parser p = {text, len, 1, 0, parts, 0, error, cap, SIZE_MAX, 0};
    if (cap > 0) {
        error[0] = '\0';
    }
    bool done = false;
    while (!done) {
        if (!tag_next(&p, &done)) {
            parts->clear();
            return false;
        }
    }
    if (p.open != SIZE_MAX) {
        const char *name = "#doors";
        for (const auto &known : SECTION_TAGS) {
            if (known.kind == PART_OPEN && known.section == (*parts)[p.open].section) {
                name = known.name;
            }
        }
        fault(&p, p.open_line, "", name, std::strlen(name), " is never closed");
        parts->clear();
        return false;
    }
    *needs = p.needs;
    return true;
}

bool template_check(const char *text, size_t len, unsigned *needs, char *error, size_t cap) {
    std::vector<TemplatePart> parts;
    return template_parse(text, len, &parts, needs, error, cap);
}
