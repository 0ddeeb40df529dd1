// The caller from a BBS's drop file. This first reader knows DOOR32.SYS
// only (node on line 11, user number on line 5, alias on line 7, else the
// real name on line 6); the other kinds follow.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "history/history.h"

enum { DROP_FILE_MAX = 64 * 1024 };

// Line want (from 1) of text, trimmed, into dst (capacity cap); "" when missing.
static void drop_line(const char *text, int want, char *dst, size_t cap) {
    int line = 1;
    while (*text != '\0' && line < want) {
        line += *text++ == '\n';
    }
    while (*text == ' ' || *text == '\t') {
        text++;
    }
    size_t n = std::strcspn(text, "\r\n");
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) {
        n--;
    }
    n = n < cap - 1 ? n : cap - 1;
    std::memcpy(dst, text, n);
    dst[n] = '\0';
}

static long long drop_number(const char *text) {
    char line[32];
    std::snprintf(line, sizeof line, "%s", text);
    char *end = nullptr;
    errno = 0;
    long long value = std::strtoll(line, &end, 10);
    return errno == 0 && end != line && *end == '\0' && value > 0 ? value : 0;
}

bool dropfile_read(const char *path, Caller *caller, char *reason, size_t reason_cap) {
    std::memset(caller, 0, sizeof *caller);
    const char *slash = std::strrchr(path, '/');
    if (strcasecmp(slash != nullptr ? slash + 1 : path, "door32.sys") != 0) {
        std::snprintf(reason, reason_cap, "not a drop file this version reads");
        return false;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::snprintf(reason, reason_cap, "%s", fd < 0 ? std::strerror(errno) : "not a file");
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    static char text[DROP_FILE_MAX + 1];
    ssize_t got = read(fd, text, DROP_FILE_MAX);
    close(fd);
    if (got <= 0) {
        std::snprintf(reason, reason_cap, "%s", got < 0 ? std::strerror(errno) : "empty");
        return false;
    }
    text[got] = '\0';
    char line[CALLER_NAME_CAP];
    drop_line(text, 11, line, sizeof line);
    caller->node = drop_number(line);
    drop_line(text, 5, line, sizeof line);
    caller->user_number = drop_number(line);
    drop_line(text, 7, caller->name, sizeof caller->name);
    if (caller->name[0] == '\0') {
        drop_line(text, 6, caller->name, sizeof caller->name);
    }
    return true;
}
