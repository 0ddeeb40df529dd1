// Program driver: the run sequence of one invocation.
//
// A run shows the banner (unless it is quiet: -q, or a door-list command
// such as --add), derives the program directory from argv[0] and opens the
// store there, sets the default bulletin paths and trailer, reads the
// options once, checks for a first entry, carries out the options in
// command-line order and ends by sorting the entry file and rewriting both
// bulletins from one list of the entries (not after options that write
// nothing: -q, --list). The settings and the options are
// the run's own; nothing here is process-wide. Nothing here throws.
#pragma once

enum {
    PROGRAM_DIR_CAP = 96,  // directory prefix of argv[0] and its terminator
    ANSI_PATH_CAP = 92,    // 91 characters and the terminator
    ASCII_PATH_CAP = 96,   // 95 characters and the terminator
    TRAILER_CAP = 64,      // 63 characters and the terminator
    JSON_PATH_CAP = 92,    // the JSON feed's path: 91 characters, as the ANSI bulletin's
};

// Exit statuses. Status 1 belongs to the terminal layer: the inactivity
// limit, or a terminal that hung up during a wait.
enum {
    EXIT_REFUSED = 2,      // an argument was refused, or a tag matched no entry
    EXIT_NOT_WRITTEN = 3,  // a file could not be written (wins over EXIT_REFUSED)
    EXIT_NO_TERMINAL = 4,  // the editor was to run without a terminal; nothing was done
};

// The whole run for the given command line; returns the exit status.
int run_main(int argc, char **argv);

// The program's one answer to memory that cannot be had, for
// std::set_new_handler: the terminal put back, "quorvel: out of memory;
// the run stops here" on standard error, and the process ends with
// EXIT_NOT_WRITTEN. Every allocation of the program is an operator new, so
// no call anywhere comes back without its memory. Nothing is lost by
// ending there: a change goes to its file at once, a whole-file rewrite is
// a temporary file renamed over the old one (a temporary file left behind
// is removed by the next run), and the lock goes with the process.
[[noreturn]] void run_out_of_memory();
