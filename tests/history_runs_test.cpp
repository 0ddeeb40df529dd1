// The views end to end: runs of the built program over histories made by
// rows inserted through SQLite at chosen times, with the program's clock
// held at one moment by libfaketime.
#include <gtest/gtest.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/fixture.h"
#include "harness/process.h"
#include "history/internal.h"
#include "history_plays.h"

namespace {

const int64_t NOW = 1798000000;  // the runs' clock: 2026-12-23 04:26:40 UTC
const int64_t DAY = 86400;
const std::string CHECKER = QUORVEL_SOURCE_DIR "/tests/tools/check_history.py";

// Sorted by count, as -o leaves it: ARENA, with no count, has plays of late
// (and its tag sorts first, which a tie must not follow); LORD has none;
// GONE's plays belong to a door since deleted.
const std::vector<Entry> DOORS = {{"MINES", "Deep Mines", 9},
                                  {"TW", "Trade Wars", 5},
                                  {"LORD", "Red Dragon", 1},
                                  {"ARENA", "Arena Fights", 0}};

// For each window, a play exactly DAYS x 86,400 s before now (inside) and
// one a second earlier (outside).
std::vector<TestPlay> plays() {
    std::vector<TestPlay> p;
    for (int64_t days : {1, 7, 30, 36500}) {
        p.push_back({NOW - days * DAY, "TW", "Bob", 60});
        p.push_back({NOW - days * DAY - 1, "MINES", "Ann", 30});
    }
    p.push_back({NOW, "MINES", "Ann", -1});
    p.push_back({NOW - 50, "ARENA", "Cy", 10});
    p.push_back({NOW - 40, "ARENA", "Bob", 10});
    p.push_back({NOW - 30, "GONE", "Ann", 5});
    p.push_back({NOW - 20, "mines", "Dee", 5});  // tags match exactly
    p.push_back({NOW - 10, "TW", nullptr, -1});  // an unknown caller
    return p;
}

void sql(sqlite3 *db, const std::string &text) {
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
}

// The history at path: plays() at version 1, or with the summaries.
void history_make(const std::string &path, bool summaries) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sql(db,
        "PRAGMA journal_mode = WAL; CREATE TABLE plays(at INTEGER, tag TEXT, node INTEGER, "
        "user_number INTEGER, user_name TEXT, seconds INTEGER); CREATE INDEX plays_at ON "
        "plays(at); PRAGMA user_version = 1;");
    for (const TestPlay &p : plays()) {
        play_insert(db, p, 3, 0);
    }
    if (summaries) {
        EXPECT_TRUE(summary_build(db)) << sqlite3_errmsg(db);
    }
    sqlite3_close(db);
}

// A run at NOW.
RunResult run_at_now(const ProgramDir &dir, const std::vector<std::string> &args) {
    Launch l;
    l.program = dir.program;
    l.args = args;
    const char *asan = std::getenv("ASAN_OPTIONS");
    l.env = {std::string("LD_PRELOAD=") + LIBFAKETIME_PATH, "FAKETIME=2026-12-23 04:26:40",
             "TZ=UTC",
             std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
    return launch(l);
}

// The bulletins an entry file of these doors and counts gets from -o -n:
// what a period's bulletins must be, byte for byte.
std::pair<std::string, std::string> all_time_bulletins(const std::vector<Entry> &doors) {
    ProgramDir oracle;
    oracle.put(doors);
    RunResult r = oracle.run({"-o", "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    return {read_file(oracle.file("quorvel.ans")), read_file(oracle.file("quorvel.asc"))};
}

struct WindowCase {
    const char *days;
    std::vector<Entry> shown;  // the rows of that period, in their order
};

// Every door a row, ranked by its plays in the window, ties in the entry
// file's order; a door without a play shows 0; the entry file keeps its
// order. From a database the door runs have migrated and from one they
// have not.
TEST(PeriodBulletins, ExactBytesOfEachWindow) {
    const char *const tw = "Trade Wars", *const mines = "Deep Mines", *const arena = "Arena Fights",
                      *const lord = "Red Dragon";
    const WindowCase cases[] = {
        {"1", {{"", tw, 2}, {"", arena, 2}, {"", mines, 1}, {"", lord, 0}}},
        {"7", {{"", tw, 3}, {"", mines, 2}, {"", arena, 2}, {"", lord, 0}}},
        {"30", {{"", tw, 4}, {"", mines, 3}, {"", arena, 2}, {"", lord, 0}}},
        {"36500", {{"", tw, 5}, {"", mines, 4}, {"", arena, 2}, {"", lord, 0}}},
    };
    for (bool summaries : {false, true}) {
        ProgramDir dir;
        dir.put(DOORS);
        history_make(dir.file("quorvel.db"), summaries);
        for (const WindowCase &c : cases) {
            RunResult r = run_at_now(dir, {"-o", "-w", c.days});
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<Entry> expected = c.shown;
            std::pair<std::string, std::string> want = all_time_bulletins(expected);
            EXPECT_EQ(escape_bytes(read_file(dir.file("quorvel.ans"))), escape_bytes(want.first))
                << c.days << " days, summaries " << summaries;
            EXPECT_EQ(escape_bytes(read_file(dir.file("quorvel.asc"))), escape_bytes(want.second))
                << c.days << " days, summaries " << summaries;
            EXPECT_EQ(read_file(dir.dat()), records_bytes(DOORS));
        }
    }
}

// A door run writes its views after its play is recorded: the period
// bulletins and the feed count the play just made, from a version-1
// database the run has just migrated to the summaries.
TEST(PeriodBulletins, ADoorRunCountsItsOwnPlayAfterMigratingTheHistory) {
    ProgramDir dir;
    dir.put(DOORS);
    history_make(dir.file("quorvel.db"), false);
    RunResult r = run_at_now(dir, {"-t", "ARENA", "-w", "1", "-j", dir.file("feed.json")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::pair<std::string, std::string> want = all_time_bulletins({{"", "Arena Fights", 3},
                                                                   {"", "Trade Wars", 2},
                                                                   {"", "Deep Mines", 1},
                                                                   {"", "Red Dragon", 0}});
    EXPECT_EQ(escape_bytes(read_file(dir.file("quorvel.asc"))), escape_bytes(want.second));
    std::string feed = read_file(dir.file("feed.json"));
    EXPECT_NE(feed.find("{\"rank\": 1, \"tag\": \"ARENA\", \"display\": \"Arena Fights\", "
                        "\"count\": 1, \"percent\": 6.2, \"window_count\": 3, \"last_played\": "
                        "\"2026-12-23T04:26:40Z\", \"plays_7d\": 3, \"plays_30d\": 3, "
                        "\"players\": 2, \"seconds\": 20}"),
              std::string::npos)
        << feed;
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("quorvel.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), SUMMARY_VERSION);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// The nightly cron line: period bulletins beside the all-time ones, counting
// nothing; with no history yet every door shows 0, in the entry file's order.
TEST(PeriodBulletins, BesideTheAllTimeOnesAndWithNoHistory) {
    ProgramDir dir;
    dir.put(DOORS);
    RunResult r = run_at_now(dir, {"-o", "-w", "30", "-a", dir.file("month.ans"), "-s",
                                   dir.file("month.asc"), "-p", "Last 30 days"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(dir.file("quorvel.ans")));
    EXPECT_FALSE(file_exists(dir.file("quorvel.db")));  // the views create nothing
    std::string asc = read_file(dir.file("month.asc"));
    EXPECT_NE(asc.find("Deep Mines                         |000|  0%| \n"
                       "Trade Wars                         |000|  0%| \n"),
              std::string::npos)
        << asc;
    EXPECT_NE(asc.find("Total Door Usage: 0\nLast 30 days\n\r"), std::string::npos) << asc;
    EXPECT_EQ(read_file(dir.dat()), records_bytes(DOORS));
}

// Python's sqlite3 works the figures out from plays on the same file, with
// and without a window, from a database the door runs have migrated and from
// one they have not.
TEST(Feed, HistoryFiguresAgreeWithAnIndependentComputation) {
    std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    if (run_program(python, "", {"-c", "import sqlite3, json"}).status != 0) {
        GTEST_SKIP() << "python3 with its sqlite3 module is not installed";
    }
    for (bool summaries : {false, true}) {
        ProgramDir dir;
        dir.put(DOORS);
        history_make(dir.file("quorvel.db"), summaries);
        for (std::string window : {"", "1", "7", "30", "36500"}) {
            std::vector<std::string> args = {"-o", "-j", dir.file("feed.json")};
            if (!window.empty()) {
                args.insert(args.end(), {"-w", window});
            }
            RunResult r = run_at_now(dir, args);
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<std::string> check = {CHECKER, dir.file("quorvel.db"),
                                              dir.file("feed.json"), std::to_string(NOW)};
            if (!window.empty()) {
                check.push_back(window);
            }
            RunResult c = run_program(python, "", check);
            EXPECT_EQ(c.status, 0) << "window " << window << ", summaries " << summaries << "\n"
                                   << c.out << c.err << read_file(dir.file("feed.json"));
        }
    }
}

// Callers by plays, ties by name, each with their most-played door (of
// doors played as often, the one ranked first); plays of a deleted door and
// unknown callers left out; -m cuts the rows, -w limits them to the period.
TEST(PlayersBulletins, OrderRowsCutAndPeriod) {
    ProgramDir dir;
    dir.put(DOORS);
    history_make(dir.file("quorvel.db"), true);
    RunResult r = run_at_now(dir, {"-o", "-U", dir.file("top")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string rule =
        "====+==================================+===+==================================\n";
    EXPECT_EQ(escape_bytes(read_file(dir.file("top.asc"))),
              escape_bytes("\n\rQuorvel/LNX v1.0, Door Game Top Players\n\n" + rule +
                           "001 |Ann                               |005| Deep Mines"
                           "                        \n"
                           "002 |Bob                               |005| Trade Wars"
                           "                        \n"
                           "003 |Cy                                |001| Arena Fights"
                           "                      \n" +
                           rule + "Total Plays: 11\n|PA\n\r"));
    std::string ans = read_file(dir.file("top.ans"));
    EXPECT_EQ(ans.rfind("\x1b[2J\x1b[1;34mQuorvel/LNX v1.0, Door Game Top Players\n", 0), 0u);
    EXPECT_NE(ans.find("\x1b[1;33m002 \x1b[1;34m\xba\x1b[1;37mBob                              "
                       " \x1b[1;34m\xba\x1b[1;33m005\x1b[1;34m\xba \x1b[1;36mTrade Wars"),
              std::string::npos)
        << escape_bytes(ans);
    // The last day: Ann played MINES once, Bob ARENA and TW once each.
    r = run_at_now(dir, {"-o", "-U", dir.file("top"), "-w", "1", "-m", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string asc = read_file(dir.file("top.asc"));
    EXPECT_NE(asc.find(rule +
                       "001 |Bob                               |002| Trade Wars"
                       "                        \n" +
                       rule + "Total Plays: 4\n"),
              std::string::npos)
        << asc;
}

TEST(Window, RefusedValuesAreReportedAndTheBulletinsAreOfAllTime) {
    ProgramDir dir;
    dir.put(DOORS);
    history_make(dir.file("quorvel.db"), true);
    ASSERT_EQ(dir.run({"-o"}).status, 0);
    const std::string ans = read_file(dir.file("quorvel.ans"));
    for (const char *value : {"0", "36501", "-1", "", "7d", " 7", "+7", "99999999999999999999"}) {
        std::remove(dir.file("quorvel.ans").c_str());
        RunResult r = run_at_now(dir, {"-o", "-w", value});
        EXPECT_EQ(r.status, 2) << value;
        EXPECT_EQ(r.err, std::string("quorvel: -w: \"") + value +
                             "\" is not a whole number of days from 1 to 36500; the bulletins "
                             "are of all time\n");
        EXPECT_EQ(read_file(dir.file("quorvel.ans")), ans) << value;
    }
    // A later -w decides, and the message says so.
    RunResult r = run_at_now(dir, {"-o", "-w", "7d", "-w", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "quorvel: -w: \"7d\" is not a whole number of days from 1 to 36500; the last -w "
              "ranks them by 1 day\n");
    EXPECT_NE(read_file(dir.file("quorvel.ans")), ans);
    EXPECT_EQ(run_at_now(dir, {"-o", "-w", "36500"}).status, 0);
    EXPECT_EQ(run_at_now(dir, {"-o", "-w", "00001"}).status, 0);
}

// A history that cannot be read: the message and status 3; a -w run writes
// no bulletin, a -U run no players' bulletin, a -j run the feed without the
// history's keys; a run without them is as it always was. The file is left
// byte for byte. A file without the schema is no history, and no fault.
TEST(History, DamagedOrWithoutSchema) {
    ProgramDir dir;
    dir.put(DOORS);
    const std::string junk(8192, 'x');
    write_file(dir.file("quorvel.db"), junk);
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    const std::string message =
        "cannot read " + std::string(real) + "/quorvel.db: file is not a database\n";
    RunResult r = run_at_now(dir, {"-o", "-w", "30", "-U", dir.file("top")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "quorvel: " + message);
    EXPECT_FALSE(file_exists(dir.file("quorvel.ans")));
    EXPECT_FALSE(file_exists(dir.file("top.asc")));
    r = run_at_now(dir, {"-o", "-j", dir.file("feed.json")});
    EXPECT_EQ(r.status, 3);
    std::string feed = read_file(dir.file("feed.json"));
    EXPECT_NE(feed.find("\"percent\": 60.0}"), std::string::npos) << feed;
    EXPECT_EQ(feed.find("history"), std::string::npos) << feed;
    EXPECT_EQ(feed.find("players"), std::string::npos) << feed;
    r = run_at_now(dir, {"-o"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(file_exists(dir.file("quorvel.ans")));
    EXPECT_EQ(read_file(dir.file("quorvel.db")), junk);

    write_file(dir.file("quorvel.db"), "");
    r = run_at_now(dir, {"-o", "-j", dir.file("feed.json"), "-w", "7"});
    EXPECT_EQ(r.status, 0) << r.err;
    feed = read_file(dir.file("feed.json"));
    EXPECT_NE(feed.find("\"window_total\": 0,\n  \"history_since\": null,"), std::string::npos)
        << feed;
    EXPECT_NE(feed.find("\"window_count\": 0, \"last_played\": null, \"plays_7d\": 0, "
                        "\"plays_30d\": 0, \"players\": 0, \"seconds\": 0}"),
              std::string::npos)
        << feed;
    EXPECT_EQ(read_file(dir.file("quorvel.db")), "");
    EXPECT_FALSE(file_exists(dir.file("quorvel.db-wal")));
}

}  // namespace
