// Damaged and odd entry files, as whole runs of the built executable. Each
// row states what the program must do: a clear message where a person must
// learn of it, nothing lost, no crash and no hang.
//
// Already covered elsewhere, and not repeated here: a missing entry file
// and one of 67 bytes with -t (driver_test DoorRunWithoutEntriesTouchesNothing),
// damaged files cut at every length (store_test DamagedFileCutAtEveryLength),
// and runs of -t and -o killed at random moments (store_concurrency_test).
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

#include "faults_rows.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/pty.h"
#include "harness/timing.h"

namespace {

// ---------------------------------------------------------------------------
// Entry files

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
        // As another user, in a program directory of its own: a file that user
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
         // A use that was not counted is no play of the history either.
         both(dat_is(records_bytes(ABC_SORTED), true), kind_is("quorvel.db", 0)),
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
        // A file that is there but cannot be read is no first use: the run
        // says why and stops, the editor does not start, nothing is made.
        {"UnreadableFileIsNoFirstUse",
         write_dat(records_bytes(ABC), 0),
         {"-t", "A"},
         3,
         "quorvel: cannot read {dir}quorvel.dat: Permission denied\n",
         "",
         dat_is(records_bytes(ABC), false),
         AS_NOBODY},
        {"UnreadableFileOpensNoEditor",
         write_dat(records_bytes(ABC), 0),
         {"-e"},
         3,
         "quorvel: cannot read {dir}quorvel.dat: Permission denied\n",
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
        ProgramDir dir;
        const std::string &program = dir.program;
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
    ProgramDir dir;
    Launch l;
    l.program = dir.program;
    l.limit_seconds = 60;
    for (int attempt = 0; attempt < tries; attempt++) {
        dir.put(entries);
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
TEST(FaultsEntryFile, SlowHundredThousandEntries) {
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
