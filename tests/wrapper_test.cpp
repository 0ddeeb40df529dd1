// The example door wrapper, run as a door menu runs it: around a fake door
// (a small script that records its arguments, sleeps briefly and exits
// with a status of its own), with a stand-in for quorvel that records the
// command line it was given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness/fixture.h"
#include "harness/process.h"

namespace {

const char WRAPPER[] = QUORVEL_SOURCE_DIR "/examples/door-wrapper.sh";

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t lf = text.find('\n', at);
        lines.push_back(text.substr(at, lf - at));
        at = lf == std::string::npos ? text.size() : lf + 1;
    }
    return lines;
}

void write_script(const std::string &path, const std::string &body) {
    write_file(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// A scratch directory with the fake door and the stand-in for quorvel; both
// write their arguments there, one to a line.
struct Board : ScratchDir {
    Board() {
        write_script(door(),
                     "printf '%s\\n' \"$@\" >\"" + file("door.args") + "\"\nsleep 1\nexit 7\n");
        write_script(quorvel(), "printf '%s\\n' \"$@\" >\"" + file("quorvel.args") + "\"\n");
    }
    std::string door() const {
        return file("door");
    }
    std::string quorvel() const {
        return file("quorvel");
    }
    // Runs the wrapper with args, QUORVEL naming the stand-in.
    RunResult run(const std::vector<std::string> &args) const {
        Launch l;
        l.program = WRAPPER;
        l.args = args;
        l.env = {"QUORVEL=" + quorvel()};
        return launch(l);
    }
    std::vector<std::string> door_args() const {
        return lines_of(read_file(file("door.args")));
    }
    std::vector<std::string> quorvel_args() const {
        return lines_of(read_file(file("quorvel.args")));
    }
};

// The time in the door as the wrapper gave it: a whole number of seconds
// that the door's sleep and the run's length bound.
void expect_door_time(const std::string &seconds, const RunResult &r) {
    ASSERT_FALSE(seconds.empty());
    ASSERT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << seconds;
    EXPECT_GE(std::stoi(seconds), 1);
    EXPECT_LE(std::stoi(seconds), (int)r.seconds + 1);
}

TEST(DoorWrapper, GivesQuorvelTheTagTheDropFileAndTheTimeInTheDoor) {
    Board board;
    std::string drop = board.file("node 3/DOOR32.SYS");
    RunResult r = board.run({"-u", drop, "MINES", board.door(), "3", drop, "two words"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(board.door_args(), (std::vector<std::string>{"3", drop, "two words"}));
    std::vector<std::string> args = board.quorvel_args();
    ASSERT_EQ(args.size(), 6u) << read_file(board.file("quorvel.args"));
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
              (std::vector<std::string>{"-t", "MINES", "-u", drop, "-d"}));
    expect_door_time(args[5], r);
}

TEST(DoorWrapper, WithoutADropFileGivesTheTimeAlone) {
    Board board;
    RunResult r = board.run({"-b", "MINES", board.door()});
    EXPECT_EQ(r.status, 7) << r.err;
    std::vector<std::string> args = board.quorvel_args();
    ASSERT_EQ(args.size(), 4u) << read_file(board.file("quorvel.args"));
    EXPECT_EQ(args[0] + " " + args[1] + " " + args[2], "-t MINES -d");
    expect_door_time(args[3], r);
}

TEST(DoorWrapper, UnknownOptionOrNoDoorIsAUsageError) {
    Board board;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-x", "MINES", board.door()}, {"-u"}, {"-u", "DOOR.SYS", "MINES"}}) {
        RunResult r = board.run(args);
        EXPECT_EQ(r.status, 64) << args[0];
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(board.file("door.args")));
        EXPECT_FALSE(file_exists(board.file("quorvel.args")));
    }
}

}  // namespace
