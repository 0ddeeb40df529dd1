// The drop-file reader: the caller's node, user number and name from the
// file the BBS wrote for the door.
//
// The whole file (at most DROPFILE_MAX bytes) is read into a buffer on the
// stack and every value is looked up there by its line number. Lines end at
// LF; a CR before it, like spaces and tabs, is trimmed off the value. A CR
// on its own is not a line end, so that a file written through a second
// CRLF translation ("\r\r\n") keeps its line numbers.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/internal.h"
#include "files/files.h"

namespace {

enum DropKind { DROP_UNKNOWN, DROP_DOOR_SYS, DROP_DOOR32_SYS, DROP_DORINFO, DROP_CHAIN_TXT };

// DOOR.SYS names its caller by the alias (line 36) only in the full 52-line
// layout; the older 31-line one ends before it.
enum { DOOR_SYS_FULL_LINES = 52 };

// One value of the file: the bytes [start, end), not terminated.
struct Span {
    const char *start;
    const char *end;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

Span trimmed(Span s) {
    while (s.start < s.end && is_blank(*s.start)) {
        s.start++;
    }
    while (s.end > s.start && is_blank(s.end[-1])) {
        s.end--;
    }
    return s;
}

// A whole number from 1 to CALLER_NUMBER_MAX written in decimal digits
// alone (leading zeros allowed), else 0.
long long number_of(Span s) {
    if (s.start == s.end) {
        return 0;
    }
    long long value = 0;
    for (const char *p = s.start; p < s.end; p++) {
        if (!is_digit(*p)) {
            return 0;
        }
        value = value * 10 + (*p - '0');
        if (value > CALLER_NUMBER_MAX) {
            return 0;
        }
    }
    return value;
}

// The kind of drop file its name says, and for DORINFOn.DEF the node the
// name gives (0 when it gives none).
DropKind kind_of(const char *path, long long *node) {
    const char *slash = std::strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    *node = 0;
    if (strcasecmp(name, "DOOR.SYS") == 0) {
        return DROP_DOOR_SYS;
    }
    if (strcasecmp(name, "DOOR32.SYS") == 0) {
        return DROP_DOOR32_SYS;
    }
    if (strcasecmp(name, "CHAIN.TXT") == 0) {
        return DROP_CHAIN_TXT;
    }
    const size_t prefix = 7, suffix = 4;  // "DORINFO", ".DEF"
    size_t length = std::strlen(name);
    if (length <= prefix + suffix || strncasecmp(name, "DORINFO", prefix) != 0 ||
        strcasecmp(name + length - suffix, ".DEF") != 0) {
        return DROP_UNKNOWN;
    }
    Span middle = {name + prefix, name + length - suffix};
    size_t digits = 0;
    while (middle.start + digits < middle.end && is_digit(middle.start[digits])) {
        digits++;
    }
    if (middle.start + digits == middle.end) {
        // A lone 0 is node 10 (the name has room for one character).
        *node = middle.end - middle.start == 1 && *middle.start == '0' ? 10 : number_of(middle);
        return DROP_DORINFO;
    }
    // A letter names a node past 9, but boards count the letters from
    // different places, so the node stays unknown.
    char c = *middle.start;
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return middle.end - middle.start == 1 && letter ? DROP_DORINFO : DROP_UNKNOWN;
}

// Reads fd to its end or until cap bytes are in buf; the number of bytes
// read, or -1 with errno set.
ssize_t read_up_to(int fd, char *buf, size_t cap) {
    size_t have = 0;
    while (have < cap) {
        ssize_t n = read(fd, buf + have, cap - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        have += (size_t)n;
    }
    return (ssize_t)have;
}

// True when the text holds no control byte but CR, LF and tab (NUL and DEL
// included).
bool is_text(const char *text, size_t length) {
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// Line number n (from 1) of the text, trimmed; an empty span when there is none.
Span line_of(Span text, int n) {
    const char *p = text.start;
    for (int at = 1; at < n; at++) {
        const void *lf = std::memchr(p, '\n', (size_t)(text.end - p));
        if (!lf) {
            return {text.end, text.end};
        }
        p = (const char *)lf + 1;
    }
    const void *lf = std::memchr(p, '\n', (size_t)(text.end - p));
    return trimmed({p, lf ? (const char *)lf : text.end});
}

// The number of lines: a last line without its LF counts, the empty rest
// after a final LF does not.
int line_count(Span text) {
    int count = 0;
    for (const char *p = text.start; p < text.end; count++) {
        const void *lf = std::memchr(p, '\n', (size_t)(text.end - p));
        p = lf ? (const char *)lf + 1 : text.end;
    }
    return count;
}

// Appends the value to the name (capacity CALLER_NAME_CAP), a space
// between it and what the name holds; tabs and CRs inside it become
// spaces. Bytes that do not fit are left out.
void name_append(char *name, Span value) {
    if (value.start == value.end) {
        return;
    }
    size_t length = std::strlen(name);
    if (length > 0 && length < CALLER_NAME_CAP - 1) {
        name[length++] = ' ';
    }
    for (const char *p = value.start; p < value.end && length < CALLER_NAME_CAP - 1; p++) {
        name[length++] = is_blank(*p) ? ' ' : *p;
    }
    name[length] = '\0';
}

// Takes the spaces off the end of a name that was cut in or after them.
void name_end(char *name) {
    size_t length = std::strlen(name);
    while (length > 0 && name[length - 1] == ' ') {
        length--;
    }
    name[length] = '\0';
}

// The caller from the lines of a drop file of the given kind.
void caller_from(DropKind kind, Span text, Caller *caller) {
    switch (kind) {
    case DROP_DOOR_SYS: {
        caller->node = number_of(line_of(text, 4));
        caller->user_number = number_of(line_of(text, 26));
        Span alias = line_of(text, 36);
        bool full = line_count(text) >= DOOR_SYS_FULL_LINES;
        name_append(caller->name, full && alias.start != alias.end ? alias : line_of(text, 10));
        break;
    }
    case DROP_DOOR32_SYS: {
        // Line 2 is the connection's socket handle, never the caller.
        caller->node = number_of(line_of(text, 11));
        caller->user_number = number_of(line_of(text, 5));
        Span alias = line_of(text, 7);
        name_append(caller->name, alias.start != alias.end ? alias : line_of(text, 6));
        break;
    }
    case DROP_DORINFO:
        name_append(caller->name, line_of(text, 7));
        name_append(caller->name, line_of(text, 8));
        break;
    case DROP_CHAIN_TXT: {
        caller->user_number = number_of(line_of(text, 1));
        Span alias = line_of(text, 2);
        name_append(caller->name, alias.start != alias.end ? alias : line_of(text, 3));
        break;
    }
    case DROP_UNKNOWN:
        break;
    }
    name_end(caller->name);
}

bool fail(char *reason, size_t reason_cap, const char *why) {
    if (reason_cap > 0) {
        std::snprintf(reason, reason_cap, "%s", why);
    }
    return false;
}

}  // namespace

bool dropfile_read(const char *path, Caller *caller, char *reason, size_t reason_cap) {
    caller->node = 0;
    caller->user_number = 0;
    caller->name[0] = '\0';
    if (reason_cap > 0) {
        reason[0] = '\0';
    }
    long long node_from_name = 0;
    DropKind kind = kind_of(path, &node_from_name);
    if (kind == DROP_UNKNOWN) {
        return fail(reason, reason_cap,
                    "not a drop file (not named DOOR.SYS, DOOR32.SYS, DORINFOn.DEF or CHAIN.TXT)");
    }

    // Through no link the rule of files.h refuses: a link another user
    // made would put a line of any file the run may read in the history.
    struct stat st;
    Failure failure = {};
    int fd = file_open(path, O_RDONLY | O_NOCTTY, &st, &failure);
    if (fd < 0) {
        char refused[FAILURE_TEXT_CAP];
        bool link = failure.error == FAILURE_LINK_REFUSED &&
                    failure_text(&failure, FAILURE_READ, refused, sizeof refused);
        return fail(reason, reason_cap, link ? refused : std::strerror(failure.error));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return fail(reason, reason_cap, "not a regular file");
    }
    // One byte more than a drop file may hold tells a larger file, even
    // one that grew after fstat.
    char buf[DROPFILE_MAX + 1];
    ssize_t length = st.st_size > DROPFILE_MAX ? DROPFILE_MAX + 1 : read_up_to(fd, buf, sizeof buf);
    int error = errno;
    close(fd);
    if (length < 0) {
        return fail(reason, reason_cap, std::strerror(error));
    }
    if (length == 0) {
        return fail(reason, reason_cap, "not a drop file (empty)");
    }
    if (length > DROPFILE_MAX) {
        return fail(reason, reason_cap, "not a drop file (larger than 64 KiB)");
    }
    if (!is_text(buf, (size_t)length)) {
        return fail(reason, reason_cap, "not a drop file (control bytes)");
    }
    caller_from(kind, {buf, buf + length}, caller);
    if (kind == DROP_DORINFO) {
        caller->node = node_from_name;
    }
    return true;
}
