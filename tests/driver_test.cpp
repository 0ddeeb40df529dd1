// The run sequence, driven as whole processes of the built executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
        {"sub/quorvel", "quorvel: there is no door list in " + here + "sub/ yet; run " + here +
                            "sub/quorvel -e to set one up\n"},
        {"./sub/quorvel", "quorvel: there is no door list in " + here + "sub/ yet; run " + here +
                              "sub/quorvel -e to set one up\n"},
        {"quorvel", "quorvel: there is no door list in " + here + " yet; run " + here +
                        "sub/quorvel -e to set one up\n"},
    };
    for (const auto &c : cases) {
        RunResult r = run_program(cwd.file("sub/quorvel"), c.argv0, {"-t", "X"}, cwd.path());
        EXPECT_EQ(r.status, 0) << c.argv0;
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
    const std::string HELP =
        USAGE +
        "\n\r-u Name the caller's drop file for the play history (quorvel.db)"
        "\n\r     Example: quorvel -t <tag> -u /path/to/door32.sys"
        "\n\n\r-d Give the seconds spent in the door for the play history"
        "\n\r     Example: quorvel -t <tag> -u /path/to/door32.sys -d 600\n\r"
        "\nEvery option, file and exit status is described in the manual page: "
        "man quorvel (" +
        dir.path() + "share/man/man1/quorvel.1)\n";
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

TEST_F(Driver, DoorRunWithoutEntriesTouchesNothing) {
    std::remove(dir.dat().c_str());
    RunResult r = dir.run({"-t", "GEMS"});
    EXPECT_EQ(r.status, 0);
    // The message names the directory and the command by their full paths.
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    const std::string no_list = std::string("quorvel: there is no door list in ") + real +
                                "/ yet; run " + real + "/quorvel -e to set one up\n";
    EXPECT_EQ(r.err, no_list);
    EXPECT_FALSE(file_exists(dir.dat()));
    EXPECT_FALSE(file_exists(dir.file("quorvel.asc")));
    write_file(dir.dat(), std::string(67, 'x'));  // shorter than one record: no entry either
    r = dir.run({"-p", "x", "-t", "GEMS"});
    EXPECT_EQ(r.err, no_list);
    EXPECT_EQ(read_file(dir.dat()), std::string(67, 'x'));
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
