// The run sequence, driven as whole processes of the built executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "driver/internal.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/pty.h"
#include "store/store.h"

namespace {

const std::string BANNER =
    "\x1b[2J\x1b[1;1HQuorvel/LNX v1.0, The Door Game Usage Status Maker"
    "\nKeeps a tally of door game use and ranks the doors in two bulletins.\n";

const std::string USAGE =
    "\n\rUSAGE: quorvel [ -reo | -t <tag> [ -a ansifile | -s asciifile ] ]"
    "\n\n\r-e Envoke the editor."
    "\n\r     Example: quorvel -e"
    "\n\n\r-o Create output files without updating the stats."
    "\n\r     Example: quorvel -o"
    "\n\n\r-r Reset all door usage counts to zero."
    "\n\r     Example: quorvel -r"
    "\n\n\r-t Specify the TAG of the count to increments."
    "\n\r     Example: quorvel -t <tag> "
    "\n\n\r-a Define the ANSI output file"
    "\n\r     Example: quorvel -a /path/to/ansi/file.ext"
    "\n\n\r-s Define the ASCII output file"
    "\n\r     quorvel -s /path/to/ascii/file.ext\n\r";

// What a door run says when there is no door list to count in.
std::string no_list(const std::string &dir, const std::string &program) {
    return "quorvel: there is no door list in " + dir + " yet, so nothing is counted; run " +
           program +
           " -e to set one up\n"
           "quorvel: the door list is kept in the directory of the path quorvel was started by; "
           "a symbolic link to quorvel in another directory starts a door list of its own "
           "there\n";
}

class Driver : public ::testing::Test {
   protected:
    void SetUp() override {
        dir.put(ENTRIES);
    }

    const std::vector<Entry> ENTRIES = {
        {"GEMS", "Gem Miner", 1}, {"SKY", "Sky Pilots", 5}, {"FARM", "Meadow Farm", 3}};
    ProgramDir dir;
    const std::string &program = dir.program;
};

TEST_F(Driver, NoOptionsShowsBannerAndUsageAndTouchesNothing) {
    RunResult r = dir.run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(escape_bytes(r.out), escape_bytes(BANNER + USAGE));
    EXPECT_EQ(read_file(dir.dat()), records_bytes(ENTRIES));
    EXPECT_FALSE(file_exists(dir.file("quorvel.ans")));
    EXPECT_FALSE(file_exists(dir.file("quorvel.asc")));
}

TEST_F(Driver, OptionRunsSortAndWriteBothBulletins) {
    RunResult r = dir.run({"-o"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(escape_bytes(r.out), escape_bytes(BANNER + "\n\r"));
    EXPECT_EQ(dir.tags(), (std::vector<std::string>{"SKY", "FARM", "GEMS"}));
    EXPECT_EQ(dir.counts(), (std::vector<int32_t>{5, 3, 1}));
    std::string asc = read_file(dir.file("quorvel.asc"));
    EXPECT_LT(asc.find("Sky Pilots"), asc.find("Gem Miner"));
    EXPECT_TRUE(file_exists(dir.file("quorvel.ans")));
}

TEST_F(Driver, NoSortKeepsFileOrderInFileAndBulletins) {
    EXPECT_EQ(dir.run({"-n", "-o"}).status, 0);
    EXPECT_EQ(read_file(dir.dat()), records_bytes(ENTRIES));
    std::string asc = read_file(dir.file("quorvel.asc"));
    EXPECT_LT(asc.find("Gem Miner"), asc.find("Sky Pilots"));
}

TEST_F(Driver, OptionsActInCommandLineOrder) {
    const struct {
        std::vector<std::string> args;
        std::vector<int32_t> counts;  // in the file's order afterwards (sorted)
        int status;                   // a tag that matches no entry is refused
    } cases[] = {
        {{"-t", "GEMS", "-t", "GEMS"}, {5, 3, 3}, 0}, {{"-t", "GEMS", "-r"}, {0, 0, 0}, 0},
        {{"-r", "-t", "FARM"}, {1, 0, 0}, 0},         {{"-t", "gems"}, {5, 3, 1}, EXIT_REFUSED},
        {{"-t", "GEMS", "-n"}, {2, 5, 3}, 0},
    };
    for (const auto &c : cases) {
        dir.put(ENTRIES);
        RunResult r = dir.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(dir.counts(), c.counts) << c.args[0] << " " << c.args[1];
    }
}

TEST_F(Driver, UnknownOptionAndMissingValueShowUsageAndRunOn) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-x"}, {"-t"}}) {
        std::remove(dir.file("quorvel.asc").c_str());
        RunResult r = dir.run(args);
        EXPECT_EQ(r.status, EXIT_REFUSED);
        EXPECT_NE(r.err.find("quorvel"), std::string::npos) << r.err;
        EXPECT_EQ(escape_bytes(r.out), escape_bytes(BANNER + USAGE + "\n\r"));
        EXPECT_TRUE(file_exists(dir.file("quorvel.asc")));
    }
}

TEST_F(Driver, PathAndTrailerOptions) {
    RunResult r = dir.run({"-a", dir.file("b.ans"), "-s", dir.file("b.asc"), "-p", ""});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(file_exists(dir.file("quorvel.ans")));
    std::string asc = read_file(dir.file("b.asc"));
    EXPECT_EQ(asc.substr(asc.size() - 22), "Total Door Usage: 9\n\n\r");
    EXPECT_TRUE(file_exists(dir.file("b.ans")));
}

TEST_F(Driver, ValuesPastTheirCapacityAreRefusedNotCut) {
    std::string long_ans = dir.path() + std::string(ANSI_PATH_CAP, 'a');
    std::string long_trailer(TRAILER_CAP, 't');
    RunResult r = dir.run({"-t", "GEMS", "-a", long_ans, "-p", long_trailer});
    EXPECT_EQ(r.status, EXIT_REFUSED);
    EXPECT_NE(r.err.find("-a: the value is longer than 91 characters"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-p: the value is longer than 63 characters"), std::string::npos) << r.err;
    EXPECT_EQ(dir.counts(), (std::vector<int32_t>{5, 3, 2}));  // the use still counts
    EXPECT_FALSE(file_exists(dir.file("quorvel.ans")));
    std::string asc = read_file(dir.file("quorvel.asc"));
    EXPECT_EQ(asc.substr(asc.size() - 6), "\n|PA\n\r");
    // A value that fits exactly is taken.
    std::string fits = dir.path() + std::string(ANSI_PATH_CAP - 1 - dir.path().size(), 'f');
    EXPECT_EQ(dir.run({"-o", "-a", fits}).status, 0);
    EXPECT_TRUE(file_exists(fits));
}

TEST_F(Driver, ProgramDirectoryComesFromArgvZero) {
    EntryDir cwd;
    ASSERT_EQ(mkdir(cwd.file("sub").c_str(), 0755), 0);
    install_program(cwd.file("sub/"));
    write_file(cwd.file("sub/quorvel.dat"), records_bytes(ENTRIES));
    // Relative: files beside the program, not in the working directory.
    RunResult r = run_program(cwd.file("sub/quorvel"), "sub/quorvel", {"-o"}, cwd.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(file_exists(cwd.file("sub/quorvel.asc")));
    EXPECT_FALSE(file_exists(cwd.file("quorvel.asc")));
    // Bare, as when found through the search path: the working directory.
    cwd.put({{"X", "Only", 4}});
    r = run_program(cwd.file("sub/quorvel"), "quorvel", {"-t", "X"}, cwd.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(cwd.stored()[0].count, 5);
    EXPECT_TRUE(file_exists(cwd.file("quorvel.asc")));
}

// Messages that tell the sysop where to look and what to run give both in
// full, also for a run by a relative path or a bare name from PATH (where
// the program directory is the working directory and the program is
// elsewhere).
TEST_F(Driver, MessagesNameTheDirectoryAndProgramInFull) {
    ScratchDir cwd;
    ASSERT_EQ(mkdir(cwd.file("sub").c_str(), 0755), 0);
    install_program(cwd.file("sub/"));
    char real[PATH_MAX];
    ASSERT_NE(realpath(cwd.path().c_str(), real), nullptr);
    const std::string here = std::string(real) + "/";
    const struct {
        const char *argv0;
        std::string err;
    } cases[] = {
        {"sub/quorvel", no_list(here + "sub/", here + "sub/quorvel")},
        {"./sub/quorvel", no_list(here + "sub/", here + "sub/quorvel")},
        {"quorvel", no_list(here, here + "sub/quorvel")},
    };
    for (const auto &c : cases) {
        RunResult r = run_program(cwd.file("sub/quorvel"), c.argv0, {"-t", "X"}, cwd.path());
        EXPECT_EQ(r.status, EXIT_REFUSED) << c.argv0;
        EXPECT_EQ(r.err, c.err) << c.argv0;
        r = run_program(cwd.file("sub/quorvel"), c.argv0, {"-e"}, cwd.path());
        EXPECT_EQ(r.status, EXIT_NO_TERMINAL) << c.argv0;
        std::string full = c.err.substr(c.err.find("; run ") + 6);
        size_t cut = full.find(" -e");
        if (cut != std::string::npos) {
            full.resize(cut);
        }
        EXPECT_EQ(r.err, "quorvel: the editor needs a terminal; run " + full + " -e on one\n")
            << c.argv0;
        EXPECT_FALSE(file_exists(cwd.file("quorvel.dat"))) << c.argv0;
        EXPECT_FALSE(file_exists(cwd.file("sub/quorvel.dat"))) << c.argv0;
    }
}

// --help and --version answer and end: no banner, no file, no terminal
// switch. Any other argument starting with "--" is one unknown option.
TEST_F(Driver, HelpVersionAndOtherLongArguments) {
    const std::string HELP = dir.run({"--help"}).out;
    EXPECT_NE(HELP.find("Exit status:\n"), std::string::npos) << HELP;
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, HELP, ""},
        {{"-t", "GEMS", "--help", "-r"}, 0, HELP, ""},  // nothing else is done
        {{"--version"}, 0, "quorvel " QUORVEL_VERSION "\n", ""},
        {{"--help=x"},
         EXIT_REFUSED,
         BANNER + USAGE + "\n\r",
         program + ": unrecognized option '--help=x'\n"},
        {{"--helper", "-o"},
         EXIT_REFUSED,
         BANNER + USAGE + "\n\r",
         program + ": unrecognized option '--helper'\n"},
        {{"--reset"},
         EXIT_REFUSED,
         BANNER + USAGE + "\n\r",
         program + ": unrecognized option '--reset'\n"},  // not -r, -e, -s, -e, -t
    };
    for (const auto &c : cases) {
        dir.put(ENTRIES);
        std::remove(dir.file("quorvel.asc").c_str());
        RunResult r = run_program(program, program, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(escape_bytes(r.out), escape_bytes(c.out)) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        // An unknown option does not stop the run: it sorts and writes the
        // bulletins; --help and --version touch nothing.
        const std::vector<std::string> order =
            c.status == 0 ? std::vector<std::string>{"GEMS", "SKY", "FARM"}
                          : std::vector<std::string>{"SKY", "FARM", "GEMS"};
        EXPECT_EQ(dir.tags(), order) << c.args[0];
        EXPECT_EQ(file_exists(dir.file("quorvel.asc")), c.status != 0) << c.args[0];
    }
    // On a terminal the settings are not even touched.
    PtySession s;
    struct termios found = s.modes();
    ASSERT_TRUE(s.start(program, {"--help"}, dir.path()));
    EXPECT_EQ(s.wait_exit(), 0);
    struct termios after;
    ASSERT_TRUE(s.read_modes(&after));
    EXPECT_EQ(modes_diff(found, after, WITH_WAIT_FIELDS), "");
    EXPECT_EQ(escape_bytes(s.transcript()), escape_bytes(HELP));
}

TEST_F(Driver, LongProgramDirectoryIsRefused) {
    std::string deep = "/" + std::string(STORE_DIR_MAX - 1, 'd') + "/quorvel";  // 77 + name
    RunResult r = run_program(program, deep, {"-o"});
    EXPECT_EQ(r.status, EXIT_REFUSED);
    EXPECT_NE(r.err.find("longer than 76 characters"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(dir.file("quorvel.asc")));
}

// A use that cannot be counted for want of a door list is a failure: the
// BBS's log and status say so, and nothing is touched.
TEST_F(Driver, DoorRunWithoutEntriesTouchesNothing) {
    std::remove(dir.dat().c_str());
    RunResult r = dir.run({"-t", "GEMS"});
    EXPECT_EQ(r.status, EXIT_REFUSED);
    // The message names the directory and the command by their full paths.
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    const std::string message = no_list(std::string(real) + "/", std::string(real) + "/quorvel");
    EXPECT_EQ(r.err, message);
    EXPECT_FALSE(file_exists(dir.dat()));
    EXPECT_FALSE(file_exists(dir.file("quorvel.asc")));
    write_file(dir.dat(), std::string(67, 'x'));  // shorter than one record: no entry either
    r = dir.run({"-p", "x", "-t", "GEMS", "STRAY"});
    EXPECT_EQ(r.status, EXIT_REFUSED);
    EXPECT_EQ(r.err, message + "quorvel: \"STRAY\" is not an option; ignored\n");
    EXPECT_EQ(read_file(dir.dat()), std::string(67, 'x'));
}

// Through a symbolic link in another directory, the program directory is
// the link's: its door list is a list of its own, and the message says why.
TEST_F(Driver, LinkElsewhereHasADoorListOfItsOwn) {
    ScratchDir other;
    ASSERT_EQ(symlink(program.c_str(), other.file("quorvel").c_str()), 0);
    RunResult r = run_program(other.file("quorvel"), other.file("quorvel"), {"-t", "GEMS"});
    EXPECT_EQ(r.status, EXIT_REFUSED);
    char real[PATH_MAX];
    ASSERT_NE(realpath(other.path().c_str(), real), nullptr);
    EXPECT_EQ(r.err, no_list(std::string(real) + "/", std::string(real) + "/quorvel"));
    EXPECT_EQ(dir.counts(), (std::vector<int32_t>{1, 5, 3}));  // the list beside the program
}

// Words that are no option and no option's value are told one by one; the
// run goes on as without them and ends with EXIT_REFUSED.
TEST_F(Driver, StrayWordsAreToldAndTheRunGoesOn) {
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::vector<int32_t> counts;
        std::string err;
    } cases[] = {
        {{"-t", "GEMS", "B"},
         BANNER + "\n\r",
         {5, 3, 2},
         "quorvel: \"B\" is not an option; ignored\n"},
        {{"MINES"}, BANNER + USAGE, {1, 5, 3}, "quorvel: \"MINES\" is not an option; ignored\n"},
        {{"A", "-t", "SKY", "B C"},
         BANNER + "\n\r",
         {6, 3, 1},
         "quorvel: \"A\" is not an option; ignored\nquorvel: \"B C\" is not an option; ignored\n"},
        // "--" ends the options: what follows is words, even "-t".
        {{"-o", "--", "-t", "GEMS"},
         BANNER + "\n\r",
         {5, 3, 1},
         "quorvel: \"-t\" is not an option; ignored\nquorvel: \"GEMS\" is not an option; "
         "ignored\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        write_file(dir.dat(), records_bytes(ENTRIES));
        RunResult r = dir.run(c.args);
        EXPECT_EQ(r.status, EXIT_REFUSED);
        EXPECT_EQ(escape_bytes(r.out), escape_bytes(c.out));
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(dir.counts(), c.counts);
    }
    // A failed write still wins.
    write_file(dir.dat(), records_bytes(ENTRIES));
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    EXPECT_EQ(dir.run({"-o", "-a", dir.file("sub"), "B"}).status, EXIT_NOT_WRITTEN);
}

// A refused -m says what the bulletins list, which the last -m decides.
TEST_F(Driver, RefusedListedMaxSaysWhatIsListed) {
    const struct {
        std::vector<std::string> args;
        std::string err;
        size_t rows;  // doors in the text bulletin
    } cases[] = {
        {{"-m", "abc"},
         "quorvel: -m: \"abc\" is not a whole number from 1 up; every door is listed\n",
         3},
        {{"-m", "abc", "-m", "2"},
         "quorvel: -m: \"abc\" is not a whole number from 1 up; the last -m lists at most 2 "
         "doors\n",
         2},
        {{"-m", "0", "-m", "x", "-m", "1"},
         "quorvel: -m: \"0\" is not a whole number from 1 up; the last -m lists at most 1 door\n"
         "quorvel: -m: \"x\" is not a whole number from 1 up; the last -m lists at most 1 "
         "door\n",
         1},
        {{"-m", "2", "-m", ""},
         "quorvel: -m: \"\" is not a whole number from 1 up; every door is listed\n",
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        RunResult r = dir.run(c.args);
        EXPECT_EQ(r.status, EXIT_REFUSED);
        EXPECT_EQ(r.err, c.err);
        std::string asc = read_file(dir.file("quorvel.asc"));
        size_t rows = 0;
        for (const char *name : {"Sky Pilots", "Meadow Farm", "Gem Miner"}) {
            rows += asc.find(name) != std::string::npos;
        }
        EXPECT_EQ(rows, c.rows);
    }
}

// The lines of text.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
        lines.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    return lines;
}

bool has_line_starting(const std::vector<std::string> &lines, const std::string &start) {
    for (const std::string &line : lines) {
        if (line.compare(0, start.size(), start) == 0) {
            return true;
        }
    }
    return false;
}

// --help names every option of the table, on a line of its own that starts
// with it (and with its value's name), and every exit status under its
// heading; the parser knows exactly the table's options.
TEST_F(Driver, HelpNamesEveryOptionAndEveryExitStatus) {
    RunResult r = dir.run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    std::string letters;
    for (size_t i = 0; i < OPTION_COUNT; i++) {
        const OptionSpec &row = OPTION_TABLE[i];
        std::string start =
            row.letter != 0 ? std::string("-") + row.letter : std::string("--") + row.name;
        if (row.arg != nullptr) {
            start += std::string(" ") + row.arg;
        }
        EXPECT_TRUE(has_line_starting(lines, start + " ")) << start;
        if (row.letter != 0) {
            letters += row.letter;
            letters += row.value != VALUE_NONE ? ":" : "";
        }
    }
    EXPECT_EQ(std::string(options_short()), ":" + letters);
    auto heading = std::find(lines.begin(), lines.end(), "Exit status:");
    ASSERT_NE(heading, lines.end()) << r.out;
    const std::vector<std::string> after(heading + 1, lines.end());
    for (int status : {0, 1, +EXIT_REFUSED, +EXIT_NOT_WRITTEN, +EXIT_NO_TERMINAL}) {
        EXPECT_TRUE(has_line_starting(after, std::to_string(status) + "  ")) << status;
    }
}

// A long option is its whole name: a start of one ("--hel", "--versio"),
// one with a value it does not take and one the table lacks are unknown
// options, each told with its whole text.
TEST_F(Driver, LongOptionsAreTheirWholeName) {
    for (const char *typed : {"--hel", "--versio", "--help=x", "--helpx", "--frobnicate"}) {
        RunResult r = dir.run({typed, "-n"});
        EXPECT_EQ(r.status, 2) << typed;
        EXPECT_EQ(r.err.rfind(dir.program + ": unrecognized option '" + typed + "'\n", 0), 0u)
            << typed << ": " << r.err;
    }
    EXPECT_EQ(dir.run({"-n", "--version"}).out, "quorvel " QUORVEL_VERSION "\n");
}

// The manual-page command of --help fits the way this copy was installed,
// and names a page that is there; the executable's real place counts, not
// the link it was started by.
TEST(Help, ManualPageCommandFitsTheInstall) {
    ScratchDir root;
    char real[PATH_MAX];
    ASSERT_NE(realpath(root.path().c_str(), real), nullptr);
    const std::string at = std::string(real) + "/";
    for (const char *sub : {"bare/", "prefix/", "prefix/share/", "prefix/share/man/",
                            "prefix/share/man/man1/", "pkg/", "pkg/lib/", "pkg/lib/quorvel/",
                            "pkg/share/", "pkg/share/man/", "pkg/share/man/man1/", "var/"}) {
        ASSERT_EQ(mkdir(root.file(sub).c_str(), 0755), 0) << sub;
    }
    install_program(root.file("bare/"));
    install_program(root.file("prefix/"));
    write_file(root.file("prefix/share/man/man1/quorvel.1"), ".TH QUORVEL 1\n");
    install_program(root.file("pkg/lib/quorvel/"));
    write_file(root.file("pkg/share/man/man1/quorvel.1.gz"), "");
    ASSERT_EQ(
        symlink(root.file("pkg/lib/quorvel/quorvel").c_str(), root.file("var/quorvel").c_str()), 0);
    const std::string intro = "The manual page tells every option, file and message:\n    ";
    const struct {
        std::string program;
        std::string tail;  // the end of the output
    } cases[] = {
        {root.file("bare/quorvel"),
         "No manual page was found beside this copy of quorvel;\nit is man/quorvel.1 in the "
         "source.\n"},
        {root.file("prefix/quorvel"), intro + "man -l " + at + "prefix/share/man/man1/quorvel.1\n"},
        {root.file("pkg/lib/quorvel/quorvel"),
         intro + "man -l " + at + "pkg/share/man/man1/quorvel.1.gz\n"},
        {root.file("var/quorvel"), intro + "man -l " + at + "pkg/share/man/man1/quorvel.1.gz\n"},
    };
    for (const auto &c : cases) {
        RunResult r = run_program(c.program, c.program, {"--help"});
        EXPECT_EQ(r.status, 0) << c.program;
        ASSERT_GE(r.out.size(), c.tail.size()) << c.program;
        EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << c.program;
    }
    // The build tree's executable names the source tree's page.
    RunResult r = run_program(QUORVEL_BIN, QUORVEL_BIN, {"--help"});
    size_t cmd = r.out.find(intro + "man -l ");
    ASSERT_NE(cmd, std::string::npos) << r.out;
    std::string page = r.out.substr(cmd + intro.size() + 7);
    page.resize(page.find('\n'));
    EXPECT_EQ(page.substr(page.size() - 14), "/man/quorvel.1");
    EXPECT_TRUE(file_exists(page)) << page;
}

TEST(Dirname, KeepsEverythingUpToTheLastSlash) {
    const struct {
        const char *in, *out;
    } cases[] = {{"quorvel", ""}, {"/quorvel", "/"}, {"/a/b/quorvel", "/a/b/"}, {"./quorvel", "./"},
                 {"a//b", "a//"}, {"", ""},          {"dir/", "dir/"}};
    for (const auto &c : cases) {
        char buf[PROGRAM_DIR_CAP];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        dirname_in_place(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

}  // namespace
