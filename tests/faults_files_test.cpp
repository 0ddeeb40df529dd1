// The files a run writes and reads, as whole runs of the built executable:
// links planted by another user, FIFOs, devices, files with more than one
// name, directories the run may not write, and limits on the process. Each
// row states what the run must say and leave behind; the use is counted and
// the entry file sorted whatever happens to one bulletin or the feed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness/faults.h"
#include "harness/fixture.h"
#include "harness/process.h"

namespace {

const uid_t OTHER = 65534;  // another local user, by number

using DirStep = std::function<void(const std::string &dir)>;

const std::vector<Entry> ABC = {{"A", "Alpha", 1}, {"B", "Beta", 5}, {"C", "Gamma", 3}};
const std::vector<Entry> COUNTED = {{"B", "Beta", 5}, {"C", "Gamma", 3}, {"A", "Alpha", 2}};

std::string replace_dir(std::string text, const std::string &dir) {
    size_t at;
    while ((at = text.find("{dir}")) != std::string::npos) {
        text.replace(at, 5, dir);
    }
    return text;
}

struct stat status_of(const std::string &path) {
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st;
}

bool has(const std::string &text, const std::string &piece) {
    return text.find(piece) != std::string::npos;
}

// Setups and checks.
DirStep put(const std::string &name, const std::string &bytes, mode_t mode = 0644) {
    return [=](const std::string &dir) {
        write_file(dir + name, bytes);
        chmod((dir + name).c_str(), mode);
    };
}

// A symbolic link name -> target, made by the user owner (by number).
DirStep link_by(const std::string &name, const std::string &target, uid_t owner) {
    return [=](const std::string &dir) {
        ASSERT_EQ(symlink(target.c_str(), (dir + name).c_str()), 0) << name;
        ASSERT_EQ(lchown((dir + name).c_str(), owner, owner), 0) << name;
    };
}

DirStep sub_dir(const std::string &name, mode_t mode, uid_t owner) {
    return [=](const std::string &dir) {
        ASSERT_EQ(mkdir((dir + name).c_str(), mode), 0);
        ASSERT_EQ(chown((dir + name).c_str(), owner, owner), 0);
        chmod((dir + name).c_str(), mode);  // past the umask
    };
}

DirStep device(const std::string &name, unsigned minor) {
    return [=](const std::string &dir) {
        ASSERT_EQ(mknod((dir + name).c_str(), S_IFCHR | 0666, makedev(1, minor)), 0);
    };
}

DirStep steps(const std::vector<DirStep> &all) {
    return [all](const std::string &dir) {
        for (const DirStep &step : all) {
            step(dir);
        }
    };
}

DirStep same(const std::string &name, const std::string &bytes) {
    return [=](const std::string &dir) { EXPECT_EQ(read_file(dir + name), bytes) << name; };
}

DirStep is_kind(const std::string &name, mode_t kind) {
    return [=](const std::string &dir) {
        EXPECT_EQ(status_of(dir + name).st_mode & S_IFMT, kind) << name;
    };
}

DirStep holds(const std::string &name, const std::string &piece) {
    return [=](const std::string &dir) {
        EXPECT_TRUE(has(read_file(dir + name), piece)) << name << ": " << read_file(dir + name);
    };
}

// The use counted and sorted in, and no temporary file beside the files.
DirStep counted() {
    return [](const std::string &dir) {
        EXPECT_EQ(read_file(dir + "quorvel.dat"), records_bytes(COUNTED));
        for (const char *name : {"quorvel.dat.tmp", "quorvel.ans.tmp", "quorvel.asc.tmp",
                                 "feed.json.tmp", "sub/doors.json.tmp"}) {
            EXPECT_FALSE(file_exists(dir + name)) << name;
        }
    };
}

const std::string ROWS_HEAD = "Total Door Usage: 10\n";

struct Row {
    const char *name;
    DirStep setup;
    std::vector<std::string> args;  // "{dir}" is the program directory
    int status;
    std::string err;  // the whole of standard error
    DirStep check;
    uid_t uid = 0;  // run as this user (needs root), in a program directory of its own
    std::vector<std::pair<int, unsigned long>> rlimits = {};
    Stdin in = Stdin::DEV_NULL;
    FaultPlan fault = {};  // a call of the run made to fail (harness/faults.h)
};

void run_rows(const std::vector<Row> &rows) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "these rows make files of another user and devices: they need root";
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ProgramDir dir;
        if (row.uid != 0 && chown(dir.path().c_str(), row.uid, row.uid) != 0) {
            ADD_FAILURE() << "cannot give the program directory to uid " << row.uid;
        }
        Launch l;
        l.program = dir.program;
        l.uid = row.uid;
        l.rlimits = row.rlimits;
        l.in = row.in;
        FaultProbe probe;
        if (row.fault.kind >= 0) {
            l.env = probe.env(row.fault);
        }
        for (const std::string &arg : row.args) {
            l.args.push_back(replace_dir(arg, dir.path()));
        }
        write_file(dir.file("quorvel.dat"), records_bytes(ABC));
        chmod(dir.file("quorvel.dat").c_str(), 0666);
        row.setup(dir.path());
        RunResult o = launch(l);
        EXPECT_EQ(o.status, row.status) << escape_bytes(o.out);
        EXPECT_EQ(o.err, replace_dir(row.err, dir.path()));
        row.check(dir.path());
    }
}

const std::string NOT_FOLLOWED = " is a link made by another user; not followed\n";

// A directory only root may enter, holding a file a link must not reach.
const DirStep secret_dir = steps({sub_dir("secret", 0700, 0), put("secret/doors.json", "private")});
// A drop file (DOOR32.SYS) whose caller must never reach the history.
const std::string SECRET_DROP = "2\r\n5\r\n115200\r\nBBS\r\n17\r\nSecret Sysop\r\nSecret Sysop\r\n";

// No byte of text reaches the history's files (the database and its log).
DirStep history_lacks(const std::string &text) {
    return [=](const std::string &dir) {
        for (const char *name : {"quorvel.db", "quorvel.db-wal"}) {
            EXPECT_FALSE(has(read_file(dir + name), text)) << name;
        }
        EXPECT_TRUE(file_exists(dir + "quorvel.db")) << "the use is recorded";
    };
}

// A link another user planted is not followed, wherever it stands: the file
// it names keeps its bytes, the rest of the run is done. A link of the
// user's own, of root or of the directory's owner is followed, and what it
// names is replaced.
TEST(FaultsFiles, LinksPlantedByAnotherUser) {
    const DirStep notes = put("notes.txt", "private", 0600);
    run_rows({
        {"AtTheAnsiBulletin",
         steps({notes, link_by("quorvel.ans", "notes.txt", OTHER)}),
         {"-t", "A"},
         3,
         "quorvel: {dir}quorvel.ans" + NOT_FOLLOWED,
         steps({counted(), same("notes.txt", "private"), is_kind("quorvel.ans", S_IFLNK),
                holds("quorvel.asc", ROWS_HEAD)})},
        {"AtTheAsciiBulletin",
         steps({notes, link_by("quorvel.asc", "notes.txt", OTHER)}),
         {"-t", "A"},
         3,
         "quorvel: {dir}quorvel.asc" + NOT_FOLLOWED,
         steps({counted(), same("notes.txt", "private"),
                holds("quorvel.ans", "Usage: \x1b[1;33m10\n")})},
        {"AtTheFeed",
         steps({notes, link_by("feed.json", "notes.txt", OTHER)}),
         {"-t", "A", "-j", "{dir}feed.json"},
         3,
         "quorvel: {dir}feed.json" + NOT_FOLLOWED,
         steps({counted(), same("notes.txt", "private"), holds("quorvel.asc", ROWS_HEAD)})},
        {"SecondLinkOfAChain",
         steps({notes, link_by("feed.json", "hop", 0), link_by("hop", "notes.txt", OTHER)}),
         {"-t", "A", "-j", "{dir}feed.json"},
         3,
         "quorvel: {dir}hop" + NOT_FOLLOWED,
         steps({counted(), same("notes.txt", "private")})},
        {"OwnLinkIsFollowed",
         steps({sub_dir("sub", 0755, 0), link_by("feed.json", "sub/doors.json", 0)}),
         {"-t", "A", "-j", "{dir}feed.json"},
         0,
         "",
         steps(
             {counted(), is_kind("feed.json", S_IFLNK), holds("sub/doors.json", "\"total\": 10")})},
        // Without a standard input the program directory's descriptor is
        // number 0, and still a directory the run holds.
        {"OwnLinkIsFollowedWithoutAStandardInput",
         steps({sub_dir("sub", 0755, 0), link_by("quorvel.ans", "sub/doors.ans", 0)}),
         {"-t", "A"},
         0,
         "",
         steps({counted(), is_kind("quorvel.ans", S_IFLNK),
                holds("sub/doors.ans", "Usage: \x1b[1;33m10\n")}),
         0,
         {},
         Stdin::CLOSED},
        {"LinkOfTheDirectorysOwnerIsFollowed",
         steps({sub_dir("sub", 0755, OTHER), link_by("sub/feed.json", "doors.json", OTHER)}),
         {"-t", "A", "-j", "{dir}sub/feed.json"},
         0,
         "",
         steps({counted(), holds("sub/doors.json", "\"total\": 10")})},
        // In a directory part of a path the same rule holds: the link would
        // lead the run into a directory only root may write.
        {"InADirectoryPartOfTheFeed",
         steps({secret_dir, link_by("www", "secret", OTHER)}),
         {"-t", "A", "-j", "{dir}www/doors.json"},
         3,
         "quorvel: {dir}www" + NOT_FOLLOWED,
         steps({counted(), same("secret/doors.json", "private"), holds("quorvel.asc", ROWS_HEAD)})},
        {"InADirectoryPartBehindALinkOfRoot",
         steps({secret_dir, link_by("www", "hop/", 0), link_by("hop", "secret", OTHER)}),
         {"-t", "A", "-a", "{dir}www/doors.json"},
         3,
         "quorvel: {dir}hop" + NOT_FOLLOWED,
         steps({counted(), same("secret/doors.json", "private")})},
        {"OwnLinkInADirectoryPartIsFollowed",
         steps({sub_dir("sub", 0755, 0), link_by("www", "sub", 0)}),
         {"-t", "A", "-s", "{dir}www/doors.asc"},
         0,
         "",
         steps({counted(), holds("sub/doors.asc", ROWS_HEAD)})},
        // Names of one character, and names that begin with a dot, are
        // parts like any other on the way.
        {"OwnLinkBetweenShortAndDotNames",
         steps({sub_dir("s", 0755, 0), sub_dir("s/.d", 0755, 0), link_by("s/w", ".d", 0)}),
         {"-t", "A", "-s", "{dir}s/w/x"},
         0,
         "",
         steps({counted(), holds("s/.d/x", ROWS_HEAD)})},
        // The drop file too: what the link names never reaches the history,
        // and the use is recorded without a caller.
        {"AtTheDropFile",
         steps({put("secret.sys", SECRET_DROP, 0600), link_by("DOOR32.SYS", "secret.sys", OTHER)}),
         {"-t", "A", "-u", "{dir}DOOR32.SYS"},
         2,
         "quorvel: cannot read the drop file {dir}DOOR32.SYS: {dir}DOOR32.SYS" + NOT_FOLLOWED,
         steps({counted(), history_lacks("Secret Sysop")})},
        {"InADirectoryPartOfTheDropFile",
         steps({secret_dir, put("secret/DOOR32.SYS", SECRET_DROP, 0600),
                link_by("node1", "secret", OTHER)}),
         {"-t", "A", "-u", "{dir}node1/DOOR32.SYS"},
         2,
         "quorvel: cannot read the drop file {dir}node1/DOOR32.SYS: {dir}node1" + NOT_FOLLOWED,
         steps({counted(), history_lacks("Secret Sysop")})},
    });
}

// The text the history's files hold, in the database or its log.
DirStep history_has(const std::string &text) {
    return [=](const std::string &dir) {
        EXPECT_TRUE(has(read_file(dir + "quorvel.db") + read_file(dir + "quorvel.db-wal"), text));
    };
}

// A relative path of n parts "./": each as short as a part can be.
std::string dots(size_t n) {
    std::string text;
    for (size_t i = 0; i < n; i++) {
        text += "./";
    }
    return text;
}

// A kernel (or a sandbox) without openat2: the rule's walk reaches each
// part of a path itself, and a path longer than any the system takes is
// refused as that call would refuse it, never walked cut short.
TEST(FaultsFiles, PathsWalkedWithoutOpenat2) {
    const std::string drop = "drops/DOOR32.SYS";
    run_rows({
        {"DropFileInADirectory",
         steps({sub_dir("drops", 0755, 0), put(drop, SECRET_DROP)}),
         {"-t", "A", "-u", "{dir}" + drop},
         0,
         "",
         steps({counted(), history_has("Secret Sysop")}),
         0,
         {},
         Stdin::DEV_NULL,
         {FAULT_OPEN, 1, ENOSYS, "DOOR32.SYS"}},
    });
    // The message names the path as far as a path can be told.
    ProgramDir dir;
    write_file(dir.file("quorvel.dat"), records_bytes(ABC));
    write_file(dir.file("DOOR32.SYS"), SECRET_DROP);
    FaultProbe probe;
    Launch l;
    l.program = dir.program;
    l.args = {"-t", "A", "-u", dir.path() + dots(2100) + "DOOR32.SYS"};
    l.env = probe.env({FAULT_OPEN, 1, ENOSYS, "DOOR32.SYS"});
    RunResult r = launch(l);
    EXPECT_EQ(r.status, 2);
    const std::string told = "quorvel: cannot read the drop file " + dir.path() + "././";
    EXPECT_EQ(r.err.substr(0, told.size()), told);
    const std::string why = ": File name too long\n";
    ASSERT_GE(r.err.size(), why.size());
    EXPECT_EQ(r.err.substr(r.err.size() - why.size()), why);
    EXPECT_EQ(probe.note().substr(0, 7), "open 1 ") << "the open never failed";
    counted()(dir.path());
    EXPECT_FALSE(has(read_file(dir.file("quorvel.db")) + read_file(dir.file("quorvel.db-wal")),
                     "Secret Sysop"));
}

// What is not a regular file stays what it is and is written in place; a
// FIFO that nobody reads is not waited for.
TEST(FaultsFiles, FifosDevicesAndFilesOfMoreThanOneName) {
    run_rows({
        {"FeedAtAFifoWithoutReader",
         [](const std::string &dir) { mkfifo((dir + "feed.json").c_str(), 0644); },
         {"-t", "A", "-j", "{dir}feed.json"},
         3,
         "quorvel: cannot write {dir}feed.json: No such device or address\n",
         steps({counted(), is_kind("feed.json", S_IFIFO)})},
        {"FeedAtANullDevice",
         device("feed.json", 3),
         {"-t", "A", "-j", "{dir}feed.json"},
         0,
         "",
         steps({counted(), is_kind("feed.json", S_IFCHR)})},
        {"FeedAtAFullDevice",
         device("feed.json", 7),
         {"-t", "A", "-j", "{dir}feed.json"},
         3,
         "quorvel: cannot write {dir}feed.json: No space left on device\n",
         steps({counted(), is_kind("feed.json", S_IFCHR)})},
        {"BulletinWithASecondNameIsWrittenInPlace",
         steps({put("quorvel.ans", "old"),
                [](const std::string &dir) {
                    link((dir + "quorvel.ans").c_str(), (dir + "www.ans").c_str());
                }}),
         {"-t", "A"},
         0,
         "",
         steps({counted(), holds("www.ans", "Total Door Usage: \x1b[1;33m10\n"),
                [](const std::string &dir) {
                    EXPECT_EQ(status_of(dir + "www.ans").st_ino,
                              status_of(dir + "quorvel.ans").st_ino);
                }})},
        {"BulletinKeepsItsModeAndGroup",
         steps({put("quorvel.asc", "old", 0640),
                [](const std::string &dir) { chown((dir + "quorvel.asc").c_str(), 0, OTHER); }}),
         {"-t", "A"},
         0,
         "",
         steps({counted(), holds("quorvel.asc", ROWS_HEAD),
                [](const std::string &dir) {
                    struct stat st = status_of(dir + "quorvel.asc");
                    EXPECT_EQ(st.st_mode & 07777, 0640u);
                    EXPECT_EQ(st.st_gid, OTHER);
                }})},
    });
}

// A feed far larger than a pipe holds, into a FIFO that a reader drains:
// the write waits for the reader instead of stopping at the pipe's size.
TEST(FaultsFiles, FeedIntoAFifoWithAReader) {
    ProgramDir dir;
    std::vector<Entry> many;
    for (int i = 0; i < 2000; i++) {
        many.push_back({"D" + std::to_string(i), "Door number " + std::to_string(i), i});
    }
    dir.put(many);
    std::string fifo = dir.file("feed.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    pid_t reader = spawn_function([fifo] {
        int in = open(fifo.c_str(), O_RDONLY);
        int out = open((fifo + ".read").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char buf[4096];
        ssize_t n;
        while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0) {
            if (write(out, buf, static_cast<size_t>(n)) != n) {
                return 1;
            }
        }
        return in >= 0 && out >= 0 ? 0 : 1;
    });
    // The run opens the FIFO without waiting: wait until the reader has.
    RunResult o;
    for (int tries = 0; tries < 500; tries++) {
        o = dir.run({"-n", "-o", "-j", fifo});
        if (o.status != 3) {
            break;
        }
        usleep(10000);
    }
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(wait_status(reader), 0);
    std::string text = read_file(fifo + ".read");
    EXPECT_GT(text.size(), 65536u);
    EXPECT_TRUE(has(text, "{\"rank\": 2000, \"tag\": \"D1999\""));
    EXPECT_EQ(text.substr(text.size() - 4), "]\n}\n");
    EXPECT_TRUE(S_ISFIFO(status_of(fifo).st_mode));
}

// /dev/stdout, a link of root's into /proc, names the run's own standard
// output, here a pipe: the feed goes there, and nothing is replaced.
TEST(FaultsFiles, FeedToStandardOutput) {
    ProgramDir dir;
    dir.put(ABC);
    RunResult o = dir.run({"-t", "A", "-j", "/dev/stdout"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.out, "\"total\": 10")) << escape_bytes(o.out);
    EXPECT_TRUE(S_ISLNK(status_of("/dev/stdout").st_mode));
}

// Directories the run may not write, as another user: a file there that it
// may write is written in place; a new one cannot be made, and the message
// names that file with the directory's reason.
TEST(FaultsFiles, DirectoriesTheRunMayNotWrite) {
    run_rows({
        {"WritableFeedInPlace",
         steps({sub_dir("sub", 0755, 0), put("sub/doors.json", "old", 0666)}),
         {"-t", "A", "-j", "{dir}sub/doors.json"},
         0,
         "",
         steps({counted(), holds("sub/doors.json", "\"total\": 10")}),
         OTHER},
        {"NewFeedNamesItselfWithTheDirectorysReason",
         sub_dir("sub", 0755, 0),
         {"-t", "A", "-j", "{dir}sub/doors.json"},
         3,
         "quorvel: cannot write {dir}sub/doors.json: Permission denied\n",
         steps({counted(), holds("quorvel.asc", ROWS_HEAD),
                [](const std::string &dir) { EXPECT_FALSE(file_exists(dir + "sub/doors.json")); }}),
         OTHER},
    });
}

// Limits on the process are told, never a kill or an abort: past the
// file-size limit the bulletin that does not fit is not written and the
// old one stays whole; out of memory the run says so and stops with status
// 3, the entry file whole.
TEST(FaultsFiles, LimitsOfTheProcess) {
    run_rows({
        {"FileSizeLimit",
         put("quorvel.ans", "old ansi"),
         {"-t", "A"},
         3,
         "quorvel: cannot write {dir}quorvel.ans: File too large\n"
         "quorvel: cannot write {dir}quorvel.asc: File too large\n"
         // The play history's first page is past the limit too; the use is counted.
         "quorvel: cannot write {dir}quorvel.db: File too large\n",
         steps({counted(), same("quorvel.ans", "old ansi"),
                [](const std::string &dir) { EXPECT_FALSE(file_exists(dir + "quorvel.asc")); }}),
         0,
         {{RLIMIT_FSIZE, 300}}},
    });
}

// Nothing written, nothing counted.
DirStep untouched() {
    return [](const std::string &dir) {
        EXPECT_EQ(read_file(dir + "quorvel.dat"), records_bytes(ABC));
        EXPECT_FALSE(file_exists(dir + "quorvel.ans"));
        EXPECT_FALSE(file_exists(dir + "quorvel.asc"));
    };
}

// The entry file is read by the same rule: a planted link is refused and
// nothing is written from it; a file that cannot be opened is no first use.
TEST(FaultsFiles, EntryFileThatCannotBeRead) {
    const std::string secret = records_bytes({{"S", "Secret notes of the board", 7}});
    run_rows({
        {"PlantedLink",
         steps({put("secret", secret, 0600),
                [](const std::string &dir) { unlink((dir + "quorvel.dat").c_str()); },
                link_by("quorvel.dat", "secret", OTHER)}),
         {"-t", "S", "-j", "{dir}feed.json"},
         3,
         "quorvel: {dir}quorvel.dat" + NOT_FOLLOWED,
         steps({same("secret", secret),
                [](const std::string &dir) {
                    for (const char *name : {"quorvel.ans", "quorvel.asc", "feed.json"}) {
                        EXPECT_FALSE(file_exists(dir + name)) << name;
                    }
                }})},
        {"NoFileDescriptorLeft",
         [](const std::string &) {},
         {"-t", "A"},
         3,
         "quorvel: cannot read {dir}quorvel.dat: Too many open files\n",
         untouched(),
         0,
         // Standard input, output and error, the program directory and
         // the lock file: no descriptor is left for the entry file.
         {{RLIMIT_NOFILE, 5}}},
    });
}

// What a run killed halfway through a replacement leaves is gone after the
// next run: the entry file's temporary file even when that run rewrites
// nothing, a bulletin's when it writes the bulletin.
TEST(FaultsFiles, TemporaryFilesOfAKilledRun) {
    run_rows({
        {"EntryFilesWithoutARewrite",
         put("quorvel.dat.tmp", "half a rewrite"),
         {"-n", "-t", "A"},
         0,
         "",
         [](const std::string &dir) {
             EXPECT_FALSE(file_exists(dir + "quorvel.dat.tmp"));
             EXPECT_EQ(read_file(dir + "quorvel.dat"),
                       records_bytes({{"A", "Alpha", 2}, {"B", "Beta", 5}, {"C", "Gamma", 3}}));
         }},
        {"Bulletins",
         steps({put("quorvel.ans.tmp", "half"), put("quorvel.asc.tmp", "half")}),
         {"-t", "A"},
         0,
         "",
         counted()},
    });
}

// -a, -s and -j never name the program's own files: the executable by any
// name, the entry file, the lock file.
TEST(FaultsFiles, OutputsNamingTheProgramsOwnFiles) {
    const std::string program =
        "quorvel: -j: {dir}quorvel is the program itself; the JSON file "
        "is not written\n";
    DirStep exe_whole = [](const std::string &dir) {
        EXPECT_EQ(read_file(dir + "quorvel"), read_file(QUORVEL_BIN));
    };
    run_rows({
        {"FeedAtTheExecutable",
         [](const std::string &) {},
         {"-t", "A", "-j", "{dir}quorvel"},
         2,
         program,
         steps({counted(), exe_whole})},
        {"AnsiBulletinAtALinkToTheExecutable",
         link_by("door", "quorvel", 0),
         {"-t", "A", "-a", "{dir}door"},
         2,
         "quorvel: -a: {dir}door is the program itself; that bulletin is not written\n",
         steps({counted(), exe_whole, is_kind("door", S_IFLNK)})},
        {"AsciiBulletinAtAHardLinkOfTheExecutable",
         [](const std::string &dir) { link((dir + "quorvel").c_str(), (dir + "door").c_str()); },
         {"-t", "A", "-s", "{dir}door"},
         2,
         "quorvel: -s: {dir}door is the program itself; that bulletin is not written\n",
         steps({counted(), exe_whole})},
        {"FeedAtTheLockFile",
         [](const std::string &) {},
         {"-t", "A", "-j", "{dir}./quorvel.lock"},
         2,
         "quorvel: -j: {dir}./quorvel.lock is the lock file; the JSON file is not written\n",
         counted()},
    });
}

// The files a run makes: never writable by group or others whatever the
// umask, the lock file its owner's alone (0600); by root with the program
// directory's owner and group, so that the board's own user replaces them
// at its next run. A lock file that cannot be opened, or is another
// user's, is told and nothing is counted.
DirStep made(const std::vector<std::pair<const char *, mode_t>> &modes, uid_t owner, gid_t group) {
    return [=](const std::string &dir) {
        umask(022);
        for (const auto &file : modes) {
            struct stat st = status_of(dir + file.first);
            EXPECT_EQ(st.st_mode & 07777, file.second) << file.first;
            EXPECT_EQ(st.st_uid, owner) << file.first;
            EXPECT_EQ(st.st_gid, group) << file.first;
        }
    };
}

TEST(FaultsFiles, FilesARunMakes) {
    const std::vector<std::string> views = {"-t", "A",           "-j", "{dir}feed.json",
                                            "-U", "{dir}players"};
    auto modes = [](mode_t lock, mode_t others) {
        return std::vector<std::pair<const char *, mode_t>>{
            {"quorvel.lock", lock}, {"quorvel.ans", others}, {"quorvel.asc", others},
            {"feed.json", others},  {"players.ans", others}, {"players.asc", others}};
    };
    run_rows({
        {"ByRootWithTheDirectorysOwner",
         [](const std::string &dir) {
             chown(dir.c_str(), OTHER, OTHER);
             umask(077);
         },
         views, 0, "", steps({counted(), made(modes(0600, 0600), OTHER, OTHER)})},
        // A directory of root's in another group: the group is given alone.
        {"ByRootWithTheDirectorysGroup",
         [](const std::string &dir) { chown(dir.c_str(), 0, OTHER); }, views, 0, "",
         steps({counted(), made(modes(0600, 0644), 0, OTHER)})},
        {"UnderUmaskZero", [](const std::string &) { umask(0); }, views, 0, "",
         steps({counted(), made(modes(0600, 0644), 0, 0)})},
        {"OldLockFileBecomesTheOwnersAlone",
         put("quorvel.lock", "", 0664),
         {"-t", "A"},
         0,
         "",
         steps({counted(), made({{"quorvel.lock", 0600}}, 0, 0)})},
        {"LockFileOfAnotherUser",
         steps(
             {put("quorvel.lock", "", 0666),
              [](const std::string &dir) { chown((dir + "quorvel.lock").c_str(), OTHER, OTHER); }}),
         {"-t", "A"},
         3,
         "quorvel: cannot lock {dir}quorvel.lock: Operation not permitted\n",
         untouched()},
        {"CannotBeOpened",
         [](const std::string &dir) { mkdir((dir + "quorvel.lock").c_str(), 0755); },
         {"-t", "A"},
         3,
         "quorvel: cannot lock {dir}quorvel.lock: Is a directory\n",
         untouched()},
    });
}

// Another user who may only read the program directory takes every lock it
// can (the directory's flock, which the program once used, and a lock on
// the lock file and the history's files it cannot open) and holds on: door
// runs go on counting and recording.
TEST(FaultsFiles, LockHeldByAnotherUserStallsNoRun) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "switching to another user needs root";
    }
    ProgramDir dir;
    dir.put(ABC);
    ASSERT_EQ(dir.run({"-t", "A"}).status, 0);  // makes the lock file and the history
    chmod(dir.path().c_str(), 0755);            // the other user may read it, not write it
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = spawn_function([&dir, &ready] {
        close(ready[0]);
        if (setgid(OTHER) != 0 || setuid(OTHER) != 0) {
            return 1;
        }
        int d = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        bool held = d >= 0 && flock(d, LOCK_EX) == 0;
        int fd = open(dir.file("quorvel.lock").c_str(), O_RDONLY);
        struct flock l = {};
        l.l_type = F_RDLCK;
        held = (fd >= 0 && fcntl(fd, F_OFD_SETLK, &l) == 0) || held;
        for (const char *name : {"quorvel.db", "quorvel.db-wal", "quorvel.db-shm"}) {
            int h = open(dir.file(name).c_str(), O_RDONLY);
            held = (h >= 0 && fcntl(h, F_SETLK, &l) == 0) || held;
        }
        char c = held ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        pause();
        return 0;
    });
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    Launch l;
    l.program = dir.program;
    l.args = {"-t", "A"};
    l.limit_seconds = 10;
    RunResult o = launch(l);
    kill(holder, SIGKILL);
    wait_status(holder);
    EXPECT_EQ(c, 'y') << "the other user held no lock at all";
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_LT(o.seconds, 5);
    EXPECT_EQ(dir.stored()[2].count, 3);
}

// A lock held by a copy that never lets go (here the test itself) is waited
// for 30 seconds, then the run says so and counts nothing.
TEST(FaultsFiles, SlowLockWaitEnds) {
    ProgramDir dir;
    dir.put(ABC);
    ASSERT_EQ(dir.run({"-n", "-o"}).status, 0);
    int fd = open(dir.file("quorvel.lock").c_str(), O_RDWR);
    struct flock l = {};
    l.l_type = F_WRLCK;
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &l) != 0) {
        FAIL() << "the test could not take the lock: " << std::strerror(errno);
    }
    const std::string ans = read_file(dir.file("quorvel.ans"));
    Launch run;
    run.program = dir.program;
    run.args = {"-t", "A", "-j", dir.file("feed.json"), "-U", dir.file("top")};
    run.limit_seconds = 60;
    RunResult o = launch(run);
    close(fd);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, "quorvel: " + dir.path() +
                         " is locked by another process (waited 30 s); this use was not counted\n");
    EXPECT_GE(o.seconds, 29.5);
    EXPECT_EQ(dir.stored()[0].count, 1);
    // No output is written without the lock.
    EXPECT_EQ(read_file(dir.file("quorvel.ans")), ans);
    for (const char *name : {"feed.json", "top.ans", "top.asc", "quorvel.db"}) {
        EXPECT_FALSE(file_exists(dir.file(name))) << name;
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__has_feature)
#define QUORVEL_NO_ASAN 1
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define QUORVEL_NO_ASAN 1
#endif
#endif

// Out of memory a run takes the program's one way out: the message and
// status 3, with the use it counted kept whole in the entry file (the
// tally's use is written before the bulletins are built) and no temporary
// file left behind.
TEST(FaultsFiles, OutOfMemoryIsToldNotAnAbort) {
#ifndef QUORVEL_NO_ASAN
    GTEST_SKIP() << "the sanitizer's runtime needs more address space than the limit leaves";
#else
    ProgramDir dir;
    std::vector<Entry> many;
    for (int i = 0; i < 200000; i++) {
        many.push_back({"D" + std::to_string(i), "Door", i % 5});
    }
    std::string bytes = records_bytes(many);
    write_file(dir.file("quorvel.dat"), bytes);
    Launch l;
    l.program = dir.program;
    l.args = {"-t", "D7", "-j", dir.file("feed.json")};
    l.rlimits = {{RLIMIT_AS, 48ul << 20}};
    RunResult o = launch(l);
    EXPECT_EQ(o.status, 3) << o.err;
    EXPECT_EQ(o.err, "quorvel: out of memory; the run stops here\n");
    std::vector<Entry> after = parse_records(read_file(dir.file("quorvel.dat")));
    ASSERT_EQ(after.size(), many.size());
    many[7].count++;
    std::sort(after.begin(), after.end(),
              [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
    std::sort(many.begin(), many.end(),
              [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
    for (size_t i = 0; i < many.size(); i++) {
        ASSERT_EQ(after[i].tag + "/" + std::to_string(after[i].count),
                  many[i].tag + "/" + std::to_string(many[i].count));
    }
    for (const char *temp : {"quorvel.dat.tmp", "feed.json.tmp", "quorvel.ans.tmp"}) {
        EXPECT_FALSE(file_exists(dir.file(temp))) << temp;
    }
#endif
}

}  // namespace
