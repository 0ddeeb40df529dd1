// Field codes ("~E" and a letter), slot codes ("~&1" to "~&9"), the text
// slots and the justifiers the fields are made with.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "display/internal.h"

char text_slots[SLOT_COUNT][SLOT_CAP];

enum {
    FIELD_CAP = 512,       // the text that replaces one field code
    JUSTIFY_CAP = 192,     // work area of justify_right and justify_centre
    FIELD_CHARS = 3,       // characters a field takes after its code and number
    FIND_CAP = 16,         // code, fill character, three-digit number, three characters
    WIDTH_DIGITS_MAX = 3,  // a width of 1000 or more could never fit the text
};

enum JustifySide { JUSTIFY_LEFT, JUSTIFY_RIGHT, JUSTIFY_CENTRE };

// Copies at most cap - 1 bytes of src; dst is always terminated, and src
// may overlap dst.
static void copy_bounded(char *dst, size_t cap, const char *src) {
    size_t length = strnlen(src, cap - 1);
    std::memmove(dst, src, length);
    dst[length] = '\0';
}

// The setters are the way into the text slots that the slot codes read. The
// program itself puts nothing in a slot, so every slot code shows as empty;
// they stay for texts that one day fill the slots, and their tests keep the
// slot codes honest.
void slot_set_text(int slot, const char *text) {
    if (slot < 0 || slot >= SLOT_COUNT) {
        return;
    }
    copy_bounded(text_slots[slot], SLOT_CAP, text != nullptr ? text : "");
}

void slot_set_number(int slot, int32_t value) {
    if (slot < 0 || slot >= SLOT_COUNT) {
        return;
    }
    std::snprintf(text_slots[slot], SLOT_CAP, "%" PRId32, value);
}

void expand_slots(char *text) {
    // Only a slot code brings in another: a text without one stays as it is.
    if (std::strstr(text, "~&") == nullptr) {
        return;
    }
    char code[4] = "~&0";
    for (int slot = 1; slot <= 9; slot++) {
        // A copy, so that a slot that was filled by hand without its
        // terminator is still read within its 128 bytes.
        char slot_text[SLOT_CAP];
        copy_bounded(slot_text, sizeof slot_text, text_slots[slot]);
        code[2] = (char)('0' + slot);
        replace_every(text, code, slot_text);
    }
}

void text_upper(char *text) {
    for (char *p = text; *p != '\0'; p++) {
        if (*p >= 'a' && *p <= 'z') {
            *p = (char)(*p - 'a' + 'A');
        }
    }
}

void text_lower(char *text) {
    for (char *p = text; *p != '\0'; p++) {
        if (*p >= 'A' && *p <= 'Z') {
            *p = (char)(*p - 'A' + 'a');
        }
    }
}

// Cuts text after its first width visible characters when it has more.
// Every backtick counts as a colour code of three bytes and no width, as in
// visible_length, so a code that starts before the cut stays whole.
static bool justify_cut(char *text, int width) {
    if (visible_length(text) <= width) {
        return false;
    }
    int limit = width;
    int i = 0;
    while (i < limit && text[i] != '\0') {
        if (text[i] == '`') {
            limit += 3;
        }
        i++;
    }
    text[i] = '\0';
    return true;
}

// Cuts or pads text to width. The padded text must fit in cap bytes, and
// for right and centre also in the work area. False when the result would
// not fit; the text is then unchanged.
static bool justify(char *text, size_t cap, int width, JustifySide side) {
    if (justify_cut(text, width)) {
        return true;
    }
    size_t length = std::strlen(text);
    size_t pad = (size_t)((long long)width - visible_length(text));
    if (length + pad + 1 > cap) {
        return false;
    }
    if (side == JUSTIFY_LEFT) {
        std::memset(text + length, ' ', pad);
        text[length + pad] = '\0';
        return true;
    }
    if (length + pad + 1 > JUSTIFY_CAP) {
        return false;
    }
    // An odd space of a centred text goes after it.
    size_t before = side == JUSTIFY_RIGHT ? pad : pad / 2;
    char work[JUSTIFY_CAP];
    std::memset(work, ' ', before);
    std::memcpy(work + before, text, length);
    std::memset(work + before + length, ' ', pad - before);
    work[length + pad] = '\0';
    std::memcpy(text, work, length + pad + 1);
    return true;
}

// The public justifiers know nothing of their caller's buffer; the caller
// vouches for room (see display.h), so only the work area is checked.
void justify_left(char *text, int width) {
    justify(text, SIZE_MAX, width, JUSTIFY_LEFT);
}

void justify_right(char *text, int width) {
    justify(text, SIZE_MAX, width, JUSTIFY_RIGHT);
}

void justify_centre(char *text, int width) {
    justify(text, SIZE_MAX, width, JUSTIFY_CENTRE);
}

// One occurrence of a field code, read from the text: the text it stood as
// (rebuilt from the values read) and the text that replaces it.
struct FieldMatch {
    char find[FIND_CAP];
    char field[FIELD_CAP];
};

// Reads the decimal number at s, at most max_digits digits. Returns the
// number of digits read: 0 when s does not begin with a digit.
static int read_number(const char *s, int max_digits, int *value) {
    int digits = 0;
    *value = 0;
    while (digits < max_digits && is_digit(s[digits])) {
        *value = *value * 10 + (s[digits] - '0');
        digits++;
    }
    return digits;
}

// Rebuilds the occurrence at `at` from the values read and checks that the
// text holds exactly that. A number written with a leading zero rebuilds
// differently and so does not match.
static bool rebuild(FieldMatch *m, const char *at, const char *prefix, int value, const char *chars,
                    size_t char_count) {
    int n =
        std::snprintf(m->find, sizeof m->find, "%s%d%.*s", prefix, value, (int)char_count, chars);
    if (n < 0 || (size_t)n >= sizeof m->find) {
        return false;
    }
    return std::strncmp(at, m->find, (size_t)n) == 0;
}

// Takes the (up to) three characters of a field and expands its slots.
static void take_chars(FieldMatch *m, const char *chars, size_t char_count) {
    std::memcpy(m->field, chars, char_count);
    m->field[char_count] = '\0';
    expand_slots(m->field);
}

static size_t char_count_at(const char *chars) {
    return strnlen(chars, FIELD_CHARS);
}

static bool field_escape(const char *, FieldMatch *m) {
    std::snprintf(m->find, sizeof m->find, "~EC");
    std::snprintf(m->field, sizeof m->field, "\x1b[");
    return true;
}

static bool field_spaces(const char *at, FieldMatch *m) {
    int count = 0;
    if (read_number(at + 3, 2, &count) == 0 || !rebuild(m, at, "~EE", count, "", 0)) {
        return false;
    }
    std::memset(m->field, ' ', (size_t)count);
    m->field[count] = '\0';
    return true;
}

static bool field_fill(const char *at, FieldMatch *m) {
    char fill = at[3];
    int count = 0;
    if (fill == '\0' || read_number(at + 4, 2, &count) == 0) {
        return false;
    }
    char prefix[5] = {'~', 'E', 'F', fill, '\0'};
    if (!rebuild(m, at, prefix, count, "", 0)) {
        return false;
    }
    std::memset(m->field, fill, (size_t)count);
    m->field[count] = '\0';
    return true;
}

// "~EL" and "~ER": a width of every digit that follows, then the field.
static bool field_justified(const char *at, FieldMatch *m, const char *code, JustifySide side) {
    size_t digits = std::strspn(at + 3, "0123456789");
    int width = 0;
    if (digits == 0 || digits > WIDTH_DIGITS_MAX) {
        return false;
    }
    read_number(at + 3, (int)digits, &width);
    const char *chars = at + 3 + digits;
    size_t count = char_count_at(chars);
    if (!rebuild(m, at, code, width, chars, count)) {
        return false;
    }
    take_chars(m, chars, count);
    return justify(m->field, sizeof m->field, width, side);
}

static bool field_left(const char *at, FieldMatch *m) {
    return field_justified(at, m, "~EL", JUSTIFY_LEFT);
}

static bool field_right(const char *at, FieldMatch *m) {
    return field_justified(at, m, "~ER", JUSTIFY_RIGHT);
}

// "~EK": the width is always the next two characters, so 10 to 99.
static bool field_centre(const char *at, FieldMatch *m) {
    int width = 0;
    if (read_number(at + 3, 2, &width) != 2) {
        return false;
    }
    const char *chars = at + 5;
    size_t count = char_count_at(chars);
    if (!rebuild(m, at, "~EK", width, chars, count)) {
        return false;
    }
    take_chars(m, chars, count);
    return justify(m->field, sizeof m->field, width, JUSTIFY_CENTRE);
}

// "~EN", "~EU" and "~EW": the three characters right after the code.
static bool field_plain(const char *at, FieldMatch *m) {
    const char *chars = at + 3;
    size_t count = char_count_at(chars);
    int n = std::snprintf(m->find, sizeof m->find, "%.3s%.*s", at, (int)count, chars);
    if (n < 0 || (size_t)n >= sizeof m->find) {
        return false;
    }
    take_chars(m, chars, count);
    return true;
}

static bool field_no_spaces(const char *at, FieldMatch *m) {
    if (!field_plain(at, m)) {
        return false;
    }
    replace_every(m->field, " ", "");
    return true;
}

static bool field_upper(const char *at, FieldMatch *m) {
    if (!field_plain(at, m)) {
        return false;
    }
    text_upper(m->field);
    return true;
}

static bool field_lower(const char *at, FieldMatch *m) {
    if (!field_plain(at, m)) {
        return false;
    }
    text_lower(m->field);
    return true;
}

struct FieldKind {
    const char *code;
    bool (*read)(const char *at, FieldMatch *m);
};

// The order matters: a code that a replacement brings in is expanded only
// if its kind comes at or after the kind that made it.
static const FieldKind FIELD_KINDS[] = {
    {"~EC", field_escape}, {"~EE", field_spaces}, {"~EF", field_fill},
    {"~EL", field_left},   {"~EK", field_centre}, {"~EN", field_no_spaces},
    {"~ER", field_right},  {"~EU", field_upper},  {"~EW", field_lower},
};

// Replaces every occurrence of one kind, the first one each time. An
// occurrence that cannot be read or whose result does not fit ends the kind:
// trying it again would meet the same occurrence for ever.
static void field_kind(char *text, const FieldKind &kind) {
    char *from = text;
    for (int round = 0; round < REPLACE_ROUNDS_MAX; round++) {
        char *at = std::strstr(from, kind.code);
        FieldMatch m;
        if (at == nullptr || !kind.read(at, &m)) {
            return;
        }
        char *end = replace_first(from, MARKUP_CAP - (size_t)(from - text), m.find, m.field);
        if (end == nullptr) {
            return;
        }
        // A result that holds its own code (through a slot) is left as text.
        if (std::strstr(m.field, m.find) != nullptr) {
            from = end;
        }
    }
}

// "~ES" goes, and every colour code after it is removed, each tail on its
// own. Stripping never lengthens the tail, so this needs no room.
static void field_strip(char *text) {
    char *at;
    while ((at = std::strstr(text, "~ES")) != nullptr) {
        colour_codes(at + 3, COLOUR_REMOVED);
        std::memmove(at, at + 3, std::strlen(at + 3) + 1);
    }
}

void field_codes(char *text) {
    // Only a field code brings in another: a text without one stays as it
    // is.
    if (std::strstr(text, "~E") == nullptr) {
        return;
    }
    for (const FieldKind &kind : FIELD_KINDS) {
        field_kind(text, kind);
    }
    field_strip(text);
}
