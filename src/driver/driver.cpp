// The run sequence: banner, paths, options read once, first-use check,
// options carried out in the order given, then sort and bulletins.
#include <getopt.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "bulletin/bulletin.h"
#include "display/display.h"
#include "driver/internal.h"
#include "editor/editor.h"
#include "history/history.h"
#include "store/store.h"
#include "term/term.h"

// The options getopt knows. The leading ":" keeps getopt quiet and makes it
// tell a missing value (":") from an unknown option ("?"), so that the
// record of the options can be made before anything runs and each
// diagnostic still appears when its option is reached. No long option is
// known to getopt: every "--name" comes back as unrecognized with its whole
// text, and "--help" and "--version" are told apart from the others here.
static const char OPTIONS[] = ":not:a:s:p:erm:j:u:d:w:U:";
static const struct option NO_LONG_OPTIONS[] = {{nullptr, 0, nullptr, 0}};

// Where the files go, made from argv[0] and the path and trailer options.
struct RunSettings {
    char program_dir[PROGRAM_DIR_CAP];  // ends in "/" or is empty
    char ansi_path[ANSI_PATH_CAP];
    char ascii_path[ASCII_PATH_CAP];
    char trailer[TRAILER_CAP];
    char json_path[JSON_PATH_CAP];        // "" unless -j names the JSON feed
    size_t listed_max;                    // entries a bulletin lists (-m); 0 lists all
    int window_days;                      // -w: the bulletins' period in days; 0 for all time
    char players_base[PLAYERS_BASE_CAP];  // -U: "" or the players' bulletins' BASE
};

// One option as getopt returned it: the letter, ":" for a missing value,
// "?" for an unknown option (the option's own letter then in `letter`), or
// "-" for an argument starting with "--" (its whole text in `value`).
struct Option {
    char kind;
    char letter;
    const char *value;     // the option's value, the "--" argument, or null
    bool counted = false;  // a -t whose use was counted
};

// The play history's part of the run: the caller (the last -u) and the
// time in the door (the last -d) hold for every -t of the run, wherever
// they stand; the rows are written once the run has let its lock go.
struct RunHistory {
    const char *drop_path = nullptr;  // the last -u, or null
    bool drop_read = false;           // caller holds what that file says
    Caller caller = {};
    Failure drop_failure = {};  // why the drop file could not be read
    long long seconds = -1;     // the last -d; -1 when none or refused
    long long at = 0;           // the time of the run's first counted use
    size_t counted = 0;         // uses counted
};

// What the option loop changes as it goes.
struct RunState {
    bool held = false;                 // the run holds the store's lock throughout
    bool sort = true;                  // cleared by -n
    bool skip_ansi = false;            // set while the last -a value was refused
    bool skip_ascii = false;           // likewise for -s
    bool skip_json = false;            // likewise for -j
    bool skip_players = false;         // likewise for -U
    bool refused = false;              // an argument refused or a tag unknown: EXIT_REFUSED
    const char *last_listed_max = "";  // the value of the last -m, if any
    const char *last_window = "";      // the value of the last -w, if any
    bool not_written = false;          // a file could not be written: EXIT_NOT_WRITTEN
    RunHistory history;
};

// Writes the usage text straight to standard output (not through show).
static void usage() {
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

// program_dir from argv[0], and the store opened there. The directory part
// is measured on the whole argv[0] before anything is copied, so a long file
// name never cuts it.
static bool settings_init(RunSettings *settings, const char *argv0) {
    const char *slash = argv0 ? std::strrchr(argv0, '/') : nullptr;
    size_t dir_len = slash ? static_cast<size_t>(slash - argv0) + 1 : 0;
    bool fits = dir_len < sizeof settings->program_dir;
    if (fits) {
        std::memcpy(settings->program_dir, argv0 ? argv0 : "", dir_len);
        settings->program_dir[dir_len] = '\0';
        dirname_in_place(settings->program_dir);
    }
    if (!fits || !store_open(settings->program_dir)) {
        message_line(
            "quorvel: the program's directory is longer than %d characters; "
            "run it from a shorter path\n",
            STORE_DIR_MAX);
        return false;
    }
    // The store refuses a directory longer than STORE_DIR_MAX, so these fit.
    store_file_path(STORE_ANSI, settings->ansi_path, sizeof settings->ansi_path);
    store_file_path(STORE_ASCII, settings->ascii_path, sizeof settings->ascii_path);
    copy_whole(settings->trailer, sizeof settings->trailer, "|PA");
    settings->json_path[0] = '\0';
    settings->listed_max = 0;
    settings->window_days = 0;
    settings->players_base[0] = '\0';
    return true;
}

// Every option of the command line, in the order getopt returns them, and
// the words that are neither an option nor an option's value (getopt moves
// them behind the options, and "--" ends the options).
static std::vector<Option> options_read(int argc, char **argv, std::vector<const char *> *words) {
    std::vector<Option> options;
    optind = 0;  // a full start of the parser, as a run in the same process needs
    int c;
    while ((c = getopt_long(argc, argv, OPTIONS, NO_LONG_OPTIONS, nullptr)) != -1) {
        if (c == '?' && optopt == 0) {
            // An unrecognized "--name": getopt has stepped past that argument.
            options.push_back({'-', '-', argv[optind - 1]});
            continue;
        }
        bool bad = c == '?' || c == ':';
        options.push_back(
            {static_cast<char>(c), static_cast<char>(bad ? optopt : c), bad ? nullptr : optarg});
    }
    for (int i = optind; i < argc; i++) {
        words->push_back(argv[i]);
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
        message_line("%s: option requires an argument -- '%c'\n", argv0, option.letter);
    } else if (option.kind == '-') {
        message_line("%s: unrecognized option '%s'\n", argv0, option.value);
    } else {
        message_line("%s: invalid option -- '%c'\n", argv0, option.letter);
    }
}

// "--help" or "--version" among the options, whichever comes first, or null.
static const char *info_request(const std::vector<Option> &options) {
    for (const Option &option : options) {
        if (option.kind == '-' && (std::strcmp(option.value, "--help") == 0 ||
                                   std::strcmp(option.value, "--version") == 0)) {
            return option.value;
        }
    }
    return nullptr;
}

// Answers --help or --version without touching a file or the terminal.
static int info_show(const char *request, const char *argv0) {
    if (std::strcmp(request, "--version") == 0) {
        std::printf("quorvel %s\n", QUORVEL_VERSION);
        return 0;
    }
    help_write(argv0);
    return 0;
}

// Shows a failed store change, if it failed, and remembers it for the
// status. The message waits for a key, and no lock may be held across a
// wait: a run that holds the lock lets it go for the message and takes it
// again after.
static void report(RunState *state, const Failure *failure) {
    if (failure->error == 0) {
        return;
    }
    if (state->held) {
        store_unlock();
    }
    show_write_failure(failure);
    if (state->held) {
        store_lock_exclusive();
    }
    state->not_written = true;
}

// The lock that could not be had: the wait ran out, or the lock file could
// not be opened or locked.
static void lock_refused(RunState *state, Names *names) {
    Failure failure = {};
    store_lock_failure(&failure);
    const Names *n = names_ready(names);
    if (failure.error == ETIMEDOUT) {
        message_line(
            "quorvel: %s is locked by another process (waited %d s); this use was not "
            "counted\n",
            n->dir, STORE_LOCK_WAIT);
    } else {
        char path[FAILURE_PATH_CAP];
        int len = std::snprintf(path, sizeof path, "%s%s", n->dir, store_name(STORE_LOCK));
        failure_note(&failure, len >= 0 ? path : failure.path, failure.error);
        failure_tell(&failure, FAILURE_LOCK);
    }
    state->not_written = true;
}

// An entry file that is there but could not be read is no first use: the
// run stops before anything is written.
static bool read_refused(const Failure *failure) {
    failure_tell(failure, FAILURE_READ);
    return true;
}

// Without a terminal the editor would wait for keys that can never come.
static bool editor_refused(Names *names) {
    if (isatty(0)) {
        return false;
    }
    message_line("quorvel: the editor needs a terminal; run %s -e on one\n",
                 names_ready(names)->program);
    return true;
}

// With no entry yet, the sysop editor sets one up. A door run (-t without
// -e) happens on a caller's terminal, so it must never open the editor; its
// use is not counted, and the status says so. The second line tells a sysop
// who installed quorvel by a link why the list is looked for there.
static int first_use(const std::vector<Option> &options, Names *names) {
    if (options_have(options, 't') && !options_have(options, 'e')) {
        const Names *n = names_ready(names);
        message_line(
            "quorvel: there is no door list in %s yet, so nothing is counted; run %s -e to set "
            "one up\n",
            n->dir, n->program);
        message_line(
            "quorvel: the door list is kept in the directory of the path quorvel was started "
            "by; a symbolic link to quorvel in another directory starts a door list of its own "
            "there\n");
        return EXIT_REFUSED;
    }
    if (editor_refused(names)) {
        return EXIT_NO_TERMINAL;
    }
    bool written = editor_run();
    std::fputs("\n\r", stdout);  // as every run ends, so the shell starts a line of its own
    return written ? 0 : EXIT_NOT_WRITTEN;
}

static void refuse(RunState *state, char option, int limit, const char *what) {
    message_line("quorvel: -%c: the value is longer than %d characters; %s\n", option, limit, what);
    state->refused = true;
}

// What path is of the program's own files: the executable (by any name:
// links and hard links too), one of the store's files, or null for none.
static const char *own_file_of(const char *path) {
    struct stat program, target;
    if (stat("/proc/self/exe", &program) == 0 && stat(path, &target) == 0 &&
        program.st_dev == target.st_dev && program.st_ino == target.st_ino) {
        return "the program itself";
    }
    return store_file_of(path);
}

static void option_path(RunState *state, const Option &option, char *dst, size_t cap, bool *skip) {
    if (option.letter == 'j' && option.value[0] == '\0') {
        // An empty path would be taken for no feed at all: a run that was
        // asked for one and writes none says so.
        message_line("quorvel: -j: no file is named; the JSON file is not written\n");
        state->refused = true;
        *skip = true;
        return;
    }
    *skip = !copy_whole(dst, cap, option.value);
    const char *own = *skip ? nullptr : own_file_of(option.value);
    if (*skip) {
        refuse(
            state, option.letter, static_cast<int>(cap) - 1,
            option.letter == 'j' ? "the JSON file is not written" : "that bulletin is not written");
    } else if (own != nullptr) {
        // Writing a bulletin there would replace the tally, the lock or the
        // program itself.
        message_line(
            "quorvel: -%c: %s is %s; %s\n", option.letter, option.value, own,
            option.letter == 'j' ? "the JSON file is not written" : "that bulletin is not written");
        state->refused = true;
        *skip = true;
    }
}

// -m N. A refused value lists every entry. Its message says what the
// bulletins will list, which the last -m of the command line decides.
static void option_listed_max(RunState *state, const char *value, size_t *listed_max) {
    if (listed_max_parse(value, listed_max)) {
        return;
    }
    *listed_max = 0;
    state->refused = true;
    size_t last = 0;
    if (!listed_max_parse(state->last_listed_max, &last)) {
        message_line("quorvel: -m: \"%s\" is not a whole number from 1 up; every door is listed\n",
                     value);
    } else {
        message_line(
            "quorvel: -m: \"%s\" is not a whole number from 1 up; the last -m lists at most %zu "
            "door%s\n",
            value, last, last == 1 ? "" : "s");
    }
}

// -w DAYS. A refused value makes the bulletins of all time, unless a later
// -w names a period: its message says which, as the last -w decides.
static void option_window(RunState *state, const char *value, int *window_days) {
    if (window_parse(value, window_days)) {
        return;
    }
    *window_days = 0;
    state->refused = true;
    int last = 0;
    if (!window_parse(state->last_window, &last)) {
        message_line(
            "quorvel: -w: \"%s\" is not a whole number of days from 1 to %d; the bulletins "
            "are of all time\n",
            value, WINDOW_DAYS_MAX);
    } else {
        message_line(
            "quorvel: -w: \"%s\" is not a whole number of days from 1 to %d; the last -w "
            "ranks them by %d day%s\n",
            value, WINDOW_DAYS_MAX, last, last == 1 ? "" : "s");
    }
}

// -U BASE: the players' bulletins BASE.ans and BASE.asc, neither of them
// one of the program's own files.
static void option_players(RunState *state, const char *value, char *base) {
    if (value[0] == '\0') {
        message_line("quorvel: -U: no file is named; the players' bulletins are not written\n");
        state->refused = true;
        state->skip_players = true;
        return;
    }
    state->skip_players = !copy_whole(base, PLAYERS_BASE_CAP, value);
    if (state->skip_players) {
        refuse(state, 'U', PLAYERS_BASE_CAP - 1, "the players' bulletins are not written");
        return;
    }
    for (const char *suffix : {".ans", ".asc"}) {
        char path[PLAYERS_BASE_CAP + 4];
        std::snprintf(path, sizeof path, "%s%s", value, suffix);
        const char *own = own_file_of(path);
        if (own != nullptr && !state->skip_players) {
            message_line("quorvel: -U: %s is %s; the players' bulletins are not written\n", path,
                         own);
            state->refused = true;
            state->skip_players = true;
        }
    }
}

// The caller and the time in the door, before the run takes its lock: the
// drop file is read once, whatever the number of -t.
static void history_options(const std::vector<Option> &options, RunHistory *history) {
    for (const Option &option : options) {
        if (option.kind == 'u') {
            history->drop_path = option.value;
        } else if (option.kind == 'd' && !seconds_parse(option.value, &history->seconds)) {
            history->seconds = -1;
        }
    }
    if (history->drop_path != nullptr) {
        char reason[FAILURE_REASON_CAP];
        history->drop_read =
            dropfile_read(history->drop_path, &history->caller, reason, sizeof reason);
        if (!history->drop_read) {
            failure_note_reason(&history->drop_failure, history->drop_path, reason);
        }
    }
}

// The messages of -u and -d, where the option stands.
static void option_history(RunState *state, const Option &option) {
    long long seconds = 0;
    if (option.kind == 'u' && option.value == state->history.drop_path &&
        !state->history.drop_read) {
        failure_tell(&state->history.drop_failure, FAILURE_READ_DROP);
        state->refused = true;
    } else if (option.kind == 'd' && !seconds_parse(option.value, &seconds)) {
        // The last -d decides what is recorded; the message says which.
        long long last = state->history.seconds;
        if (last < 0) {
            message_line(
                "quorvel: -d: \"%s\" is not a whole number from 0 to 2147483647; the time in "
                "the "
                "door is not recorded\n",
                option.value);
        } else {
            message_line(
                "quorvel: -d: \"%s\" is not a whole number from 0 to 2147483647; the last "
                "-d "
                "records %lld second%s\n",
                option.value, last, last == 1 ? "" : "s");
        }
        state->refused = true;
    }
}

static void count_use(RunState *state, Option *option, Names *names) {
    Failure failure = {};
    int counted = entry_count_use(option->value, &failure);
    if (counted == 0) {
        message_line("quorvel: no door tagged %s in %s%s (tags match exactly)\n", option->value,
                     names_ready(names)->dir, store_name(STORE_ENTRY));
        state->refused = true;
    } else if (counted == 1) {
        option->counted = true;
        if (state->history.counted++ == 0) {
            state->history.at = static_cast<long long>(time(nullptr));
        }
    }
    report(state, &failure);
}

static void option_do(RunSettings *settings, RunState *state, Option *opt, const char *argv0,
                      Names *names) {
    const Option &option = *opt;
    Failure failure = {};
    switch (option.kind) {
    case 't':
        count_use(state, opt, names);
        break;
    case 'u':
    case 'd':
        option_history(state, option);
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
    case 'm':
        option_listed_max(state, option.value, &settings->listed_max);
        break;
    case 'j':
        option_path(state, option, settings->json_path, sizeof settings->json_path,
                    &state->skip_json);
        break;
    case 'w':
        option_window(state, option.value, &settings->window_days);
        break;
    case 'U':
        option_players(state, option.value, settings->players_base);
        break;
    case 'e':
        state->not_written = !editor_run() || state->not_written;
        break;
    case 'r':
        counts_reset(&failure);
        report(state, &failure);
        break;
    case 'n':
        state->sort = false;
        break;
    case 'o':
        break;
    default:
        option_diagnostic(option, argv0);
        usage();
        state->refused = true;
        break;
    }
}

// Writes one bulletin unless its path was refused; a failure is logged (the
// screen stays quiet: a caller cannot act on it) and kept for the status.
static void bulletin_write(RunState *state, bool skip,
                           bool (*write)(const EntryList *, const char *, const char *, Failure *),
                           const EntryList *list, const char *path, const char *trailer) {
    Failure failure = {};
    if (!skip && !write(list, path, trailer, &failure)) {
        failure_tell(&failure, FAILURE_WRITE);
        state->not_written = true;
    }
}

// The end of a run with options: sort, then both bulletins from one list.
static void run_finish(const RunSettings *settings, RunState *state, Names *names) {
    if (state->sort) {
        Failure failure = {};
        entries_sort(&failure);
        report(state, &failure);
    }
    // The bulletins are written under the same lock as the list was read,
    // an exclusive one: a copy that changes the file waits, so a copy
    // writing an older state can never overwrite bulletins already written
    // from a newer one, and no two copies write the same file at once.
    if (!store_lock_exclusive()) {
        lock_refused(state, names);
        store_unlock();
        std::fputs("\n\r", stdout);
        return;
    }
    EntryList list;
    entries_load(&list);
    // -m cuts the bulletins' rows only; the shares stay those of every entry.
    EntryList listed;
    const EntryList *rows = &list;
    if (settings->listed_max != 0 && settings->listed_max < list.rows.size()) {
        rows = &listed;
        rows_cut(&list, settings->listed_max, &listed);
    }
    // A run with -w writes the bulletins of its period instead, with -U
    // and -j, from the history (views_finish).
    bool all_time = settings->window_days == 0;
    bulletin_write(state, state->skip_ansi || !all_time, bulletin_ansi, rows, settings->ansi_path,
                   settings->trailer);
    bulletin_write(state, state->skip_ascii || !all_time, bulletin_ascii, rows,
                   settings->ascii_path, settings->trailer);
    store_unlock();
    std::fputs("\n\r", stdout);
}

// The views of the play history, once the run's lock is let go: period
// bulletins (-w), the players' bulletins (-U) and the feed (-j). A run that
// asks for none of them opens no history.
static void views_finish(const RunSettings *settings, RunState *state) {
    ViewRequest request;
    request.window_days = settings->window_days;
    request.ansi_path = state->skip_ansi ? nullptr : settings->ansi_path;
    request.ascii_path = state->skip_ascii ? nullptr : settings->ascii_path;
    request.players_base = state->skip_players ? "" : settings->players_base;
    request.json_path =
        settings->json_path[0] != '\0' && !state->skip_json ? settings->json_path : nullptr;
    request.trailer = settings->trailer;
    request.listed_max = settings->listed_max;
    request.door_run = state->history.counted > 0;
    if (request.window_days == 0 && request.players_base[0] == '\0' &&
        request.json_path == nullptr) {
        return;
    }
    ViewOutcome outcome;
    views_write(&request, time(nullptr), &outcome);
    if (outcome.history_failed) {
        failure_tell(&outcome.failure, FAILURE_READ);
    }
    state->not_written = state->not_written || outcome.not_written || outcome.history_failed;
}

// Words that are no option and no option's value are passed over; each is
// told, and the run ends with EXIT_REFUSED. True when there were any.
static bool words_tell(const std::vector<const char *> &words) {
    for (const char *word : words) {
        message_line("quorvel: \"%s\" is not an option; ignored\n", word);
    }
    return !words.empty();
}

// Records the run's counted uses, once its lock is let go: a busy history
// never holds up another node's count. The counts stand whatever happens here.
static void history_write(RunState *state, const std::vector<Option> &options) {
    const RunHistory &history = state->history;
    if (history.counted == 0) {
        return;
    }
    const Caller *caller = history.drop_read ? &history.caller : nullptr;
    std::vector<Play> plays;
    plays.reserve(history.counted);
    for (const Option &option : options) {
        if (option.counted) {
            plays.push_back({history.at, option.value, caller ? caller->node : 0,
                             caller ? caller->user_number : 0, caller ? caller->name : "",
                             history.seconds});
        }
    }
    char path[STORE_PATH_CAP];
    store_file_path(STORE_DB, path, sizeof path);
    Failure failure = {};
    if (!history_record(path, plays.data(), plays.size(), &failure)) {
        failure_tell(&failure, FAILURE_WRITE);
        state->not_written = true;
    }
}

void run_out_of_memory() {
    term_restore();
    std::fputs("quorvel: out of memory; the run stops here\n", stderr);
    std::exit(EXIT_NOT_WRITTEN);
}

static int run_status(const RunState *state) {
    if (state->not_written) {
        return EXIT_NOT_WRITTEN;
    }
    return state->refused ? EXIT_REFUSED : 0;
}

int run_main(int argc, char **argv) {
    const char *argv0 = argc > 0 ? argv[0] : nullptr;
    std::vector<const char *> words;
    std::vector<Option> options = options_read(argc, argv, &words);
    const char *request = info_request(options);
    if (request != nullptr) {
        return info_show(request, argv0);
    }
    // "v1.0" here and in both bulletin headers is part of the fixed text that
    // callers' screens and BBS displays have always shown; it does not follow
    // the build's version (QUORVEL_VERSION).
    show("~SCQuorvel/LNX v1.0, The Door Game Usage Status Maker");
    show("~SMKeeps a tally of door game use and ranks the doors in two bulletins.~SM");
    RunSettings settings;
    if (!settings_init(&settings, argv0)) {
        return EXIT_REFUSED;
    }
    Names names;
    names.program_dir = settings.program_dir;
    names.argv0 = argv0;
    names.ready = false;
    // A run that does not open the editor (options given, no -e, and not the
    // first use) holds the exclusive lock from its first read to its last
    // bulletin, as one change: the store then reads the entry file once and
    // its own calls take no lock of their own. Only a failure message waits
    // for a key, and report() lets the lock go for it. Every change is still
    // written to the file as it is made, so a run killed after counting
    // keeps its use.
    RunState state;
    history_options(options, &state.history);
    state.held = !options.empty() && !options_have(options, 'e');
    if (state.held && !store_lock_exclusive()) {
        lock_refused(&state, &names);
        store_unlock();
        return run_status(&state);
    }
    GameEntry first;
    if (!record_read(&first, 0)) {
        Failure failure = {};
        bool unreadable = store_read_failure(&failure) && read_refused(&failure);
        if (state.held) {
            store_unlock();
        }
        if (unreadable) {
            return EXIT_NOT_WRITTEN;
        }
        int status = first_use(options, &names);
        return words_tell(words) && status == 0 ? EXIT_REFUSED : status;
    }
    if (options_have(options, 'e') && editor_refused(&names)) {
        return EXIT_NO_TERMINAL;
    }
    for (const Option &option : options) {
        if (option.kind == 'm') {
            state.last_listed_max = option.value;
        } else if (option.kind == 'w') {
            state.last_window = option.value;
        }
    }
    for (Option &option : options) {
        option_do(&settings, &state, &option, argv0, &names);
    }
    state.refused = words_tell(words) || state.refused;
    if (options.empty()) {
        usage();
        return state.refused ? EXIT_REFUSED : 0;
    }
    run_finish(&settings, &state, &names);
    if (state.held) {
        store_unlock();
    }
    history_write(&state, options);
    views_finish(&settings, &state);
    return run_status(&state);
}
