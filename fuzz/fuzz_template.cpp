// A template and a report through the template renderer. The input is the
// report (a byte of shape, a byte of -m, then each door's name, tag and
// count and each player's name, NUL-ended parts) and then the template.
// Checks, for every input: the check and the render agree on whether it is
// a template; the render is the same twice; and the naming rule holds: the
// same report with every name made of spaces (which no code holds) renders
// to as many bytes, equal but where the names' bytes are, and no code that a
// board reads in the output (read as a board reads them, from the left)
// takes in a byte where the two differ, nor does a pipe code of the
// template's own bytes lose its "|". The sanitizers catch the rest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bulletin/bulletin.h"
#include "fuzz_common.h"

namespace {

// The next NUL-ended part of the input, at most max bytes of it.
std::string take_part(const uint8_t **data, const uint8_t *end, size_t max) {
    std::string part;
    while (*data < end && **data != 0) {
        if (part.size() < max) {
            part.push_back(static_cast<char>(**data));
        }
        (*data)++;
    }
    if (*data < end) {
        (*data)++;
    }
    return part;
}

void text_set(char *dst, size_t cap, const std::string &text) {
    std::snprintf(dst, cap, "%s", text.c_str());
}

struct Built {
    Report real;
    Report blank;  // every name as spaces, as long
};

// The report of the input's first parts; *data then at the template.
Built report_of(const uint8_t **data, const uint8_t *end) {
    Built b;
    Report &r = b.real;
    uint8_t shape = *data < end ? *(*data)++ : 0;
    uint8_t cut = *data < end ? *(*data)++ : 0;
    size_t doors = shape & 7, players = (shape >> 3) & 3;
    r.period.bounded = (shape & 0x20) != 0;
    r.period.days = 30;
    std::snprintf(r.period.name, sizeof r.period.name, "Last 30 days");
    r.history = (shape & 0x40) != 0 ? HISTORY_READ : HISTORY_NOT_ASKED;
    r.written = 1797931800;
    r.has_since = (shape & 0x80) != 0;
    r.since = 1766000000;
    for (size_t i = 0; i < doors; i++) {
        DoorLine line;
        text_set(line.display, sizeof line.display, take_part(data, end, REPORT_DISPLAY_MAX));
        text_set(line.tag, sizeof line.tag, take_part(data, end, REPORT_TAG_MAX));
        int8_t count = *data < end ? static_cast<int8_t>(*(*data)++) : 0;
        line.count = count;
        line.count_all = count;
        line.history.seconds = int64_t{count} * 61;
        line.history.timed = count & 3;
        line.history.window_seconds = int64_t{count} * 7;
        line.history.window_timed = count & 1;
        line.history.last_played = count > 0 ? 1797900000 : 0;
        r.total += count;
        r.doors.push_back(line);
    }
    for (size_t i = 0; i < players; i++) {
        PlayerLine line;
        line.name = take_part(data, end, 64);
        line.plays = static_cast<int64_t>(players - i);
        line.door = doors > 0 ? i % doors : 0;
        if (doors > 0) {
            r.players.push_back(line);
        }
    }
    r.listed = cut != 0 && cut < doors ? cut : doors;
    r.players_listed = cut != 0 && cut < r.players.size() ? cut : r.players.size();
    b.blank = r;
    for (DoorLine &line : b.blank.doors) {
        std::memset(line.display, ' ', std::strlen(line.display));
        std::memset(line.tag, ' ', std::strlen(line.tag));
    }
    for (PlayerLine &line : b.blank.players) {
        line.name.assign(line.name.size(), ' ');
    }
    return b;
}

bool printable(char c) {
    return c > 0x20 && c < 0x7F;
}

bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Calls code(from, to) for every code a board reads in out, ends included:
// a pipe code at every "|", an @X code at every "@", and the @-codes read
// from the left, each whole (its closing "@" opens no other).
template <typename Code>
void codes_of(const std::string &out, Code code) {
    size_t closer = SIZE_MAX;
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == '|' && i + 2 < out.size() && printable(out[i + 1]) && printable(out[i + 2])) {
            code(i, i + 2);
        }
        if (out[i] != '@') {
            continue;
        }
        if (i + 3 < out.size() && (out[i + 1] == 'X' || out[i + 1] == 'x') && hex(out[i + 2]) &&
            hex(out[i + 3])) {
            code(i, i + 3);
        }
        if (i == closer) {
            continue;
        }
        size_t j = i + 1;
        while (j < out.size() && printable(out[j]) && out[j] != '@') {
            j++;
        }
        if (j < out.size() && out[j] == '@' && j > i + 1) {
            code(i, j);
            closer = j;
            i = j - 1;
        }
    }
}

void fail(const char *what, const std::string &tpl) {
    std::fprintf(stderr, "%s; template of %zu bytes\n", what, tpl.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_default_flag(argc, argv, "-max_len=4096");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *end = data + size;
    Built b = report_of(&data, end);
    std::string tpl(reinterpret_cast<const char *>(data), static_cast<size_t>(end - data));
    unsigned needs = 0;
    char error[TEMPLATE_ERROR_CAP];
    bool valid = template_check(tpl.data(), tpl.size(), &needs, error, sizeof error);
    if (!valid && std::memchr(error, '\0', sizeof error) == nullptr) {
        fail("the fault is not terminated", tpl);
    }
    std::string real, again, blank;
    bool rendered = bulletin_template(tpl.data(), tpl.size(), &b.real, &real);
    if (rendered != valid) {
        fail("the check and the render disagree", tpl);
    }
    if (!rendered) {
        return 0;
    }
    bulletin_template(tpl.data(), tpl.size(), &b.real, &again);
    bulletin_template(tpl.data(), tpl.size(), &b.blank, &blank);
    if (again != real) {
        fail("two renders differ", tpl);
    }
    if (blank.size() != real.size()) {
        fail("names of spaces render to another length", tpl);
    }
    codes_of(real, [&](size_t from, size_t to) {
        if (real.compare(from, to - from + 1, blank, from, to - from + 1) != 0) {
            fail("a name's byte takes part in a code", tpl);
        }
    });
    // A template's own pipe code keeps its "|". Its other bytes, and its
    // @-codes, may not stay: where a byte of the template's code also
    // opens one with a name, that one gives way.
    codes_of(blank, [&](size_t from, size_t) {
        if (blank[from] == '|' && real[from] != '|') {
            fail("a pipe code of the template's own bytes lost its |", tpl);
        }
    });
    return 0;
}
