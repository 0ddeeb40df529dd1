// The example door wrapper, run as a door menu runs it: around a fake door
// (a small script that records its arguments, sleeps briefly and exits
// with a status of its own), with a stand-in for quorvel that records the
// command line it was given, and with the built quorvel for each kind of
// drop file, its row read back from the play history. Also as a board
// runs it at its worst: a caller who hangs up inside the door (on a real
// pty), a signal while the board shares the wrapper's process group, an
// empty environment, and a quorvel that cannot be run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "dropfile_layouts.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/pty.h"
#include "harness/timing.h"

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

// A log the wrapper cannot open still lets quorvel count, and says nothing
// on the caller's screen.
TEST(DoorWrapper, ALogThatCannotBeOpenedCostsNoCount) {
    Board board;
    Launch l;
    l.program = WRAPPER;
    l.args = {"MINES", board.door()};
    l.env = {"QUORVEL=" + board.quorvel(), "QUORVEL_LOG=" + board.file("gone/quorvel.log")};
    RunResult r = launch(l);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> args = board.quorvel_args();
    ASSERT_EQ(args.size(), 4u) << "quorvel was not run";
    EXPECT_EQ(args[0] + " " + args[1], "-t MINES");
}

// With -b, the bulletin beside quorvel without its last two lines (the
// trailer and a carriage return), then a prompt; the wait for Enter ends
// after QUORVEL_WAIT seconds of silence, or at once when the caller hangs
// up, and reports nothing on the caller's screen either way.
TEST(DoorWrapper, PauseEndsAfterTheWaitOrWhenTheCallerHangsUp) {
    Board board;
    write_file(board.file("quorvel.ans"), "\x1b[1;33mDeep Mines\r\nTotal: 5\n|PA\n\r");
    const std::string shown =
        "\x1b[1;33mDeep Mines\r\nTotal: 5\n\x1b[0m\r\nPress Enter to continue: ";
    const struct {
        const char *what;
        Stdin in;
        const char *wait;
        double least, most;  // seconds
    } cases[] = {
        {"a silent caller", Stdin::SILENT_PIPE, "1", 1, 5},
        {"a caller who hangs up", Stdin::DEV_NULL, "30", 0, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Launch l;
        l.program = WRAPPER;
        l.args = {"-b", "MINES", "/bin/true"};
        l.env = {"QUORVEL=" + board.quorvel(), std::string("QUORVEL_WAIT=") + c.wait};
        l.in = c.in;
        RunResult r = launch(l);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(escape_bytes(r.out), escape_bytes(shown));
        EXPECT_EQ(r.err, "");
        EXPECT_GE(r.seconds, c.least);
        EXPECT_LT(r.seconds, c.most);
    }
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

// Every play in the history at path as "tag|node|user_number|user_name"
// ("NULL" where NULL), and the seconds of each in *seconds.
std::vector<std::string> plays_in(const std::string &path, std::vector<std::string> *seconds) {
    std::vector<std::string> rows;
    sqlite3 *db = nullptr;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db,
                           "SELECT tag, node, user_number, user_name, seconds FROM plays"
                           " ORDER BY rowid",
                           -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
    }
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < 5; c++) {
            const unsigned char *text = sqlite3_column_text(st, c);
            std::string value = text ? reinterpret_cast<const char *>(text) : "NULL";
            if (c == 4) {
                seconds->push_back(value);
            } else {
                row += (c > 0 ? "|" : "") + value;
            }
        }
        rows.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// Each kind of drop file as a board writes it, and the caller its row
// must name.
const struct {
    const char *name;
    std::string bytes;
    const char *caller;  // node|user_number|user_name
} KINDS[] = {
    {"DOOR.SYS", joined(door_sys_52("Countess")), "3|17|Countess"},
    {"DOOR32.SYS", joined(DOOR32_SYS), "3|17|Countess"},
    {"DORINFO1.DEF", joined(DORINFO_DEF), "1|NULL|ADA LOVELACE"},
    {"CHAIN.TXT", joined(CHAIN_TXT, "\n"), "NULL|17|Countess"},
};

class DoorWrapperKinds : public ::testing::TestWithParam<size_t> {};

TEST_P(DoorWrapperKinds, CountsTheUseAndRecordsTheCallerAndTheTime) {
    const auto &kind = KINDS[GetParam()];
    ProgramDir dir;
    dir.put({{"MINES", "Deep Mines", 4}});
    Board board;
    std::string drop = board.file(kind.name);
    write_file(drop, kind.bytes);
    Launch l;
    l.program = WRAPPER;
    l.args = {"-b", "-u", drop, "MINES", board.door(), "3", drop};
    l.env = {"QUORVEL=" + dir.program, "QUORVEL_LOG=" + board.file("log")};
    RunResult r = launch(l);
    EXPECT_EQ(r.status, 7) << read_file(board.file("log"));
    EXPECT_EQ(read_file(board.file("log")), "");
    EXPECT_EQ(dir.counts(), std::vector<int32_t>{5});
    std::vector<std::string> seconds;
    EXPECT_EQ(plays_in(dir.file("quorvel.db"), &seconds),
              std::vector<std::string>{std::string("MINES|") + kind.caller});
    ASSERT_EQ(seconds.size(), 1u);
    expect_door_time(seconds[0], r);
    EXPECT_NE(r.out.find("Deep Mines"), std::string::npos) << escape_bytes(r.out);
}

INSTANTIATE_TEST_SUITE_P(EachDropFile, DoorWrapperKinds, ::testing::Range<size_t>(0, 4),
                         [](const ::testing::TestParamInfo<size_t> &param) {
                             std::string name = KINDS[param.param].name;
                             return name.substr(0, name.find('.'));
                         });

// QUORVEL_OPTS as shell words: quotes group, "" is an empty word, and
// nothing is expanded or run (no command substitution, no variable, no
// pattern). A quote left open is told, and quorvel runs without them.
TEST(DoorWrapper, QuorvelOptsAreShellWordsAndNothingElse) {
    const struct {
        const char *opts;
        std::vector<std::string> words;
        bool told;  // on standard error
    } rows[] = {
        {"-q -p \"\" -j /srv/www/doors.json", {"-q", "-p", "", "-j", "/srv/www/doors.json"}, false},
        {"  -p 'Last 30 days'\t-a \"x \\\"y\\\" \\\\ \\$HOME\"  ",
         {"-p", "Last 30 days", "-a", "x \"y\" \\ $HOME"},
         false},
        {"-p it''s -p a\\ b -p '' -p\n-o", {"-p", "its", "-p", "a b", "-p", "", "-p", "-o"}, false},
        {"-p $(touch made) -p `touch made` -p * -p $HOME -p ~",
         {"-p", "$(touch", "made)", "-p", "`touch", "made`", "-p", "*", "-p", "$HOME", "-p", "~"},
         false},
        {"-p \"open", {}, true},
        {"-p 'open", {}, true},
        {"-p x\\", {}, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(escape_bytes(row.opts));
        Board board;
        Launch l;
        l.program = WRAPPER;
        l.args = {"MINES", "/bin/false"};
        l.cwd = board.path();
        l.env = {"QUORVEL=" + board.quorvel(), std::string("QUORVEL_OPTS=") + row.opts};
        RunResult r = launch(l);
        EXPECT_EQ(r.status, 1) << r.err;
        std::vector<std::string> want = row.words;
        for (const char *arg : {"-t", "MINES", "-d"}) {
            want.push_back(arg);
        }
        std::vector<std::string> args = board.quorvel_args();
        ASSERT_EQ(args.size(), want.size() + 1) << read_file(board.file("quorvel.args"));
        args.pop_back();  // the seconds
        EXPECT_EQ(args, want);
        EXPECT_EQ(r.err.find("QUORVEL_OPTS has an unterminated") != std::string::npos ||
                      r.err.find("QUORVEL_OPTS has a \\ at its end") != std::string::npos,
                  row.told)
            << r.err;
        EXPECT_FALSE(file_exists(board.file("made")));
    }
}

// True when text begins with a time as ISO 8601 in UTC, such as
// "2026-12-22T09:30:00Z".
bool begins_with_utc_time(const std::string &text) {
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() < shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); i++) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// Each line quorvel writes to the log begins with the time, the node and
// the tag.
TEST(DoorWrapper, LogLinesBeginWithTheTimeTheNodeAndTheTag) {
    ProgramDir dir;
    dir.put({{"MINES", "Deep Mines", 4}});
    Board board;
    Launch l;
    l.program = WRAPPER;
    l.args = {"-n", "3", "mines", "/bin/true"};
    l.env = {"QUORVEL=" + dir.program, "QUORVEL_LOG=" + board.file("log")};
    RunResult r = launch(l);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string log = read_file(board.file("log"));
    const std::string rest = " node 3 mines: quorvel: no door tagged mines in ";
    EXPECT_TRUE(begins_with_utc_time(log)) << log;
    EXPECT_EQ(log.compare(20, rest.size(), rest), 0) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// A board may start doors with no environment at all: the wrapper finds
// its tools on a PATH of its own and counts the use.
TEST(DoorWrapper, WorksWithAnEmptyEnvironment) {
    ProgramDir dir;
    dir.put({{"MINES", "Deep Mines", 4}});
    Board board;
    std::string drop = board.file("DOOR32.SYS");
    write_file(drop, joined(DOOR32_SYS));
    RunResult r =
        run_program("/usr/bin/env", "env",
                    {"-i", "QUORVEL=" + dir.program, WRAPPER, "-u", drop, "MINES", board.door()});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.counts(), std::vector<int32_t>{5});
    std::vector<std::string> seconds;
    EXPECT_EQ(plays_in(dir.file("quorvel.db"), &seconds),
              std::vector<std::string>{"MINES|3|17|Countess"});
}

// A quorvel that cannot be run is told on standard error, in the log and to
// syslog; the door's status is still the wrapper's.
TEST(DoorWrapper, AQuorvelThatCannotBeRunIsToldEverywhere) {
    Board board;
    ASSERT_EQ(mkdir(board.file("bin").c_str(), 0755), 0);
    write_script(board.file("bin/logger"),
                 "printf '%s\\n' \"$@\" >\"" + board.file("logger.args") + "\"\n");
    const std::string missing = board.file("nowhere/quorvel");
    RunResult r = run_program(
        "/usr/bin/env", "env",
        {"-i", "PATH=" + board.file("bin") + ":/usr/bin:/bin", "QUORVEL=" + missing,
         "QUORVEL_LOG=" + board.file("log"), WRAPPER, "-n", "2", "MINES", board.door()});
    EXPECT_EQ(r.status, 7) << r.err;
    const std::string told = "cannot run " + missing + ": no executable file there";
    EXPECT_NE(r.err.find("door-wrapper.sh: " + told), std::string::npos) << r.err;
    EXPECT_NE(read_file(board.file("log")).find(" node 2 MINES: door-wrapper.sh: " + told),
              std::string::npos)
        << read_file(board.file("log"));
    std::vector<std::string> logger = lines_of(read_file(board.file("logger.args")));
    ASSERT_EQ(logger.size(), 6u) << read_file(board.file("logger.args"));
    EXPECT_EQ(std::vector<std::string>(logger.begin(), logger.begin() + 5),
              (std::vector<std::string>{"-t", "door-wrapper.sh", "-p", "user.err", "--"}));
    EXPECT_EQ(logger[5].find("node 2 MINES: " + told), 0u) << logger[5];
}

// A process is gone once it has ended, whether or not its parent has
// reaped it yet.
bool process_gone(const std::string &pid_file) {
    std::string pid = read_file(pid_file);
    while (!pid.empty() && pid.back() == '\n') {
        pid.pop_back();
    }
    if (pid.empty()) {
        ADD_FAILURE() << pid_file << " is empty";
        return false;
    }
    std::string stat = read_file("/proc/" + pid + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
}

// A fake door that starts a child of its own, records both, says it is up,
// and plays until it is ended; before that it runs body.
std::string lasting_door(const Board &board, const std::string &body = "") {
    return "echo $$ >\"" + board.file("door.pid") + "\"\nsleep 300 &\necho $! >\"" +
           board.file("child.pid") + "\"\n" + body + "echo door up\nsleep 300\n";
}

// A caller who hangs up inside the door: the board closes the pty, the
// wrapper gets SIGHUP, ends the door and what it started, and counts the
// use with the time so far: the built quorvel with -q, which its --help
// lists; an older quorvel, whose --help lacks it, without.
TEST(DoorWrapper, SlowAHangUpInsideTheDoorIsCounted) {
    for (bool knows_q : {false, true}) {
        SCOPED_TRACE(knows_q ? "the built quorvel" : "a quorvel without -q");
        ProgramDir dir;
        dir.put({{"MINES", "Deep Mines", 4}});
        Board board;
        write_script(board.door(), lasting_door(board));
        if (knows_q) {
            // The built quorvel, through a shim that records its arguments.
            write_script(board.quorvel(), "printf '%s\\n' \"$@\" >\"" + board.file("quorvel.args") +
                                              "\"\nexec \"" + dir.program + "\" \"$@\"\n");
        }
        std::string drop = board.file("DOOR.SYS");
        write_file(drop, joined(door_sys_52("Countess")));
        PtySession pty;
        ASSERT_TRUE(pty.start(WRAPPER, {"-b", "-u", drop, "MINES", board.door()}, board.path(),
                              {"QUORVEL=" + board.quorvel(), "QUORVEL_LOG=" + board.file("log")}));
        ASSERT_TRUE(pty.expect("door up"));
        sleep_ms(1100);  // a second in the door
        pty.hang_up();
        EXPECT_EQ(pty.wait_exit(), 128 + SIGHUP);  // the door's end
        EXPECT_TRUE(process_gone(board.file("door.pid")));
        EXPECT_TRUE(process_gone(board.file("child.pid")));
        EXPECT_EQ(read_file(board.file("log")), "");
        std::vector<std::string> args = board.quorvel_args();
        std::vector<std::string> want = {"-t", "MINES", "-u", drop, "-d"};
        if (knows_q) {
            want.insert(want.begin(), "-q");
        }
        ASSERT_EQ(args.size(), want.size() + 1) << read_file(board.file("quorvel.args"));
        EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + want.size()), want);
        EXPECT_GE(std::stoi(args.back()), 1);
        if (!knows_q) {
            continue;
        }
        EXPECT_EQ(dir.counts(), std::vector<int32_t>{5});
        std::vector<std::string> seconds;
        EXPECT_EQ(plays_in(dir.file("quorvel.db"), &seconds),
                  std::vector<std::string>{"MINES|3|17|Countess"});
        ASSERT_EQ(seconds.size(), 1u);
        EXPECT_GE(std::stoi(seconds[0]), 1);
    }
}

// A board that starts the wrapper with system() shares its process group
// with it. A SIGTERM to the wrapper ends the door and what it started, and
// nothing of the board's: the shell standing in for the board goes on.
TEST(DoorWrapper, ASignalEndsTheDoorAndNeverTheBoard) {
    ProgramDir dir;
    dir.put({{"MINES", "Deep Mines", 4}});
    Board board;
    write_script(board.door(), lasting_door(board, "kill -TERM $PPID\n"));
    Launch l;
    l.program = "/usr/bin/setsid";  // the board leads its group, as a BBS would
    l.args = {"/bin/sh", "-c",
              std::string(WRAPPER) + " MINES " + board.door() + "; echo board goes on after $?"};
    l.env = {"QUORVEL=" + dir.program};
    l.in = Stdin::SILENT_PIPE;
    RunResult r = launch(l);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("board goes on after 129\n"), std::string::npos) << escape_bytes(r.out);
    EXPECT_TRUE(process_gone(board.file("door.pid")));
    EXPECT_TRUE(process_gone(board.file("child.pid")));
    EXPECT_EQ(dir.counts(), std::vector<int32_t>{5});
}

}  // namespace
