// The run sequence: banner, paths, first-use check, options in the order
// given, then sort and bulletins.
#include "driver/driver.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bulletin/bulletin.h"
#include "display/display.h"
#include "editor/editor.h"
#include "store/store.h"

RunSettings run_settings;

static const char OPTIONS[] = "not:a:s:p:er";

void dirname(char *path) {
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
// would name another file. 1 copied, 0 refused (dst unchanged).
static int copy_whole(char *dst, size_t cap, const char *src) {
    size_t len = std::strlen(src);
    if (len >= cap) {
        return 0;
    }
    std::memcpy(dst, src, len + 1);
    return 1;
}

static void join_default(char *dst, size_t cap, const char *name) {
    size_t dir = std::strlen(run_settings.program_dir);
    size_t len = std::strlen(name);
    // program_dir holds at most PROGRAM_DIR_USABLE characters, so this fits.
    if (dir + len < cap) {
        std::memcpy(dst, run_settings.program_dir, dir);
        std::memcpy(dst + dir, name, len + 1);
    }
}

// program_dir from argv[0]. The directory part is measured on the whole
// argv[0] before anything is copied, so a long file name never cuts it.
static int settings_init(const char *argv0) {
    const char *slash = argv0 ? std::strrchr(argv0, '/') : nullptr;
    size_t dir_len = slash ? static_cast<size_t>(slash - argv0) + 1 : 0;
    if (dir_len > PROGRAM_DIR_USABLE) {
        std::fprintf(stderr,
                     "quorvel: the program's directory is longer than %d characters; "
                     "run it from a shorter path\n",
                     PROGRAM_DIR_USABLE);
        return 0;
    }
    std::memcpy(run_settings.program_dir, argv0 ? argv0 : "", dir_len);
    run_settings.program_dir[dir_len] = '\0';
    dirname(run_settings.program_dir);
    join_default(run_settings.ansi_path, sizeof run_settings.ansi_path, "quorvel.ans");
    join_default(run_settings.ascii_path, sizeof run_settings.ascii_path, "quorvel.asc");
    copy_whole(run_settings.trailer, sizeof run_settings.trailer, "|PA");
    return 1;
}

// The options that decide the first-use path, read without diagnostics.
static void options_peek(int argc, char **argv, int *has_t, int *has_e) {
    *has_t = *has_e = 0;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, OPTIONS)) != -1) {
        *has_t |= c == 't';
        *has_e |= c == 'e';
    }
    opterr = 1;
    optind = 0;  // a full restart of the parser for the real pass
}

// With no entry yet, the sysop editor sets one up. A door run (-t without
// -e) happens on a caller's terminal, so it must never open the editor.
static int first_use(int argc, char **argv) {
    int has_t, has_e;
    options_peek(argc, argv, &has_t, &has_e);
    if (has_t && !has_e) {
        std::fprintf(stderr, "quorvel: there is no door list yet; run quorvel -e to set one up\n");
        return 0;
    }
    editor_run();
    return 0;
}

struct RunState {
    int options;     // options returned by the parser, bad ones included
    int sort;        // cleared by -n
    int skip_ansi;   // set while the last -a value was refused
    int skip_ascii;  // likewise for -s
    int refused;     // any value refused: the run ends with EXIT_REFUSED
};

static void refuse(RunState *state, char option, int limit, const char *what) {
    std::fprintf(stderr, "quorvel: -%c: the value is longer than %d characters; %s\n", option,
                 limit, what);
    state->refused = 1;
}

static void option_path(RunState *state, char option, char *dst, size_t cap, int *skip) {
    *skip = !copy_whole(dst, cap, optarg);
    if (*skip) {
        refuse(state, option, static_cast<int>(cap) - 1, "that bulletin is not written");
    } else if (entry_file_is(optarg)) {
        // Writing a bulletin there would empty the entry file and lose the tally.
        std::fprintf(stderr, "quorvel: -%c: %s is the entry file; that bulletin is not written\n",
                     option, optarg);
        state->refused = 1;
        *skip = 1;
    }
}

static void option_do(RunState *state, int c) {
    switch (c) {
    case 't':
        entry_count_use(optarg);
        break;
    case 'a':
        option_path(state, 'a', run_settings.ansi_path, sizeof run_settings.ansi_path,
                    &state->skip_ansi);
        break;
    case 's':
        option_path(state, 's', run_settings.ascii_path, sizeof run_settings.ascii_path,
                    &state->skip_ascii);
        break;
    case 'p':
        if (!copy_whole(run_settings.trailer, sizeof run_settings.trailer, optarg)) {
            refuse(state, 'p', TRAILER_CAP - 1, "the trailer is left as it was");
        }
        break;
    case 'e':
        editor_run();
        break;
    case 'r':
        counts_reset();
        break;
    case 'n':
        state->sort = 0;
        break;
    case 'o':
        break;
    default:
        usage();  // the parser has already written its own diagnostic
        break;
    }
}

int run_main(int argc, char **argv) {
    show("~SCQuorvel/LNX v1.0, The Door Game Usage Status Maker");
    show("~SMKeeps a tally of door game use and ranks the doors in two bulletins.~SM");
    if (!settings_init(argc > 0 ? argv[0] : nullptr)) {
        return EXIT_REFUSED;
    }
    if (!record_read(&current_entry, 0)) {
        return first_use(argc, argv);
    }
    RunState state = {0, 1, 0, 0, 0};
    optind = 0;
    int c;
    while ((c = getopt(argc, argv, OPTIONS)) != -1) {
        state.options++;
        option_do(&state, c);
    }
    if (state.options == 0) {
        usage();
        return 0;
    }
    if (state.sort) {
        entries_sort();
    }
    if (!state.skip_ansi) {
        bulletin_ansi();
    }
    if (!state.skip_ascii) {
        bulletin_ascii();
    }
    std::fputs("\n\r", stdout);
    return state.refused ? EXIT_REFUSED : 0;
}
