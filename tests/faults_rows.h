// The row tables of the fault tests (faults_test, faults_command_test): a
// program directory set up, one run of the built executable, and what the
// run must have said and left behind; with the setups and checks the rows
// are made of.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "harness/fixture.h"
#include "harness/process.h"

// A door run with no door list: nothing is counted, and the status says so.
inline const std::string NO_LIST =
    "quorvel: there is no door list in {dir} yet, so nothing is counted; run {dir}quorvel -e to "
    "set one up\n"
    "quorvel: the door list is kept in the directory of the path quorvel was started by; a "
    "symbolic link to quorvel in another directory starts a door list of its own there\n";
inline const std::string NO_TERMINAL =
    "quorvel: the editor needs a terminal; run {dir}quorvel -e on one\n";
inline const std::string MENU_PROMPT =
    "\x1b[1;34;40mCommand (\x1b[1;37;40m?=Help, Q=Quit\x1b[1;34;40m): \x1b[1;37;40m";
inline const uid_t NOBODY = 65534;
// What the editor would act on if it read keys from a pipe.
inline const std::string PIPED_KEYS = "dq\nQ";

// "{dir}" stands for the program directory; "{pathNN}" for a path of NN
// characters in it.
inline std::string replace_dir(std::string text, const std::string &dir) {
    size_t at;
    while ((at = text.find("{path")) != std::string::npos) {
        size_t len = std::stoul(text.substr(at + 5, 2));
        text.replace(at, 8, dir + std::string(len - dir.size(), 'f'));
    }
    while ((at = text.find("{dir}")) != std::string::npos) {
        text.replace(at, 5, dir);
    }
    return text;
}

inline mode_t mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

inline bool has(const std::string &text, const std::string &piece) {
    return text.find(piece) != std::string::npos;
}

// A tag that fills its field.
inline const std::string TAG20(20, 'T');

inline const std::vector<Entry> ABC = {{"A", "Alpha", 1}, {"B", "Beta", 5}, {"C", "Gamma", 3}};
inline const std::vector<Entry> ABC_SORTED = {
    {"B", "Beta", 5}, {"C", "Gamma", 3}, {"A", "Alpha", 1}};

// Something done to the program directory, whose path (ending in "/") it
// is given: a setup before the run or a check after it.
using DirStep = std::function<void(const std::string &dir)>;

enum RowFlags : unsigned {
    AS_NOBODY = 2,   // runs as uid 65534 in a directory of its own (needs root)
    NEEDS_ROOT = 4,  // the setup needs root (chown)
};

// One row of a table: a program directory set up, one run, and what the
// run must have said and left behind. The columns, in order:
//
//   name     the row's name, and its test's for a row that waits
//   setup    makes the files of the program directory
//   args     the arguments; "{dir}" is the program directory and "{pathNN}"
//            a path of NN characters in it
//   status   the exit status
//   err      the whole of standard error ("{dir}" as in args)
//   out_has  a piece of standard output, "" for none required
//   check    looks at the program directory afterwards
//   flags    RowFlags, 0 when left out
//   in       standard input, /dev/null when left out
struct Row {
    const char *name;
    DirStep setup;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out_has;
    DirStep check;
    unsigned flags = 0;
    Stdin in = Stdin::DEV_NULL;
};

inline void run_row(const Row &row) {
    SCOPED_TRACE(row.name);
    if ((row.flags & (AS_NOBODY | NEEDS_ROOT)) && geteuid() != 0) {
        std::printf("%s: skipped, needs root to drop to another user\n", row.name);
        return;
    }
    ProgramDir dir;
    if ((row.flags & AS_NOBODY) && chown(dir.path().c_str(), NOBODY, NOBODY) != 0) {
        ADD_FAILURE() << "cannot give the program directory to uid " << NOBODY;
    }
    Launch l;
    l.program = dir.program;
    l.args = row.args;
    l.as_nobody = (row.flags & AS_NOBODY) != 0;
    l.in = row.in;
    l.keys = PIPED_KEYS;
    for (std::string &arg : l.args) {
        arg = replace_dir(arg, dir.path());
    }
    row.setup(dir.path());
    RunResult o = launch(l);
    EXPECT_EQ(o.status, row.status) << "stdout: " << escape_bytes(o.out);
    EXPECT_EQ(o.err, replace_dir(row.err, dir.path()));
    if (!row.out_has.empty()) {
        EXPECT_TRUE(has(o.out, replace_dir(row.out_has, dir.path()))) << escape_bytes(o.out);
    }
    row.check(dir.path());
}

// Checks on the files afterwards.
inline DirStep dat_is(const std::string &bytes, bool bulletins) {
    return [bytes, bulletins](const std::string &dir) {
        EXPECT_EQ(escape_bytes(read_file(dir + "quorvel.dat")), escape_bytes(bytes));
        EXPECT_EQ(file_exists(dir + "quorvel.asc"), bulletins);
        EXPECT_EQ(file_exists(dir + "quorvel.ans"), bulletins);
        EXPECT_FALSE(file_exists(dir + "quorvel.dat.tmp"));
    };
}

// The file name is of type kind (S_IFDIR, S_IFIFO, S_IFLNK and so on).
inline DirStep kind_is(const std::string &name, mode_t kind) {
    return [name, kind](const std::string &dir) {
        EXPECT_EQ(mode_of(dir + name) & S_IFMT, kind) << name;
    };
}

// Setups.
inline DirStep put_file(const std::string &name, const std::string &bytes) {
    return [name, bytes](const std::string &dir) { write_file(dir + name, bytes); };
}

inline DirStep write_dat(const std::string &bytes) {
    return put_file("quorvel.dat", bytes);
}

// The entry file with permission bits mode.
inline DirStep write_dat(const std::string &bytes, mode_t mode) {
    return [bytes, mode](const std::string &dir) {
        write_file(dir + "quorvel.dat", bytes);
        chmod((dir + "quorvel.dat").c_str(), mode);
    };
}

inline DirStep make_dir(const std::string &name) {
    return [name](const std::string &dir) { mkdir((dir + name).c_str(), 0755); };
}

inline DirStep make_fifo(const std::string &name) {
    return [name](const std::string &dir) { mkfifo((dir + name).c_str(), 0644); };
}

inline DirStep make_link(const std::string &name, const std::string &target) {
    return
        [name, target](const std::string &dir) { symlink(target.c_str(), (dir + name).c_str()); };
}

inline DirStep both(const DirStep &first, const DirStep &second) {
    return [first, second](const std::string &dir) {
        first(dir);
        second(dir);
    };
}

inline std::string asc_of(const std::string &dir) {
    return read_file(dir + "quorvel.asc");
}
