// Command lines past their limits, argv[0] in odd forms, and terminals that
// cannot be used, as whole runs of the built executable. Each row states
// what the program must do: a clear message where a person must learn of
// it, nothing lost, no crash and no hang.
//
// Already covered elsewhere, and not repeated here: -x and -t without its
// value (driver_test UnknownOptionAndMissingValue...), -a past 91 and -p past
// 63 characters and -a at 91 (driver_test ValuesPastTheirCapacityAreRefusedNotCut),
// argv[0] bare and relative (driver_test ProgramDirectoryComesFromArgvZero)
// and with a directory part of 77 characters (driver_test
// LongProgramDirectoryIsRefused).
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

// A relative link target of n parts "./": each as short as a part can be.
std::string dots(size_t n) {
    std::string text;
    for (size_t i = 0; i < n; i++) {
        text += "./";
    }
    return text;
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
        {"ANamesACharacterDevice",
         both(abc, [](const std::string &dir) { null_device(dir); }),
         {"-o", "-a", "{dir}null"},
         0,
         "",
         "",
         [](const std::string &dir) {
             EXPECT_TRUE(S_ISCHR(mode_of(dir + "null")));
             bulletins_at({DEFAULT_ASC}, {DEFAULT_ANS})(dir);
         },
         NEEDS_ROOT},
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
        {"UNamingTheEntryFileThroughALinkIsRefused",
         both(abc, make_link("top.ans", "quorvel.dat")),
         {"-o", "-U", "{dir}top"},
         2,
         "quorvel: -U: {dir}top.ans is the entry file; the players' bulletins are not written\n",
         "",
         bulletins_at({DEFAULT_ANS, DEFAULT_ASC}, {"{dir}top.asc"})},
        // The store's names count only in the store's directory.
        {"AOfTheEntryFilesNameElsewhereIsWritten",
         both(abc, make_dir("sub")),
         {"-o", "-a", "{dir}sub/quorvel.dat"},
         0,
         "",
         "",
         bulletins_at({"{dir}sub/quorvel.dat", DEFAULT_ASC}, {DEFAULT_ANS})},
        // A link whose target, put after its directory, is longer than any path.
        {"ANamesALinkToAPathTooLong",
         both(abc, make_link("long.ans", std::string(4090, 'x'))),
         {"-o", "-a", "{dir}long.ans"},
         3,
         "quorvel: cannot write {dir}long.ans: File name too long\n",
         "",
         bulletins_at({DEFAULT_ASC}, {DEFAULT_ANS})},
        // The same of a target made of short parts, each of which the system
        // takes: the path they make is what is too long.
        {"ANamesALinkOfShortPartsToAPathTooLong",
         both(abc, make_link("long.ans", dots(2045) + "x")),
         {"-o", "-a", "{dir}long.ans"},
         3,
         "quorvel: cannot write {dir}long.ans: File name too long\n",
         "",
         bulletins_at({DEFAULT_ASC}, {DEFAULT_ANS})},
        // A link in a directory part whose target and the rest of the
        // directory make a path one byte past the longest.
        {"ANamesADirectoryLinkToAPathOneByteTooLong",
         both(abc, both(make_dir("sub"),
                        both(make_dir("sub/in"), make_link("www", dots(2044) + "/sub")))),
         {"-o", "-a", "{dir}www/in/long.ans"},
         3,
         "quorvel: cannot write {dir}www/in/long.ans: File name too long\n",
         "",
         bulletins_at({DEFAULT_ASC}, {DEFAULT_ANS})},
        // An empty feed or players' path once meant "none asked": the run
        // wrote nothing and said nothing.
        // An empty bulletin path is a path that cannot be written.
        {"ANamesNoFile",
         abc,
         {"-o", "-a", ""},
         3,
         "quorvel: cannot write : No such file or directory\n",
         "",
         bulletins_at({DEFAULT_ASC}, {DEFAULT_ANS})},
        {"JNamesNoFile",
         abc,
         {"-o", "-j", ""},
         2,
         "quorvel: -j: no file is named; the JSON file is not written\n",
         "",
         bulletins_at({DEFAULT_ANS, DEFAULT_ASC}, {})},
        {"UNamesNoFile",
         abc,
         {"-o", "-U", ""},
         2,
         "quorvel: -U: no file is named; the players' bulletins are not written\n",
         "",
         bulletins_at({DEFAULT_ANS, DEFAULT_ASC}, {})},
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
    ProgramDir dir;
    Launch l;
    l.program = dir.program;
    l.argv0 = dir.path() + std::string(300, 'q');
    l.args = {"-t", "A"};
    dir.put(ABC);
    RunResult o = launch(l);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(dir.stored()[2].count, 2);
}

// argv[0] "/quorvel": the program directory is "/". The run is chrooted into
// a scratch directory in a private mount namespace, so the real "/" is never
// written.
TEST(FaultsArgvZero, RootedAtSlash) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a private mount namespace and chroot need root";
    }
    ProgramDir root;
    root.put(ABC);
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
        ProgramDir dir;
        const std::string &program = dir.program;
        dir.put(ABC_SORTED);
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
    ProgramDir dir;
    const std::string &program = dir.program;
    dir.put(ABC_SORTED);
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
