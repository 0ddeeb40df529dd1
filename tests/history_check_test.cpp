// The history's check and repair: what --check finds that a door run
// cannot see, what --repair mends (never the plays), and a door run whose
// schema lacks a trigger.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "driver/internal.h"
#include "faults_rows.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "history/history.h"
#include "history/internal.h"

namespace {

void execute(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);  // the last connection: the log is folded in and goes
}

// Every row of a query, its columns joined by "|", NULL as "-".
std::vector<std::string> rows_of(const std::string &path, const std::string &sql) {
    std::vector<std::string> rows;
    sqlite3 *db = nullptr;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(st); c++) {
                const unsigned char *text = sqlite3_column_text(st, c);
                row += (c > 0 ? "|" : "") +
                       std::string(text != nullptr ? reinterpret_cast<const char *>(text) : "-");
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// A whole history of five plays by two callers, made as door runs make it.
void five_plays(const std::string &path) {
    const Play plays[] = {
        {1798000000, "A", 1, 7, "Ann", 60}, {1798000100, "B", 2, 8, "Bob", 30},
        {1798086400, "A", 1, 8, "Bob", -1}, {1798090000, "C", 3, 0, "", 5},
        {1798100000, "A", 1, 7, "Ann", 10},
    };
    HistoryNotes notes;
    Failure failure = {};
    ASSERT_TRUE(history_record(path.c_str(), plays, 5, &notes, &failure)) << failure.reason;
    // Folded into the summaries, as a run of the sysop's leaves them.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_TRUE(summary_build(db)) << sqlite3_errmsg(db);
    sqlite3_close(db);
    execute(path, "PRAGMA wal_checkpoint(TRUNCATE)");
}

struct Outcome {
    int status;
    std::string out;
};

Outcome check(const std::string &path, bool repair) {
    Outcome o = {-1, ""};
    o.out = capture_stdout([&] { o.status = check_run(path.c_str(), "/bbs/quorvel", repair); });
    return o;
}

const char PLAYS[] = "SELECT * FROM plays ORDER BY rowid";

// What is done to a whole history of five plays, what --check and then
// --check --repair must say (a line each must print) and end with.
struct CheckRow {
    const char *name;
    std::function<void(const std::string &db)> damage;
    int check_status;
    std::string check_says;
    int repair_status;
    std::string repair_says;
};

std::function<void(const std::string &)> sql(const std::string &text) {
    return [text](const std::string &db) { execute(db, text); };
}

TEST(HistoryCheck, FindsWhatADoorRunCannotSeeAndMendsTheSummariesOnly) {
    const std::vector<CheckRow> rows = {
        {"a whole history", sql(""), 0,
         "the triggers: all there\nthe summaries: equal to a recount of the plays\nthe history "
         "is whole\n",
         0, "mended: nothing needed mending\n"},
        {"a dropped trigger", sql("DROP TRIGGER plays_delete"), 3,
         "the triggers: missing plays_delete\n", 0, "mended: made the triggers plays_delete\n"},
        {"plays deleted with the trigger gone",
         sql("DROP TRIGGER plays_delete; DELETE FROM plays WHERE tag = 'A' AND seconds = 10"), 3,
         "the summaries: differ from a recount of the plays in summary_totals (1 row), "
         "summary_hours (1 row), summary_days (1 row), summary_players (1 row), summary_names (1 "
         "row)\n",
         0, "mended: the summaries rebuilt from the 4 plays\n"},
        {"a summary edited by hand",
         sql("UPDATE summary_totals SET plays = 99 WHERE door = (SELECT id FROM summary_doors "
             "WHERE tag = 'B')"),
         3, "the summaries: differ from a recount of the plays in summary_totals (1 row)\n", 0,
         "mended: the summaries rebuilt from the 5 plays\n"},
        {"a dropped summary table", sql("DROP TABLE summary_players"), 3,
         "the summary tables: missing summary_players\nthe history needs mending: run "
         "/bbs/quorvel --check --repair\n",
         0, "mended: made the summary tables summary_players\n"},
        {"a history of version 1, not migrated yet",
         sql("DROP TRIGGER plays_insert; DROP TRIGGER plays_delete; DROP TRIGGER plays_update; "
             "DROP TABLE summary_state; DROP TABLE summary_rules; DROP TABLE summary_changes; "
             "DROP TABLE summary_doors; DROP TABLE summary_callers; DROP TABLE summary_totals; "
             "DROP TABLE summary_hours; DROP TABLE summary_days; DROP TABLE summary_players; "
             "DROP TABLE summary_names; PRAGMA user_version = 1"),
         0, "the summaries: not made yet; the next door run builds them\n", 0,
         "mended: nothing needed mending\n"},
        {"a newer schema", sql("PRAGMA user_version = 9"), 0,
         "the summaries: of a newer schema than this quorvel's (3); not compared\n", 0,
         "the history is whole\n"},
        {"a damaged page of the index on at",
         [](const std::string &db) {
             std::vector<std::string> root =
                 rows_of(db, "SELECT rootpage FROM sqlite_master WHERE name = 'plays_at'");
             ASSERT_EQ(root.size(), 1u);
             std::string bytes = read_file(db);
             size_t page = std::stoul(root[0]) - 1;
             for (size_t i = page * 4096; i < (page + 1) * 4096 && i < bytes.size(); i++) {
                 bytes[i] = '\xEE';
             }
             write_file(db, bytes);
         },
         3, "the file: damaged; integrity_check finds ", 3,
         "the history is damaged: --repair mends only the summaries"},
    };
    for (const CheckRow &row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const std::string db = dir.file("quorvel.db");
        five_plays(db);
        row.damage(db);
        const std::vector<std::string> plays = rows_of(db, PLAYS);
        const std::string bytes = read_file(db);
        Outcome c = check(db, false);
        EXPECT_EQ(c.status, row.check_status) << c.out;
        EXPECT_TRUE(has(c.out, row.check_says)) << c.out;
        EXPECT_TRUE(read_file(db) == bytes) << "--check changed the file";
        Outcome r = check(db, true);
        EXPECT_EQ(r.status, row.repair_status) << r.out;
        EXPECT_TRUE(has(r.out, row.repair_says)) << r.out;
        EXPECT_EQ(rows_of(db, PLAYS), plays) << "the plays are never changed";
        if (row.repair_status == 0) {
            // Whole again, and the summaries follow the plays from here on.
            execute(db, "DELETE FROM plays WHERE tag = 'C'; UPDATE plays SET tag = 'B'");
            Outcome after = check(db, false);
            EXPECT_EQ(after.status, 0) << after.out;
            EXPECT_TRUE(has(after.out, "the history is whole\n")) << after.out;
        } else {
            EXPECT_TRUE(read_file(db) == bytes) << "--repair changed a damaged file";
        }
    }
}

TEST(HistoryCheck, NoHistoryAndOneThatCannotBeRead) {
    ScratchDir dir;
    Outcome o = check(dir.file("quorvel.db"), false);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, dir.file("quorvel.db") + ": no play history yet; nothing to check\n");
    write_file(dir.file("quorvel.db"), std::string(4096, 'j'));
    o = check(dir.file("quorvel.db"), true);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
}

// The options themselves: no banner, what was found on standard output,
// the statuses; --repair alone checks and mends as --check --repair does.
TEST(HistoryCheck, TheOptionsOfARun) {
    ProgramDir dir;
    dir.put(ABC);
    const std::string db = dir.file("quorvel.db");
    RunResult r = dir.run({"--check"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, db + ": no play history yet; nothing to check\n");
    ASSERT_EQ(dir.run({"-t", "A"}).status, 0);
    execute(db, "DROP TRIGGER plays_insert");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string last_line;
    } runs[] = {
        {{"--check"}, 3, "the history needs mending: run " + dir.program + " --check --repair\n"},
        {{"--check", "--repair"}, 0, "the history is whole\n"},
        {{"--check"}, 0, "the history is whole\n"},
        {{"--repair", "-t", "A"}, 0, "the history is whole\n"},
    };
    for (const auto &run : runs) {
        r = dir.run(run.args);
        EXPECT_EQ(r.status, run.status) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(db + ": 1 play, schema version 3\n", 0), 0u) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), run.last_line.size())),
                  run.last_line);
    }
    EXPECT_EQ(dir.counts(), (std::vector<int32_t>{5, 3, 2})) << "no other option is carried out";
}

// A door run whose schema lacks a trigger records its row and counts its
// use, and says so: the summaries the views read no longer follow.
TEST(HistoryCheck, DoorRunWithoutATriggerSaysSo) {
    ProgramDir dir;
    dir.put(ABC);
    ASSERT_EQ(dir.run({"-t", "A"}).status, 0);
    const std::string db = dir.file("quorvel.db");
    execute(db, "DROP TRIGGER plays_update; DROP TRIGGER plays_delete");
    RunResult r = dir.run({"-t", "B"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "quorvel: " + db +
                         " lacks the triggers plays_delete, plays_update, so its summaries no "
                         "longer follow the plays; run " +
                         dir.program + " --check --repair\n");
    EXPECT_EQ(rows_of(db, "SELECT tag FROM plays ORDER BY rowid"),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(dir.counts(), (std::vector<int32_t>{6, 3, 2}));
}

// Statements that never end: a trigger of a sysop's that loops, and plays
// replaced by a view without end. Every statement of a door run and of the
// views is stopped at the 5 s of the busy wait: the run says so, counts its
// use and writes what does not need the history.
TEST(SlowHistoryCheck, StatementsThatNeverEndAreStopped) {
    const std::string endless =
        "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c)";
    const std::string stopped =
        ": a statement ran past 5 s and was stopped (a trigger that does "
        "not end?)\n";
    const struct {
        const char *name;
        std::string sql;
        std::vector<std::string> args;
        std::string verb;
        std::vector<std::string> plays;  // the plays afterwards
    } rows[] = {
        {"a trigger that never ends",
         "CREATE TRIGGER endless AFTER INSERT ON plays BEGIN SELECT count(*) FROM " + endless +
             "; END",
         {"-t", "A"},
         "write",
         {"A"}},
        {"plays a view that never ends, for the views",
         "DROP TABLE plays; CREATE VIEW plays AS SELECT x AS at, 'A' AS tag, NULL AS node, NULL AS "
         "user_number, NULL AS user_name, NULL AS seconds FROM " +
             endless,
         {"-o", "-j", "feed.json"},
         "read",
         {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ProgramDir dir;
        dir.put(ABC);
        ASSERT_EQ(dir.run({"-t", "A"}).status, 0);
        const std::string db = dir.file("quorvel.db");
        execute(db, row.sql);
        std::vector<std::string> args = row.args;
        for (std::string &arg : args) {
            arg = arg == "feed.json" ? dir.file(arg) : arg;
        }
        RunResult r = dir.run(args);
        EXPECT_EQ(r.status, 3);
        std::string said = "quorvel: cannot " + row.verb + " ";
        said += db;
        said += stopped;
        EXPECT_EQ(r.err, said);
        EXPECT_LT(r.seconds, 5 + 3.0);
        EXPECT_EQ(dir.counts()[2], args[0] == "-t" ? 3 : 2) << "the use is counted";
        if (!row.plays.empty()) {
            EXPECT_EQ(rows_of(db, "SELECT tag FROM plays"), row.plays) << "no row half-made";
        } else {
            EXPECT_TRUE(has(read_file(dir.file("feed.json")), "\"total\""))
                << "the feed is written";
        }
    }
}

// A schema step of a whole history costs no node its row: while the
// summaries of every play are built (by a view after the door run that
// migrated a version-1 history, or by --check --repair after a trigger
// was dropped), eight nodes play door after door. Every one of their uses
// is counted and recorded, and the history is whole at the end. The
// builder lets the lock go between its chunks; a door run leaves the long
// tail to it.
TEST(SlowHistoryCheck, ABuildOfEveryPlayCostsNoNodeItsRow) {
    enum { HISTORY_PLAYS = 200000, NODES = 8 };
    for (bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "--check --repair" : "a migration");
        ProgramDir dir;
        dir.put(ABC);
        const std::string db = dir.file("quorvel.db");
        execute(db,
                "PRAGMA journal_mode = WAL; CREATE TABLE plays(at INTEGER, tag TEXT, node "
                "INTEGER, user_number INTEGER, user_name TEXT, seconds INTEGER); CREATE INDEX "
                "plays_at ON plays(at); PRAGMA user_version = 1; WITH RECURSIVE i(k) AS (SELECT 0 "
                "UNION ALL SELECT k + 1 FROM i WHERE k < " +
                    std::to_string(HISTORY_PLAYS - 1) +
                    ") INSERT INTO plays SELECT 1790000000 + k * 97, char(65 + k % 3), 1 + k % 4, "
                    "1 + k % 977, 'Caller ' || (k % 977), k % 3600 FROM i");
        ASSERT_EQ(dir.run({"-t", "A"}).status, 0) << "the migration";
        std::vector<std::string> build = {"-o", "-j", dir.file("feed.json")};
        if (repair) {
            execute(db, "DROP TRIGGER plays_delete");
            build = {"--check", "--repair"};
        }
        for (int node = 0; node < NODES; node++) {
            std::string sub = dir.file("node" + std::to_string(node));
            ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
            write_file(sub + "/DOOR32.SYS",
                       "2\r\nLINE\r\n38400\r\nBoard\r\n" + std::to_string(5000 + node) +
                           "\r\nNode " + std::to_string(node) + "\r\nNode" + std::to_string(node) +
                           "\r\n100\r\n60\r\n1\r\n" + std::to_string(50 + node) + "\r\n");
        }
        pid_t builder = spawn_program(dir.program, build);
        int rounds = 0;
        int builder_status = -1;
        // A round at least, however quick the build.
        while (rounds == 0 || builder_status < 0) {
            std::vector<pid_t> pids;
            for (int node = 0; node < NODES; node++) {
                pids.push_back(spawn_program(
                    dir.program,
                    {"-t", "B", "-u", dir.file("node" + std::to_string(node) + "/DOOR32.SYS")}));
            }
            for (pid_t pid : pids) {
                // A missing trigger is told until the repair has made it.
                int status = wait_status(pid, 60);
                EXPECT_TRUE(status == 0 || (repair && status == 3)) << status;
            }
            rounds++;
            int status = 0;
            if (builder_status < 0 && waitpid(builder, &status, WNOHANG) == builder) {
                builder_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
        }
        EXPECT_EQ(builder_status, 0);
        int32_t b_count = -1;
        for (const Entry &e : dir.stored()) {
            b_count = e.tag == "B" ? e.count : b_count;
        }
        EXPECT_EQ(b_count, 5 + rounds * NODES) << "every use counted";
        EXPECT_EQ(
            rows_of(db, "SELECT count(*), count(DISTINCT node) FROM plays WHERE node >= 50"),
            std::vector<std::string>{std::to_string(rounds * NODES) + "|" + std::to_string(NODES)})
            << "every node's row of every round";
        EXPECT_EQ(dir.run({"--check"}).status, 0) << "the history is whole";
    }
}

}  // namespace
