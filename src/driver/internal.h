// What the driver's files share, and what its tests reach into besides the
// run itself. Nothing outside driver/ includes this but tests.
#pragma once

#include <limits.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "failure/failure.h"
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

// values.cpp: the numbers of -m, -w and -d. Each is false for anything
// but digits within its bounds.
enum : long long { SECONDS_MAX = 2147483647 };  // keeps the history's sums exact in 64 bits
// -m: from 1 up, saturating at SIZE_MAX (a number past any list lists every
// entry).
bool listed_max_parse(const char *value, size_t *n);
// -w: from 1 to WINDOW_DAYS_MAX.
bool window_parse(const char *value, int *days);
// -d: from 0 to SECONDS_MAX.
bool seconds_parse(const char *value, long long *seconds);

// Writes the text of --help to standard output: every option on a line of
// its own, the exit statuses, and the command that shows the manual page
// for the way the running executable was installed (argv0 is its path as
// started, for when the system cannot say where it is).
void help_write(const char *argv0);

// ---------------------------------------------------------------------------
// report.cpp: the run's one report.

enum {
    WINDOW_DAYS_MAX = 36500,  // -w: a hundred years
    PLAYERS_BASE_CAP = 88,    // -U BASE: 87 characters, so that BASE.ans fits a path of 91
};

// The plays a run counted: the tags as counted (code page 437), the time
// of its first count, the caller's name from the drop file ("" unknown)
// and the time in the door (negative: unknown).
struct RunPlays {
    std::vector<const char *> tags;
    long long at = 0;
    const char *caller_name = "";
    long long seconds = -1;
};

// What the run read of the history, before its lock.
struct ReportRead {
    HistoryState state = HISTORY_NOT_ASKED;
    ReportHistory history;
    Failure failure = {};  // HISTORY_UNREAD: why
};

// Builds *report as request asks: loads the tally (under the caller's
// lock, so that the report is one state of it), joins the history's
// figures read (read->history, which takes the run's own plays first),
// ranks the lines of a period by their plays in it, and ranks the players.
void report_build(const ReportRequest *request, ReportRead *read, const RunPlays *own,
                  Report *report);

// ---------------------------------------------------------------------------
// outputs.cpp: the history read for the report, and the report's outputs.

// The period of the last days days before now ([now - days, on)), or all
// time for days 0.
Period period_of_days(int64_t now, int days);

// Reads what request asks of the history at path, with no lock held: the
// caller (when not null) the run's own. Nothing is read when the request
// asks for no history.
void report_read(const ReportRequest *request, const char *path, const ReportCaller *caller,
                 ReportRead *read);

// What a run writes from its report, each output unless its path is null:
// the door bulletins (of the period or of all time), the players'
// bulletins BASE.ans and BASE.asc, the feed.
struct RunOutputs {
    const char *ansi_path = nullptr;
    const char *ascii_path = nullptr;
    const char *players_base = nullptr;
    const char *json_path = nullptr;
    const char *trailer = "";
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
// *pending. A history that could not be read is told first: the door
// bulletins of a period and the players' bulletins are not written then,
// and the feed is written without the history's keys. Failures are told
// as they happen. False when anything failed (the status is then
// EXIT_NOT_WRITTEN).
bool outputs_write(const RunOutputs *outputs, const Report *report,
                   std::vector<PendingOutput> *pending);
// Writes the pending outputs; false when one failed (told).
bool outputs_pending_write(const std::vector<PendingOutput> *pending);

// ---------------------------------------------------------------------------
// check.cpp: --check and --repair.

// Checks the history at db_path and tells on standard output what it
// found (with repair: mends the summaries and their triggers first, and
// tells what it mended). program is the path a sysop runs quorvel by, for
// the hint. EXIT_NOT_WRITTEN when the history is not whole afterwards or
// could not be read (told on standard error), 0 when it is whole or there
// is none.
int check_run(const char *db_path, const char *program, bool repair);

// Tells on standard error what a door run's commit found (history.h's
// HistoryNotes); program is the path quorvel was run by, for the hint.
// False when the history is no longer whole (the run's status is then
// EXIT_NOT_WRITTEN).
struct HistoryNotes;
bool notes_tell(const HistoryNotes *notes, const char *program);
