// The text of --help, and the manual-page command it ends with.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "driver/internal.h"

// The text of --help around the options, which the table gives (each on a
// line of its own that starts with the option).
static const char *const HELP_HEAD[] = {
    "Usage: quorvel [option]...",
    "Keeps a tally of door game use and ranks the doors in two bulletins.",
    "Options are carried out in the order given; then the door list is sorted",
    "and both bulletins are rewritten.",
    "",
};

static const char *const HELP_TAIL[] = {
    "",
    "The door-list commands (--add, --rename, --name, --delete, --set, --list)",
    "take and write tags and names in UTF-8 where the locale is UTF-8, and as",
    "code page 437 bytes elsewhere; a tag has up to 20 characters, a name up to",
    "40. Like -q, they write nothing of the screen to standard output.",
    "",
    "The door list (quorvel.dat), the bulletins and the play history",
    "(quorvel.db) are kept in the program directory: the directory of the path",
    "quorvel was started by. There too, quorvel.conf may hold the rules of the",
    "history's views (-w, -U, -j, -T), one a line: exclude name NAME,",
    "exclude user NUMBER, minimum SECONDS.",
    "",
    "Exit status:",
    "0  everything asked for was done",
    "1  no key for 300 seconds in the editor, or its terminal hung up",
    "2  an argument was refused, a word was no option, a tag matched no door",
    "   or was another door's already, or there was no door list to count in",
    "   or to change",
    "3  a file could not be written or read, the lock could not be had, a link",
    "   made by another user was refused, memory ran out, or --check found the",
    "   play history not whole (this wins over 2)",
    "4  the editor was asked for without a terminal; nothing was done",
    "",
};

enum {
    HELP_COLUMN = 14,  // where an option's text starts
};

// One option's lines: the option and its value's name, then its text from
// HELP_COLUMN on, each further line of the text indented as far. An option
// too long for the column keeps two spaces before its first line of text.
static void help_option(const OptionSpec *row) {
    char option[HELP_COLUMN + 32];
    const char *arg_space = row->arg ? " " : "";
    const char *arg = row->arg ? row->arg : "";
    if (row->letter != 0) {
        std::snprintf(option, sizeof option, "-%c%s%s", row->letter, arg_space, arg);
    } else {
        std::snprintf(option, sizeof option, "--%s%s%s", row->name, arg_space, arg);
    }
    const char *text = row->help;
    for (const char *line = option; text != nullptr; line = "") {
        const char *end = std::strchr(text, '\n');
        int len =
            end != nullptr ? static_cast<int>(end - text) : static_cast<int>(std::strlen(text));
        int width =
            std::max(static_cast<int>(HELP_COLUMN), static_cast<int>(std::strlen(line)) + 2);
        std::printf("%-*s%.*s\n", width, line, len, text);
        text = end != nullptr ? end + 1 : nullptr;
    }
}

static bool file_is_there(const char *path) {
    return access(path, F_OK) == 0;
}

// The source tree of the build tree in dir (ending in "/"), from the
// CMakeCache.txt there, into src (capacity cap); false when dir is none.
static bool build_tree_source(const char *dir, char *src, size_t cap) {
    char path[PATH_MAX + 32];
    std::snprintf(path, sizeof path, "%sCMakeCache.txt", dir);
    FILE *cache = std::fopen(path, "r");
    if (cache == nullptr) {
        return false;
    }
    static const char KEY[] = "quorvel_SOURCE_DIR:STATIC=";
    char line[PATH_MAX + 64];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, cache) != nullptr) {
        if (std::strncmp(line, KEY, sizeof KEY - 1) == 0) {
            line[std::strcspn(line, "\n")] = '\0';
            int n = std::snprintf(src, cap, "%s", line + sizeof KEY - 1);
            found = n > 0 && static_cast<size_t>(n) < cap;
        }
    }
    std::fclose(cache);
    return found;
}

// The command that shows the manual page of this copy of quorvel, worked
// out from where its executable really is (a link to it may be elsewhere),
// into cmd (capacity cap); false when no page was found. The places, in
// turn: an install prefix (PREFIX/quorvel beside PREFIX/share/man/man1),
// a build tree (the page in its source tree), and the Debian package's
// layout (PREFIX/lib/quorvel/quorvel and the page in PREFIX/share/man/man1,
// where man finds it for PREFIX /usr).
static bool manual_command(char *cmd, size_t cap, const char *argv0) {
    char exe[PATH_MAX] = "";
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
    } else if (argv0 == nullptr || realpath(argv0, exe) == nullptr) {
        return false;
    }
    dirname_in_place(exe);
    char page[2 * PATH_MAX + 64];
    std::snprintf(page, sizeof page, "%sshare/man/man1/quorvel.1", exe);
    if (file_is_there(page)) {
        std::snprintf(cmd, cap, "man -l %s", page);
        return true;
    }
    char src[PATH_MAX];
    if (build_tree_source(exe, src, sizeof src)) {
        std::snprintf(page, sizeof page, "%s/man/quorvel.1", src);
        if (file_is_there(page)) {
            std::snprintf(cmd, cap, "man -l %s", page);
            return true;
        }
    }
    static const char PACKAGE_DIR[] = "lib/quorvel/";
    size_t len = std::strlen(exe);
    size_t tail = sizeof PACKAGE_DIR - 1;
    if (len <= tail || std::strcmp(exe + len - tail, PACKAGE_DIR) != 0) {
        return false;
    }
    exe[len - tail] = '\0';  // the prefix, ending in "/"
    for (const char *name : {"quorvel.1.gz", "quorvel.1"}) {
        std::snprintf(page, sizeof page, "%sshare/man/man1/%s", exe, name);
        if (file_is_there(page)) {
            if (std::strcmp(exe, "/usr/") == 0) {
                std::snprintf(cmd, cap, "man quorvel");
            } else {
                std::snprintf(cmd, cap, "man -l %s", page);
            }
            return true;
        }
    }
    return false;
}

int help_write(const char *argv0) {
    for (const char *line : HELP_HEAD) {
        std::printf("%s\n", line);
    }
    for (size_t i = 0; i < OPTION_COUNT; i++) {
        help_option(&OPTION_TABLE[i]);
    }
    for (const char *line : HELP_TAIL) {
        std::printf("%s\n", line);
    }
    char cmd[2 * PATH_MAX + 96];
    if (manual_command(cmd, sizeof cmd, argv0)) {
        std::printf("The manual page tells every option, file and message:\n    %s\n", cmd);
    } else {
        std::printf("No manual page was found beside this copy of quorvel;\n");
        std::printf("it is man/quorvel.1 in the source.\n");
    }
    return 0;
}
