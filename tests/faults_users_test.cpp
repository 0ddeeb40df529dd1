// The program directory among the other users of the machine, as whole
// runs of the built executable: a directory or a program that others may
// write is refused, no group member can read the lock file to stall the
// board, and a FIFO whose pipe another user keeps full holds up no run for
// long. Each needs root, to play those users by number.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "faults_rows.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/timing.h"

namespace {

const uid_t STRANGER = 54321;  // a user by number only, of no group on the machine

const std::string DIR_REFUSED =
    "quorvel: the program directory {dir} may be written by its group or others, who could "
    "replace the program or plant files in it; nothing is done until chmod go-w {dir} mends it\n";
const std::string PROGRAM_REFUSED =
    "quorvel: the program {dir}quorvel may be written by its group or others, who could replace "
    "it; nothing is done until chmod go-w {dir}quorvel mends it\n";

// Whoever may write the program directory could replace the program or
// plant files beside it: a run from there does nothing at all, whatever
// it was asked. The sticky bit (as /tmp has it) lets nobody replace
// another user's files, and a link's own mode means nothing: what counts
// is the directory that holds the path the run was started by and the
// file it names.
TEST(FaultsUsers, ProgramDirectoryOthersMayWrite) {
    const struct {
        const char *name;
        mode_t board;    // the program directory
        mode_t lib;      // the directory of the executable itself
        mode_t program;  // the executable
        bool via_link;   // started by a link in the program directory, as the package is
        std::vector<std::string> args;
        int status;
        std::string err;  // "{dir}" is the program directory
    } rows[] = {
        {"GroupMayWriteIt", 0775, 0755, 0755, false, {"-t", "A"}, 3, DIR_REFUSED},
        {"OthersMayWriteIt", 0757, 0755, 0755, false, {"-t", "A"}, 3, DIR_REFUSED},
        {"TheEditorToo", 0770, 0755, 0755, false, {"-e"}, 3, DIR_REFUSED},
        {"ARunWithoutOptionsToo", 0777, 0755, 0755, false, {}, 3, DIR_REFUSED},
        {"ProgramGroupMayWrite", 0755, 0755, 0775, false, {"-t", "A"}, 3, PROGRAM_REFUSED},
        {"ProgramBehindALinkOthersMayWrite",
         0755,
         0755,
         0757,
         true,
         {"-t", "A"},
         3,
         PROGRAM_REFUSED},
        {"StickyDirectory", 01777, 0755, 0755, false, {"-t", "A"}, 0, ""},
        {"ByALinkFromADirectoryOfItsOwn", 0755, 0777, 0755, true, {"-t", "A"}, 0, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir root;
        const std::string board = root.file("board/");
        const std::string lib = root.file("lib/");
        ASSERT_EQ(mkdir(board.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(lib.c_str(), 0700), 0);
        std::string program = install_program(row.via_link ? lib : board);
        if (row.via_link) {
            ASSERT_EQ(symlink(program.c_str(), (board + "quorvel").c_str()), 0);
        }
        chmod(program.c_str(), row.program);
        chmod(board.c_str(), row.board);
        chmod(lib.c_str(), row.lib);
        write_file(board + "quorvel.dat", records_bytes(ABC));
        RunResult r = run_program(board + "quorvel", board + "quorvel", row.args);
        EXPECT_EQ(r.status, row.status) << r.out;
        EXPECT_EQ(r.err, replace_dir(row.err, board));
        EXPECT_EQ(read_file(board + "quorvel.dat"),
                  records_bytes(row.status == 0 ? std::vector<Entry>{{"B", "Beta", 5},
                                                                     {"C", "Gamma", 3},
                                                                     {"A", "Alpha", 2}}
                                                : ABC));
        for (const char *name : {"quorvel.lock", "quorvel.ans", "quorvel.db"}) {
            EXPECT_EQ(file_exists(board + name), row.status == 0) << name;
        }
    }
}

// A program directory reached through a link another user made is not
// the board's: the run follows it to no file and says which link it was.
TEST(FaultsUsers, ProgramDirectoryThroughAnotherUsersLink) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a link to another user needs root";
    }
    ScratchDir root;
    const std::string board = root.file("board/");
    ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
    install_program(board);
    write_file(board + "quorvel.dat", records_bytes(ABC));
    ASSERT_EQ(symlink("board", root.file("via").c_str()), 0);
    ASSERT_EQ(lchown(root.file("via").c_str(), STRANGER, STRANGER), 0);
    RunResult r = run_program(root.file("via/quorvel"), root.file("via/quorvel"), {"-t", "A"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "quorvel: " + root.file("via") + " is a link made by another user; not followed\n");
    EXPECT_EQ(read_file(board + "quorvel.dat"), records_bytes(ABC));
    EXPECT_FALSE(file_exists(board + "quorvel.lock"));
}

// Runs body in a child as STRANGER, with groups as its supplementary
// groups: its exit status, or 126 when the switch failed.
int as_stranger(const std::vector<gid_t> &groups, const std::function<int()> &body) {
    return wait_status(spawn_function([&] {
        if (setgroups(groups.size(), groups.data()) != 0 ||
            setresgid(STRANGER, STRANGER, STRANGER) != 0 ||
            setresuid(STRANGER, STRANGER, STRANGER) != 0) {
            return 126;
        }
        return body();
    }));
}

// A shared lock needs no more than a reading of the lock file, and one
// held by anyone stalls every door run. So no other user may read it: not
// a member of its group (which a lock file of mode 0660 let do, as older
// versions made it), not an outsider (0664). A lock file left by an older
// version is made the owner's alone at the next run.
TEST(FaultsUsers, NoOtherUserMayReadTheLockFile) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "switching to another user needs root";
    }
    const struct {
        const char *name;
        mode_t left;  // the mode an older version left the lock file with; 0 for none
        bool member;  // the reader belongs to the lock file's group
    } rows[] = {
        {"GroupMemberOfANewLockFile", 0, true},
        {"GroupMemberOfALockFileLeftAt0660", 0660, true},
        {"OutsiderOfALockFileLeftAt0664", 0664, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ProgramDir dir;
        dir.put(ABC);
        chmod(dir.path().c_str(), 0755);
        const std::string lock = dir.file("quorvel.lock");
        auto reads_and_locks = [&lock] {
            int fd = open(lock.c_str(), O_RDONLY);
            struct flock l = {};
            l.l_type = F_RDLCK;
            return fd >= 0 && fcntl(fd, F_OFD_SETLK, &l) == 0 ? 0 : errno == EACCES ? 1 : 2;
        };
        std::vector<gid_t> groups;
        if (row.member) {
            groups.push_back(getegid());  // the group of the files the test makes
        }
        if (row.left != 0) {
            write_file(lock, "");
            chmod(lock.c_str(), row.left);
            ASSERT_EQ(as_stranger(groups, reads_and_locks), 0) << "the reader is no reader";
        }
        ASSERT_EQ(dir.run({"-t", "A"}).status, 0);
        struct stat st;
        ASSERT_EQ(stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(as_stranger(groups, reads_and_locks), 1) << "0: read and locked; 2: not EACCES";
    }
}

// Another user opens a FIFO planted at a bulletin's path and fills its
// pipe, then never reads: the run writing that bulletin gives it up after
// FILE_STALL_SECONDS (5 s) with status 3 and the reason, and the other
// nodes, started meanwhile, count their uses.
TEST(FaultsUsers, SlowFifoWhosePipeIsKeptFull) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "switching to another user needs root";
    }
    ProgramDir dir;
    dir.put(ABC);
    chmod(dir.path().c_str(), 0755);
    const std::string fifo = dir.file("quorvel.ans");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    chmod(fifo.c_str(), 0666);  // past the umask: the other user opens it
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = spawn_function([&] {
        close(ready[0]);
        if (setresgid(STRANGER, STRANGER, STRANGER) != 0 ||
            setresuid(STRANGER, STRANGER, STRANGER) != 0) {
            return 126;
        }
        int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // its reader and a writer at once
        char block[4096] = {};
        while (fd >= 0 && write(fd, block, sizeof block) > 0) {
        }
        char c = fd >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        pause();
        return 0;
    });
    close(ready[1]);
    char c = 0;
    bool filled = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
    if (!filled) {
        kill(holder, SIGKILL);
        wait_status(holder);
        FAIL() << "the other user could not fill the FIFO";
    }
    pid_t stalled = spawn_function([&dir] {
        RunResult o = run_program(dir.program, dir.program, {"-t", "A"});
        write_file(dir.file("stalled.err"), o.err);
        return o.status;
    });
    // The other nodes start once the run has counted its use, on its way to
    // the FIFO.
    double until = now_seconds() + scaled_seconds(10);
    while (dir.counts() != std::vector<int32_t>{5, 3, 2} && now_seconds() < until) {
        sleep_ms(1);
    }
    std::vector<pid_t> nodes;
    for (const char *tag : {"B", "C", "B"}) {
        nodes.push_back(spawn_program(dir.program, {"-t", tag, "-a", dir.file("node.ans")}));
    }
    double started = now_seconds();
    EXPECT_EQ(wait_status(stalled, 15), 3) << "the stalled run outlived its bound";
    EXPECT_LT(now_seconds() - started, scaled_seconds(10));
    for (pid_t node : nodes) {
        EXPECT_EQ(wait_status(node), 0);
    }
    kill(holder, SIGKILL);
    wait_status(holder);
    EXPECT_EQ(read_file(dir.file("stalled.err")),
              "quorvel: cannot write " + fifo +
                  ": it took nothing for 5 seconds; the write was given up\n");
    EXPECT_EQ(dir.counts(), (std::vector<int32_t>{7, 4, 2}));
    EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
}

}  // namespace
