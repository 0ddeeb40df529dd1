// The ANSI and ASCII bulletins, rebuilt from a list of the entries.
#include "bulletin/bulletin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Both headers read "Quorvel/LNX v1.0, " and this credit. "v1.0" is fixed
// text, as in the banner, not the build's version.
static const char CREDIT[] = "Door Game Usage Statistics";
static const unsigned char HALF_BLOCK = 0xDF;  // code page 437 upper half block
static const int ANSI_ROW_CAP = 164;
static const int ASCII_ROW_CAP = 124;

int bar_build(float percentage, char *bar) {
    std::memset(bar, 0, BAR_CAP);
    float thirds = percentage / 3.0f;
    // Counts from a damaged file can be negative, so the share can fall
    // below 0 or pass 100; the bar stays within its 33 bytes.
    int n = 0;
    if (thirds >= static_cast<float>(BAR_MAX)) {
        n = BAR_MAX;
    } else if (thirds > 0.0f) {
        n = static_cast<int>(thirds);
    }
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

// Opens a bulletin to be written from scratch, as fopen(path, "wt") would,
// or returns nullptr. O_NONBLOCK makes the open of a FIFO that nobody reads
// fail at once instead of waiting for ever; the writes that follow block
// again as usual. Only a regular file is emptied, so that /dev/null or a
// FIFO with a reader still works as a bulletin.
static FILE *bulletin_open(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    FILE *out = nullptr;
    if (fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0) && flags >= 0 &&
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        out = fdopen(fd, "w");
    }
    if (out == nullptr) {
        close(fd);
    }
    return out;
}

// Writes a formatted piece of at most cap - 1 bytes, as a buffer of that
// size would hold it.
static void put_row(FILE *out, const char *row, int n, int cap) {
    if (n < 0) {
        return;
    }
    std::fwrite(row, 1, static_cast<size_t>(n < cap ? n : cap - 1), out);
}

// The ANSI frame rule: junctions above the three vertical bars of the rows.
static void ansi_rule(FILE *out, int junction) {
    static const int runs[] = {35, 3, 4, 34};
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < runs[i]; j++) {
            std::fputc(0xCD, out);
        }
        if (i < 3) {
            std::fputc(junction, out);
        }
    }
    std::fputc('\n', out);
}

static void ansi_row(FILE *out, const GameEntry *entry, int64_t total) {
    float percentage = bulletin_percentage(entry->count, total);
    char bar[BAR_CAP];
    bar_build(percentage, bar);
    char row[ANSI_ROW_CAP];
    int n = std::snprintf(row, sizeof row,
                          "\x1b[1;37m%-34.34s \x1b[1;34m%c\x1b[1;33m%3.3d\x1b[1;34m%c%3.0f%%"
                          "\x1b[1;34m%c \x1b[1;31m%s\x1b[1;34m \n",
                          entry->display, 0xBA, entry->count, 0xBA, static_cast<double>(percentage),
                          0xBA, bar);
    put_row(out, row, n, ANSI_ROW_CAP);
}

static void ascii_row(FILE *out, const GameEntry *entry, int64_t total) {
    float percentage = bulletin_percentage(entry->count, total);
    char bar[BAR_CAP];
    bar_build(percentage, bar);
    char row[ASCII_ROW_CAP];
    int n = std::snprintf(row, sizeof row, "%-34.34s |%3.3d|%3.0f%%| %s\n", entry->display,
                          entry->count, static_cast<double>(percentage), bar);
    put_row(out, row, n, ASCII_ROW_CAP);
}

bool bulletin_ansi(const EntryList *list, const char *path, const char *trailer) {
    FILE *out = bulletin_open(path);
    if (out == nullptr) {
        return false;
    }
    std::fprintf(out, "\x1b[2J\x1b[1;34mQuorvel/LNX v1.0, %s\n", CREDIT);
    ansi_rule(out, 0xCB);
    for (const GameEntry &entry : list->entries) {
        ansi_row(out, &entry, list->total);
    }
    ansi_rule(out, 0xCA);
    // The total is the exact sum: within 32 bits it reads as "%d" would.
    std::fprintf(out, "\x1b[1;37mTotal Door Usage: \x1b[1;33m%lld\n%s\n\r",
                 static_cast<long long>(list->total), trailer);
    std::fclose(out);
    return true;
}

bool bulletin_ascii(const EntryList *list, const char *path, const char *trailer) {
    static const char RULE[] =
        "===================================+===+====+=================================\n";
    FILE *out = bulletin_open(path);
    if (out == nullptr) {
        return false;
    }
    std::fprintf(out, "\n\rQuorvel/LNX v1.0, %s\n\n", CREDIT);
    std::fputs(RULE, out);
    for (const GameEntry &entry : list->entries) {
        ascii_row(out, &entry, list->total);
    }
    std::fputs(RULE, out);
    std::fprintf(out, "Total Door Usage: %lld\n%s\n\r", static_cast<long long>(list->total),
                 trailer);
    std::fclose(out);
    return true;
}
