// The views end to end: runs of the built program over histories made by
// rows inserted through SQLite at chosen times, with the program's clock
// held at one moment by libfaketime.
#include <gtest/gtest.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bulletin/bulletin.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "history/internal.h"
#include "history_plays.h"
#include "report_lines.h"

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
    const std::string labels = "Rank   Player                            Plays  Favourite door\n";
    const std::string rule =
        "=====+=================================+======+================================\n";
    EXPECT_EQ(escape_bytes(read_file(dir.file("top.asc"))),
              escape_bytes("\n\rQuorvel/LNX v1.0, Door Game Top Players\n\n" + labels + rule +
                           "   1 | Ann                             |     5| Deep Mines"
                           "                     \n"
                           "   2 | Bob                             |     5| Trade Wars"
                           "                     \n"
                           "   3 | Cy                              |     1| Arena Fights"
                           "                   \n" +
                           rule + "Total Plays: 11\n|PA\n\r"));
    std::string ans = read_file(dir.file("top.ans"));
    EXPECT_EQ(ans.rfind("\x1b[2J\x1b[1;34mQuorvel/LNX v1.0, Door Game Top Players\n\x1b[1;37m" +
                            labels.substr(0, labels.size() - 1) + "\x1b[1;34m\n",
                        0),
              0u)
        << escape_bytes(ans);
    EXPECT_NE(ans.find("\x1b[1;33m   2 \x1b[1;34m\xba \x1b[1;37mBob" + std::string(28, ' ') +
                       " \x1b[1;34m\xba\x1b[1;33m     5\x1b[1;34m\xba \x1b[1;36mTrade Wars"
                       "                     \x1b[1;34m\n"),
              std::string::npos)
        << escape_bytes(ans);
    // The last day: Ann played MINES once, Bob ARENA and TW once each; the
    // title names the period.
    r = run_at_now(dir, {"-o", "-U", dir.file("top"), "-w", "1", "-m", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string asc = read_file(dir.file("top.asc"));
    EXPECT_EQ(asc.rfind("\n\rQuorvel/LNX v1.0, Door Game Top Players, Last day\n\n" + labels, 0),
              0u)
        << asc;
    EXPECT_NE(asc.find(rule +
                       "   1 | Bob                             |     2| Trade Wars"
                       "                     \n" +
                       rule + "Total Plays: 4\n"),
              std::string::npos)
        << asc;
    ans = read_file(dir.file("top.ans"));
    EXPECT_EQ(ans.rfind("\x1b[2J\x1b[1;34mQuorvel/LNX v1.0, Door Game Top Players, Last day\n", 0),
              0u)
        << escape_bytes(ans);
}

// Every row of both players' bulletins is within 79 columns (escape
// sequences take none), for the widest names and the most plays a row
// keeps its layout for; a caller's name carries no code into them.
TEST(PlayersBulletins, RowsWithin79ColumnsAndNamesCarryNoCode) {
    Report report = report_of({door_line("LORD", std::string(40, 'D'), 1)}, 1);
    report.players = {{std::string(127, 'N'), 99999, 0, 0, 0}, {"|04PAUL|PA@X1F", 9, 0, 0, 0}};
    report.players_listed = 2;
    for (auto render : {bulletin_players_ansi, bulletin_players_ascii}) {
        std::string out = rendered(render, report, "|PA");
        size_t start = 0, end;
        while ((end = out.find('\n', start)) != std::string::npos) {
            std::string line = out.substr(start, end - start);
            size_t columns = 0;
            for (size_t i = 0; i < line.size(); i++) {
                if (line[i] == '\x1b') {
                    i = line.find('m', i);
                } else if (line[i] != '\r') {
                    columns++;
                }
            }
            EXPECT_LE(columns, 79u) << escape_bytes(line);
            start = end + 1;
        }
        EXPECT_NE(out.find("\xb3"
                           "04PAUL\xb3PA\xa6X1F"),
                  std::string::npos)
            << escape_bytes(out);
    }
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

// -k names what a period is ranked by, as the feed says; a key it does
// not know (they are matched exactly) is told, and the period is ranked
// by plays.
TEST(Window, RankKeysAndARefusedOne) {
    ProgramDir dir;
    dir.put(DOORS);
    history_make(dir.file("quorvel.db"), true);
    const std::string refused = " is not plays, time or players; the period is ranked by plays\n";
    const struct {
        const char *key;
        const char *rank_by;
        std::string err;
    } cases[] = {
        {"plays", "plays", ""},
        {"time", "time", ""},
        {"players", "players", ""},
        {"xyz", "plays", "quorvel: -k: \"xyz\"" + refused},
        {"Time", "plays", "quorvel: -k: \"Time\"" + refused},
    };
    for (const auto &c : cases) {
        RunResult r = run_at_now(dir, {"-o", "-w", "36500", "-k", c.key, "-j", dir.file("f.json")});
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 2) << c.key;
        EXPECT_EQ(r.err, c.err) << c.key;
        EXPECT_NE(
            read_file(dir.file("f.json")).find(std::string("\"rank_by\": \"") + c.rank_by + "\","),
            std::string::npos)
            << c.key;
    }
    // Without a period the last -k is told: the tally's counts are all the
    // bulletins of all time can rank.
    RunResult r = run_at_now(dir, {"-o", "-k", "players", "-k", "time"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "quorvel: -k: ranking by time needs a period (-w): the bulletins of all time rank "
              "the tally's counts, which know no time and no callers; -w 36500 is the whole "
              "history\n");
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

// A run with the clock held at when, a local time of the zone tz.
RunResult run_at(const ProgramDir &dir, const std::vector<std::string> &args, const char *when,
                 const char *tz) {
    Launch l;
    l.program = dir.program;
    l.args = args;
    const char *asan = std::getenv("ASAN_OPTIONS");
    l.env = {std::string("LD_PRELOAD=") + LIBFAKETIME_PATH, std::string("FAKETIME=") + when,
             std::string("TZ=") + tz,
             std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
    return launch(l);
}

// Calendar periods at their edges, in a zone with daylight-saving time:
// door runs record plays at the last and the first second of days, months
// and years, of the 23-hour day of the change to summer time, the 25-hour
// day back, and a leap day; each period counts exactly the plays between
// its local midnights and names its edges with their offsets.
TEST(CalendarPeriods, EdgesAtLocalMidnightsAcrossDaylightSaving) {
    const char *const zone = "CET-1CEST,M3.5.0,M10.5.0/3";
    ProgramDir dir;
    dir.put({{"E", "Edges", 0}});
    for (const char *when : {"2026-02-28 23:59:59", "2026-03-01 00:00:00", "2026-03-28 23:59:59",
                             "2026-03-29 00:00:00", "2026-03-29 23:59:59", "2026-03-30 00:00:00",
                             "2026-10-25 00:00:00", "2026-10-25 23:59:59", "2026-10-26 00:00:00",
                             "2028-02-29 00:00:00", "2028-02-29 23:59:59", "2028-03-01 00:00:00",
                             "2026-12-31 23:59:59", "2027-01-01 00:00:00"}) {
        RunResult r = run_at(dir, {"-n", "-t", "E"}, when, zone);
        ASSERT_EQ(r.status, 0) << when << ": " << r.err;
    }
    const struct {
        const char *period;
        int plays, days;
        const char *from, *to;
    } cases[] = {
        {"2026-02", 1, 28, "2026-02-01T00:00:00+01:00", "2026-03-01T00:00:00+01:00"},
        {"2026-03", 5, 31, "2026-03-01T00:00:00+01:00", "2026-04-01T00:00:00+02:00"},
        {"2026-03-28", 1, 1, "2026-03-28T00:00:00+01:00", "2026-03-29T00:00:00+01:00"},
        {"2026-03-29", 2, 1, "2026-03-29T00:00:00+01:00", "2026-03-30T00:00:00+02:00"},
        {"2026-10-25", 2, 1, "2026-10-25T00:00:00+02:00", "2026-10-26T00:00:00+01:00"},
        {"2028-02-29", 2, 1, "2028-02-29T00:00:00+01:00", "2028-03-01T00:00:00+01:00"},
        {"2028-02", 2, 29, "2028-02-01T00:00:00+01:00", "2028-03-01T00:00:00+01:00"},
        {"2026", 10, 365, "2026-01-01T00:00:00+01:00", "2027-01-01T00:00:00+01:00"},
        {"2027-01-01", 1, 1, "2027-01-01T00:00:00+01:00", "2027-01-02T00:00:00+01:00"},
        {"2029", 0, 365, "2029-01-01T00:00:00+01:00", "2030-01-01T00:00:00+01:00"},
    };
    const std::string feed = dir.file("feed.json");
    for (const auto &c : cases) {
        RunResult r =
            run_at(dir, {"-o", "-n", "-j", feed, "-w", c.period}, "2027-06-01 12:00:00", zone);
        ASSERT_EQ(r.status, 0) << c.period << ": " << r.err;
        std::string json = read_file(feed);
        EXPECT_NE(
            json.find("\"window_from\": \"" + std::string(c.from) + "\",\n  \"window_to\": \"" +
                      c.to + "\",\n  \"window_days\": " + std::to_string(c.days) +
                      ",\n  \"window_total\": " + std::to_string(c.plays) + ",\n"),
            std::string::npos)
            << c.period << "\n"
            << json;
    }
    // The monthly cron job, on the 1st just after midnight: last month's
    // bulletin.
    RunResult r = run_at(dir, {"-o", "-n", "-w", "2026-12", "-a", dir.file("doors-2026-12.ans")},
                         "2027-01-01 00:05:00", zone);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(dir.file("doors-2026-12.ans")).find("Total Door Usage: \x1b[1;33m1\n"),
              std::string::npos);
}

// -T: each template's bulletin beside it, of the view the run shows (all
// time, or the period of -w with its players), every one from the same
// report as the run's other outputs.
TEST(Templates, WrittenBesideTheTemplateFromTheRunsReport) {
    ProgramDir dir;
    dir.put(DOORS);
    history_make(dir.file("quorvel.db"), true);
    write_file(dir.file("doors.msg.tpl"),
               "{{period}} ({{days}}): {{total}}\n{{#doors}}\n{{rank}} {{name:12}}{{count:>3}}"
               " {{percent:>3}}%\n{{/doors}}\n");
    write_file(dir.file("top.txt.tpl"),
               "{{#players}}\n{{rank}}. {{name}} {{plays}} {{door}}\n{{/players}}\n"
               "{{^players}}\nnobody\n{{/players}}\n");
    RunResult r = run_at_now(
        dir, {"-o", "-T", dir.file("doors.msg.tpl"), "-m", "3", "-T", dir.file("top.txt.tpl")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("doors.msg")),
              "All time (): 15\n1 Deep Mines    9  60%\n2 Trade Wars    5  33%\n"
              "3 Red Dragon    1   7%\n");
    EXPECT_EQ(read_file(dir.file("top.txt")),
              "1. Ann 5 Deep Mines\n2. Bob 5 Trade Wars\n"
              "3. Cy 1 Arena Fights\n");
    EXPECT_TRUE(file_exists(dir.file("quorvel.ans")));
    // The last day's counts and players; a window with none shows ^players.
    r = run_at_now(
        dir, {"-o", "-w", "1", "-T", dir.file("doors.msg.tpl"), "-T", dir.file("top.txt.tpl")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("doors.msg")),
              "Last day (1): 5\n1 Trade Wars    2  40%\n2 Arena Fights  2  40%\n"
              "3 Deep Mines    1  20%\n4 Red Dragon    0   0%\n");
    EXPECT_EQ(read_file(dir.file("top.txt")),
              "1. Bob 2 Trade Wars\n2. Ann 1 Deep Mines\n"
              "3. Cy 1 Arena Fights\n");
    ProgramDir empty;
    empty.put(DOORS);
    write_file(empty.file("top.txt.tpl"), read_file(dir.file("top.txt.tpl")));
    r = run_at_now(empty, {"-o", "-T", empty.file("top.txt.tpl")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(empty.file("top.txt")), "nobody\n");
    EXPECT_FALSE(file_exists(empty.file("quorvel.db")));
}

// The view's time figures: time played, per timed play and players of
// each door, and each player's time, all time and within a period, the
// run's own play among them (a play with no known time counts none).
TEST(Templates, TimePlayedOfTheView) {
    ProgramDir dir;
    dir.put(DOORS);
    history_make(dir.file("quorvel.db"), true);
    write_file(dir.file("time.tpl"),
               "{{#doors}}{{tag}} {{time}} {{average}} {{players}};{{/doors}}#"
               "{{#players}}{{name}} {{time}};{{/players}}");
    RunResult r = run_at_now(dir, {"-o", "-T", dir.file("time.tpl")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("time")),
              "MINES 0:02 0:30 1;TW 0:04 1:00 1;LORD   0;ARENA 0:00 0:10 2;#"
              "Ann 0:02;Bob 0:04;Cy 0:00;");
    r = run_at_now(dir, {"-o", "-w", "7", "-T", dir.file("time.tpl")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("time")),
              "TW 0:02 1:00 1;MINES 0:00 0:30 1;ARENA 0:00 0:10 2;LORD   0;#"
              "Bob 0:02;Ann 0:00;Cy 0:00;");
    r = run_at_now(dir, {"-t", "ARENA", "-d", "600", "-w", "7", "-T", dir.file("time.tpl")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("time")),
              "TW 0:02 1:00 1;ARENA 0:10 3:26 2;MINES 0:00 0:30 1;LORD   0;#"
              "Bob 0:02;Ann 0:00;Cy 0:00;");
}

// Each refused template is told with what is wrong (its line and field for
// a fault in it) and status 2, and nothing is written for it; the run's
// other outputs, other templates among them, are written.
TEST(Templates, EachRefusalToldAndTheRunGoesOn) {
    ProgramDir dir;
    dir.put(DOORS);
    write_file(dir.file("good.tpl"), "{{total}}");
    write_file(dir.file("bad.txt.tpl"), "ok\n{{#doors}}{{cuont}}{{/doors}}");
    write_file(dir.file("open.tpl"), "{{#doors}}\n{{name}}\n");
    write_file(dir.file("large.tpl"), std::string(TEMPLATE_MAX + 1, 'x'));
    write_file(dir.file("full.tpl"), std::string(TEMPLATE_MAX, 'x'));
    ASSERT_EQ(symlink(dir.file("quorvel.dat").c_str(), dir.file("tally").c_str()), 0);
    write_file(dir.file("tally.tpl"), "x");
    ASSERT_EQ(mkdir(dir.file("dir.tpl").c_str(), 0755), 0);
    ASSERT_EQ(symlink(".", dir.file("here").c_str()), 0);
    const std::string long_name = dir.file("here/") + std::string(NAME_MAX - 3, 'n') + ".tpl";
    const std::string too_long =
        dir.file("") + std::string(PATH_MAX - dir.file("").size() - 4, 'p') + ".tpl";
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {dir.file("bad.txt.tpl"),
         dir.file("bad.txt.tpl") + ", line 2: unknown field \"{{cuont}}\""},
        {dir.file("open.tpl"), dir.file("open.tpl") + ", line 1: \"{{#doors}}\" is never closed"},
        {dir.file("large.tpl"), dir.file("large.tpl") + " is larger than 64 KiB"},
        {dir.file("good"), dir.file("good") +
                               ": the name does not end in .tpl (what it writes is the name "
                               "without it)"},
        {dir.file(".tpl"), dir.file(".tpl") +
                               ": the name does not end in .tpl (what it writes is the name "
                               "without it)"},
        {dir.file("quorvel.dat.tpl"),
         dir.file("quorvel.dat.tpl") + ": " + dir.file("quorvel.dat") + " is the entry file"},
        {dir.file("tally.tpl"),
         dir.file("tally.tpl") + ": " + dir.file("tally") + " is the entry file"},
        {dir.file("missing.tpl"),
         "cannot read " + dir.file("missing.tpl") + ": No such file or directory"},
        {dir.file("dir.tpl"), "cannot read " + dir.file("dir.tpl") + ": a directory"},
        // A name longer than a directory holds, on a path with a link in it.
        {long_name, "cannot read " + long_name + ": File name too long"},
        // A path longer than any the system takes.
        {too_long, "the value is longer than 4095 characters"},
    };
    const std::string dat = read_file(dir.dat());
    for (const auto &c : cases) {
        std::remove(dir.file("good").c_str());
        std::remove(dir.file("quorvel.asc").c_str());
        RunResult r = dir.run({"-o", "-T", c.path, "-T", dir.file("good.tpl")});
        EXPECT_EQ(r.status, 2) << c.path;
        EXPECT_EQ(r.err, "quorvel: -T: " + c.message + "; nothing is written for it\n") << c.path;
        EXPECT_EQ(read_file(dir.file("good")), "15") << c.path;
        EXPECT_TRUE(file_exists(dir.file("quorvel.asc"))) << c.path;
        EXPECT_EQ(read_file(dir.dat()), dat) << c.path;
    }
    EXPECT_FALSE(file_exists(dir.file("bad.txt")));
    EXPECT_FALSE(file_exists(dir.file("large")));
    // 64 KiB is a template.
    RunResult r = dir.run({"-o", "-T", dir.file("full.tpl")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("full")).size(), size_t{TEMPLATE_MAX});
}

// The template is read as the entry file is: a link another user made is
// not followed, and nothing is written for it.
TEST(Templates, AnotherUsersLinkIsNotFollowed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a link to another user needs root";
    }
    ProgramDir dir;
    dir.put(DOORS);
    write_file(dir.file("real.tpl"), "{{total}}");
    ASSERT_EQ(symlink(dir.file("real.tpl").c_str(), dir.file("planted.tpl").c_str()), 0);
    ASSERT_EQ(lchown(dir.file("planted.tpl").c_str(), 54321, 54321), 0);
    RunResult r = dir.run({"-o", "-T", dir.file("planted.tpl")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "quorvel: -T: " + dir.file("planted.tpl") +
                         " is a link made by another user; not followed; nothing is written for "
                         "it\n");
    EXPECT_FALSE(file_exists(dir.file("planted")));
}

// A history that cannot be read: a template that shows none of its
// figures is written, one that does is not (the history's failure is told
// once, status 3).
TEST(Templates, UnreadHistoryWritesOnlyWhatTheTallyShows) {
    ProgramDir dir;
    dir.put(DOORS);
    write_file(dir.file("quorvel.db"), std::string(8192, 'x'));
    write_file(dir.file("tally.tpl"), "{{#doors}}{{count}} {{/doors}}");
    write_file(dir.file("times.tpl"), "{{#doors}}{{last_played}} {{/doors}}");
    RunResult r = run_at_now(dir, {"-o", "-T", dir.file("tally.tpl"), "-T", dir.file("times.tpl")});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("file is not a database"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir.file("tally")), "9 5 1 0 ");
    EXPECT_FALSE(file_exists(dir.file("times")));
    r = run_at_now(dir, {"-o", "-w", "7", "-T", dir.file("tally.tpl")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(read_file(dir.file("tally")), "9 5 1 0 ");
}

}  // namespace
