// A door run holds the directory lock from its first read to its last
// bulletin, but never while it waits for a key: a write failure it shows
// (and waits on) leaves other copies free to count meanwhile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "driver/driver.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/pty.h"

namespace {

// The sort of a door run fails (a directory stands where the temporary
// file goes), so the run shows the failure and waits for a key. Another
// copy counting meanwhile must not wait for it.
TEST(RunLock, WriteFailureMessageWaitsWithoutTheLock) {
    ProgramDir dir;
    const std::string &program = dir.program;
    dir.put({{"A", "Alpha", 1}, {"B", "Beta", 5}});
    ASSERT_EQ(mkdir(dir.file("quorvel.dat.tmp").c_str(), 0755), 0);
    PtySession run;
    ASSERT_TRUE(run.start(program, {"-t", "A"}, dir.path()));
    ASSERT_TRUE(run.expect("Unable to write to " + dir.file("quorvel.dat.tmp")));
    ASSERT_TRUE(run.wait_for_input());
    // -n: no sort, so this copy meets no failure of its own.
    pid_t other = spawn_program(program, {"-n", "-t", "B"});
    EXPECT_EQ(wait_status(other, 10), 0) << "the other copy waited for the lock";
    EXPECT_EQ(dir.stored()[1].count, 6);
    run.send("\n");  // the pause
    ASSERT_TRUE(run.wait_for_input());
    run.send("x");  // and the key after the message
    EXPECT_EQ(run.wait_exit(), EXIT_NOT_WRITTEN);
    std::vector<Entry> doors = dir.stored();
    ASSERT_EQ(doors.size(), 2u);
    EXPECT_EQ(doors[0].count, 2);
    EXPECT_EQ(doors[1].count, 6);
    // The bulletins came after the wait, with the other copy's use in them.
    EXPECT_NE(read_file(dir.file("quorvel.asc")).find("Total Door Usage: 8\n"), std::string::npos);
}

}  // namespace
