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

// The whole run for the given command line; returns the exit status.
int run_main(int argc, char **argv);
