// The run sequence, driven as whole processes of the built executable.
#include "driver/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "harness/fixture.h"
#include "harness/process.h"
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
        program = install_program(dir.path());
        write_file(dat(), records_bytes(DOORS));
    }
    RunResult run(const std::vector<std::string> &args) {
        return run_program(program, program, args);
    }
    std::string dat() const {
        return dir.file("quorvel.dat");
    }
    std::vector<int32_t> counts() const {
        std::vector<int32_t> c;
        for (const Door &d : parse_records(read_file(dat()))) {
            c.push_back(d.count);
        }
        return c;
    }
    std::vector<std::string> tags() const {
        std::vector<std::string> t;
        for (const Door &d : parse_records(read_file(dat()))) {
            t.push_back(d.tag);
        }
        return t;
    }

    const std::vector<Door> DOORS = {
        {"GEMS", "Gem Miner", 1}, {"SKY", "Sky Pilots", 5}, {"FARM", "Meadow Farm", 3}};
    ScratchDir dir;
    std::string program;
};

TEST_F(Driver, NoOptionsShowsBannerAndUsageAndTouchesNothing) {
    RunResult r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(escape_bytes(r.out), escape_bytes(BANNER + USAGE));
    EXPECT_EQ(read_file(dat()), records_bytes(DOORS));
    EXPECT_FALSE(file_exists(dir.file("quorvel.ans")));
    EXPECT_FALSE(file_exists(dir.file("quorvel.asc")));
}

TEST_F(Driver, OptionRunsSortAndWriteBothBulletins) {
    RunResult r = run({"-o"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(escape_bytes(r.out), escape_bytes(BANNER + "\n\r"));
    EXPECT_EQ(tags(), (std::vector<std::string>{"SKY", "FARM", "GEMS"}));
    EXPECT_EQ(counts(), (std::vector<int32_t>{5, 3, 1}));
    std::string asc = read_file(dir.file("quorvel.asc"));
    EXPECT_LT(asc.find("Sky Pilots"), asc.find("Gem Miner"));
    EXPECT_TRUE(file_exists(dir.file("quorvel.ans")));
}

TEST_F(Driver, NoSortKeepsFileOrderInFileAndBulletins) {
    EXPECT_EQ(run({"-n", "-o"}).status, 0);
    EXPECT_EQ(read_file(dat()), records_bytes(DOORS));
    std::string asc = read_file(dir.file("quorvel.asc"));
    EXPECT_LT(asc.find("Gem Miner"), asc.find("Sky Pilots"));
}

TEST_F(Driver, OptionsActInCommandLineOrder) {
    const struct {
        std::vector<std::string> args;
        std::vector<int32_t> counts;  // in the file's order afterwards (sorted)
    } cases[] = {
        {{"-t", "GEMS", "-t", "GEMS"}, {5, 3, 3}}, {{"-t", "GEMS", "-r"}, {0, 0, 0}},
        {{"-r", "-t", "FARM"}, {1, 0, 0}},         {{"-t", "gems"}, {5, 3, 1}},
        {{"-t", "GEMS", "-n"}, {2, 5, 3}},
    };
    for (const auto &c : cases) {
        write_file(dat(), records_bytes(DOORS));
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[1];
        EXPECT_EQ(counts(), c.counts) << c.args[0] << " " << c.args[1];
    }
}

TEST_F(Driver, UnknownOptionAndMissingValueShowUsageAndRunOn) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-x"}, {"-t"}}) {
        std::remove(dir.file("quorvel.asc").c_str());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("quorvel"), std::string::npos) << r.err;
        EXPECT_EQ(escape_bytes(r.out), escape_bytes(BANNER + USAGE + "\n\r"));
        EXPECT_TRUE(file_exists(dir.file("quorvel.asc")));
    }
}

TEST_F(Driver, PathAndTrailerOptions) {
    RunResult r = run({"-a", dir.file("b.ans"), "-s", dir.file("b.asc"), "-p", ""});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(file_exists(dir.file("quorvel.ans")));
    std::string asc = read_file(dir.file("b.asc"));
    EXPECT_EQ(asc.substr(asc.size() - 22), "Total Door Usage: 9\n\n\r");
    EXPECT_TRUE(file_exists(dir.file("b.ans")));
}

TEST_F(Driver, ValuesPastTheirCapacityAreRefusedNotCut) {
    std::string long_ans = dir.path() + std::string(ANSI_PATH_CAP, 'a');
    std::string long_trailer(TRAILER_CAP, 't');
    RunResult r = run({"-t", "GEMS", "-a", long_ans, "-p", long_trailer});
    EXPECT_EQ(r.status, EXIT_REFUSED);
    EXPECT_NE(r.err.find("-a: the value is longer than 91 characters"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-p: the value is longer than 63 characters"), std::string::npos) << r.err;
    EXPECT_EQ(counts(), (std::vector<int32_t>{5, 3, 2}));  // the use still counts
    EXPECT_FALSE(file_exists(dir.file("quorvel.ans")));
    std::string asc = read_file(dir.file("quorvel.asc"));
    EXPECT_EQ(asc.substr(asc.size() - 6), "\n|PA\n\r");
    // A value that fits exactly is taken.
    std::string fits = dir.path() + std::string(ANSI_PATH_CAP - 1 - dir.path().size(), 'f');
    EXPECT_EQ(run({"-o", "-a", fits}).status, 0);
    EXPECT_TRUE(file_exists(fits));
}

TEST_F(Driver, ProgramDirectoryComesFromArgvZero) {
    ScratchDir cwd;
    ASSERT_EQ(mkdir(cwd.file("sub").c_str(), 0755), 0);
    install_program(cwd.file("sub/"));
    write_file(cwd.file("sub/quorvel.dat"), records_bytes(DOORS));
    // Relative: files beside the program, not in the working directory.
    RunResult r = run_program(cwd.file("sub/quorvel"), "sub/quorvel", {"-o"}, cwd.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(file_exists(cwd.file("sub/quorvel.asc")));
    EXPECT_FALSE(file_exists(cwd.file("quorvel.asc")));
    // Bare, as when found through the search path: the working directory.
    write_file(cwd.file("quorvel.dat"), records_bytes({{"X", "Only", 4}}));
    r = run_program(cwd.file("sub/quorvel"), "quorvel", {"-t", "X"}, cwd.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(parse_records(read_file(cwd.file("quorvel.dat")))[0].count, 5);
    EXPECT_TRUE(file_exists(cwd.file("quorvel.asc")));
}

TEST_F(Driver, LongProgramDirectoryIsRefused) {
    std::string deep = "/" + std::string(STORE_DIR_MAX - 1, 'd') + "/quorvel";  // 77 + name
    RunResult r = run_program(program, deep, {"-o"});
    EXPECT_EQ(r.status, EXIT_REFUSED);
    EXPECT_NE(r.err.find("longer than 76 characters"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(dir.file("quorvel.asc")));
}

TEST_F(Driver, DoorRunWithoutEntriesTouchesNothing) {
    std::remove(dat().c_str());
    RunResult r = run({"-t", "GEMS"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quorvel: there is no door list yet; run quorvel -e to set one up\n");
    EXPECT_FALSE(file_exists(dat()));
    EXPECT_FALSE(file_exists(dir.file("quorvel.asc")));
    write_file(dat(), std::string(67, 'x'));  // shorter than one record: no entry either
    r = run({"-p", "x", "-t", "GEMS"});
    EXPECT_EQ(r.err, "quorvel: there is no door list yet; run quorvel -e to set one up\n");
    EXPECT_EQ(read_file(dat()), std::string(67, 'x'));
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
