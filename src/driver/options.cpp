// The one table of options: each option a row, read once, settled before
// the run takes its lock, and carried out in the order given.
#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "display/display.h"
#include "driver/internal.h"
#include "editor/editor.h"
#include "history/history.h"
#include "store/store.h"

// ---------------------------------------------------------------------------
// Values settled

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

const char *own_file_of(const char *path) {
    struct stat program, target;
    if (stat("/proc/self/exe", &program) == 0 && stat(path, &target) == 0 &&
        program.st_dev == target.st_dev && program.st_ino == target.st_ino) {
        return "the program itself";
    }
    return store_file_of(path);
}

// A refusal of option's value, kept for its message.
static bool refused(Option *option, Refusal refusal) {
    option->refusal = refusal;
    return false;
}

// A path copied into dst (capacity cap) unless it is empty (where empty
// names nothing), too long or one of the program's own files; *skip says
// whether the last one was refused.
static bool path_settle(Option *option, char *dst, size_t cap, bool empty_refused, bool *skip) {
    *skip = true;
    if (empty_refused && option->value[0] == '\0') {
        // An empty path would be taken for no output at all: a run that was
        // asked for one and writes none says so.
        return refused(option, REFUSAL_EMPTY);
    }
    if (!copy_whole(dst, cap, option->value)) {
        return refused(option, REFUSAL_TOO_LONG);
    }
    // Writing an output there would replace the tally, the lock, the
    // history or the program itself.
    option->own = own_file_of(option->value);
    if (option->own != nullptr) {
        return refused(option, REFUSAL_OWN_FILE);
    }
    *skip = false;
    return true;
}

static bool ansi_settle(Run *run, Option *option) {
    RunSettings *s = &run->settings;
    return path_settle(option, s->ansi_path, sizeof s->ansi_path, false, &s->skip_ansi);
}

static bool ascii_settle(Run *run, Option *option) {
    RunSettings *s = &run->settings;
    return path_settle(option, s->ascii_path, sizeof s->ascii_path, false, &s->skip_ascii);
}

static bool json_settle(Run *run, Option *option) {
    RunSettings *s = &run->settings;
    return path_settle(option, s->json_path, sizeof s->json_path, true, &s->skip_json);
}

// -U BASE: the players' bulletins BASE.ans and BASE.asc, neither of them
// one of the program's own files.
static bool players_settle(Run *run, Option *option) {
    RunSettings *s = &run->settings;
    s->skip_players = true;
    if (option->value[0] == '\0') {
        return refused(option, REFUSAL_EMPTY);
    }
    if (!copy_whole(s->players_base, sizeof s->players_base, option->value)) {
        return refused(option, REFUSAL_TOO_LONG);
    }
    for (const char *suffix : {".ans", ".asc"}) {
        char path[PLAYERS_BASE_CAP + 4];
        std::snprintf(path, sizeof path, "%s%s", option->value, suffix);
        option->own = own_file_of(path);
        if (option->own != nullptr) {
            option->own_suffix = suffix;
            return refused(option, REFUSAL_OWN_FILE);
        }
    }
    s->skip_players = false;
    return true;
}

// A -p that does not fit leaves the trailer as it was.
static bool trailer_settle(Run *run, Option *option) {
    RunSettings *s = &run->settings;
    return copy_whole(s->trailer, sizeof s->trailer, option->value) ||
           refused(option, REFUSAL_TOO_LONG);
}

// A number within its row's bounds into *n; a refused one leaves *n 0.
static bool number_settle(Option *option, unsigned long long *n) {
    const OptionSpec *row = option->row;
    *n = 0;
    return number_parse(option->value, row->min, row->max, row->saturates, n) ||
           refused(option, REFUSAL_NUMBER);
}

// -m N: a refused value lists every entry.
static bool listed_max_settle(Run *run, Option *option) {
    unsigned long long n;
    bool ok = number_settle(option, &n);
    run->settings.listed_max = ok ? static_cast<size_t>(n) : 0;
    return ok;
}

static const char CALENDAR_BOUNDS[] =
    "a year, a month or a day (YYYY, YYYY-MM or YYYY-MM-DD) of the years 1000 to 9999";

// -w PERIOD: a refused value makes the views of all time. A value that
// looks like a date is told against the calendar's forms, any other
// against the days'.
static bool window_settle(Run *run, Option *option) {
    PeriodSpec asked;
    PeriodParse parsed = period_parse(option->value, &asked);
    run->settings.window = parsed == PERIOD_PARSED ? asked : PeriodSpec();
    if (parsed == PERIOD_BAD_DATE) {
        option->bounds = CALENDAR_BOUNDS;
    }
    return parsed == PERIOD_PARSED || refused(option, REFUSAL_NUMBER);
}

// "1 day", "30 days", "2026", "December 2026", "24 December 2026".
static bool window_words(const char *value, char *out, size_t cap) {
    PeriodSpec asked;
    if (period_parse(value, &asked) != PERIOD_PARSED) {
        return false;
    }
    if (asked.kind == PERIOD_DAYS) {
        int n = std::snprintf(out, cap, "%d day%s", asked.days, asked.days == 1 ? "" : "s");
        return n >= 0 && static_cast<size_t>(n) < cap;
    }
    return period_words(&asked, out, cap);
}

// -k KEY, in the order of RankKey.
static const char *const RANK_NAMES[] = {"plays", "time", "players"};

static bool rank_of(const char *value, RankKey *key) {
    for (size_t i = 0; i < sizeof RANK_NAMES / sizeof RANK_NAMES[0]; i++) {
        if (std::strcmp(value, RANK_NAMES[i]) == 0) {
            *key = static_cast<RankKey>(i);
            return true;
        }
    }
    return false;
}

// -k KEY: a refused value ranks by plays.
static bool rank_settle(Run *run, Option *option) {
    RankKey key = RANK_PLAYS;
    bool ok = rank_of(option->value, &key);
    run->settings.rank = key;
    run->settings.rank_option = ok ? option : nullptr;
    return ok || refused(option, REFUSAL_NUMBER);
}

static bool rank_words(const char *value, char *out, size_t cap) {
    RankKey key;
    int n = rank_of(value, &key) ? std::snprintf(out, cap, "%s", value) : -1;
    return n >= 0 && static_cast<size_t>(n) < cap;
}

// -d SECONDS: a refused value records no time in the door.
static bool seconds_settle(Run *run, Option *option) {
    unsigned long long n;
    bool ok = number_settle(option, &n);
    run->history.seconds = ok ? static_cast<long long>(n) : -1;
    return ok;
}

// -u FILE: the caller, read once the last -u is known.
static bool drop_settle(Run *run, Option *option) {
    run->history.drop_path = option->value;
    return true;
}

static bool sort_settle(Run *run, Option *) {
    run->settings.sort = false;
    return true;
}

static bool list_settle(Run *run, Option *) {
    run->listing = true;
    return true;
}

static bool list_json_settle(Run *run, Option *) {
    run->list_json = true;
    return true;
}

// ---------------------------------------------------------------------------
// Options carried out

void run_report(Run *run, const Failure *failure) {
    if (failure->error == 0) {
        return;
    }
    if (run->quiet) {
        // No screen: the message alone, and no key to wait for.
        failure_tell(failure, FAILURE_WRITE);
        run->not_written = true;
        return;
    }
    if (run->held) {
        store_unlock();
    }
    show_write_failure(failure);
    if (run->held) {
        store_lock_exclusive();
    }
    run->not_written = true;
}

void usage_write() {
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

static void count_use(Run *run, Option *option) {
    Failure failure = {};
    int counted = entry_count_use(option->value, &failure);
    if (counted == 0) {
        message_line("quorvel: no door tagged %s in %s%s (tags match exactly)\n", option->value,
                     names_ready(&run->names)->dir, store_name(STORE_ENTRY));
        run->refused = true;
    } else if (counted == 1) {
        option->counted = true;
        if (run->history.counted++ == 0) {
            run->history.at = history_now();
        }
    }
    run_report(run, &failure);
}

static void editor_carry_out(Run *run, Option *) {
    run->not_written = !editor_run() || run->not_written;
}

static void reset_carry_out(Run *run, Option *) {
    Failure failure = {};
    counts_reset(&failure);
    run_report(run, &failure);
}

// The drop file's message, where the last -u stands.
static void drop_carry_out(Run *run, Option *option) {
    if (option->value == run->history.drop_path && !run->history.drop_read) {
        failure_tell(&run->history.drop_failure, FAILURE_READ_DROP);
        run->refused = true;
    }
}

// The -k that decides, in a run without a period: the bulletins of all
// time are the tally's counts, which know neither time nor callers.
static void rank_carry_out(Run *run, Option *option) {
    if (option != run->settings.rank_option || run->settings.window.kind != PERIOD_ALL) {
        return;
    }
    message_line(
        "quorvel: -k: ranking by %s needs a period (-w): the bulletins of all time rank the "
        "tally's counts, which know no time and no callers; -w 36500 is the whole history\n",
        option->value);
    run->refused = true;
}

static int help_answer(const char *argv0, const std::vector<Option> &) {
    return help_write(argv0);
}

static int version_answer(const char *, const std::vector<Option> &) {
    std::printf("quorvel %s\n", QUORVEL_VERSION);
    return 0;
}

// ---------------------------------------------------------------------------
// The table

static const char *const BULLETIN_NOT_WRITTEN = "that bulletin is not written";

// Each row, as OptionSpec (internal.h) has it: letter, long name; value,
// cap, min, max, saturates; policy; --help's value name and text; what a
// refused value leaves, a number's bounds, what the last one does and its
// unit; the handlers that settle, carry out and answer; its traits (none
// for most). A new option is a row here, its handlers, and its entry in the
// manual page.
extern const OptionSpec OPTION_TABLE[] = {
    {'t', nullptr, VALUE_TEXT, 0, 0, 0, false, OPTION_EACH, "tag",
     "count one use of the door tagged tag (the tag matches exactly)", nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, count_use, nullptr},
    {'a', nullptr, VALUE_TEXT, ANSI_PATH_CAP, 0, 0, false, OPTION_LAST_DECIDES, "ansifile",
     "write the ANSI bulletin to ansifile instead of quorvel.ans", BULLETIN_NOT_WRITTEN, nullptr,
     nullptr, nullptr, nullptr, ansi_settle, nullptr, nullptr},
    {'s', nullptr, VALUE_TEXT, ASCII_PATH_CAP, 0, 0, false, OPTION_LAST_DECIDES, "asciifile",
     "write the text bulletin to asciifile instead of quorvel.asc", BULLETIN_NOT_WRITTEN, nullptr,
     nullptr, nullptr, nullptr, ascii_settle, nullptr, nullptr},
    {'p', nullptr, VALUE_TEXT, TRAILER_CAP, 0, 0, false, OPTION_LAST_DECIDES, "trailer",
     "end both bulletins with trailer instead of |PA", "the trailer is left as it was", nullptr,
     nullptr, nullptr, nullptr, trailer_settle, nullptr, nullptr},
    {'e', nullptr, VALUE_NONE, 0, 0, 0, false, OPTION_EACH, nullptr,
     "run the sysop editor (on a terminal)", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     editor_carry_out, nullptr},
    {'o', nullptr, VALUE_NONE, 0, 0, 0, false, OPTION_EACH, nullptr,
     "only sort the door list and rewrite the bulletins", nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr},
    {'r', nullptr, VALUE_NONE, 0, 0, 0, false, OPTION_EACH, nullptr, "reset every count to 0",
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, reset_carry_out, nullptr},
    {'n', nullptr, VALUE_NONE, 0, 0, 0, false, OPTION_EACH, nullptr, "do not sort the door list",
     nullptr, nullptr, nullptr, nullptr, nullptr, sort_settle, nullptr, nullptr},
    {'m', nullptr, VALUE_NUMBER, 0, 1, SIZE_MAX, true, OPTION_LAST_DECIDES, "count",
     "list at most count doors in each bulletin", "every door is listed",
     "a whole number from 1 up", "lists at most", "door", nullptr, listed_max_settle, nullptr,
     nullptr},
    {'j', nullptr, VALUE_TEXT, JSON_PATH_CAP, 0, 0, false, OPTION_LAST_DECIDES, "jsonfile",
     "also write the tally as JSON to jsonfile, for a web page", "the JSON file is not written",
     nullptr, nullptr, nullptr, nullptr, json_settle, nullptr, nullptr},
    {'u', nullptr, VALUE_TEXT, 0, 0, 0, false, OPTION_LAST_DECIDES, "dropfile",
     "the caller's drop file, for the play history (quorvel.db)", nullptr, nullptr, nullptr,
     nullptr, nullptr, drop_settle, drop_carry_out, nullptr},
    {'d', nullptr, VALUE_NUMBER, 0, 0, SECONDS_MAX, false, OPTION_LAST_DECIDES, "seconds",
     "the time the caller spent in the door, for the play history",
     "the time in the door is not recorded", "a whole number from 0 to 2147483647", "records",
     "second", nullptr, seconds_settle, nullptr, nullptr},
    {'w', nullptr, VALUE_TEXT, 0, 0, 0, false, OPTION_LAST_DECIDES, "period",
     "rank the bulletins by the plays of a period, from the play history\n"
     "(quorvel.db): the last period days (1 to 36500; 1000 to 9999 days\n"
     "with a zero in front), or a year, month or day of the local calendar:\n"
     "2026, 2026-12, 2026-12-24",
     "the bulletins are of all time", "a whole number of days from 1 to 36500", "ranks them by",
     nullptr, window_words, window_settle, nullptr, nullptr},
    {'k', nullptr, VALUE_TEXT, 0, 0, 0, false, OPTION_LAST_DECIDES, "key",
     "rank a period (-w) by plays (the default), time (the time played)\n"
     "or players (the distinct callers)",
     "the period is ranked by plays", "plays, time or players", "ranks it by", nullptr, rank_words,
     rank_settle, rank_carry_out, nullptr},
    {'U', nullptr, VALUE_TEXT, PLAYERS_BASE_CAP, 0, 0, false, OPTION_LAST_DECIDES, "base",
     "also write the players' bulletins base.ans and base.asc",
     "the players' bulletins are not written", nullptr, nullptr, nullptr, nullptr, players_settle,
     nullptr, nullptr},
    {'T', nullptr, VALUE_TEXT, TEMPLATE_PATH_CAP, 0, 0, false, OPTION_EACH, "template",
     "also write the bulletin of template (a name ending in .tpl)\n"
     "beside it, named without .tpl; any number of times. Fields:\n"
     "{{total}}, {{name:30}} {{count:>5}} {{bar:20}} in {{#doors}}\n"
     "... {{/doors}}, {{name}} {{plays}} in {{#players}} ...\n"
     "{{/players}}; a name's board codes (|04, @X1F, @PAUSE@) are\n"
     "written so that no board reads them (see the manual page)",
     "nothing is written for it", nullptr, nullptr, nullptr, nullptr, template_settle, nullptr,
     nullptr},
    {'q', nullptr, VALUE_NONE, 0, 0, 0, false, OPTION_EACH, nullptr,
     "quiet: write nothing of the screen to standard output (no clear,\n"
     "banner, usage or line end, and no pause after a failed write);\n"
     "messages still go to standard error",
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     TRAIT_QUIET | TRAIT_WRITES_NOTHING},
    {0, "add", VALUE_PAIR, 0, 0, 0, false, OPTION_EACH, "tag name",
     "add a door with that tag and display name, count 0;\n"
     "where there is no door list yet, this starts one",
     "no door is added", nullptr, nullptr, nullptr, nullptr, nullptr, door_add, nullptr,
     TRAIT_QUIET | TRAIT_CHANGES_LIST | TRAIT_STARTS_LIST},
    {0, "rename", VALUE_PAIR, 0, 0, 0, false, OPTION_EACH, "old new",
     "give the door tagged old the tag new;\n"
     "its plays in the history (quorvel.db) go with it",
     "the door keeps its tag", nullptr, nullptr, nullptr, nullptr, nullptr, door_rename, nullptr,
     TRAIT_QUIET | TRAIT_CHANGES_LIST},
    {0, "name", VALUE_PAIR, 0, 0, 0, false, OPTION_EACH, "tag name",
     "give the door tagged tag that display name", "the door keeps its name", nullptr, nullptr,
     nullptr, nullptr, nullptr, door_name, nullptr, TRAIT_QUIET | TRAIT_CHANGES_LIST},
    {0, "delete", VALUE_TEXT, 0, 0, 0, false, OPTION_EACH, "tag", "delete the door tagged tag",
     "nothing is deleted", nullptr, nullptr, nullptr, nullptr, nullptr, door_delete, nullptr,
     TRAIT_QUIET | TRAIT_CHANGES_LIST},
    {0, "set", VALUE_PAIR, 0, 0, 0, false, OPTION_EACH, "tag count",
     "set the count of the door tagged tag (0 to 99999)", "the count is left as it was", nullptr,
     nullptr, nullptr, nullptr, nullptr, door_set, nullptr, TRAIT_QUIET | TRAIT_CHANGES_LIST},
    {0, "list", VALUE_NONE, 0, 0, 0, false, OPTION_EACH, nullptr,
     "write the door list to standard output, a line per door in the\n"
     "file's order: tag, display name and count, tab-separated;\n"
     "on its own it changes nothing and writes no bulletin",
     nullptr, nullptr, nullptr, nullptr, nullptr, list_settle, door_list, nullptr,
     TRAIT_QUIET | TRAIT_WRITES_NOTHING},
    {0, "json", VALUE_NONE, 0, 0, 0, false, OPTION_EACH, nullptr,
     "with --list: the list as a JSON array of tag, display and count", nullptr, nullptr, nullptr,
     nullptr, nullptr, list_json_settle, list_json_carry_out, nullptr,
     TRAIT_QUIET | TRAIT_WRITES_NOTHING},
    {0, "help", VALUE_NONE, 0, 0, 0, false, OPTION_EACH, nullptr, "show this help and end", nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, help_answer},
    {0, "version", VALUE_NONE, 0, 0, 0, false, OPTION_EACH, nullptr, "show the version and end",
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, version_answer},
    {0, "check", VALUE_NONE, 0, 0, 0, false, OPTION_EACH, nullptr,
     "check the play history (quorvel.db): every page, and the summaries\n"
     "against a recount of the plays; tell what was found and end",
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, check_answer},
    {0, "repair", VALUE_NONE, 0, 0, 0, false, OPTION_EACH, nullptr,
     "with --check: also rebuild the summaries and make their missing\n"
     "triggers (never the plays), and tell what was mended",
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, check_answer},
};
extern const size_t OPTION_COUNT = sizeof OPTION_TABLE / sizeof OPTION_TABLE[0];

// The getopt string: a leading ":" keeps getopt quiet and makes it tell a
// missing value (":") from an unknown option ("?"), so that the record of
// the options can be made before anything runs and each diagnostic still
// appears when its option is reached.
enum { OPTIONS_MAX = 64, SHORT_CAP = 2 + 2 * OPTIONS_MAX };
static_assert(sizeof OPTION_TABLE / sizeof OPTION_TABLE[0] <= OPTIONS_MAX,
              "room for every option in the getopt string and the long options");
static char short_options[SHORT_CAP];
static struct option long_options[OPTIONS_MAX + 1];

static void tables_make() {
    if (short_options[0] != '\0') {
        return;
    }
    size_t n = 0, l = 0;
    short_options[n++] = ':';
    for (size_t i = 0; i < OPTION_COUNT; i++) {
        const OptionSpec *row = &OPTION_TABLE[i];
        if (row->letter != 0) {
            short_options[n++] = row->letter;
            if (row->value != VALUE_NONE) {
                short_options[n++] = ':';
            }
        }
        if (row->name != nullptr) {
            long_options[l++] = {
                row->name, row->value == VALUE_NONE ? no_argument : required_argument, nullptr, 0};
        }
    }
    short_options[n] = '\0';
    long_options[l] = {nullptr, 0, nullptr, 0};
}

const char *options_short() {
    tables_make();
    return short_options;
}

const struct option *options_long() {
    tables_make();
    return long_options;
}

static const OptionSpec *spec_of_letter(char letter) {
    for (size_t i = 0; i < OPTION_COUNT; i++) {
        if (OPTION_TABLE[i].letter == letter && letter != 0) {
            return &OPTION_TABLE[i];
        }
    }
    return nullptr;
}

static const OptionSpec *spec_of_name(const char *name) {
    for (size_t i = 0; i < OPTION_COUNT; i++) {
        if (OPTION_TABLE[i].name != nullptr && std::strcmp(OPTION_TABLE[i].name, name) == 0) {
            return &OPTION_TABLE[i];
        }
    }
    return nullptr;
}

// The argument that getopt's last long option was typed as: the one
// before its value when the value was the next argument.
static const char *typed_option(char **argv) {
    return argv[optind - (optarg != nullptr && optarg == argv[optind - 1] ? 2 : 1)];
}

// Whether the long option getopt just matched was typed whole: getopt
// takes an unambiguous start of a name ("--hel") for it, the program only
// the name itself (with "=value" for one that takes a value).
static bool typed_whole(char **argv, const char *name) {
    const char *typed = typed_option(argv);
    size_t len = std::strlen(name);
    return std::strncmp(typed, "--", 2) == 0 && std::strncmp(typed + 2, name, len) == 0 &&
           (typed[2 + len] == '\0' || typed[2 + len] == '=');
}

// A long option that lacks its value, as getopt met it: one named whole
// is told as lacking its value, a start of a name as unknown.
static Option long_lacking(char **argv) {
    const char *typed = argv[optind - 1];
    const OptionSpec *row = spec_of_name(typed + 2);
    if (row == nullptr) {
        return {nullptr, '-', '-', typed};
    }
    return {nullptr, ':', 0, row->name};
}

// The option getopt returned for a long option of the table; a pair takes
// the argument after its value as its second value.
static Option long_option(int argc, char **argv, const OptionSpec *row) {
    Option option = {row, 0, 0, optarg};
    if (row->value == VALUE_PAIR) {
        if (optind >= argc) {
            return {nullptr, ':', 0, row->name};
        }
        option.value2 = argv[optind++];  // getopt goes on from the argument after it
    }
    return option;
}

std::vector<Option> options_read(int argc, char **argv, std::vector<const char *> *words) {
    std::vector<Option> options;
    optind = 0;  // a full start of the parser, as a run in the same process needs
    int c, index = -1;
    while ((c = getopt_long(argc, argv, options_short(), options_long(), &index)) != -1) {
        const OptionSpec *row = c == 0 ? spec_of_name(long_options[index].name) : nullptr;
        const char *typed = c == 0 ? typed_option(argv) : nullptr;
        if (c == 0 && !typed_whole(argv, long_options[index].name)) {
            row = nullptr;
            c = '?';
            optopt = 0;
        }
        if (c == '?' && optopt == 0) {
            // An unrecognized "--name": getopt has stepped past that argument
            // (and past the value it took for a start of a name).
            options.push_back({nullptr, '-', '-', typed != nullptr ? typed : argv[optind - 1]});
        } else if (c == ':' && optopt == 0) {
            options.push_back(long_lacking(argv));
        } else if (c == 0) {
            options.push_back(long_option(argc, argv, row));
        } else if (c == '?' || c == ':') {
            options.push_back({nullptr, static_cast<char>(c), static_cast<char>(optopt), nullptr});
        } else {
            options.push_back(
                {spec_of_letter(static_cast<char>(c)), 0, static_cast<char>(c), optarg});
        }
    }
    for (int i = optind; i < argc; i++) {
        words->push_back(argv[i]);
    }
    return options;
}

const Option *options_find(const std::vector<Option> &options, char letter) {
    for (const Option &option : options) {
        if (option.row != nullptr && option.row->letter == letter) {
            return &option;
        }
    }
    return nullptr;
}

// The row an option was meant as: its own, or for a long option that
// lacks its value the row of that name (a script's "--add TAG" without its
// name is still a quiet run that opens no editor); null for one unknown.
static const OptionSpec *spec_meant(const Option &option) {
    if (option.row == nullptr && option.fault == ':' && option.letter == 0) {
        return spec_of_name(option.value);
    }
    return option.row;
}

bool options_any(const std::vector<Option> &options, OptionTrait trait) {
    for (const Option &option : options) {
        const OptionSpec *row = spec_meant(option);
        if (row != nullptr && (row->traits & trait) != 0) {
            return true;
        }
    }
    return false;
}

bool options_all(const std::vector<Option> &options, OptionTrait trait) {
    for (const Option &option : options) {
        const OptionSpec *row = spec_meant(option);
        if (row == nullptr || (row->traits & trait) == 0) {
            return false;
        }
    }
    return true;
}

const Option *options_answer(const std::vector<Option> &options) {
    for (const Option &option : options) {
        if (option.row != nullptr && option.row->answer != nullptr) {
            return &option;
        }
    }
    return nullptr;
}

void options_settle(Run *run, std::vector<Option> *options) {
    for (Option &option : *options) {
        if (option.row != nullptr && option.row->settle != nullptr) {
            option.row->settle(run, &option);
        }
    }
    RunHistory *history = &run->history;
    if (history->drop_path != nullptr) {
        char reason[FAILURE_REASON_CAP];
        history->drop_read =
            dropfile_read(history->drop_path, &history->caller, reason, sizeof reason);
        if (!history->drop_read) {
            failure_note_reason(&history->drop_failure, history->drop_path, reason);
        }
    }
}

// ---------------------------------------------------------------------------
// Refusals told

// The diagnostic getopt itself would have written for a bad option.
static void option_diagnostic(const Option &option, const char *argv0) {
    if (option.fault == ':' && option.letter == 0) {
        const OptionSpec *row = spec_of_name(option.value);
        message_line("%s: option '--%s' requires %s\n", argv0, option.value,
                     row != nullptr && row->value == VALUE_PAIR ? "two arguments" : "an argument");
    } else if (option.fault == ':') {
        message_line("%s: option requires an argument -- '%c'\n", argv0, option.letter);
    } else if (option.fault == '-') {
        message_line("%s: unrecognized option '%s'\n", argv0, option.value);
    } else {
        message_line("%s: invalid option -- '%c'\n", argv0, option.letter);
    }
}

// A valid value of row in words for a message: "3 doors", or the row's
// own words; false for a value that is not valid.
static bool value_words(const OptionSpec *row, const char *value, char *out, size_t cap) {
    if (row->words != nullptr) {
        return row->words(value, out, cap);
    }
    unsigned long long n = 0;
    if (!number_parse(value, row->min, row->max, row->saturates, &n)) {
        return false;
    }
    int len = std::snprintf(out, cap, "%llu %s%s", n, row->unit, n == 1 ? "" : "s");
    return len >= 0 && static_cast<size_t>(len) < cap;
}

// A refused value. Where the last one of its letter decides, what holds
// is that one's value, or the row's default when it was refused too.
static void number_refused(const Option &option, const std::vector<Option> &options) {
    const OptionSpec *row = option.row;
    const Option *last = &option;
    for (const Option &other : options) {
        if (other.row == row && row->policy == OPTION_LAST_DECIDES) {
            last = &other;
        }
    }
    const char *bounds = option.bounds != nullptr ? option.bounds : row->bounds;
    char held[PERIOD_NAME_CAP + 32];
    if (last->refusal != REFUSAL_NONE || !value_words(row, last->value, held, sizeof held)) {
        message_line("quorvel: -%c: \"%s\" is not %s; %s\n", row->letter, option.value, bounds,
                     row->refused);
        return;
    }
    message_line("quorvel: -%c: \"%s\" is not %s; the last -%c %s %s\n", row->letter, option.value,
                 bounds, row->letter, row->last_does, held);
}

static void refusal_tell(const Option &option, const std::vector<Option> &options) {
    const OptionSpec *row = option.row;
    switch (option.refusal) {
    case REFUSAL_NONE:
        break;
    case REFUSAL_TOO_LONG:
        message_line("quorvel: -%c: the value is longer than %d characters; %s\n", row->letter,
                     static_cast<int>(row->cap) - 1, row->refused);
        break;
    case REFUSAL_EMPTY:
        message_line("quorvel: -%c: no file is named; %s\n", row->letter, row->refused);
        break;
    case REFUSAL_OWN_FILE:
        message_line("quorvel: -%c: %s%s is %s; %s\n", row->letter, option.value, option.own_suffix,
                     option.own, row->refused);
        break;
    case REFUSAL_NUMBER:
        number_refused(option, options);
        break;
    case REFUSAL_TEMPLATE:
        message_line("quorvel: -%c: %s; %s\n", row->letter, option.why.c_str(), row->refused);
        break;
    }
}

void options_carry_out(Run *run, std::vector<Option> *options) {
    run->options = options;
    for (Option &option : *options) {
        if (option.row == nullptr) {
            option_diagnostic(option, run->argv0);
            if (!run->quiet) {
                usage_write();
            }
            run->refused = true;
            continue;
        }
        if (option.refusal != REFUSAL_NONE) {
            refusal_tell(option, *options);
            run->refused = true;
        }
        if (option.row->carry_out != nullptr) {
            option.row->carry_out(run, &option);
        }
    }
    run->options = nullptr;
}
