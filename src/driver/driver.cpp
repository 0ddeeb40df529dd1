// The run sequence: banner, paths, options read once, first-use check,
// options carried out in the order given, then sort and bulletins.
#include "driver/driver.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bulletin/bulletin.h"
#include "display/display.h"
#include "editor/editor.h"
#include "store/store.h"

// The options getopt knows. The leading ":" keeps getopt quiet and makes it
// tell a missing value (":") from an unknown option ("?"), so that the
// record of the options can be made before anything runs and each
// diagnostic still appears when its option is reached.
static const char OPTIONS[] = ":not:a:s:p:er";

// Where the files go, made from argv[0] and the path and trailer options.
struct RunSettings {
    char program_dir[PROGRAM_DIR_CAP];  // ends in "/" or is empty
    char ansi_path[ANSI_PATH_CAP];
    char ascii_path[ASCII_PATH_CAP];
    char trailer[TRAILER_CAP];
};

// One option as getopt returned it: the letter, ":" for a missing value or
// "?" for an unknown option (the option's own letter then in `letter`).
struct Option {
    char kind;
    char letter;
    const char *value;  // the option's value, or null
};

// What the option loop changes as it goes.
struct RunState {
    bool sort = true;         // cleared by -n
    bool skip_ansi = false;   // set while the last -a value was refused
    bool skip_ascii = false;  // likewise for -s
    bool refused = false;     // any value refused: the run ends with EXIT_REFUSED
};

void dirname_in_place(char *path) {
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        path[0] = '\0';
    } else {
        slash[1] = '\0';
    }
}

void usage() {
    static const char *const LINES[] = {
        "\n\rUSAGE: quorvel [ -reo | -t <tag> [ -a ansifile | -s asciifile ] ]",
        "\n\n\r-e Envoke the editor.",
        "\n\r     Example: quorvel -e",
        "\n\n\r-o Create output files without updating the stats.",
        "\n\r     Example: quorvel -o",
        "\n\n\r-r Reset all door usage counts to zero.",
        "\n\r     Example: quorvel -r",
        "\n\n\r-t Specify the TAG of the count to increments.",
        "\n\r     Example: quorvel -t <tag> ",
        "\n\n\r-a Define the ANSI output file",
        "\n\r     Example: quorvel -a /path/to/ansi/file.ext",
        "\n\n\r-s Define the ASCII output file",
        "\n\r     quorvel -s /path/to/ascii/file.ext\n\r",
    };
    for (const char *line : LINES) {
        std::fputs(line, stdout);
    }
}

// Copies src into dst (capacity cap) only if it fits whole: a cut path
// would name another file. False when refused (dst unchanged).
static bool copy_whole(char *dst, size_t cap, const char *src) {
    size_t len = std::strlen(src);
    if (len >= cap) {
        return false;
    }
    std::memcpy(dst, src, len + 1);
    return true;
}

static void join_default(char *dst, size_t cap, const char *dir, const char *name) {
    // The store refuses a directory longer than STORE_DIR_MAX, so this fits.
    std::snprintf(dst, cap, "%s%s", dir, name);
}

// program_dir from argv[0], and the store opened there. The directory part
// is measured on the whole argv[0] before anything is copied, so a long file
// name never cuts it.
static bool settings_init(RunSettings *settings, const char *argv0) {
    const char *slash = argv0 ? std::strrchr(argv0, '/') : nullptr;
    size_t dir_len = slash ? static_cast<size_t>(slash - argv0) + 1 : 0;
    if (dir_len > STORE_DIR_MAX) {
        std::fprintf(stderr,
                     "quorvel: the program's directory is longer than %d characters; "
                     "run it from a shorter path\n",
                     STORE_DIR_MAX);
        return false;
    }
    std::memcpy(settings->program_dir, argv0 ? argv0 : "", dir_len);
    settings->program_dir[dir_len] = '\0';
    dirname_in_place(settings->program_dir);
    store_open(settings->program_dir);
    join_default(settings->ansi_path, sizeof settings->ansi_path, settings->program_dir,
                 "quorvel.ans");
    join_default(settings->ascii_path, sizeof settings->ascii_path, settings->program_dir,
                 "quorvel.asc");
    copy_whole(settings->trailer, sizeof settings->trailer, "|PA");
    return true;
}

// Every option of the command line, in the order getopt returns them.
static std::vector<Option> options_read(int argc, char **argv) {
    std::vector<Option> options;
    optind = 0;  // a full start of the parser, as a run in the same process needs
    int c;
    while ((c = getopt(argc, argv, OPTIONS)) != -1) {
        bool bad = c == '?' || c == ':';
        options.push_back(
            {static_cast<char>(c), static_cast<char>(bad ? optopt : c), bad ? nullptr : optarg});
    }
    return options;
}

static bool options_have(const std::vector<Option> &options, char kind) {
    for (const Option &option : options) {
        if (option.kind == kind) {
            return true;
        }
    }
    return false;
}

// The diagnostic getopt itself would have written for a bad option.
static void option_diagnostic(const Option &option, const char *argv0) {
    if (option.kind == ':') {
        std::fprintf(stderr, "%s: option requires an argument -- '%c'\n", argv0, option.letter);
    } else {
        std::fprintf(stderr, "%s: invalid option -- '%c'\n", argv0, option.letter);
    }
}

// Shows a failed store change, if it failed.
static void report(const StoreFailure *failure) {
    if (failure->error != 0) {
        show_write_failure(failure->path);
    }
}

// With no entry yet, the sysop editor sets one up. A door run (-t without
// -e) happens on a caller's terminal, so it must never open the editor.
static int first_use(const std::vector<Option> &options) {
    if (options_have(options, 't') && !options_have(options, 'e')) {
        std::fprintf(stderr, "quorvel: there is no door list yet; run quorvel -e to set one up\n");
        return 0;
    }
    editor_run();
    std::fputs("\n\r", stdout);  // as every run ends, so the shell starts a line of its own
    return 0;
}

static void refuse(RunState *state, char option, int limit, const char *what) {
    std::fprintf(stderr, "quorvel: -%c: the value is longer than %d characters; %s\n", option,
                 limit, what);
    state->refused = true;
}

static void option_path(RunState *state, const Option &option, char *dst, size_t cap, bool *skip) {
    *skip = !copy_whole(dst, cap, option.value);
    if (*skip) {
        refuse(state, option.letter, static_cast<int>(cap) - 1, "that bulletin is not written");
    } else if (entry_file_is(option.value)) {
        // Writing a bulletin there would empty the entry file and lose the tally.
        std::fprintf(stderr, "quorvel: -%c: %s is the entry file; that bulletin is not written\n",
                     option.letter, option.value);
        state->refused = true;
        *skip = true;
    }
}

static void option_do(RunSettings *settings, RunState *state, const Option &option,
                      const char *argv0) {
    StoreFailure failure = {};
    switch (option.kind) {
    case 't':
        entry_count_use(option.value, &failure);
        report(&failure);
        break;
    case 'a':
        option_path(state, option, settings->ansi_path, sizeof settings->ansi_path,
                    &state->skip_ansi);
        break;
    case 's':
        option_path(state, option, settings->ascii_path, sizeof settings->ascii_path,
                    &state->skip_ascii);
        break;
    case 'p':
        if (!copy_whole(settings->trailer, sizeof settings->trailer, option.value)) {
            refuse(state, 'p', TRAILER_CAP - 1, "the trailer is left as it was");
        }
        break;
    case 'e':
        editor_run();
        break;
    case 'r':
        counts_reset(&failure);
        report(&failure);
        break;
    case 'n':
        state->sort = false;
        break;
    case 'o':
        break;
    default:
        option_diagnostic(option, argv0);
        usage();
        break;
    }
}

// The end of a run with options: sort, then both bulletins from one list.
static void run_finish(const RunSettings *settings, const RunState *state) {
    if (state->sort) {
        StoreFailure failure = {};
        entries_sort(&failure);
        report(&failure);
    }
    // The bulletins are written under the same shared lock as the list was
    // read: a copy that changes the file waits, so a copy writing an older
    // state can never overwrite bulletins already written from a newer one.
    store_lock_shared();
    EntryList list;
    entries_load(&list);
    if (!state->skip_ansi) {
        bulletin_ansi(&list, settings->ansi_path, settings->trailer);
    }
    if (!state->skip_ascii) {
        bulletin_ascii(&list, settings->ascii_path, settings->trailer);
    }
    store_unlock();
    std::fputs("\n\r", stdout);
}

int run_main(int argc, char **argv) {
    // "v1.0" here and in both bulletin headers is part of the fixed text that
    // callers' screens and BBS displays have always shown; it does not follow
    // the build's version (QUORVEL_VERSION).
    show("~SCQuorvel/LNX v1.0, The Door Game Usage Status Maker");
    show("~SMKeeps a tally of door game use and ranks the doors in two bulletins.~SM");
    const char *argv0 = argc > 0 ? argv[0] : nullptr;
    RunSettings settings;
    if (!settings_init(&settings, argv0)) {
        return EXIT_REFUSED;
    }
    std::vector<Option> options = options_read(argc, argv);
    GameEntry first;
    if (!record_read(&first, 0)) {
        return first_use(options);
    }
    RunState state;
    for (const Option &option : options) {
        option_do(&settings, &state, option, argv0);
    }
    if (options.empty()) {
        usage();
        return 0;
    }
    run_finish(&settings, &state);
    return state.refused ? EXIT_REFUSED : 0;
}
