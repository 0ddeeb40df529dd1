// The harness itself, where a fault would make other tests pass or hang.
#include "harness/fixture.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "harness/process.h"
#include "harness/timing.h"

TEST(Fixture, ScratchDirHoldsFilesAndEscapesBytes) {
    ScratchDir dir;
    write_file(dir.file("a"), std::string("x\0y", 3));
    EXPECT_EQ(read_file(dir.file("a")), std::string("x\0y", 3));
    EXPECT_FALSE(file_exists(dir.file("b")));
    EXPECT_EQ(escape_bytes("\x1b[1m\n\r\xcd"), "\\x1b[1m\\n\\r\\xcd");
}

// A run past its deadline is killed by its pid and reported as timed out,
// with what it wrote before; closing its pipes instead would let it die of
// SIGPIPE and look like a crash of its own. The marker file shows that the
// child wrote its line before the kill (on a busy machine the shell may not
// even start in time: then a longer deadline is tried).
TEST(Launcher, RunPastItsDeadlineIsKilledAndSaysTimedOut) {
    ScratchDir dir;
    Launch l;
    l.program = "/bin/sh";
    l.args = {"-c", "echo started; : > " + dir.file("marker") + "; exec sleep 60"};
    bool wrote = false;
    for (double limit : {0.25, 1.0, 4.0}) {
        if (wrote) {
            break;
        }
        l.limit_seconds = limit;
        RunResult r;
        EXPECT_NONFATAL_FAILURE(r = launch(l), "timed out");
        EXPECT_TRUE(r.timed_out);
        EXPECT_EQ(r.status, -1);
        EXPECT_LT(r.seconds, scaled_seconds(l.limit_seconds) + 5);
        wrote = file_exists(dir.file("marker"));
        if (wrote) {
            EXPECT_EQ(r.out, "started\n");
        }
    }
    EXPECT_TRUE(wrote) << "the shell never got as far as its second command";

    pid_t pid = spawn_program("/bin/sleep", {"60"});
    int status = 0;
    EXPECT_NONFATAL_FAILURE(status = wait_status(pid, 0.1), "timed out");
    EXPECT_EQ(status, -1);
    EXPECT_NE(kill(pid, 0), 0) << "the child is still there";
}

TEST(Launcher, StandardInputKinds) {
    const struct {
        const char *name;
        Stdin in;
        const char *script;
        std::string out;
    } rows[] = {
        {"DevNull", Stdin::DEV_NULL, "cat; echo end", "end\n"},
        {"Closed", Stdin::CLOSED, "cat 2>/dev/null || echo no input", "no input\n"},
        {"KeysThenEof", Stdin::KEYS_THEN_EOF, "cat; echo end", "dq\nQend\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Launch l;
        l.program = "/bin/sh";
        l.args = {"-c", row.script};
        l.in = row.in;
        l.keys = "dq\nQ";
        RunResult r = launch(l);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, row.out);
    }
}

// Extra variables replace those of the same name; the fast clock's are
// added after them.
TEST(Launcher, EnvironmentReplacesVariablesOfTheSameName) {
    setenv("QV_ONE", "old", 1);
    Launch l;
    l.program = "/bin/sh";
    l.args = {"-c", "env | grep -c '^QV_ONE='; echo \"$QV_ONE $FAKETIME\""};
    l.env = {"QV_ONE=new"};
    l.fast_clock = true;
    RunResult r = launch(l);
    unsetenv("QV_ONE");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\nnew +0 x100\n");
}
