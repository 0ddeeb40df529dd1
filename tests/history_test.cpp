// The play history end to end: whole runs of the built executable, the
// database read back through SQLite's own library in the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/pty.h"
#include "harness/timing.h"
#include "history/internal.h"

namespace {

const std::vector<Entry> ENTRIES = {{"A", "Alpha", 1}, {"B", "Beta", 5}, {"C", "Gamma", 3}};

// A DOOR32.SYS as a board writes it: CRLF lines, the alias in code page 437
// ("J\x8Enny \xB0" is "JÄnny ░").
std::string door32(int node, int user, const std::string &alias) {
    return "2\r\n1234\r\n38400\r\nBoard\r\n" + std::to_string(user) + "\r\nJenny Real\r\n" + alias +
           "\r\n100\r\n60\r\n1\r\n" + std::to_string(node) + "\r\n";
}
const std::string ALIAS_CP437 = "J\x8Enny \xB0";
const std::string ALIAS_UTF8 = "J\xC3\x84nny \xE2\x96\x91";

// Every play in insertion order as "tag|node|user_number|user_name|seconds"
// ("NULL" where NULL), and their times in *at.
std::vector<std::string> plays_in(const std::string &path, std::vector<long long> *at = nullptr) {
    std::vector<std::string> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt *st = nullptr;
    int code = sqlite3_prepare_v2(
        db, "SELECT at, tag, node, user_number, user_name, seconds FROM plays ORDER BY rowid", -1,
        &st, nullptr);
    while (code == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int c = 1; c < 6; c++) {
            const unsigned char *text = sqlite3_column_text(st, c);
            row += (c > 1 ? "|" : "") +
                   std::string(text ? reinterpret_cast<const char *>(text) : "NULL");
        }
        rows.push_back(row);
        if (at != nullptr) {
            at->push_back(sqlite3_column_int64(st, 0));
        }
    }
    EXPECT_EQ(code, SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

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

// Runs sql on the database at path (made when missing).
void execute(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
}

class History : public ::testing::Test {
   protected:
    void SetUp() override {
        program = install_program(dir.path());
        write_file(dat(), records_bytes(ENTRIES));
        write_file(drop(), door32(3, 77, ALIAS_CP437));
    }
    RunResult run(const std::vector<std::string> &args) {
        return run_program(program, program, args);
    }
    std::string dat() const {
        return dir.file("quorvel.dat");
    }
    std::string db() const {
        return dir.file("quorvel.db");
    }
    std::string drop() const {
        return dir.file("DOOR32.SYS");
    }
    int32_t count_of(const std::string &tag) const {
        for (const Entry &e : parse_records(read_file(dat()))) {
            if (e.tag == tag) {
                return e.count;
            }
        }
        return -1;
    }
    ScratchDir dir;
    std::string program;
};

TEST_F(History, DoorRunRecordsTheCallerTheTimeAndTheMoment) {
    long long before = time(nullptr);
    RunResult r = run({"-t", "A", "-u", drop(), "-d", "600"});
    long long after = time(nullptr);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<long long> at;
    EXPECT_EQ(plays_in(db(), &at), std::vector<std::string>{"A|3|77|" + ALIAS_UTF8 + "|600"});
    ASSERT_EQ(at.size(), 1u);
    EXPECT_GE(at[0], before);
    EXPECT_LE(at[0], after);
    EXPECT_EQ(count_of("A"), 2);
    // The schema as documented: the columns in order, the index, the version, WAL.
    EXPECT_EQ(query(db(),
                    "SELECT group_concat(name || ' ' || type, ', ') FROM "
                    "pragma_table_info('plays')"),
              "at INTEGER, tag TEXT, node INTEGER, user_number INTEGER, user_name TEXT, "
              "seconds INTEGER");
    EXPECT_EQ(query(db(),
                    "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                    "tbl_name = 'plays' AND sql LIKE '%(at)'"),
              "plays_at");
    EXPECT_EQ(query(db(), "PRAGMA user_version"), std::to_string(history_schema_version()));
    EXPECT_EQ(query(db(), "PRAGMA journal_mode"), "wal");
}

// -u and -d hold for every -t of the run wherever they stand; without them
// a use is a row of NULLs but for its time and tag.
TEST_F(History, CallerAndTimeHoldForEveryTagOfTheRun) {
    EXPECT_EQ(run({"-t", "B"}).status, 0);
    EXPECT_EQ(run({"-d", "5", "-t", "A", "-t", "C", "-u", drop(), "-t", "A"}).status, 0);
    const std::string caller = "|3|77|" + ALIAS_UTF8 + "|5";
    EXPECT_EQ(plays_in(db()), (std::vector<std::string>{"B|NULL|NULL|NULL|NULL", "A" + caller,
                                                        "C" + caller, "A" + caller}));
    EXPECT_EQ(count_of("A"), 3);
}

// The run's own play is in its feed's figures, and a caller who played the
// door before is still one player of it, in the period's view and in all
// time's.
TEST_F(History, ACallersNextPlayIsNoNewPlayer) {
    EXPECT_EQ(run({"-t", "A", "-u", drop()}).status, 0);
    for (const std::vector<std::string> &view : {std::vector<std::string>{}, {"-w", "7"}}) {
        std::vector<std::string> args = {"-t", "A", "-u", drop(), "-j", dir.file("f.json")};
        args.insert(args.end(), view.begin(), view.end());
        ASSERT_EQ(run(args).status, 0);
        const std::string feed = read_file(dir.file("f.json"));
        size_t door = feed.find("\"tag\": \"A\"");
        ASSERT_NE(door, std::string::npos) << feed;
        std::string line = feed.substr(door, feed.find('\n', door) - door);
        EXPECT_NE(line.find("\"players\": 1,"), std::string::npos) << line;
    }
}

// Runs that count nothing neither make nor change the history; -r keeps it.
TEST_F(History, RunsThatCountNothingLeaveTheHistoryAlone) {
    const std::vector<std::vector<std::string>> runs = {
        {"-o"}, {"-r"}, {"-n"}, {"-t", "NOPE", "-u", drop(), "-d", "9"}, {"-o", "-u", drop()}};
    for (const auto &args : runs) {
        run(args);
        EXPECT_FALSE(file_exists(db())) << args[0] << " " << args.size();
    }
    ASSERT_EQ(run({"-t", "A"}).status, 0);
    std::string made = read_file(db());
    for (const auto &args : runs) {
        run(args);
        EXPECT_EQ(plays_in(db()), std::vector<std::string>{"A|NULL|NULL|NULL|NULL"}) << args[0];
    }
    EXPECT_EQ(count_of("A"), 0);  // the -r runs reset it; the history kept its row
}

TEST_F(History, RefusedSecondsAndDropFilesStillCountAndRecord) {
    const struct {
        std::vector<std::string> args;
        std::string err;
        std::string row;
    } cases[] = {
        {{"-d", "x"}, "quorvel: -d: \"x\" is not a whole number from 0 to 2147483647", "A|3|77|"},
        {{"-d", "-1"}, "quorvel: -d: \"-1\" is not a whole number", "A|3|77|"},
        {{"-d", ""}, "quorvel: -d: \"\" is not a whole number", "A|3|77|"},
        {{"-d", "1.5"}, "quorvel: -d: \"1.5\" is not", "A|3|77|"},
        {{"-d", " 5"}, "quorvel: -d: \" 5\" is not", "A|3|77|"},
        {{"-d", "99999999999999999999"}, "quorvel: -d: \"99999999999999999999\" is not", "A|3|77|"},
        {{"-d", "2147483648"}, "quorvel: -d: \"2147483648\" is not", "A|3|77|"},
        {{"-d", "x", "-d", "9"},
         "quorvel: -d: \"x\" is not a whole number from 0 to 2147483647; the last -d records 9 "
         "seconds\n",
         "A|3|77|" + ALIAS_UTF8 + "|9"},
        {{"-d", "x", "-d", "0"},
         "quorvel: -d: \"x\" is not a whole number from 0 to 2147483647; the last -d records 0 "
         "seconds\n",
         "A|3|77|" + ALIAS_UTF8 + "|0"},
        {{"-d", "0", "-u", "missing.sys"},
         "quorvel: cannot read the drop file missing.sys: ",
         "A|NULL|NULL|NULL|0"},
    };
    int expected_count = 1;
    for (const auto &c : cases) {
        std::remove(db().c_str());
        std::vector<std::string> args = {"-t", "A", "-u", drop()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run(args);
        EXPECT_EQ(r.status, EXIT_REFUSED) << c.err;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        std::vector<std::string> rows = plays_in(db());
        ASSERT_EQ(rows.size(), 1u) << c.err;
        EXPECT_EQ(rows[0].rfind(c.row, 0), 0u) << rows[0];
        if (c.row == "A|3|77|") {
            EXPECT_EQ(rows[0].substr(rows[0].size() - 5), "|NULL") << rows[0];
        }
        EXPECT_EQ(count_of("A"), ++expected_count) << c.err;
    }
}

// The editor: a door whose tag changes takes its rows along, in the same
// session; a deleted door's rows stay. Without a history it makes none.
TEST_F(History, EditorCarriesARenamedDoorsRows) {
    const std::string PROMPT = "Q=Quit";
    auto session = [&](const std::vector<std::string> &keys) {
        PtySession pty;
        ASSERT_TRUE(pty.start(program, {"-e", "-n"}, dir.path()));
        for (const std::string &k : keys) {
            ASSERT_TRUE(pty.wait_for_input()) << escape_bytes(pty.transcript());
            ASSERT_TRUE(pty.send(k));
        }
        EXPECT_EQ(pty.wait_exit(), 0) << escape_bytes(pty.transcript());
    };
    // Entry 2 is B: its tag becomes "Bee"; then entry 1 (A) is deleted.
    const std::vector<std::string> keys = {"M", "2\n", "B", "Bee\n", "Q", "D", "1\n", "Q"};
    session(keys);
    EXPECT_FALSE(file_exists(db()));

    write_file(dat(), records_bytes(ENTRIES));
    ASSERT_EQ(run({"-n", "-t", "B", "-t", "A", "-u", drop(), "-t", "C", "-t", "B"}).status, 0);
    session(keys);
    const std::string caller = "|3|77|" + ALIAS_UTF8 + "|NULL";
    EXPECT_EQ(plays_in(db()), (std::vector<std::string>{"Bee" + caller, "A" + caller, "C" + caller,
                                                        "Bee" + caller}));
    EXPECT_EQ(parse_records(read_file(dat())).size(), 2u);

    // A history that cannot be changed is shown as a failed write, and the
    // session ends with status 3; the door keeps its new tag.
    const std::string junk(4096, 'j');
    std::remove((db() + "-wal").c_str());  // else the log's pages would be the database
    std::remove((db() + "-shm").c_str());
    write_file(db(), junk);
    write_file(dat(), records_bytes(ENTRIES));
    PtySession pty;
    ASSERT_TRUE(pty.start(program, {"-e", "-n"}, dir.path()));
    for (const char *k : {"M", "2\n", "B", "Bee\n"}) {
        ASSERT_TRUE(pty.wait_for_input());
        ASSERT_TRUE(pty.send(k));
    }
    ASSERT_TRUE(pty.expect("Unable to write to " + db())) << escape_bytes(pty.transcript());
    for (const char *k : {" ", " ", "Q", "Q"}) {
        ASSERT_TRUE(pty.wait_for_input());
        ASSERT_TRUE(pty.send(k));
    }
    EXPECT_EQ(pty.wait_exit(), EXIT_NOT_WRITTEN);
    EXPECT_NE(pty.transcript().find("quorvel: cannot write " + db() + ": file is not a database"),
              std::string::npos)
        << escape_bytes(pty.transcript());
    EXPECT_TRUE(read_file(db()) == junk);
    EXPECT_EQ(tags_of(parse_records(read_file(dat()))),
              (std::vector<std::string>{"A", "Bee", "C"}));
}

// A connection of the test's own that holds a write transaction, as a
// sysop's sqlite3 shell does after BEGIN IMMEDIATE.
class WriteHolder {
   public:
    explicit WriteHolder(const std::string &path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_);
    }
    ~WriteHolder() {
        sqlite3_close(db_);
    }
    void commit() {
        EXPECT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    WriteHolder(const WriteHolder &) = delete;
    WriteHolder &operator=(const WriteHolder &) = delete;

   private:
    sqlite3 *db_ = nullptr;
};

TEST_F(History, BusyDatabaseIsWaitedForAndThenWritten) {
    ASSERT_EQ(run({"-t", "A"}).status, 0);
    WriteHolder holder(db());
    pid_t pid = spawn_program(program, {"-t", "B", "-u", drop()});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    holder.commit();
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_EQ(plays_in(db()), (std::vector<std::string>{"A|NULL|NULL|NULL|NULL",
                                                        "B|3|77|" + ALIAS_UTF8 + "|NULL"}));
}

// A database without its log yet (new, or its first run killed early) is
// in rollback mode: there a writer makes another run's switch to the log
// meet SQLite's rule against deadlocks, which answers busy at once, without
// the busy handler. That is waited out like any other busy database.
TEST_F(History, NewDatabaseBusyAtItsSwitchToTheLogIsWaitedFor) {
    WriteHolder holder(db());
    pid_t pid = spawn_program(program, {"-t", "B"});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    holder.commit();
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_EQ(plays_in(db()), std::vector<std::string>{"B|NULL|NULL|NULL|NULL"});
}

TEST_F(History, SlowBusyPastTheWaitKeepsTheCount) {
    ASSERT_EQ(run({"-t", "A"}).status, 0);
    WriteHolder holder(db());
    RunResult r = run({"-t", "B"});
    EXPECT_EQ(r.status, EXIT_NOT_WRITTEN);
    EXPECT_EQ(r.err, "quorvel: cannot write " + db() + ": database is locked (waited 5 s)\n");
    EXPECT_GE(r.seconds, 4.9);
    EXPECT_LT(r.seconds, 5 + scaled_seconds(3));  // the wait, and a slow start under load
    EXPECT_EQ(count_of("B"), 6);
    holder.commit();
    EXPECT_EQ(plays_in(db()), std::vector<std::string>{"A|NULL|NULL|NULL|NULL"});
}

// A full disk: a tmpfs mounted in a private mount namespace of a child
// (root only), the program reached there through a link so that the disk
// is the program directory. One play is recorded, the disk filled to the
// last byte, and the next run must count, say so and leave the history as
// it was. The child leaves what it saw in files outside the disk.
enum { FULL_SKIP = 77 };

int full_disk_child(const std::string &outside, const std::string &disk) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=512k") != 0) {
        return FULL_SKIP;
    }
    std::string program = disk + "/quorvel";
    if (symlink(QUORVEL_BIN, program.c_str()) != 0) {
        return 1;
    }
    write_file(disk + "/quorvel.dat", records_bytes(ENTRIES));
    const std::string null = null_device(outside);
    const std::vector<std::string> args = {"-n", "-t", "A", "-a", null, "-s", null};
    if (run_program(program, program, args).status != 0) {
        return 2;
    }
    int fill = open((disk + "/fill").c_str(), O_WRONLY | O_CREAT, 0644);
    std::string block(4096, 'f');
    while (write(fill, block.data(), block.size()) > 0) {
    }
    while (write(fill, block.data(), 1) > 0) {
    }
    close(fill);
    RunResult r = run_program(program, program, args);
    write_file(outside + "err", r.err);
    write_file(outside + "dat", read_file(disk + "/quorvel.dat"));
    std::remove((disk + "/fill").c_str());
    write_file(outside + "plays", std::to_string(plays_in(disk + "/quorvel.db").size()) + " " +
                                      query(disk + "/quorvel.db", "PRAGMA integrity_check"));
    return r.status;
}

TEST_F(History, FullDiskKeepsTheCountAndTheHistory) {
    std::string disk = dir.file("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    pid_t pid = spawn_function([this, &disk] { return full_disk_child(dir.path(), disk); });
    ASSERT_GE(pid, 0);
    int status = wait_status(pid);
    if (status == FULL_SKIP) {
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    }
    EXPECT_EQ(status, EXIT_NOT_WRITTEN);
    EXPECT_EQ(read_file(dir.file("err")),
              "quorvel: cannot write " + disk + "/quorvel.db: database or disk is full\n");
    EXPECT_EQ(parse_records(read_file(dir.file("dat")))[0].count, 3);
    EXPECT_EQ(read_file(dir.file("plays")), "1 ok");
}

// What lies at the database's path before a run, and what the run must
// say and leave there. Every run counts its use whatever the history.
struct FaultRow {
    const char *name;
    std::function<void(const std::string &dir)> setup;
    int status;
    std::string err;  // "{dir}" is the program directory
    std::function<void(const std::string &dir)> check;
    bool as_nobody = false;
    bool needs_root = false;
};

std::string with_dir(std::string text, const std::string &dir) {
    size_t at = text.find("{dir}");
    return at == std::string::npos ? text : text.replace(at, 5, dir);
}

// A database of one play, made by the test with its own SQLite.
void one_play_db(const std::string &path) {
    execute(path,
            "CREATE TABLE plays (at INTEGER, tag TEXT, node INTEGER, user_number INTEGER, "
            "user_name TEXT, seconds INTEGER); CREATE INDEX plays_at ON plays (at); "
            "INSERT INTO plays VALUES (1, 'OLD', 1, 2, 'Old Caller', 3); PRAGMA user_version = 1;");
}

TEST(HistoryFaults, WhatLiesAtTheDatabasePath) {
    const std::string junk(5000, '\x5A');
    // A real database whose table's page is overwritten: malformed, not foreign.
    static std::string malformed;
    {
        ScratchDir scratch;
        one_play_db(scratch.file("m.db"));
        malformed = read_file(scratch.file("m.db"));
        for (size_t i = 4096; i < 8192 && i < malformed.size(); i++) {
            malformed[i] = '\xEE';
        }
    }
    auto left_as = [](const std::string &bytes) {
        return [bytes](const std::string &dir) {
            EXPECT_TRUE(read_file(dir + "quorvel.db") == bytes) << "the file was changed";
        };
    };
    const FaultRow rows[] = {
        {"a directory named quorvel.db",
         [](const std::string &dir) { mkdir((dir + "quorvel.db").c_str(), 0755); }, 3,
         "quorvel: cannot write {dir}quorvel.db: Is a directory\n",
         [](const std::string &dir) {
             struct stat st;
             EXPECT_TRUE(stat((dir + "quorvel.db").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
         }},
        {"not a database", [junk](const std::string &dir) { write_file(dir + "quorvel.db", junk); },
         3, "quorvel: cannot write {dir}quorvel.db: file is not a database\n", left_as(junk)},
        {"a damaged database",
         [](const std::string &dir) { write_file(dir + "quorvel.db", malformed); }, 3,
         "quorvel: cannot write {dir}quorvel.db: database disk image is malformed\n",
         left_as(malformed)},
        {"an empty file: a first run killed before the schema",
         [](const std::string &dir) { write_file(dir + "quorvel.db", ""); }, 0, "",
         [](const std::string &dir) {
             EXPECT_EQ(plays_in(dir + "quorvel.db"),
                       std::vector<std::string>{"A|NULL|NULL|NULL|7"});
         }},
        {"a newer schema is used as it is",
         [](const std::string &dir) {
             one_play_db(dir + "quorvel.db");
             execute(dir + "quorvel.db", "PRAGMA user_version = 9");
         },
         0, "",
         [](const std::string &dir) {
             EXPECT_EQ(plays_in(dir + "quorvel.db").size(), 2u);
             EXPECT_EQ(query(dir + "quorvel.db", "PRAGMA user_version"), "9");
         }},
        {"a database the run may not write",
         [](const std::string &dir) {
             one_play_db(dir + "quorvel.db");
             chmod((dir + "quorvel.db").c_str(), 0644);  // root's, the run is nobody
         },
         3, "quorvel: cannot write {dir}quorvel.db: attempt to write a readonly database\n",
         [](const std::string &dir) {
             EXPECT_EQ(plays_in(dir + "quorvel.db"),
                       std::vector<std::string>{"OLD|1|2|Old Caller|3"});
         },
         true},
        {"made by root: with the program directory's owner, as its log is",
         [](const std::string &dir) { chown(dir.c_str(), 4242, 4243); }, 0, "",
         [](const std::string &dir) {
             for (const char *name : {"quorvel.db", "quorvel.db-wal", "quorvel.db-shm"}) {
                 struct stat st = {};
                 EXPECT_EQ(lstat((dir + name).c_str(), &st), 0) << name;
                 EXPECT_EQ(st.st_uid, 4242u) << name;
                 EXPECT_EQ(st.st_gid, 4243u) << name;
                 EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
             }
             EXPECT_EQ(plays_in(dir + "quorvel.db"),
                       std::vector<std::string>{"A|NULL|NULL|NULL|7"});
         },
         false, true},
        {"another user's link",
         [](const std::string &dir) {
             write_file(dir + "target", "the sysop's notes");
             symlink((dir + "target").c_str(), (dir + "quorvel.db").c_str());
             lchown((dir + "quorvel.db").c_str(), 4242, 4242);
         },
         3, "quorvel: {dir}quorvel.db is a link made by another user; not followed\n",
         [](const std::string &dir) { EXPECT_EQ(read_file(dir + "target"), "the sysop's notes"); },
         false, true},
        {"a link of the run's own user is followed",
         [](const std::string &dir) {
             symlink((dir + "elsewhere.db").c_str(), (dir + "quorvel.db").c_str());
         },
         0, "",
         [](const std::string &dir) {
             EXPECT_EQ(plays_in(dir + "elsewhere.db"),
                       std::vector<std::string>{"A|NULL|NULL|NULL|7"});
         }},
    };
    for (const FaultRow &row : rows) {
        SCOPED_TRACE(row.name);
        if ((row.as_nobody || row.needs_root) && geteuid() != 0) {
            std::printf("%s: skipped, needs root\n", row.name);
            continue;
        }
        ScratchDir dir;
        Launch l;
        l.program = install_program(dir.path());
        l.args = {"-t", "A", "-d", "7"};
        l.as_nobody = row.as_nobody;
        if (row.as_nobody && chown(dir.path().c_str(), 65534, 65534) != 0) {
            ADD_FAILURE() << "cannot give the program directory to nobody";
        }
        write_file(dir.file("quorvel.dat"), records_bytes(ENTRIES));
        chmod(dir.file("quorvel.dat").c_str(), 0666);
        row.setup(dir.path());
        RunResult r = launch(l);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, with_dir(row.err, dir.path()));
        std::vector<Entry> after = parse_records(read_file(dir.file("quorvel.dat")));
        ASSERT_EQ(after.size(), 3u);
        EXPECT_EQ(after[2].tag + std::to_string(after[2].count), "A2") << "the use is counted";
        row.check(dir.path());
    }
}

// The views read no history through another user's link either: what it
// names is not this board's, and none of it reaches the feed.
TEST(HistoryFaults, ViewsDoNotReadThroughAnotherUsersLink) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give the link another owner";
    }
    ScratchDir dir;
    one_play_db(dir.file("private.db"));
    const std::string before = read_file(dir.file("private.db"));
    ASSERT_EQ(symlink(dir.file("private.db").c_str(), dir.file("quorvel.db").c_str()), 0);
    ASSERT_EQ(lchown(dir.file("quorvel.db").c_str(), 4242, 4242), 0);
    write_file(dir.file("quorvel.dat"), records_bytes(ENTRIES));
    Launch l;
    l.program = install_program(dir.path());
    l.args = {"-o", "-j", dir.file("feed.json")};
    RunResult r = launch(l);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "quorvel: " + dir.path() +
                         "quorvel.db is a link made by another user; not followed\n");
    const std::string feed = read_file(dir.file("feed.json"));
    EXPECT_NE(feed.find("\"total\""), std::string::npos) << "the feed is written";
    EXPECT_EQ(feed.find("history_since"), std::string::npos) << feed;
    EXPECT_EQ(read_file(dir.file("private.db")), before);
}

// A program directory where the history cannot be made: the message names
// the reason the file could not be made, not SQLite's read-only retry.
TEST(HistoryFaults, ADirectoryTheRunMayNotWrite) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "switching to another user needs root";
    }
    ScratchDir dir;
    Launch l;
    l.program = install_program(dir.path());
    l.args = {"-n", "-t", "A"};
    l.as_nobody = true;
    for (const char *name : {"quorvel.dat", "quorvel.lock", "quorvel.ans", "quorvel.asc"}) {
        write_file(dir.file(name),
                   name == std::string("quorvel.dat") ? records_bytes(ENTRIES) : "");
        chmod(dir.file(name).c_str(), 0666);
    }
    chmod(dir.path().c_str(), 0755);
    RunResult r = launch(l);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "quorvel: cannot write " + dir.file("quorvel.db") + ": Permission denied\n");
    EXPECT_EQ(parse_records(read_file(dir.file("quorvel.dat")))[0].count, 2)
        << "the use is counted";
}

}  // namespace

namespace {

// A bulletin into a FIFO whose reader goes away halfway: that write fails
// and is told, and the run goes on to record its play.
TEST_F(History, ABulletinReaderThatLeavesStopsNothing) {
    std::vector<Entry> many;
    for (int i = 0; i < 2000; i++) {
        many.push_back({"D" + std::to_string(i), "Door number " + std::to_string(i), 1});
    }
    many.push_back({"A", "Alpha", 0});
    write_file(dat(), records_bytes(many));
    const std::string fifo = dir.file("pipe.ans");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    pid_t reader = spawn_function([fifo] {
        int in = open(fifo.c_str(), O_RDONLY);
        char byte;
        bool read_one = in >= 0 && read(in, &byte, 1) == 1;
        return read_one && close(in) == 0 ? 0 : 1;
    });
    // The run opens the FIFO without waiting: try until the reader has it open.
    // Every try counts and records its use, the ones before the reader too.
    RunResult r;
    int runs = 0;
    while (runs < 500) {
        r = run({"-t", "A", "-n", "-a", fifo});
        runs++;
        if (r.err.find("No such device or address") == std::string::npos) {
            break;
        }
        usleep(10000);
    }
    EXPECT_EQ(wait_status(reader), 0);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("cannot write " + fifo + ": Broken pipe"), std::string::npos) << r.err;
    EXPECT_EQ(count_of("A"), runs);
    EXPECT_EQ(plays_in(db()),
              std::vector<std::string>(static_cast<size_t>(runs), "A|NULL|NULL|NULL|NULL"));
}

// A program directory reached through a symbolic link is the directory
// itself: the history lies there, not refused for the link on the way.
TEST_F(History, ProgramDirectoryThroughALink) {
    ASSERT_EQ(symlink(dir.path().c_str(), dir.file("via").c_str()), 0);
    const std::string via = dir.file("via/quorvel");
    RunResult r = run_program(via, via, {"-t", "A", "-d", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plays_in(db()), std::vector<std::string>{"A|NULL|NULL|NULL|1"});
}

// A program directory, reached as "./quorvel" from there, whose path is
// longer than SQLite takes for a database (600 characters) or than the
// system takes for a path (4,086): the history is not made, nothing is
// left for later runs to stumble on, the run says so and the use is
// counted.
TEST(HistoryPath, TooLongForTheHistoryIsTold) {
    for (size_t depth : {600, 4086}) {
        ScratchDir root;
        char real[PATH_MAX];
        ASSERT_NE(realpath(root.path().c_str(), real), nullptr);
        std::string deep = real;
        while (deep.size() < depth) {
            deep += "/" + std::string(std::min<size_t>(200, depth - deep.size() - 1), 'd');
            ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
        }
        install_program(deep + "/");
        auto in_deep = [&](const std::function<int()> &body) {
            return wait_status(
                spawn_function([&] { return chdir(deep.c_str()) == 0 ? body() : 9; }));
        };
        ASSERT_EQ(in_deep([] {
                      write_file("quorvel.dat", records_bytes({{"A", "Alpha", 1}}));
                      return 0;
                  }),
                  0);
        // Past the system's limit, the message names the history as given.
        bool relative = depth > 4000;
        Launch l;
        l.program = "./quorvel";
        l.cwd = deep;
        l.args = {"-t", "A"};
        std::string named = relative ? "./quorvel.db" : deep + "/quorvel.db";
        for (int run = 0; run < 2; run++) {
            RunResult r = launch(l);
            EXPECT_EQ(r.status, 3) << depth;
            EXPECT_EQ(r.err, "quorvel: cannot write " + named + ": File name too long\n") << depth;
        }
        EXPECT_EQ(in_deep([] {
                      return access("quorvel.db", F_OK) != 0 &&
                                     read_file("quorvel.dat") == records_bytes({{"A", "Alpha", 3}})
                                 ? 0
                                 : 1;
                  }),
                  0)
            << depth << ": a history was made, or a use not counted";
        // A tree this deep is taken down from inside, a level at a time.
        std::vector<std::string> levels;
        for (size_t at = std::strlen(real); at < deep.size();) {
            size_t next = deep.find('/', at + 1);
            next = next == std::string::npos ? deep.size() : next;
            levels.push_back(deep.substr(at + 1, next - at - 1));
            at = next;
        }
        EXPECT_EQ(in_deep([&] {
                      for (const char *name : {"quorvel", "quorvel.dat", "quorvel.ans",
                                               "quorvel.asc", "quorvel.lock", "quorvel.db"}) {
                          (void)unlink(name);
                      }
                      for (size_t i = levels.size(); i-- > 0;) {
                          if (chdir("..") != 0 || rmdir(levels[i].c_str()) != 0) {
                              return 1;
                          }
                      }
                      return 0;
                  }),
                  0);
    }
}

// Many nodes at once, each with its own drop file: one row per use, each
// with its own caller and time, and every use counted.
TEST(SlowHistoryLoad, SixteenNodesFifteenRounds) {
    enum { NODES = 16, ROUNDS = 15 };
    ScratchDir dir;
    std::string program = install_program(dir.path());
    write_file(dir.file("quorvel.dat"), records_bytes(ENTRIES));
    for (int node = 1; node <= NODES; node++) {
        std::string sub = dir.file("node" + std::to_string(node));
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        write_file(sub + "/DOOR32.SYS", door32(node, 100 + node, "Caller " + std::to_string(node)));
    }
    for (int round = 0; round < ROUNDS; round++) {
        std::vector<pid_t> pids;
        for (int node = 1; node <= NODES; node++) {
            pids.push_back(
                spawn_program(program, {"-t", ENTRIES[node % 3].tag, "-u",
                                        dir.file("node" + std::to_string(node) + "/DOOR32.SYS"),
                                        "-d", std::to_string(round * 100 + node)}));
        }
        for (pid_t pid : pids) {
            EXPECT_EQ(wait_status(pid, 60), 0);
        }
    }
    std::vector<std::string> rows = plays_in(dir.file("quorvel.db"));
    EXPECT_EQ(rows.size(), static_cast<size_t>(NODES * ROUNDS));
    std::set<std::string> expected;
    for (int round = 0; round < ROUNDS; round++) {
        for (int node = 1; node <= NODES; node++) {
            expected.insert(ENTRIES[node % 3].tag + "|" + std::to_string(node) + "|" +
                            std::to_string(100 + node) + "|Caller " + std::to_string(node) + "|" +
                            std::to_string(round * 100 + node));
        }
    }
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), expected);
    int64_t total = 0;
    for (const Entry &e : parse_records(read_file(dir.file("quorvel.dat")))) {
        total += e.count;
    }
    EXPECT_EQ(total, 1 + 5 + 3 + NODES * ROUNDS);
}

// Every door run is a connection of its own: the write-ahead log must not
// grow run after run (each run reads all of it), nor lose a row.
TEST(SlowHistoryLoad, TheLogStaysSmall) {
    enum { RUNS = 250 };
    ScratchDir dir;
    std::string program = install_program(dir.path());
    write_file(dir.file("quorvel.dat"), records_bytes(ENTRIES));
    size_t largest = 0;
    for (int i = 0; i < RUNS; i++) {
        ASSERT_EQ(run_program(program, program, {"-n", "-t", "A", "-d", std::to_string(i)}).status,
                  0);
        struct stat st;
        if (stat(dir.file("quorvel.db-wal").c_str(), &st) == 0) {
            largest = std::max(largest, static_cast<size_t>(st.st_size));
        }
    }
    // A few hundred frames of 4,120 bytes at most; without the checkpoints
    // of the runs it passes 5 MB here.
    EXPECT_LT(largest, 2u << 20);
    EXPECT_EQ(query(dir.file("quorvel.db"), "SELECT count(*) || ' ' || sum(seconds) FROM plays"),
              std::to_string(RUNS) + " " + std::to_string(RUNS * (RUNS - 1) / 2));
}

// Runs killed at random moments, several at a time: the database stays
// whole, and uses counted but not recorded are at most the runs killed.
TEST(SlowHistoryLoad, RunsKilledAtRandomMoments) {
    enum { RUNS = 300, AT_ONCE = 6 };
    ScratchDir dir;
    std::string program = install_program(dir.path());
    write_file(dir.file("quorvel.dat"), records_bytes(ENTRIES));
    write_file(dir.file("DOOR32.SYS"), door32(2, 42, "Kim"));
    // Kill moments spread over twice the time of a whole run, so that some
    // land before the count, some between it and the row, some after.
    double whole = 0;
    for (int i = 0; i < 3; i++) {
        whole += run_program(program, program, {"-n", "-t", "A"}).seconds / 3;
    }
    std::mt19937 random(18);
    std::uniform_real_distribution<double> moment(0, 2 * whole * AT_ONCE);
    int killed = 0;
    for (int started = 0; started < RUNS; started += AT_ONCE) {
        auto start = std::chrono::steady_clock::now();
        std::vector<std::pair<double, pid_t>> kills;
        for (int i = 0; i < AT_ONCE; i++) {
            kills.push_back({moment(random),
                             spawn_program(program, {"-t", "B", "-u", dir.file("DOOR32.SYS")})});
        }
        std::sort(kills.begin(), kills.end());
        for (const auto &k : kills) {
            std::this_thread::sleep_until(start + std::chrono::duration<double>(k.first));
            kill(k.second, SIGKILL);
        }
        for (const auto &k : kills) {
            int status = wait_status(k.second, 60);
            killed += status == 128 + SIGKILL;
            EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
        }
    }
    std::printf("%d of %d runs were killed\n", killed, static_cast<int>(RUNS));
    ASSERT_EQ(run_program(program, program, {"-t", "C"}).status, 0);  // recovers the log
    std::string db = dir.file("quorvel.db");
    EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok");
    long long rows = std::stoll(query(db, "SELECT count(*) FROM plays WHERE tag = 'B'"));
    int32_t counted = -1;
    for (const Entry &e : parse_records(read_file(dir.file("quorvel.dat")))) {
        counted = e.tag == "B" ? e.count - 5 : counted;
    }
    std::printf("%d uses counted, %lld recorded\n", static_cast<int>(counted), rows);
    EXPECT_GE(counted, rows);
    EXPECT_LE(counted - rows, killed);
    EXPECT_EQ(query(db, "SELECT count(*) FROM plays WHERE tag = 'C'"), "1");
}

}  // namespace
