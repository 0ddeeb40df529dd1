// Bad input and faults, as whole runs of the built executable: damaged and
// odd entry files, command lines past their limits, terminals that cannot
// be used. Each row states what the program must do: a clear message where
// a person must learn of it, nothing lost, no crash and no hang.
//
// Already covered elsewhere, and not repeated here: a missing entry file
// and one of 67 bytes with -t (driver_test DoorRunWithoutEntriesTouchesNothing),
// -x and -t without its value (driver_test UnknownOptionAndMissingValue...),
// -a past 91 and -p past 63 characters and -a at 91 (driver_test
// ValuesPastTheirCapacityAreRefusedNotCut), argv[0] bare and relative
// (driver_test ProgramDirectoryComesFromArgvZero) and with a directory part
// of 77 characters (driver_test LongProgramDirectoryIsRefused), damaged
// files cut at every length (store_test DamagedFileCutAtEveryLength), and
// runs of -t and -o killed at random moments (store_concurrency_test).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>

#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/pty.h"
#include "harness/timing.h"

namespace {

// A door run with no door list: nothing is counted, and the status says so.
const std::string NO_LIST =
    "quorvel: there is no door list in {dir} yet, so nothing is counted; run {dir}quorvel -e to "
    "set one up\n"
    "quorvel: the door list is kept in the directory of the path quorvel was started by; a "
    "symbolic link to quorvel in another directory starts a door list of its own there\n";
const std::string NO_TERMINAL =
    "quorvel: the editor needs a terminal; run {dir}quorvel -e on one\n";
const std::string MENU_PROMPT =
    "\x1b[1;34;40mCommand (\x1b[1;37;40m?=Help, Q=Quit\x1b[1;34;40m): \x1b[1;37;40m";
const uid_t NOBODY = 65534;
// What the editor would act on if it read keys from a pipe.
const std::string PIPED_KEYS = "dq\nQ";

// "{dir}" stands for the program directory; "{pathNN}" for a path of NN
// characters in it.
std::string replace_dir(std::string text, const std::string &dir) {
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

mode_t mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool has(const std::string &text, const std::string &piece) {
    return text.find(piece) != std::string::npos;
}

const std::vector<Entry> ABC = {{"A", "Alpha", 1}, {"B", "Beta", 5}, {"C", "Gamma", 3}};
const std::vector<Entry> ABC_SORTED = {{"B", "Beta", 5}, {"C", "Gamma", 3}, {"A", "Alpha", 1}};

// Something done to the program directory, whose path (ending in "/") it
// is given: a setup before the run or a check after it.
using DirStep = std::function<void(const std::string &dir)>;

enum RowFlags : unsigned {
    AS_NOBODY = 2,   // runs as uid 65534 in a directory anyone may write (needs root)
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

void run_row(const Row &row) {
    SCOPED_TRACE(row.name);
    if ((row.flags & (AS_NOBODY | NEEDS_ROOT)) && geteuid() != 0) {
        std::printf("%s: skipped, needs root to drop to another user\n", row.name);
        return;
    }
    ScratchDir dir;
    if (row.flags & AS_NOBODY) {
        chmod(dir.path().c_str(), 0777);
    }
    Launch l;
    l.program = install_program(dir.path());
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
DirStep dat_is(const std::string &bytes, bool bulletins) {
    return [bytes, bulletins](const std::string &dir) {
        EXPECT_EQ(escape_bytes(read_file(dir + "quorvel.dat")), escape_bytes(bytes));
        EXPECT_EQ(file_exists(dir + "quorvel.asc"), bulletins);
        EXPECT_EQ(file_exists(dir + "quorvel.ans"), bulletins);
        EXPECT_FALSE(file_exists(dir + "quorvel.dat.tmp"));
    };
}

// The file name is of type kind (S_IFDIR, S_IFIFO, S_IFLNK and so on).
DirStep kind_is(const std::string &name, mode_t kind) {
    return [name, kind](const std::string &dir) {
        EXPECT_EQ(mode_of(dir + name) & S_IFMT, kind) << name;
    };
}

// Setups.
DirStep put_file(const std::string &name, const std::string &bytes) {
    return [name, bytes](const std::string &dir) { write_file(dir + name, bytes); };
}

DirStep write_dat(const std::string &bytes) {
    return put_file("quorvel.dat", bytes);
}

// The entry file with permission bits mode.
DirStep write_dat(const std::string &bytes, mode_t mode) {
    return [bytes, mode](const std::string &dir) {
        write_file(dir + "quorvel.dat", bytes);
        chmod((dir + "quorvel.dat").c_str(), mode);
    };
}

DirStep make_dir(const std::string &name) {
    return [name](const std::string &dir) { mkdir((dir + name).c_str(), 0755); };
}

DirStep make_fifo(const std::string &name) {
    return [name](const std::string &dir) { mkfifo((dir + name).c_str(), 0644); };
}

DirStep make_link(const std::string &name, const std::string &target) {
    return
        [name, target](const std::string &dir) { symlink(target.c_str(), (dir + name).c_str()); };
}

DirStep both(const DirStep &first, const DirStep &second) {
    return [first, second](const std::string &dir) {
        first(dir);
        second(dir);
    };
}

std::string asc_of(const std::string &dir) {
    return read_file(dir + "quorvel.asc");
}

// ---------------------------------------------------------------------------
// Entry files

const std::string TAG20(20, 'T');
const std::string DISPLAY40(40, 'D');

// A record whose texts fill their fields with no zero byte at all.
std::string unterminated_record(int32_t count) {
    std::string rec = record_bytes("", "", count);
    rec.replace(0, 64, std::string(21, 'T') + std::string(43, 'D'));
    return rec;
}

std::vector<Row> entry_file_rows() {
    const std::string odd_tag = "\x80\xff\x01\x1b[";
    const std::string odd_display = "\x94\x80\x07\r\n%s%n~SP`1F\xdf";
    std::vector<Row> rows = {
        {"EmptyFileDoorRun", write_dat(""), {"-t", "B"}, 2, NO_LIST, "", dat_is("", false)},
        // Any run but a door run would open the editor, which needs a
        // terminal: without one it says so and makes nothing. (It used to
        // make the first entry and wait for a sysop who was not there.)
        {"EmptyFileOtherRunNeedsATerminal",
         write_dat(""),
         {"-o"},
         4,
         NO_TERMINAL,
         "",
         dat_is("", false)},
        {"ShorterThanOneRecordOtherRunNeedsATerminal",
         write_dat(std::string(67, 'x')),
         {"-o"},
         4,
         NO_TERMINAL,
         "",
         dat_is(std::string(67, 'x'), false)},
        {"TrailingPartialRecordKeptBySortAndReset",
         write_dat(records_bytes(ABC) + "tail!"),
         {"-t", "A", "-t", "A", "-t", "A"},
         0,
         "",
         "",
         [](const std::string &dir) {
             EXPECT_EQ(
                 read_file(dir + "quorvel.dat"),
                 records_bytes({{"B", "Beta", 5}, {"A", "Alpha", 4}, {"C", "Gamma", 3}}) + "tail!");
             EXPECT_TRUE(has(asc_of(dir), "Total Door Usage: 12\n"));
         }},
        {"TrailingPartialRecordReset",
         write_dat(records_bytes(ABC) + "tail!"),
         {"-r"},
         0,
         "",
         "",
         dat_is(records_bytes({{"A", "Alpha", 0}, {"B", "Beta", 0}, {"C", "Gamma", 0}}) + "tail!",
                true)},
        // Texts without their zero byte end at 20 and 40 characters; the
        // entry counted is written back with its texts terminated there.
        {"TextsWithoutZeroByteMatchAtTwentyCharacters",
         write_dat(unterminated_record(7) + record_bytes("B", "Beta", 5)),
         {"-t", TAG20},
         0,
         "",
         "",
         [](const std::string &dir) {
             std::string rec = record_bytes(TAG20, DISPLAY40, 8);
             rec.replace(62, 2, "DD");  // the two bytes past the display's field stay
             EXPECT_EQ(escape_bytes(read_file(dir + "quorvel.dat")),
                       escape_bytes(rec + record_bytes("B", "Beta", 5)));
             EXPECT_TRUE(has(asc_of(dir), std::string(34, 'D') + " |008|")) << asc_of(dir);
         }},
        {"TextsWithoutZeroByteLongerTagMatchesNothing",
         write_dat(unterminated_record(7) + record_bytes("B", "Beta", 5)),
         {"-t", std::string(21, 'T')},
         2,
         "quorvel: no door tagged " + std::string(21, 'T') +
             " in {dir}quorvel.dat (tags match exactly)\n",
         "",
         dat_is(unterminated_record(7) + record_bytes("B", "Beta", 5), true)},
        // Tags and names are bytes: matched byte for byte and written to the
        // bulletins unchanged, control bytes and 0x80 to 0xFF included.
        {"HighAndControlBytesInTagAndName",
         write_dat(record_bytes(odd_tag, odd_display, 3) + record_bytes("B", "Beta", 1)),
         {"-t", odd_tag},
         0,
         "",
         "",
         [odd_tag, odd_display](const std::string &dir) {
             EXPECT_EQ(read_file(dir + "quorvel.dat"),
                       record_bytes(odd_tag, odd_display, 4) + record_bytes("B", "Beta", 1));
             std::string row = odd_display + std::string(34 - odd_display.size(), ' ') + " |004|";
             EXPECT_TRUE(has(asc_of(dir), row)) << escape_bytes(asc_of(dir));
         }},
        // Counts from outside: the largest stays there, the total is exact
        // past 32 bits, negative counts sort last, and no bar passes 33 bytes.
        {"NegativeAndLargestCounts",
         write_dat(records_bytes({{"N", "Negative", -7},
                                  {"M", "Most", INT32_MAX},
                                  {"L", "Least", INT32_MIN},
                                  {"X", "Also most", INT32_MAX}})),
         {"-t", "M", "-t", "N"},
         0,
         "",
         "",
         [](const std::string &dir) {
             EXPECT_EQ(read_file(dir + "quorvel.dat"), records_bytes({{"M", "Most", INT32_MAX},
                                                                      {"X", "Also most", INT32_MAX},
                                                                      {"N", "Negative", -6},
                                                                      {"L", "Least", INT32_MIN}}));
             std::string asc = asc_of(dir);
             EXPECT_TRUE(has(asc, "Total Door Usage: 2147483640\n")) << asc;
             std::string ans = read_file(dir + "quorvel.ans");
             for (const std::string &text : {asc, ans}) {
                 size_t run = 0, longest = 0;
                 for (unsigned char c : text) {
                     run = c == 0xDF ? run + 1 : 0;
                     longest = std::max(longest, run);
                 }
                 EXPECT_LE(longest, 33u);
             }
         }},
        // Not a regular file: no entry, so a door run says so and touches
        // nothing; without a terminal the editor does not start (on one it
        // cannot make the first entry and says so: EditorOnATerminal...).
        {"DirectoryDoorRun",
         make_dir("quorvel.dat"),
         {"-t", "B"},
         2,
         NO_LIST,
         "",
         kind_is("quorvel.dat", S_IFDIR)},
        {"DirectoryEditorNeedsATerminal",
         make_dir("quorvel.dat"),
         {"-o"},
         4,
         NO_TERMINAL,
         "",
         kind_is("quorvel.dat", S_IFDIR)},
        // A FIFO in the entry file's place once made every run wait for a
        // writer for ever.
        {"FifoDoesNotHang",
         make_fifo("quorvel.dat"),
         {"-t", "B"},
         2,
         NO_LIST,
         "",
         kind_is("quorvel.dat", S_IFIFO)},
        {"FifoEditorNeedsATerminal",
         make_fifo("quorvel.dat"),
         {"-e"},
         4,
         NO_TERMINAL,
         "",
         kind_is("quorvel.dat", S_IFIFO)},
        // A dangling link is no entry, and nothing is created through it:
        // it may point at a disk that is not mounted, where a fresh list
        // would hide the real one.
        {"DanglingLinkDoorRun",
         make_link("quorvel.dat", "elsewhere/quorvel.dat"),
         {"-t", "B"},
         2,
         NO_LIST,
         "",
         kind_is("quorvel.dat", S_IFLNK)},
        {"DanglingLinkEditorNeedsATerminal",
         both(make_dir("elsewhere"), make_link("quorvel.dat", "elsewhere/quorvel.dat")),
         {"-e"},
         4,
         NO_TERMINAL,
         "",
         both(kind_is("quorvel.dat", S_IFLNK),
              [](const std::string &dir) {
                  EXPECT_FALSE(file_exists(dir + "elsewhere/quorvel.dat"));
              })},
        // Root is not stopped by permission bits; a rewrite keeps them and
        // the owner.
        {"NoPermissionBitsAsRootKeepsModeAndOwner",
         both(write_dat(records_bytes(ABC), 0),
              [](const std::string &dir) {
                  if (chown((dir + "quorvel.dat").c_str(), NOBODY, NOBODY) != 0) {
                      ADD_FAILURE() << "chown";
                  }
              }),
         {"-o"},
         0,
         "",
         "",
         [](const std::string &dir) {
             struct stat st;
             ASSERT_EQ(stat((dir + "quorvel.dat").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0u);
             EXPECT_EQ(st.st_uid, NOBODY);
             EXPECT_EQ(read_file(dir + "quorvel.dat"), records_bytes(ABC_SORTED));
         },
         NEEDS_ROOT},
        // As another user, in a directory anyone may write: a file that user
        // may not write stays as it is, whether the change is in place or a
        // rewrite by rename (which the directory alone would allow). The
        // screen shows why and standard error names the file and the reason;
        // the status says a file could not be written.
        {"ReadOnlyFileDoorRunSaysItCannotWrite",
         write_dat(records_bytes(ABC_SORTED), 0444),
         {"-t", "A"},
         3,
         "quorvel: cannot write {dir}quorvel.dat: Permission denied\n",
         "Unable to write to {dir}quorvel.dat",
         dat_is(records_bytes(ABC_SORTED), true),
         AS_NOBODY},
        {"ReadOnlyFileIsNotResetByRename",
         write_dat(records_bytes(ABC_SORTED), 0444),
         {"-r"},
         3,
         "quorvel: cannot write {dir}quorvel.dat: Permission denied\n",
         "Unable to write to {dir}quorvel.dat",
         dat_is(records_bytes(ABC_SORTED), true),
         AS_NOBODY},
        {"ReadOnlyFileIsNotSortedByRename",
         write_dat(records_bytes(ABC), 0444),
         {"-o"},
         3,
         "quorvel: cannot write {dir}quorvel.dat: Permission denied\n",
         "Unable to write to {dir}quorvel.dat",
         dat_is(records_bytes(ABC), true),
         AS_NOBODY},
        {"UnreadableFileIsNoEntry",
         write_dat(records_bytes(ABC), 0200),
         {"-t", "A"},
         2,
         NO_LIST,
         "",
         dat_is(records_bytes(ABC), false),
         AS_NOBODY},
        // A temporary file left by a killed run never reaches the new file,
        // and a link in its place is removed, not followed.
        {"StaleTemporaryFileDropped",
         both(write_dat(records_bytes(ABC)),
              put_file("quorvel.dat.tmp", records_bytes({{"X", "Stale", 9}, {"Y", "", 9}}) + "xy")),
         {"-o"},
         0,
         "",
         "",
         dat_is(records_bytes(ABC_SORTED), true)},
        {"StaleTemporaryLinkNotFollowed",
         both(both(write_dat(records_bytes(ABC)), put_file("outside", "keep")),
              make_link("quorvel.dat.tmp", "outside")),
         {"-o"},
         0,
         "",
         "",
         [](const std::string &dir) {
             EXPECT_EQ(read_file(dir + "quorvel.dat"), records_bytes(ABC_SORTED));
             EXPECT_EQ(read_file(dir + "outside"), "keep");
             EXPECT_FALSE(file_exists(dir + "quorvel.dat.tmp"));
         }},
        {"StaleTemporaryDirectoryLeavesEntryFile",
         both(write_dat(records_bytes(ABC_SORTED)), make_dir("quorvel.dat.tmp")),
         {"-r"},
         3,
         "quorvel: cannot write {dir}quorvel.dat.tmp: File exists\n",
         "Unable to write to {dir}quorvel.dat.tmp",
         [](const std::string &dir) {
             EXPECT_EQ(read_file(dir + "quorvel.dat"), records_bytes(ABC_SORTED));
         }},
    };
    return rows;
}

TEST(FaultsEntryFile, DamagedAndOddFiles) {
    for (const Row &row : entry_file_rows()) {
        run_row(row);
    }
}

// The editor on a terminal, where the entry file's place holds something it
// cannot write: the first entry cannot be made, and the editor says so with
// its pause and key, names the file and the reason on standard error, and
// the run ends with status 3 when the sysop quits. Nothing is made through
// a dangling link.
TEST(FaultsEntryFile, EditorOnATerminalSaysItCannotWrite) {
    const struct {
        const char *name;
        DirStep setup;
        std::string reason;
        DirStep check;
    } rows[] = {
        {"Directory", make_dir("quorvel.dat"), "Is a directory", kind_is("quorvel.dat", S_IFDIR)},
        {"Fifo", make_fifo("quorvel.dat"), "Invalid argument", kind_is("quorvel.dat", S_IFIFO)},
        {"DanglingLink",
         both(make_dir("elsewhere"), make_link("quorvel.dat", "elsewhere/quorvel.dat")),
         "File exists",
         [](const std::string &dir) {
             EXPECT_EQ(mode_of(dir + "quorvel.dat") & S_IFMT, static_cast<mode_t>(S_IFLNK));
             EXPECT_FALSE(file_exists(dir + "elsewhere/quorvel.dat"));
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        std::string program = install_program(dir.path());
        row.setup(dir.path());
        PtySession s;
        ASSERT_TRUE(s.start(program, {"-e"}, dir.path()));
        ASSERT_TRUE(s.expect("quorvel: cannot write " + dir.file("quorvel.dat") + ": " +
                             row.reason + "\n"));
        ASSERT_TRUE(s.expect("\nUnable to write to " + dir.file("quorvel.dat") + "\n\n[PAUSE]"));
        for (int key = 0; key < 2; key++) {  // the pause, then the key after the message
            ASSERT_TRUE(s.wait_for_input());
            ASSERT_TRUE(s.send(" "));
        }
        ASSERT_TRUE(s.expect(MENU_PROMPT));
        ASSERT_TRUE(s.wait_for_input());
        ASSERT_TRUE(s.send("Q"));
        EXPECT_EQ(s.wait_exit(), 3);
        EXPECT_FALSE(file_exists(dir.file("quorvel.asc")));
        row.check(dir.path());
    }
}

// ---------------------------------------------------------------------------
// Command lines

const std::string DEFAULT_ANS = "{dir}quorvel.ans";
const std::string DEFAULT_ASC = "{dir}quorvel.asc";

std::string missing_value(char option) {
    return std::string("{dir}quorvel: option requires an argument -- '") + option + "'\n";
}

std::string refused(char option, int limit) {
    return std::string("quorvel: -") + option + ": the value is longer than " +
           std::to_string(limit) + " characters; that bulletin is not written\n";
}

DirStep bulletins_at(const std::vector<std::string> &written,
                     const std::vector<std::string> &not_written) {
    return [written, not_written](const std::string &dir) {
        for (const std::string &name : written) {
            EXPECT_TRUE(file_exists(replace_dir(name, dir))) << name;
        }
        for (const std::string &name : not_written) {
            EXPECT_FALSE(file_exists(replace_dir(name, dir))) << name;
        }
        EXPECT_EQ(read_file(dir + "quorvel.dat"), records_bytes(ABC_SORTED));
    };
}

DirStep asc_ends(const std::string &tail) {
    return [tail](const std::string &dir) {
        std::string asc = asc_of(dir);
        EXPECT_EQ(escape_bytes(asc.substr(asc.size() - std::min(asc.size(), tail.size()))),
                  escape_bytes(tail));
    };
}

TEST(FaultsCommandLine, OptionsValuesAndBulletinPaths) {
    const auto abc = write_dat(records_bytes(ABC));
    const auto sorted = write_dat(records_bytes(ABC_SORTED));
    const std::string USAGE_START = "\n\rUSAGE: quorvel [";
    std::vector<Row> rows = {
        {"MissingValueOfA",
         abc,
         {"-o", "-a"},
         2,
         missing_value('a'),
         USAGE_START,
         bulletins_at({DEFAULT_ANS, DEFAULT_ASC}, {})},
        {"MissingValueOfS",
         abc,
         {"-o", "-s"},
         2,
         missing_value('s'),
         USAGE_START,
         bulletins_at({DEFAULT_ANS, DEFAULT_ASC}, {})},
        {"MissingValueOfP",
         abc,
         {"-o", "-p"},
         2,
         missing_value('p'),
         USAGE_START,
         asc_ends("Total Door Usage: 9\n|PA\n\r")},
        // The parser takes the next word as the value, even one that looks
        // like an option: here a door named "-o", which no entry has.
        {"ValueThatLooksLikeAnOption",
         abc,
         {"-t", "-o"},
         2,
         "quorvel: no door tagged -o in {dir}quorvel.dat (tags match exactly)\n",
         "",
         bulletins_at({DEFAULT_ANS, DEFAULT_ASC}, {})},
        {"RepeatedAKeepsTheLast",
         abc,
         {"-a", "{dir}one.ans", "-a", "{dir}two.ans", "-o"},
         0,
         "",
         "",
         bulletins_at({"{dir}two.ans"}, {"{dir}one.ans", DEFAULT_ANS})},
        {"RepeatedPKeepsTheLast",
         abc,
         {"-p", "first", "-p", "second", "-o"},
         0,
         "",
         "",
         asc_ends("Total Door Usage: 9\nsecond\n\r")},
        {"RepeatedTAndNCountTwiceUnsorted",
         abc,
         {"-n", "-t", "A", "-n", "-t", "A"},
         0,
         "",
         "",
         dat_is(records_bytes({{"A", "Alpha", 3}, {"B", "Beta", 5}, {"C", "Gamma", 3}}), true)},
        {"RepeatedReset",
         abc,
         {"-r", "-r"},
         0,
         "",
         "",
         dat_is(records_bytes({{"A", "Alpha", 0}, {"B", "Beta", 0}, {"C", "Gamma", 0}}), true)},
        {"RefusedAThenAFittingOne",
         abc,
         {"-a", "{path92}", "-a", "{dir}ok.ans", "-o"},
         2,
         refused('a', 91),
         "",
         bulletins_at({"{dir}ok.ans", DEFAULT_ASC}, {DEFAULT_ANS})},
        {"FittingAThenARefusedOne",
         abc,
         {"-a", "{dir}ok.ans", "-a", "{path92}", "-o"},
         2,
         refused('a', 91),
         "",
         bulletins_at({DEFAULT_ASC}, {"{dir}ok.ans", DEFAULT_ANS})},
        {"SAtCapacity",
         abc,
         {"-s", "{path95}", "-o"},
         0,
         "",
         "",
         bulletins_at({"{path95}", DEFAULT_ANS}, {DEFAULT_ASC})},
        {"SPastCapacity",
         abc,
         {"-t", "A", "-s", "{path96}"},
         2,
         refused('s', 95),
         "",
         [](const std::string &dir) {
             EXPECT_EQ(parse_records(read_file(dir + "quorvel.dat"))[2].count, 2);  // still counted
             EXPECT_FALSE(file_exists(dir + "quorvel.asc"));
             EXPECT_TRUE(file_exists(dir + "quorvel.ans"));
         }},
        {"PAtCapacity",
         abc,
         {"-p", std::string(63, 'p'), "-o"},
         0,
         "",
         "",
         asc_ends("\n" + std::string(63, 'p') + "\n\r")},
        {"TagOfTwentyCharactersMatches",
         write_dat(record_bytes(TAG20, "Long", 1)),
         {"-t", TAG20},
         0,
         "",
         "",
         dat_is(record_bytes(TAG20, "Long", 2), true)},
        {"TagOfTwentyOneCharactersMatchesNothing",
         write_dat(record_bytes(TAG20, "Long", 1)),
         {"-t", TAG20 + "T"},
         2,
         "quorvel: no door tagged " + TAG20 + "T in {dir}quorvel.dat (tags match exactly)\n",
         "",
         dat_is(record_bytes(TAG20, "Long", 1), true)},
        // Bulletin paths that cannot be written: standard error names the
        // file and the reason, the screen stays quiet, the other bulletin is
        // still written and the status says a file could not be written.
        {"ANamesADirectory",
         both(abc, make_dir("sub")),
         {"-o", "-a", "{dir}sub"},
         3,
         "quorvel: cannot write {dir}sub: Is a directory\n",
         "",
         bulletins_at({DEFAULT_ASC}, {DEFAULT_ANS})},
        {"ANamesAMissingDirectory",
         abc,
         {"-o", "-a", "{dir}missing/x.ans"},
         3,
         "quorvel: cannot write {dir}missing/x.ans: No such file or directory\n",
         "",
         bulletins_at({DEFAULT_ASC}, {DEFAULT_ANS, "{dir}missing"})},
        {"SGoesThroughARegularFile",
         abc,
         {"-o", "-s", "{dir}quorvel.dat/x.asc"},
         3,
         "quorvel: cannot write {dir}quorvel.dat/x.asc: Not a directory\n",
         "",
         bulletins_at({DEFAULT_ANS}, {DEFAULT_ASC})},
        // A FIFO that nobody reads once made the run wait for ever.
        {"ANamesAFifoWithoutReader",
         both(abc, make_fifo("fifo")),
         {"-o", "-a", "{dir}fifo"},
         3,
         "quorvel: cannot write {dir}fifo: No such device or address\n",
         "",
         both(kind_is("fifo", S_IFIFO), bulletins_at({DEFAULT_ASC}, {DEFAULT_ANS}))},
        {"ANamesDevNull",
         abc,
         {"-o", "-a", "/dev/null"},
         0,
         "",
         "",
         [](const std::string &dir) {
             EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));
             bulletins_at({DEFAULT_ASC}, {DEFAULT_ANS})(dir);
         }},
        // A bulletin written over the entry file once emptied it and lost the
        // whole tally.
        {"SNamingTheEntryFileIsRefused",
         abc,
         {"-o", "-s", "{dir}quorvel.dat"},
         2,
         "quorvel: -s: {dir}quorvel.dat is the entry file; that bulletin is not written\n",
         "",
         bulletins_at({DEFAULT_ANS}, {DEFAULT_ASC})},
        {"ANamingTheEntryFileThroughALinkIsRefused",
         both(abc, make_link("link.ans", "quorvel.dat")),
         {"-a", "{dir}link.ans", "-o"},
         2,
         "quorvel: -a: {dir}link.ans is the entry file; that bulletin is not written\n",
         "",
         bulletins_at({DEFAULT_ASC}, {DEFAULT_ANS})},
        {"ANamesAFileThatUserMayNotWrite",
         both(sorted, put_file("theirs.ans", "keep")),
         {"-o", "-a", "{dir}theirs.ans"},
         3,
         "quorvel: cannot write {dir}theirs.ans: Permission denied\n",
         "",
         [](const std::string &dir) {
             EXPECT_EQ(read_file(dir + "theirs.ans"), "keep");
             bulletins_at({DEFAULT_ASC}, {DEFAULT_ANS})(dir);
         },
         AS_NOBODY},
    };
    for (const Row &row : rows) {
        run_row(row);
    }
}

// Runs a door count and a reset over a fresh file of n entries, "D0" to
// "D<n-1>" with counts i % 7, checks what each left, and returns the CPU
// seconds each took: the fewest of tries runs, so that a busy moment of the
// machine does not count.
std::vector<double> big_file_cpu_seconds(int n, int tries) {
    std::vector<Entry> entries;
    int64_t total = 0;
    for (int i = 0; i < n; i++) {
        entries.push_back({"D" + std::to_string(i), "Door " + std::to_string(i), i % 7});
        total += i % 7;
    }
    std::vector<Entry> sorted = entries;
    sorted.back().count++;  // the last door is counted once
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Entry &a, const Entry &b) { return a.count > b.count; });
    // Each row runs on the file as the row before left it.
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string after;  // the whole file afterwards; "" for every count 0
        int64_t total;      // the bulletin's total
    } rows[] = {
        {"CountTheLastAndSort", {"-t", entries.back().tag}, records_bytes(sorted), total + 1},
        {"ResetAll", {"-n", "-r"}, std::string(), 0},
    };
    std::vector<double> best(std::size(rows), 1e9);
    ScratchDir dir;
    Launch l;
    l.program = install_program(dir.path());
    l.limit_seconds = 60;
    for (int attempt = 0; attempt < tries; attempt++) {
        write_file(dir.file("quorvel.dat"), records_bytes(entries));
        for (size_t i = 0; i < std::size(rows); i++) {
            SCOPED_TRACE(std::string(rows[i].name) + " over " + std::to_string(n) + " entries");
            l.args = rows[i].args;
            RunResult o = launch(l);
            EXPECT_EQ(o.status, 0);
            best[i] = std::min(best[i], o.cpu_seconds);
            std::string after = read_file(dir.file("quorvel.dat"));
            EXPECT_EQ(after.size(), static_cast<size_t>(n) * 68);
            if (!rows[i].after.empty()) {
                EXPECT_TRUE(after == rows[i].after);
            } else {
                for (const Entry &d : parse_records(after)) {
                    if (d.count != 0) {
                        ADD_FAILURE() << d.tag << " still has a count of " << d.count;
                        break;
                    }
                }
            }
            EXPECT_TRUE(has(asc_of(dir.path()),
                            "Total Door Usage: " + std::to_string(rows[i].total) + "\n"));
        }
    }
    return best;
}

// 100,000 entries: every run reads the file a few times, never once per
// entry, so its work grows in proportion to the file (the sort by a little
// more). Ten times the entries of a 10,000-entry run may cost at most 30
// times its CPU time: a run whose work grew with the square of the entries
// would cost a hundred times as much, and a fixed start-up cost only
// lowers the ratio. CPU time, unlike the time on the clock, hardly changes
// with other work on the machine, and the ratio holds in any build.
TEST(FaultsEntryFile, HundredThousandEntries) {
    const double MAX_RATIO = 30;
    std::vector<double> small = big_file_cpu_seconds(10000, 3);
    std::vector<double> large = big_file_cpu_seconds(100000, 3);
    for (size_t i = 0; i < small.size(); i++) {
        std::printf("row %zu: %.3f s of CPU time over 10,000 entries, %.3f s over 100,000\n", i,
                    small[i], large[i]);
        EXPECT_LT(large[i], MAX_RATIO * small[i])
            << "row " << i << ": " << large[i] << " s of CPU time over 100,000 entries, "
            << small[i] << " s over 10,000";
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// argv[0]

// A program directory of exactly 76 characters: the longest that leaves
// room for "quorvel.dat.tmp" in a path of 91, which the rewrites use.
TEST(FaultsArgvZero, DirectoryPartAtItsCapacity) {
    ScratchDir scratch;
    std::string dir = scratch.path();
    if (dir.size() > 70) {
        GTEST_SKIP() << "the scratch directory is too long for this row: " << dir;
    }
    dir += std::string(76 - dir.size() - 1, 'd') + "/";
    ASSERT_EQ(dir.size(), 76u);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    Launch l;
    l.program = install_program(dir);
    write_file(dir + "quorvel.dat", records_bytes(ABC));
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<Entry> after;
    } rows[] = {
        {"CountAndSort", {"-t", "A"}, {{"B", "Beta", 5}, {"C", "Gamma", 3}, {"A", "Alpha", 2}}},
        {"Reset", {"-r"}, {{"B", "Beta", 0}, {"C", "Gamma", 0}, {"A", "Alpha", 0}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        l.args = row.args;
        RunResult o = launch(l);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(read_file(dir + "quorvel.dat"), records_bytes(row.after));
        EXPECT_TRUE(file_exists(dir + "quorvel.asc"));
    }
}

// Only the directory part counts: a file name of any length is fine.
TEST(FaultsArgvZero, LongFileNameAfterAShortDirectory) {
    ScratchDir dir;
    Launch l;
    l.program = install_program(dir.path());
    l.argv0 = dir.path() + std::string(300, 'q');
    l.args = {"-t", "A"};
    write_file(dir.file("quorvel.dat"), records_bytes(ABC));
    RunResult o = launch(l);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(parse_records(read_file(dir.file("quorvel.dat")))[2].count, 2);
}

// argv[0] "/quorvel": the program directory is "/". The run is chrooted into
// a scratch directory in a private mount namespace, so the real "/" is never
// written.
TEST(FaultsArgvZero, RootedAtSlash) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a private mount namespace and chroot need root";
    }
    ScratchDir root;
    install_program(root.path());
    write_file(root.file("quorvel.dat"), records_bytes(ABC));
    Launch l;
    l.program = "/quorvel";
    l.new_root = root.path();
    l.args = {"-t", "A", "-t", "A", "-t", "A"};
    RunResult o = launch(l);
    if (o.status == 77) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(o.status, 0) << escape_bytes(o.out) << o.err;
    EXPECT_EQ(read_file(root.file("quorvel.dat")),
              records_bytes({{"B", "Beta", 5}, {"A", "Alpha", 4}, {"C", "Gamma", 3}}));
    EXPECT_TRUE(has(read_file(root.file("quorvel.asc")), "Total Door Usage: 12\n"));
    EXPECT_TRUE(file_exists(root.file("quorvel.ans")));
    EXPECT_FALSE(file_exists(root.file("quorvel.dat.tmp")));
}

// ---------------------------------------------------------------------------
// Terminals

// Standard input that is no terminal: the editor cannot be used, so it
// waits, sleeping between attempts, and ends with the notice and status 1.
// A door run never waits (see DamagedAndOddFiles).
// The editor on a standard input that is no terminal: it does not start,
// says how to run it, and nothing is changed, also by options before -e.
// (It used to run and wait out the inactivity limit, and keys from a pipe
// could have reached its commands.)
TEST(FaultsTerminal, EditorWithoutATerminalChangesNothing) {
    const auto sorted = write_dat(records_bytes(ABC_SORTED));
    const auto unchanged = dat_is(records_bytes(ABC_SORTED), false);
    const std::vector<Row> rows = {
        {"StdinClosed", sorted, {"-e"}, 4, NO_TERMINAL, "", unchanged, 0, Stdin::CLOSED},
        {"StdinSilentPipe", sorted, {"-e"}, 4, NO_TERMINAL, "", unchanged, 0, Stdin::SILENT_PIPE},
        {"StdinPipeWithKeysThenEnd",
         sorted,
         {"-e"},
         4,
         NO_TERMINAL,
         "",
         unchanged,
         0,
         Stdin::KEYS_THEN_EOF},
        {"StdinDevNull", sorted, {"-t", "A", "-r", "-e"}, 4, NO_TERMINAL, "", unchanged},
    };
    for (const Row &row : rows) {
        run_row(row);
    }
}

// The terminal hangs up while the editor waits at its menu or in the
// Delete prompt's field. The run ends within a second: the hang-up signal
// kills it, or, where that signal is ignored (as under nohup), the wait
// sees the terminal gone and ends the run with status 1, as the inactivity
// limit would have after five minutes of polling a dead terminal. The
// entry file is untouched.
TEST(FaultsTerminal, HangUpDuringAWaitAndDuringALineField) {
    const struct {
        const char *name;
        bool in_field;
        bool ignore_hangup;
    } rows[] = {
        {"MenuWait", false, false},
        {"LineField", true, false},
        {"MenuWaitHangUpIgnored", false, true},
        {"LineFieldHangUpIgnored", true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        std::string program = install_program(dir.path());
        write_file(dir.file("quorvel.dat"), records_bytes(ABC_SORTED));
        PtySession s;
        if (row.ignore_hangup) {
            s.ignore_hangup();
        }
        ASSERT_TRUE(s.start(program, {"-e"}, dir.path()));
        ASSERT_TRUE(s.expect(MENU_PROMPT));
        ASSERT_TRUE(s.wait_for_input());
        if (row.in_field) {
            s.send("D");
            ASSERT_TRUE(s.expect("Delete which? (1-3): "));
            ASSERT_TRUE(s.wait_for_input());
        }
        double hung_up_at = s.run_seconds();
        s.hang_up();
        int status = s.wait_exit(20000);
        EXPECT_LT(s.run_seconds() - hung_up_at, scaled_seconds(1));
        if (row.ignore_hangup) {
            EXPECT_EQ(status, 1);
        } else {
            EXPECT_TRUE(status == 128 + SIGHUP || status == 1) << status;
        }
        EXPECT_EQ(read_file(dir.file("quorvel.dat")), records_bytes(ABC_SORTED));
        EXPECT_FALSE(file_exists(dir.file("quorvel.asc")));
    }
}

// A terminal that does not turn carriage return into "\n": menu keys work as
// ever, a bare carriage return is ignored in a field (which then ends only
// when full), and the terminal's settings are left as found.
TEST(FaultsTerminal, NoCarriageReturnTranslation) {
    ScratchDir dir;
    std::string program = install_program(dir.path());
    write_file(dir.file("quorvel.dat"), records_bytes(ABC_SORTED));
    PtySession s;
    s.modes().c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    struct termios found = s.modes();
    ASSERT_TRUE(s.start(program, {"-e"}, dir.path()));
    ASSERT_TRUE(s.expect(MENU_PROMPT));
    ASSERT_TRUE(s.wait_for_input());
    s.send("d");
    ASSERT_TRUE(s.expect("Delete which? (1-3): "));
    ASSERT_TRUE(s.wait_for_input());
    s.send("2\r");
    ASSERT_TRUE(s.expect("2"));
    s.send("\x7f");  // the field is still open: DEL erases the 2
    ASSERT_TRUE(s.expect("\b \b"));
    s.send("00002");  // five digits fill the field and end it
    ASSERT_TRUE(s.expect("00002"));
    ASSERT_TRUE(s.expect(MENU_PROMPT));
    ASSERT_TRUE(s.wait_for_input());
    s.send("\rq");  // Enter, which this terminal sends as "\r", is still the full field's
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(read_file(dir.file("quorvel.dat")),
              records_bytes({{"B", "Beta", 5}, {"A", "Alpha", 1}}));
    struct termios after;
    ASSERT_TRUE(s.read_modes(&after));
    EXPECT_EQ(modes_diff(found, after), "");
    EXPECT_EQ(after.c_iflag & ICRNL, 0u);
}

}  // namespace
