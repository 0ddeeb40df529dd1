// The play history over its life, as whole runs of the built executable:
// the files it is made of, the readers that hold it open, and the states
// that other programs and killed runs leave it in.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "faults_rows.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "history/history.h"

namespace {

// The first column of the first row of sql, as text ("" when none).
std::string query(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    std::string value;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
        value = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return value;
}

// Runs sql on the database at path as a sysop's sqlite3 shell would, and
// closes it (the last connection folds the log in).
void execute_on(const std::string &path, const std::string &sql);

void execute(sqlite3 *db, const std::string &sql) {
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
}

void execute_on(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    execute(db, sql);
    sqlite3_close(db);
}

// The history and its files are the door user's alone, whatever the umask
// the board runs its doors with.
TEST(HistoryLife, TheDoorUsersAloneWhateverTheUmask) {
    for (mode_t mask : {022, 0, 077, 0277}) {
        SCOPED_TRACE(mask);
        ProgramDir dir;
        dir.put(ABC);
        mode_t before = umask(mask);
        RunResult r = dir.run({"-t", "A"});
        umask(before);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char *name : {"quorvel.db", "quorvel.db-wal", "quorvel.db-shm"}) {
            EXPECT_EQ(mode_of(dir.file(name)) & 07777, 0600u) << name;
        }
        EXPECT_EQ(query(dir.file("quorvel.db"), "SELECT count(*) FROM plays"), "1");
        if (geteuid() != 0) {
            continue;
        }
        // Another user in the files' group cannot open them to hold a lock.
        struct stat st = {};
        ASSERT_EQ(stat(dir.file("quorvel.db").c_str(), &st), 0);
        const std::string base = dir.file("quorvel.db");
        pid_t child = spawn_function([&st, &base] {
            gid_t group = st.st_gid;
            if (setgroups(1, &group) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
                return 2;
            }
            for (const char *side : {"", "-wal", "-shm"}) {
                int fd = open((base + side).c_str(), O_RDONLY);
                if (fd >= 0 || errno != EACCES) {
                    return 1;
                }
            }
            return 0;
        });
        EXPECT_EQ(wait_status(child), 0) << "a member of the files' group opened one";
    }
}

// A reader that holds a read transaction keeps the log from starting over:
// every door run makes it longer. Past the mark a run says so, once; when
// the reader lets go, the next run folds the log in and says nothing.
TEST(HistoryLife, ALogThatAReaderKeepsGrowingIsTold) {
    ProgramDir dir;
    dir.put(ABC);
    ASSERT_EQ(dir.run({"-t", "A"}).status, 0);
    const std::string db = dir.file("quorvel.db");
    sqlite3 *reader = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
    execute(reader, "BEGIN; SELECT count(*) FROM plays");
    RunResult r = dir.run({"-t", "A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << "a log short of the mark is not told";
    // Another writer fills the log past the mark while the reader holds on.
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
    execute(writer, "CREATE TABLE filler(b); INSERT INTO filler VALUES (zeroblob(4500000))");
    r = dir.run({"-t", "A"});
    EXPECT_EQ(r.status, 0);
    const std::string wal = db + "-wal";
    struct stat st = {};
    ASSERT_EQ(stat(wal.c_str(), &st), 0);
    EXPECT_EQ(r.err, "quorvel: " + wal + " has grown to " + std::to_string(st.st_size >> 20) +
                         " MiB: a reader has held the history open since it was smaller (a "
                         "transaction left open in an sqlite3 shell or a script?); the log starts "
                         "over once it lets go\n");
    // The reader stays open, out of its transaction, so that no close of
    // the test's own folds the log in: the door run must.
    execute(reader, "COMMIT");
    sqlite3_close(writer);
    r = dir.run({"-t", "A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(stat(wal.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the log started over";
    sqlite3_close(reader);
    EXPECT_EQ(query(db, "SELECT count(*) FROM plays"), "4");
}

// What another program made at the history's name before the first door
// run (a sysop's sqlite3 shell, in its rollback mode), and what the run
// must leave there besides its own row.
struct MadeBefore {
    const char *name;
    std::string sql;
    const char *kept;      // a query of what must be there afterwards
    const char *expected;  // its answer
};

const char PLAYS_TABLE[] =
    "CREATE TABLE plays (at INTEGER, tag TEXT, node INTEGER, user_number INTEGER, "
    "user_name TEXT, seconds INTEGER);";

// Whatever made the file, a door run makes it a history in WAL mode and
// keeps what was there: a reader's open transaction then holds up no
// door run. A plays table made by hand is adopted, its rows counted.
TEST(HistoryLife, AFileMadeBeforeTheFirstRunBecomesAHistoryInWalMode) {
    const std::string plays = PLAYS_TABLE;
    const MadeBefore cases[] = {
        {"a sysop's file of another table", "CREATE TABLE notes(x); INSERT INTO notes VALUES (7)",
         "SELECT x || ' ' || (SELECT count(*) FROM plays) FROM notes", "7 1"},
        {"the documented table and index, made by hand, with rows",
         plays +
             "CREATE INDEX plays_at ON plays (at); INSERT INTO plays VALUES (5, 'A', 1, 2, 'Kim', "
             "9); INSERT INTO plays VALUES (6, 'B', 1, 2, 'Kim', NULL)",
         "SELECT group_concat(d.tag || t.plays || t.players, ' ') FROM summary_totals t JOIN "
         "summary_doors d ON d.id = t.door",
         "A21 B11"},
        {"the documented table without its index",
         plays + "INSERT INTO plays VALUES (5, 'A', 1, 2, 'Kim', 9)",
         "SELECT count(*) || ' ' || (SELECT plays FROM summary_totals) FROM sqlite_master WHERE "
         "name = 'plays_at'",
         "1 2"},
        {"a history of version 1 in rollback mode",
         plays +
             "CREATE INDEX plays_at ON plays (at); INSERT INTO plays VALUES (5, 'A', 1, 2, 'Kim', "
             "9); PRAGMA user_version = 1",
         "SELECT plays FROM summary_totals", "2"},
    };
    for (const MadeBefore &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramDir dir;
        dir.put(ABC);
        const std::string db = dir.file("quorvel.db");
        sqlite3 *made = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &made), SQLITE_OK);
        execute(made, c.sql);
        sqlite3_close(made);
        RunResult r = dir.run({"-t", "A"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(query(db, "PRAGMA journal_mode"), "wal");
        // The summaries count the adopted rows once the plays are folded
        // in, as a run of the sysop's (here a feed's) folds them.
        ASSERT_EQ(dir.run({"-o", "-j", dir.file("feed.json")}).status, 0);
        EXPECT_EQ(query(db, c.kept), c.expected);
        // A reader in the middle of a transaction holds up no door run now.
        sqlite3 *reader = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
        execute(reader, "BEGIN; SELECT count(*) FROM plays");
        r = dir.run({"-t", "A"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_LT(r.seconds, 2.0);
        sqlite3_close(reader);
    }
}

// A play is recorded in the second it happens: the clock never reads a
// second that has already passed, not even a moment after one begins
// (the coarse clock time() may read does, for a tick).
TEST(HistoryLife, TheClockNeverLagsBehindTheSecond) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // From 5 ms before the next second to 15 ms after it.
    struct timespec pause = {0, 995000000L - now.tv_nsec};
    if (pause.tv_nsec > 0) {
        nanosleep(&pause, nullptr);
    }
    int lagged = 0;
    for (int i = 0; i < 200000; i++) {
        clock_gettime(CLOCK_REALTIME, &now);
        lagged += history_now() < static_cast<long long>(now.tv_sec);
    }
    EXPECT_EQ(lagged, 0);
}

// A run traced system call by system call: its status (128 + SIGKILL when
// it was killed) and the system calls it entered.
struct TracedRun {
    int status = -1;
    int calls = 0;
};

// Runs program with args (output to /dev/null) and kills it as it enters
// its kill_at-th system call, counted from its exec; INT_MAX lets it end.
// Every moment a run can be killed at, as far as its files can tell, lies
// between two system calls.
TracedRun run_killed_at(const std::string &program, const std::vector<std::string> &args,
                        int kill_at) {
    std::vector<std::string> strings = {program};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char *> argv = c_strings(strings);
    TracedRun run;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "cannot start " << program;
        return run;
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    bool inside = false;
    int signal_to_pass = 0;
    for (;;) {
        ptrace(PTRACE_SYSCALL, pid, nullptr, signal_to_pass);
        signal_to_pass = 0;
        if (waitpid(pid, &status, 0) != pid) {
            ADD_FAILURE() << "lost the traced run";
            return run;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return run;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal_to_pass = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            continue;
        }
        inside = !inside;
        if (inside && ++run.calls == kill_at) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            run.status = 128 + SIGKILL;
            return run;
        }
    }
}

// The feed's window_total, or -1 when it has none.
long long window_total(const std::string &feed) {
    size_t at = feed.find("\"window_total\": ");
    return at == std::string::npos ? -1 : std::stoll(feed.substr(at + 16));
}

// A door run killed at every moment, on no history (its first run) and on
// a history another program made in rollback mode (its journal's moments):
// whatever it leaves, the views show the committed plays and never fail,
// and the next door run records its own and leaves summaries equal to a
// recount.
TEST(SlowHistoryLife, ADoorRunKilledAtEveryMoment) {
    const std::string before[] = {
        "",
        // Within the day the views' window counts.
        std::string(PLAYS_TABLE) +
            "INSERT INTO plays VALUES (strftime('%s', 'now') - 60, 'A', 1, 2, 'Kim', 9); "
            "INSERT INTO plays VALUES (strftime('%s', 'now') - 50, 'B', 1, 2, 'Kim', NULL)",
    };
    for (const std::string &made : before) {
        ProgramDir dir;
        const std::string db = dir.file("quorvel.db"), null = null_device(dir.path());
        const std::vector<std::string> door_run = {"-n", "-t", "A", "-a", null, "-s", null};
        auto reset = [&] {
            for (const char *side : {"", "-journal", "-wal", "-shm"}) {
                std::remove((db + side).c_str());
            }
            dir.put(ABC);
            if (!made.empty()) {
                sqlite3 *sysop = nullptr;
                ASSERT_EQ(sqlite3_open(db.c_str(), &sysop), SQLITE_OK);
                execute(sysop, made);
                sqlite3_close(sysop);
            }
        };
        reset();
        const int calls = run_killed_at(dir.program, door_run, INT_MAX).calls;
        const long long plays_before = made.empty() ? 0 : 2;
        int killed = 0;
        for (int k = 1; k <= calls; k++) {
            SCOPED_TRACE((made.empty() ? "first run killed at system call " : "killed at ") +
                         std::to_string(k));
            reset();
            killed += run_killed_at(dir.program, door_run, k).status == 128 + SIGKILL;
            RunResult v = dir.run(
                {"-o", "-n", "-w", "1", "-j", dir.file("feed.json"), "-a", null, "-s", null});
            ASSERT_EQ(v.status, 0) << v.err;
            long long shown = window_total(read_file(dir.file("feed.json")));
            std::string stored = query(db, "SELECT count(*) FROM plays");
            long long committed = stored.empty() ? 0 : std::stoll(stored);
            EXPECT_TRUE(committed == plays_before || committed == plays_before + 1) << committed;
            // A table without the schema is no history until a door run adopts it.
            bool adopted = query(db, "PRAGMA user_version") != "0";
            EXPECT_EQ(shown, adopted ? committed : 0) << "the views show the committed plays";
            RunResult r = dir.run(door_run);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(query(db, "SELECT count(*) FROM plays"), std::to_string(committed + 1));
            RunResult check = dir.run({"--check"});
            EXPECT_EQ(check.status, 0) << "summaries equal to a recount\n" << check.out;
            EXPECT_EQ(query(db, "PRAGMA journal_mode"), "wal");
        }
        std::printf("%d of %d moments killed the run\n", killed, calls);
    }
}

// A DOOR32.SYS naming caller at node.
std::string door32(int node, const std::string &caller) {
    return "2\r\n1234\r\n38400\r\nBoard\r\n" + std::to_string(node) + "\r\n" + caller + "\r\n" +
           caller + "\r\n100\r\n60\r\n1\r\n" + std::to_string(node) + "\r\n";
}

// The feed's "written" time in Unix seconds: the views' now.
long long written_at(const std::string &feed) {
    size_t at = feed.find("\"written\": \"");
    struct tm t = {};
    if (at == std::string::npos ||
        strptime(feed.c_str() + at + 12, "%Y-%m-%dT%H:%M:%SZ", &t) == nullptr) {
        return -1;
    }
    return static_cast<long long>(timegm(&t));
}

// Faults at random, one after another on one history: door runs killed at
// any moment, files planted beside the history, a sysop's statements, a
// trigger dropped, a summary edited. After each (and the --check --repair
// that a check then calls for) the views' figures equal an independent
// recount of plays by Python's own sqlite3.
TEST(HistoryLife, TheViewsEqualARecountAfterEveryFault) {
    const std::string python = "/usr/bin/python3";
    if (access(python.c_str(), X_OK) != 0 ||
        run_program(python, "", {"-c", "import sqlite3, json"}).status != 0) {
        if (running_in_ci()) {
            FAIL() << "python3 with its sqlite3 module is needed";
        }
        GTEST_SKIP() << "python3 with its sqlite3 module is not installed";
    }
    const std::string checker = QUORVEL_SOURCE_DIR "/tests/tools/check_history.py";
    ProgramDir dir;
    dir.put(ABC);
    const std::string db = dir.file("quorvel.db"), feed = dir.file("feed.json");
    const std::string null = null_device(dir.path());
    for (int node = 1; node <= 3; node++) {
        ASSERT_EQ(mkdir(dir.file("n" + std::to_string(node)).c_str(), 0755), 0);
        write_file(dir.file("n" + std::to_string(node) + "/DOOR32.SYS"),
                   door32(node, "Caller " + std::to_string(node)));
    }
    std::mt19937 random(29);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const char *const tags[] = {"A", "B", "C"};
    auto door_run = [&] {
        int node = 1 + pick(3);
        return std::vector<std::string>{"-n",
                                        "-t",
                                        tags[pick(3)],
                                        "-u",
                                        dir.file("n" + std::to_string(node) + "/DOOR32.SYS"),
                                        "-d",
                                        std::to_string(pick(900)),
                                        "-a",
                                        null,
                                        "-s",
                                        null};
    };
    ASSERT_EQ(dir.run(door_run()).status, 0);
    const int calls = run_killed_at(dir.program, door_run(), INT_MAX).calls;
    const std::string sysop[] = {
        "DELETE FROM plays WHERE rowid = (SELECT min(rowid) FROM plays)",
        "UPDATE plays SET tag = 'B' WHERE rowid = (SELECT max(rowid) FROM plays)",
        "UPDATE plays SET user_name = 'Someone Else' WHERE rowid = (SELECT max(rowid) FROM plays)",
        "INSERT INTO plays VALUES (strftime('%s', 'now') - 500000, 'C', 2, 9, 'Caller 2', 30)",
        "UPDATE plays SET at = at - 700000 WHERE rowid = (SELECT min(rowid) FROM plays)",
    };
    const char *const triggers[] = {"plays_insert", "plays_delete", "plays_update"};
    const char *const sides[] = {"quorvel.db-journal", "quorvel.db-wal", "quorvel.db-shm"};
    auto mend = [&](const char *what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(dir.run({"--check"}).status, 3) << "the check sees it";
        RunResult m = dir.run({"--check", "--repair"});
        EXPECT_EQ(m.status, 0) << m.out << m.err;
    };
    int seen[6] = {};
    for (int step = 0; step < 40; step++) {
        int fault = pick(6);
        seen[fault]++;
        SCOPED_TRACE("step " + std::to_string(step) + ", fault " + std::to_string(fault));
        switch (fault) {
        case 0:
            EXPECT_EQ(dir.run(door_run()).status, 0);
            break;
        case 1:
            run_killed_at(dir.program, door_run(), 1 + pick(calls));
            break;
        case 2: {
            const std::string side = dir.file(sides[pick(3)]);
            std::string kept = read_file(side);
            bool had = file_exists(side);
            std::remove(side.c_str());
            pick(2) == 0 ? mkfifo(side.c_str(), 0600) : symlink(db.c_str(), side.c_str());
            EXPECT_EQ(dir.run(door_run()).status, 3);
            std::remove(side.c_str());
            if (had) {
                write_file(side, kept);
                chmod(side.c_str(), 0600);
            }
            break;
        }
        case 3:
            execute_on(db, sysop[pick(5)]);
            break;
        case 4:
            execute_on(db, std::string("DROP TRIGGER IF EXISTS ") + triggers[pick(3)]);
            execute_on(db, sysop[pick(5)]);
            EXPECT_EQ(dir.run(door_run()).status, 3) << "the run says a trigger is missing";
            mend("a dropped trigger");
            break;
        default: {
            const std::string tag = tags[pick(3)];
            const std::string door = "(SELECT id FROM summary_doors WHERE tag = '" + tag + "')";
            if (query(db, "SELECT count(*) FROM summary_totals WHERE door = " + door) != "0") {
                execute_on(db, "UPDATE summary_totals SET plays = plays + 1 WHERE door = " + door);
                mend("an edited summary");
            }
            break;
        }
        }
        RunResult v = dir.run({"-o", "-n", "-w", "7", "-j", feed, "-a", null, "-s", null});
        ASSERT_EQ(v.status, 0) << v.err;
        RunResult c = run_program(
            python, "", {checker, db, feed, std::to_string(written_at(read_file(feed))), "7"});
        EXPECT_EQ(c.status, 0) << c.out << c.err << read_file(feed);
    }
    for (int fault = 0; fault < 6; fault++) {
        EXPECT_GT(seen[fault], 0) << "fault " << fault << " never came up";
    }
}

}  // namespace
