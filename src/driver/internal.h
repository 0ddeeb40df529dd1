// What the driver's files share, and what its tests reach into besides the
// run itself. Nothing outside driver/ includes this but tests.
#pragma once

#include <getopt.h>
#include <limits.h>

#include <cstddef>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "failure/failure.h"
#include "history/history.h"
#include "report/report.h"

// ---------------------------------------------------------------------------
// names.cpp: how the run names its directory and itself.

// Shortens path in place to everything up to and including its last "/".
// No "/" gives the empty text; a path whose only "/" comes first gives "/".
void dirname_in_place(char *path);

// How the run's messages name the program directory and the program: the
// directory made absolute, so that a sysop can act on a message wherever
// the run was started from. Worked out only when a message needs them (a
// door run makes no system call for them).
struct Names {
    const char *program_dir;     // as the run has it: "" or ending in "/"
    const char *argv0;           // or null
    bool ready;                  // dir and program are worked out
    char dir[PATH_MAX + 1];      // ends in "/"
    char program[PATH_MAX + 1];  // the full path to run the program by
};

// The names, worked out on the first call.
const Names *names_ready(Names *names);

// ---------------------------------------------------------------------------
// dropfile.cpp: the caller, from the drop file the BBS wrote for the door.
//
// The kind of file is told by its name, in any case: DOOR.SYS, DOOR32.SYS,
// DORINFOn.DEF (n a node number, or a letter for a node that stays
// unknown) and CHAIN.TXT; then each value is taken from its line number,
// trimmed of spaces and tabs. A line that is missing or empty gives
// nothing. Line ends may be CRLF, LF or both in one file, and the last line
// may have none. Only a regular file is read (opened without blocking, so a
// FIFO or a terminal never stalls the run, and through no link that the
// rule of files.h refuses), at most 64 KiB of it.
//
// The file is read once and closed before dropfile_read returns; no
// memory is allocated.

enum {
    CALLER_NAME_CAP = 128,           // 127 bytes of the name and the terminator
    DROPFILE_MAX = 64 * 1024,        // a larger file is not a drop file
    CALLER_NUMBER_MAX = 2147483647,  // larger numbers are not trusted
};

// What the drop file says about the caller: 0 for a number it does not
// give (or gives as anything but a whole number from 1 to
// CALLER_NUMBER_MAX), "" for a name it does not give. The name holds the
// file's own bytes (code page 437), cut to CALLER_NAME_CAP - 1 bytes when
// longer, always terminated, and never holds a control byte (a tab inside
// it becomes a space).
struct Caller {
    long long node;
    long long user_number;
    char name[CALLER_NAME_CAP];
};

// Fills caller from the drop file at path. True when path names a drop
// file and it was read (any of its values may still be unknown). False
// when it cannot be read or is not a drop file: caller is then all unknown
// and reason (capacity reason_cap, always terminated when reason_cap > 0)
// holds why, as an errno text ("No such file or directory") or a short
// phrase ("not a regular file", "not a drop file (...)").
bool dropfile_read(const char *path, Caller *caller, char *reason, size_t reason_cap);

// values.cpp: the numbers options take.

enum : long long { SECONDS_MAX = 2147483647 };  // keeps the history's sums exact in 64 bits

// A whole number from min to max written in decimal digits alone (leading
// zeros allowed), into *n. Past max it is refused, or with saturate it is
// max (a number past any list lists every entry). False for anything else.
bool number_parse(const char *value, unsigned long long min, unsigned long long max, bool saturate,
                  unsigned long long *n);

// ---------------------------------------------------------------------------
// period.cpp: the periods of -w.

enum { PERIOD_YEAR_MIN = 1000 };  // a year is four digits, 1000 to 9999

enum PeriodKind { PERIOD_ALL, PERIOD_DAYS, PERIOD_YEAR, PERIOD_MONTH, PERIOD_DAY };

// A period as -w gave it, before the run's time makes it seconds.
struct PeriodSpec {
    PeriodKind kind = PERIOD_ALL;
    int days = 0;                      // PERIOD_DAYS
    int year = 0, month = 0, day = 0;  // a calendar period's first day
};

enum PeriodParse {
    PERIOD_PARSED,
    PERIOD_BAD_DAYS,  // neither a whole number of days from 1 to WINDOW_DAYS_MAX nor a year
    PERIOD_BAD_DATE,  // four digits and a dash, but no month or day of the years 1000 to 9999
};

// -w's value: DAYS (digits alone, 1 to WINDOW_DAYS_MAX; four digits from
// 1000 up are a year instead), YYYY, YYYY-MM or YYYY-MM-DD.
PeriodParse period_parse(const char *value, PeriodSpec *asked);
// What the outputs call the period ("Last 30 days", "December 2026"), into
// out (capacity cap); false when it was cut.
bool period_words(const PeriodSpec *asked, char *out, size_t cap);
// The seconds of the period: the last days days before now on, or the
// calendar period from its first local midnight (TZ) to the first one after
// it, exact across daylight-saving changes.
Period period_make(const PeriodSpec *asked, int64_t now);
// The period of the last days days before now ([now - days, on)), or all
// time for days 0.
Period period_of_days(int64_t now, int days);

// ---------------------------------------------------------------------------
// rules.cpp: the rules file, quorvel.conf (the format is told there).

enum {
    RULES_FILE_MAX = 64 * 1024,  // a larger file is no rules file
    RULES_LINE_SHOWN = 60,       // bytes of a line a message shows
};

// A line that is no rule: its number from 1, its text (UTF-8) and why.
struct RuleFault {
    int line;
    std::string text;
    const char *why;
};

// The rules of the len bytes of a rules file into *rules (emptied first),
// each once (a name repeated in another case of A-Z once), the last
// minimum holding; the lines that are no rule into *faults.
void rules_parse(const char *bytes, size_t len, PlayRules *rules, std::vector<RuleFault> *faults);

enum RulesRead {
    RULES_FINE,    // read (or there is none: no rule)
    RULES_TOLD,    // read, and lines that are no rule were told; the others hold
    RULES_UNREAD,  // it could not be read, which was told; no rule holds
};

// Reads the rules file at path (through links the files layer allows)
// into *rules; messages name it in the directory names gives.
RulesRead rules_read(const char *path, Names *names, PlayRules *rules);

// Writes the text of --help to standard output: every option of the
// table on a line of its own, the exit statuses, and the command that
// shows the manual page for the way the running executable was installed
// (argv0 is its path as started, for when the system cannot say where it
// is). 0, the status of the run.
int help_write(const char *argv0);

// ---------------------------------------------------------------------------
// report.cpp: the run's one report.

enum {
    WINDOW_DAYS_MAX = 36500,       // -w: a hundred years
    PLAYERS_BASE_CAP = 88,         // -U BASE: 87 characters, so that BASE.ans fits a path of 91
    TEMPLATE_PATH_CAP = PATH_MAX,  // -T TEMPLATE: any path the system can name
};

// The plays a run counted: the tags as counted (code page 437), the time
// of its first count, the caller's user number and name from the drop file
// (0 and "" unknown) and the time in the door (negative: unknown).
struct RunPlays {
    std::vector<const char *> tags;
    long long at = 0;
    long long user_number = 0;  // the caller's, from the drop file; 0 unknown
    const char *caller_name = "";
    long long seconds = -1;
};

// What the run read of the history, before its lock.
struct ReportRead {
    HistoryState state = HISTORY_NOT_ASKED;
    ReportHistory history;
    Failure failure = {};  // HISTORY_UNREAD: why
    // The players' ranking is read once the tally is, in the same read
    // transaction: the reader stays open for it (not owned; null otherwise).
    HistoryReader *reader = nullptr;
};

// Builds *report as request asks: loads the tally (under the caller's
// lock, so that the report is one state of it), joins the history's
// figures read (read->history, which takes the run's own plays first),
// ranks the lines of a period by their plays in it, and ranks the players.
void report_build(const ReportRequest *request, ReportRead *read, const RunPlays *own,
                  Report *report);

// ---------------------------------------------------------------------------
// outputs.cpp: the history read for the report, and the report's outputs.

// Whether request asks for a view of the history: a period, the feed's
// figures or the players.
bool report_needs_history(const ReportRequest *request);

// Reads what request asks of the history at path, with no lock held: the
// caller (when not null) the run's own. Nothing is read when the request
// asks for no history. A door run (door_run) leaves the summaries' longer
// work to runs of the sysop's and cron's, which bring them up to date
// first. When the players are asked, reader stays open in its read
// transaction for the ranking (read->reader); the caller closes it.
void report_read(const ReportRequest *request, const char *path, const ReportCaller *caller,
                 bool door_run, HistoryReader *reader, ReportRead *read);

// What a run writes from its report, each output unless its path is null:
// the door bulletins (of the period or of all time), the players'
// bulletins BASE.ans and BASE.asc, the feed.
struct RunOutputs {
    const char *ansi_path = nullptr;
    const char *ascii_path = nullptr;
    const char *players_base = nullptr;
    const char *json_path = nullptr;
    const char *trailer = "";
    const std::vector<struct RunTemplate> *templates = nullptr;  // -T, each its bulletin
};

// A template of -T, read and checked: the bulletin it writes is its path
// without ".tpl".
struct RunTemplate {
    std::string path;
    std::string output;
    std::string text;    // its bytes, at most TEMPLATE_MAX
    unsigned needs = 0;  // what its fields need of the history (bulletin.h)
};

// The bytes of an output that is no regular file (a FIFO, a device), kept
// to be written once the run's lock is let go, so that a reader that never
// drains it cannot hold up every node.
struct PendingOutput {
    std::string path;
    std::string bytes;
};

// Renders every output of report and writes those that are regular files
// (or not there yet) at once, under the caller's lock; the others go to
// *pending. A tally that could not be read is told, and nothing is
// written. A history that could not be read is told first: the door
// bulletins of a period and the players' bulletins are not written then,
// and the feed is written without the history's keys. Failures are told
// as they happen. False when anything failed (the status is then
// EXIT_NOT_WRITTEN). A template whose bulletin would be too large is
// told and *refused set (EXIT_REFUSED), and nothing written for it.
bool outputs_write(const RunOutputs *outputs, const Report *report,
                   std::vector<PendingOutput> *pending, bool *refused);
// Writes the pending outputs; false when one failed (told).
bool outputs_pending_write(const std::vector<PendingOutput> *pending);

// ---------------------------------------------------------------------------
// The run: what its options set and what they change as they are carried
// out (driver.cpp and options.cpp).

struct Option;

// Where the files go, made from argv[0] and the options that name them.
struct RunSettings {
    char program_dir[PROGRAM_DIR_CAP];  // ends in "/" or is empty
    char ansi_path[ANSI_PATH_CAP];
    char ascii_path[ASCII_PATH_CAP];
    char trailer[TRAILER_CAP];
    char json_path[JSON_PATH_CAP];        // "" unless -j names the JSON feed
    size_t listed_max;                    // entries a bulletin lists (-m); 0 lists all
    PeriodSpec window;                    // -w: the views' period; PERIOD_ALL for all time
    RankKey rank;                         // -k: what a period is ranked by
    const Option *rank_option;            // the -k that decided it, or null
    char players_base[PLAYERS_BASE_CAP];  // -U: "" or the players' bulletins' BASE
    bool skip_ansi;                       // the last -a was refused: no ANSI bulletin
    bool skip_ascii;                      // likewise for -s
    bool skip_json;                       // likewise for -j
    bool skip_players;                    // likewise for -U
    bool sort;                            // cleared by -n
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

struct Option;

struct Run {
    const char *argv0 = nullptr;  // or null
    RunSettings settings;
    Names names;
    bool held = false;       // the run holds the store's lock throughout
    bool quiet = false;      // -q or a door-list command: the screen's bytes are left out
    bool listing = false;    // a --list is among the options
    bool list_json = false;  // --json: --list writes JSON
    int charset = -1;        // the locale's, for the door-list commands: 1 UTF-8, 0 not, -1 unread
    bool refused = false;    // an argument refused or a tag unknown: EXIT_REFUSED
    bool not_written = false;  // a file could not be written: EXIT_NOT_WRITTEN
    RunHistory history;
    ReportRequest request;                   // what the history was asked, at the run's time
    ReportRead read;                         // and what it gave
    HistoryReader reader;                    // open from the read to the report's build
    std::vector<PendingOutput> pending;      // outputs written once the lock is let go
    std::vector<RunTemplate> templates;      // -T, in the order given, those accepted
    std::vector<Option> *options = nullptr;  // the command line's, while they are carried out
};

// ---------------------------------------------------------------------------
// options.cpp: the one table of options.
//
// Every option is one row: its letter (or long name), how its value is
// taken, whether the last one decides, its --help line, and its handlers.
// The getopt string, the long options, --help (help.cpp), the refusals and
// their messages come from the table, and so do the tests of the manual
// page and --help and the fuzzer of the command line.
//
// A run takes its options in two passes. options_settle, before anything
// is carried out (and before the lock is taken), puts every value in its
// place, silently: the last -a, -s, -j, -U, -u, -m, -w and -d decide, a -p
// that does not fit leaves the trailer as it was. options_carry_out then
// goes through them in the order given: it carries out -t, -e, -r and the
// rest, and tells each refused value where it stands, naming what holds.

enum OptionValue {
    VALUE_NONE,    // takes no value
    VALUE_TEXT,    // a text (or a path) of at most cap - 1 characters (cap 0: any)
    VALUE_NUMBER,  // a whole number from min to max, digits only
    VALUE_PAIR,    // two texts: the option's value and the argument after it (long options)
};

// What an option makes of the whole run, beside its own work.
enum OptionTrait : unsigned {
    // Nothing of the screen goes to standard output: no clear, banner, usage
    // text or line end, and a failed write is told without a pause. What the
    // run is asked to write there (--list, a bulletin on /dev/stdout) still
    // is. A quiet run never opens the editor for a first entry.
    TRAIT_QUIET = 1,
    // A run of such options alone changes nothing and writes no bulletin.
    TRAIT_WRITES_NOTHING = 2,
    // Changes the door list as the editor does: the run takes the lock for
    // each change rather than throughout, and reads the history after its
    // options, so that its outputs show the history as the changes left it.
    TRAIT_CHANGES_LIST = 4,
    // May start a door list where there is none: such a run is no first use.
    TRAIT_STARTS_LIST = 8,
};

enum OptionPolicy {
    OPTION_EACH,          // each is carried out where it stands (-t, -e, -r)
    OPTION_LAST_DECIDES,  // the last one decides; a refused one says what holds then
};

// Why settling refused a value.
enum Refusal {
    REFUSAL_NONE,
    REFUSAL_TOO_LONG,  // longer than the row's cap allows
    REFUSAL_EMPTY,     // no file is named
    REFUSAL_OWN_FILE,  // a path of the program's own files
    REFUSAL_NUMBER,    // no value within the row's bounds: a number, a period, a word
    REFUSAL_TEMPLATE,  // a template refused: Option::why says why
};

struct OptionSpec;

// One option as the command line gave it.
struct Option {
    const OptionSpec *row;         // its row; null for an option the table lacks
    char fault;                    // 0, or ':' a value missing, '?' an unknown letter, '-' an
                                   // unknown long option
    char letter;                   // the letter as typed
    const char *value;             // its value, the unknown long option's text (for a long
                                   // option that lacks its value: its name), or null
    const char *value2 = nullptr;  // VALUE_PAIR: the second value
    Refusal refusal = REFUSAL_NONE;
    const char *own = nullptr;     // REFUSAL_OWN_FILE: what the path is
    const char *own_suffix = "";   // and what the value's path ends in (-U)
    const char *bounds = nullptr;  // REFUSAL_NUMBER: the bounds in words, where not the row's
    bool counted = false;          // a -t whose use was counted
    std::string why{};             // REFUSAL_TEMPLATE: the template and what is wrong with it
    // A counted -t's door renamed later in the run: value points here, so
    // that the use is recorded under the tag its door has now.
    char tag_now[REPORT_TAG_MAX + 1] = "";
};

struct OptionSpec {
    char letter;       // 0 for a long option alone
    const char *name;  // the long name without "--", or null
    OptionValue value;
    size_t cap;                   // VALUE_TEXT: the capacity, its terminator included
    unsigned long long min, max;  // VALUE_NUMBER: the bounds
    bool saturates;               // VALUE_NUMBER: a number past max is max
    OptionPolicy policy;
    const char *arg;   // the value's name in --help ("tag"), or null
    const char *help;  // --help's text of it, "\n" between its lines
    // What a refused value leaves ("that bulletin is not written"); with
    // OPTION_LAST_DECIDES a number's bounds in words ("a whole number from
    // 1 up"), what holds without one ("every door is listed"), and what the
    // last one does ("lists at most", "door", as in "the last -m lists at
    // most 3 doors").
    const char *refused;
    const char *bounds;
    const char *last_does;
    const char *unit;
    // A valid value in words for that message ("December 2026"), into out
    // (capacity cap); false for a value that is not valid. Null: a number
    // of units ("3 doors").
    bool (*words)(const char *value, char *out, size_t cap);
    // Puts the value in its place (null: nothing to settle); false refuses
    // it, with option->refusal saying why.
    bool (*settle)(Run *run, Option *option);
    // Carries it out where it stands (null: nothing to do then).
    void (*carry_out)(Run *run, Option *option);
    // An answer instead of a run (--help, --version, --check): the exit
    // status. It is given every option of the command line.
    int (*answer)(const char *argv0, const std::vector<Option> &options);
    unsigned traits = 0;  // OptionTrait bits
};

// The rows, in the order --help lists them.
extern const OptionSpec OPTION_TABLE[];
extern const size_t OPTION_COUNT;

// The getopt string and the long options of the table.
const char *options_short();
const struct option *options_long();

// Every option of the command line, in the order getopt returns them, and
// the words that are neither an option nor an option's value (getopt moves
// them behind the options, and "--" ends the options).
std::vector<Option> options_read(int argc, char **argv, std::vector<const char *> *words);
// The first option of row's letter among options, or null.
const Option *options_find(const std::vector<Option> &options, char letter);
// The first option that answers instead of a run (--help, --version), or null.
const Option *options_answer(const std::vector<Option> &options);
// Whether any option has trait; whether every option has it (true for none).
bool options_any(const std::vector<Option> &options, OptionTrait trait);
bool options_all(const std::vector<Option> &options, OptionTrait trait);

// The first pass: every value in its place, silently; the drop file read.
void options_settle(Run *run, std::vector<Option> *options);
// The second pass, in the order given.
void options_carry_out(Run *run, std::vector<Option> *options);

// Shows a failed store change, if it failed, and remembers it for the
// status; a run that holds the lock lets it go for the message, which waits
// for a key.
void run_report(Run *run, const Failure *failure);

// The usage text, straight to standard output.
void usage_write();

// What path is of the program's own files: the executable (by any name:
// links and hard links too), one of the store's files, or null for none.
const char *own_file_of(const char *path);

// ---------------------------------------------------------------------------
// templates.cpp: -T TEMPLATE.

// Settles one -T: a path ending in ".tpl" whose bulletin (the path without
// it) is none of the program's own files, read whole by the link rule (at
// most TEMPLATE_MAX bytes of a regular file) and checked; it joins
// run->templates. False refuses it, with option->why saying why.
bool template_settle(Run *run, Option *option);

// ---------------------------------------------------------------------------
// doors.cpp: the door-list commands, the table's handlers of --add,
// --rename, --name, --delete, --set and --list.
//
// Each works as the editor does: a door is named by its tag (the first
// entry with it, the one door runs count), each change holds the lock from
// its look at the list to its write, a tag another door has is refused,
// a rename carries the door's rows of the play history along, and a write
// that fails is told (status EXIT_NOT_WRITTEN). Tags and names are taken
// in the locale's character set (UTF-8, or code page 437 bytes) within the
// editor's bounds: a tag of 1 to TAG_MAX characters, a name of 1 to
// DISPLAY_MAX, each character one the editor's text fields take; a count
// of one to five digits. A refused value, or a tag no door has, is told
// with what it leaves, and the command does nothing (EXIT_REFUSED).

void door_add(Run *run, Option *option);
void door_rename(Run *run, Option *option);
void door_name(Run *run, Option *option);
void door_delete(Run *run, Option *option);
void door_set(Run *run, Option *option);
// The list as it stands, to standard output: a line per door in file
// order (tag, display name and count, tab-separated), or with --json a
// JSON array of them. EXIT_NOT_WRITTEN when standard output takes it not.
void door_list(Run *run, Option *option);
// --json without --list is told and refused.
void list_json_carry_out(Run *run, Option *option);

// ---------------------------------------------------------------------------
// home.cpp: the run's settings and its directory, for the run and for
// check.cpp.

// The settings of a run started as argv0: the program directory from it
// and the store opened there, the default paths and trailer. False, told
// on standard error, when the directory is too long.
bool settings_init(RunSettings *settings, const char *argv0);
// True, told on standard error, when the program directory or the program
// may be written by others than the board's user: nothing is done then.
bool home_refused(Names *names);

// ---------------------------------------------------------------------------
// check.cpp: --check and --repair.

// Checks the history at db_path and tells on standard output what it
// found (with repair: mends the summaries and their triggers first, and
// tells what it mended). program is the path a sysop runs quorvel by, for
// the hint. EXIT_NOT_WRITTEN when the history is not whole afterwards or
// could not be read (told on standard error), 0 when it is whole or there
// is none.
int check_run(const char *db_path, const char *program, bool repair);
// --check and --repair as the table's answer: the history of the program
// directory argv0 names, checked (--repair anywhere among options: and
// mended), after the same refusals as a run.
int check_answer(const char *argv0, const std::vector<Option> &options);

// Tells on standard error what a door run's commit found (history.h's
// HistoryNotes); program is the path quorvel was run by, for the hint.
// False when the history is no longer whole (the run's status is then
// EXIT_NOT_WRITTEN).
struct HistoryNotes;
bool notes_tell(const HistoryNotes *notes, const char *program);
