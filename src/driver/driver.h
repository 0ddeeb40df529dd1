// Program driver: the run sequence of one invocation.
//
// A run shows the banner, derives the program directory from argv[0], sets
// the default bulletin paths and trailer, checks for a first entry, carries
// out the options in command-line order and ends by sorting the entry file
// and rewriting both bulletins. The driver owns RunSettings; the store and
// the bulletin writers read it. Nothing here allocates or throws.
#pragma once

enum {
    PROGRAM_DIR_CAP = 96,     // directory prefix of argv[0] and its terminator
    PROGRAM_DIR_USABLE = 76,  // longest prefix that leaves room for "quorvel.dat.tmp" in 92 bytes
    ANSI_PATH_CAP = 92,       // 91 characters and the terminator
    ASCII_PATH_CAP = 96,      // 95 characters and the terminator
    TRAILER_CAP = 64,         // 63 characters and the terminator
};

// Exit statuses. Status 1 belongs to the terminal layer's inactivity exit.
enum { EXIT_REFUSED = 2 };  // an argument did not fit its capacity

struct RunSettings {
    char program_dir[PROGRAM_DIR_CAP];  // ends in "/" or is empty
    char ansi_path[ANSI_PATH_CAP];
    char ascii_path[ASCII_PATH_CAP];
    char trailer[TRAILER_CAP];
};

extern RunSettings run_settings;

// Shortens path in place to everything up to and including its last "/".
// No "/" gives the empty text; a path whose only "/" comes first gives "/".
void dirname(char *path);

// Writes the usage text straight to standard output (not through show).
void usage();

// The whole run for the given command line; returns the exit status.
int run_main(int argc, char **argv);
