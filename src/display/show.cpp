// show() and the parts of the pipeline that reach the terminal: the final
// write, the pause prompt and the paged file display.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "display/internal.h"
#include "term/term.h"

enum { FILE_LINE_CAP = FILE_LINE_MAX + 1 };

// show_file() calls active at once. A file can name itself on its last line,
// so the "@" rule needs a bound; one thread, so a plain counter does.
static int file_depth = 0;

// The text last shown left the cursor after text on its line: something
// other than an escape sequence came after its last "\n" or "\r". The line
// field's echo needs no record here: a field always follows its prompt.
static bool line_open = false;

static void line_note(const char *text) {
    const char *p = text;
    while (*p != '\0') {
        // A run of bytes that are no line end and no escape is text.
        size_t run = std::strcspn(p, "\n\r\x1b");
        if (run > 0) {
            line_open = true;
            p += run;
        } else if (*p == '\x1b' && p[1] == '[') {
            // A colour or cursor sequence moves nothing along the line.
            for (p += 2; *p != '\0' && (*p < 0x40 || *p > 0x7E); p++) {
            }
            if (*p != '\0') {
                p++;
            }
        } else {
            line_open = *p == '\x1b';
            p++;
        }
    }
}

// Everything show() does once the text is formatted, on a work text of
// SHOW_TEXT_CAP bytes, and what each line of a shown file goes through:
// a text that begins with "@" names a file to show instead; otherwise the
// markup stages run in place (field codes, slot codes, byte map, colour
// codes, screen codes, and "~SP" taken out and counted), the text is
// written as it then is, and one pause follows for each "~SP", always
// after the whole text.
static void show_work(char *work) {
    if (work[0] == '@') {
        show_file(work + 1);
        return;
    }
    int pauses = markup_apply(work);
    std::fwrite(work, 1, std::strlen(work), stdout);
    line_note(work);
    for (int i = 0; i < pauses; i++) {
        pause_prompt();
    }
}

void show(const char *format, ...) {
    // A formatted text longer than 511 characters is cut quietly: what fits
    // is still worth showing, and the stages never lengthen it further.
    char formatted[SHOW_TEXT_CAP];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(formatted, sizeof formatted, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    char work[SHOW_TEXT_CAP];
    std::memcpy(work, formatted, std::strlen(formatted) + 1);
    show_work(work);
}

// Standard error and standard output are the same terminal.
static bool one_terminal() {
    struct stat out;
    struct stat err;
    return isatty(1) && isatty(2) && fstat(1, &out) == 0 && fstat(2, &err) == 0 &&
           out.st_rdev == err.st_rdev;
}

void message_line(const char *format, ...) {
    if (line_open && one_terminal()) {
        // Standard error is not buffered: the prompt goes out first.
        std::fflush(stdout);
        std::fputs("\r\n", stderr);
        line_open = false;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void failure_tell(const Failure *failure, FailureVerb verb) {
    char text[FAILURE_TEXT_CAP];
    failure_text(failure, verb, text, sizeof text);
    message_line("quorvel: %s\n", text);
}

void show_write_failure(const Failure *failure) {
    // Standard error is not buffered: what was shown before goes out first.
    std::fflush(stdout);
    failure_tell(failure, FAILURE_WRITE);
    show("~SMUnable to write to %s~SM~SP", failure->path);
    key_wait();
}

void show_read_failure(const Failure *failure) {
    std::fflush(stdout);
    failure_tell(failure, FAILURE_READ);
    show("~SMUnable to read %s~SM~SP", failure->path);
    key_wait();
}

void pause_prompt() {
    show("~SM[PAUSE]");
    key_wait();
    // Seven backspaces go back to the "[" without erasing the word; the
    // next text written overwrites it.
    show("\b\b\b\b\b\b\b`0F");
}

// Asks whether to go on after a page; "N", "C" or anything else that
// choose_key lets through ends the display.
static bool page_go_on() {
    show("~SMMore? (Y/n/c): ");
    return choose_key("YNC") == 'Y';
}

static void show_lines(FILE *file) {
    char line[FILE_LINE_CAP];
    int count = 0;
    // A line longer than 160 bytes arrives in pieces, each counted as a line.
    while (std::fgets(line, sizeof line, file) != nullptr) {
        char work[SHOW_TEXT_CAP];
        std::snprintf(work, sizeof work, "%s", line);
        show_work(work);
        if (++count == FILE_PAGE_LINES) {
            if (!page_go_on()) {
                return;
            }
            count = 0;
        }
    }
}

// Reached through "@" at the start of a formatted text. No text the program
// shows today begins with "@" (only a tag or display name shown as the whole
// text could), but a text given to show() keeps that meaning: it is how a
// screen would show a news or help file, paged with the "More?" prompt.
int show_file(const char *path) {
    if (file_depth >= FILE_NEST_MAX) {
        return 0;
    }
    FILE *file = std::fopen(path, "rt");
    if (file == nullptr) {
        return 0;
    }
    file_depth++;
    show_lines(file);
    file_depth--;
    std::fclose(file);
    return 1;
}
