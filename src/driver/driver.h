// Program driver: the run sequence of one invocation.
//
// A run shows the banner, derives the program directory from argv[0] and
// opens the store there, sets the default bulletin paths and trailer, reads
// the options once, checks for a first entry, carries out the options in
// command-line order and ends by sorting the entry file and rewriting both
// bulletins from one list of the entries. The settings and the options are
// the run's own; nothing here is process-wide. Nothing here throws.
#pragma once

enum {
    PROGRAM_DIR_CAP = 96,  // directory prefix of argv[0] and its terminator
    ANSI_PATH_CAP = 92,    // 91 characters and the terminator
    ASCII_PATH_CAP = 96,   // 95 characters and the terminator
    TRAILER_CAP = 64,      // 63 characters and the terminator
};

// Exit statuses. Status 1 belongs to the terminal layer: the inactivity
// limit, or a terminal that hung up during a wait.
enum {
    EXIT_REFUSED = 2,      // an argument was refused, or a tag matched no entry
    EXIT_NOT_WRITTEN = 3,  // a file could not be written (wins over EXIT_REFUSED)
    EXIT_NO_TERMINAL = 4,  // the editor was to run without a terminal; nothing was done
};

// Shortens path in place to everything up to and including its last "/".
// No "/" gives the empty text; a path whose only "/" comes first gives "/".
void dirname_in_place(char *path);

// Writes the usage text straight to standard output (not through show).
void usage();

// Writes the text of --help to standard output: every option on a line of
// its own, the exit statuses, and the command that shows the manual page
// for the way the running executable was installed (argv0 is its path as
// started, for when the system cannot say where it is).
void help_write(const char *argv0);

// The whole run for the given command line; returns the exit status.
int run_main(int argc, char **argv);
