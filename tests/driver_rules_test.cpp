// The rules file, quorvel.conf: its lines read into rules, and whole runs
// that read it (the views) or never do (a door run alone).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/internal.h"
#include "harness/fixture.h"
#include "harness/process.h"

namespace {

struct ParseCase {
    std::string file;
    std::vector<long long> users;
    std::vector<std::string> names;
    long long minimum;
    std::vector<int> faults;  // the lines told
};

TEST(RulesFile, LinesReadAsRules) {
    const ParseCase cases[] = {
        {"", {}, {}, 0, {}},
        {"# the sysop\nexclude name Sysop\nexclude user 1\nminimum 45\n", {1}, {"Sysop"}, 45, {}},
        // Blanks around words and names, a tab, CR LF, no last line end,
        // blank and comment lines.
        {"  exclude\tname   Dr. Kong  \r\n\t\n   # minimum 9\r\nminimum\t060",
         {},
         {"Dr. Kong"},
         60,
         {}},
        // A name is the rest of the line; a name repeated in another case
        // of A-Z is one rule, and so is a repeated number; the last minimum
        // holds.
        {"exclude name The Sysop\nexclude name THE SYSOP\nexclude name the sysop \nexclude user "
         "7\nexclude user 007\nminimum 10\nminimum 0\n",
         {7},
         {"The Sysop"},
         0,
         {}},
        // Other letters than A-Z keep their case: two names.
        {"exclude name J\xc3\xbcrgen\nexclude name J\xc3\x9crgen\n",
         {},
         {"J\xc3\xbcrgen", "J\xc3\x9crgen"},
         0,
         {}},
        // A line that is not UTF-8 is code page 437 ("J\x81rgen" is "Jürgen").
        {"exclude name J\x81rgen\n", {}, {"J\xc3\xbcrgen"}, 0, {}},
        // Lines that are no rule are told by number; the others hold.
        {"exclude name\nexclude user 0\nexclude user x\nexclude user 2147483648\nminimum "
         "-1\nminimum "
         "4x\nminimum\nexclude\nExclude name A\ninclude name B\nexclude nick C\nminimum 5 6\n"
         "exclude name ok\nexclude user 1 2\n" +
             std::string("exclude\0name Z\n", 15),
         {},
         {"ok"},
         0,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const ParseCase &c = cases[i];
        PlayRules rules;
        std::vector<RuleFault> faults;
        rules_parse(c.file.data(), c.file.size(), &rules, &faults);
        EXPECT_EQ(rules.users, c.users) << i;
        EXPECT_EQ(rules.names, c.names) << i;
        EXPECT_EQ(rules.minimum, c.minimum) << i;
        std::vector<int> lines;
        for (const RuleFault &fault : faults) {
            lines.push_back(fault.line);
        }
        EXPECT_EQ(lines, c.faults) << i;
    }
}

// A program directory with three doors and a history of plays by four
// callers (user 1, the sysop; user 5 under two names; Bob by name alone).
class RulesRun : public ::testing::Test {
   protected:
    void SetUp() override {
        dir.put({{"LORD", "Red Dragon", 3}, {"BRE", "Barren Realms", 2}, {"TW", "Trade Wars", 1}});
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(dir.file("quorvel.db").c_str(), &db), SQLITE_OK);
        const char *sql =
            "CREATE TABLE plays (at INTEGER, tag TEXT, node INTEGER, user_number INTEGER, "
            "user_name TEXT, seconds INTEGER); CREATE INDEX plays_at ON plays (at);"
            "PRAGMA user_version = 1;"
            "INSERT INTO plays VALUES (1700000000, 'LORD', 1, 1, 'Sysop', 600);"
            "INSERT INTO plays VALUES (1700000001, 'LORD', 1, 5, 'J\xc3\xbcrgen', 3600);"
            "INSERT INTO plays VALUES (1700000002, 'BRE', 1, 5, 'Dragon', 20);"
            "INSERT INTO plays VALUES (1700000003, 'TW', 1, NULL, 'Bob', NULL);";
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
        conf = std::string(real) + "/quorvel.conf";
    }
    std::string feed() {
        return read_file(dir.file("feed.json"));
    }
    long long plays_recorded() {
        sqlite3 *db = nullptr;
        sqlite3_stmt *st = nullptr;
        long long n = -1;
        if (sqlite3_open(dir.file("quorvel.db").c_str(), &db) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "SELECT count(*) FROM plays", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            n = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }
    ProgramDir dir;
    std::string conf;  // as messages name it
};

// The rules leave plays out of the views for the whole history at once,
// the next run after the file changes; the tally, the bulletins of all
// time and the feed's counts stay every use; every play is still there.
TEST_F(RulesRun, TheViewsFollowTheFileAndThePlaysStay) {
    const std::string json = dir.file("feed.json");
    ASSERT_EQ(dir.run({"-o", "-n", "-j", json, "-w", "36500"}).status, 0);
    EXPECT_NE(feed().find("\"window_total\": 4,"), std::string::npos) << feed();
    EXPECT_NE(feed().find("\"rules\": {\"excluded\": 0, \"minimum_seconds\": 0},"),
              std::string::npos);
    const std::string all_time = read_file(dir.file("quorvel.asc"));
    write_file(dir.file("quorvel.conf"),
               "exclude user 1\nexclude name bob\nexclude name BOB\nminimum 30\n");
    RunResult r = dir.run({"-o", "-n", "-j", json, "-w", "36500", "-s", dir.file("w.asc")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Only Jürgen's hour of LORD is left: user 5 played BRE for 20 s.
    EXPECT_NE(feed().find("\"window_total\": 1,"), std::string::npos) << feed();
    EXPECT_NE(feed().find("\"rules\": {\"excluded\": 2, \"minimum_seconds\": 30},"),
              std::string::npos)
        << feed();
    EXPECT_NE(feed().find("\"tag\": \"LORD\", \"display\": \"Red Dragon\", \"count\": 3, "
                          "\"percent\": 50.0, \"window_count\": 1, \"last_played\": "
                          "\"2023-11-14T22:13:21Z\", \"plays_7d\": 0, \"plays_30d\": 0, "
                          "\"players\": 1, \"seconds\": 3600}"),
              std::string::npos)
        << feed();
    EXPECT_NE(feed().find("\"total\": 6,"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("quorvel.asc")), all_time);
    EXPECT_NE(read_file(dir.file("w.asc")).find("Total Door Usage: 1\n"), std::string::npos);
    EXPECT_EQ(plays_recorded(), 4);
    // A door run records its play whatever the rules say.
    ASSERT_EQ(dir.run({"-n", "-t", "TW"}).status, 0);
    EXPECT_EQ(plays_recorded(), 5);
    // And without the file every play counts again.
    std::remove(dir.file("quorvel.conf").c_str());
    ASSERT_EQ(dir.run({"-o", "-n", "-j", json, "-w", "36500"}).status, 0);
    EXPECT_NE(feed().find("\"window_total\": 5,"), std::string::npos) << feed();
}

// A line that is no rule is told with the file and its number, and the
// others hold (status 2); a file that cannot be read is told and no rule
// holds (status 3). Only a run that writes a view reads the file: a door
// run's status never changes for it.
TEST_F(RulesRun, FaultsAreToldAndOnlyViewsReadTheFile) {
    const std::string json = dir.file("feed.json");
    write_file(dir.file("quorvel.conf"),
               "exclude user 1\nminimum 4x\n\x1b[2Jexclude nobody " + std::string(80, 'x') + "\n");
    RunResult r = dir.run({"-o", "-n", "-j", json, "-w", "36500"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "quorvel: " + conf +
                         ", line 2: \"minimum 4x\" is no rule (the seconds of minimum are a whole "
                         "number from 0 to 2147483647); the line is ignored\n"
                         "quorvel: " +
                         conf + ", line 3: \"?[2Jexclude nobody " + std::string(41, 'x') +
                         "...\" is no rule (a rule is exclude name NAME, exclude user NUMBER or "
                         "minimum SECONDS); the line is ignored\n");
    EXPECT_NE(feed().find("\"window_total\": 3,"), std::string::npos) << feed();
    for (const std::vector<std::string> &door_run :
         {std::vector<std::string>{"-n", "-t", "TW"}, {"-n", "-o"}}) {
        r = dir.run(door_run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    std::remove(dir.file("quorvel.conf").c_str());
    ASSERT_EQ(mkdir(dir.file("quorvel.conf").c_str(), 0755), 0);
    for (const char *view : {"-j", "-U", "-w"}) {
        std::vector<std::string> args = {"-o", "-n", view, std::string(view) == "-w" ? "7" : json};
        r = dir.run(args);
        EXPECT_EQ(r.status, 3) << view;
        EXPECT_EQ(r.err, "quorvel: cannot read " + conf + ": Is a directory\n") << view;
    }
    EXPECT_NE(feed().find("\"rules\": {\"excluded\": 0, \"minimum_seconds\": 0},"),
              std::string::npos)
        << feed();
    EXPECT_EQ(dir.run({"-n", "-t", "TW"}).status, 0);
    // An output is never written over the rules file.
    rmdir(dir.file("quorvel.conf").c_str());
    write_file(dir.file("quorvel.conf"), "minimum 45\n");
    r = dir.run({"-o", "-n", "-a", dir.file("quorvel.conf")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "quorvel: -a: " + dir.file("quorvel.conf") +
                         " is the rules file; that bulletin is not written\n");
    EXPECT_EQ(read_file(dir.file("quorvel.conf")), "minimum 45\n");
}

// A rules file of 64 KiB is read; one byte more is no rules file, told
// with status 3, and no rule holds.
TEST_F(RulesRun, TheLargestRulesFileIsRead) {
    const size_t largest = size_t{64} * 1024;
    for (size_t size : {largest, largest + 1}) {
        std::string comment = "#" + std::string(size - 12, 'c') + "\n";
        write_file(dir.file("quorvel.conf"), "minimum 5\n" + comment);
        ASSERT_EQ(read_file(dir.file("quorvel.conf")).size(), size);
        RunResult r = dir.run({"-o", "-n", "-j", dir.file("feed.json")});
        bool read = size == largest;
        EXPECT_EQ(r.status, read ? 0 : 3) << size;
        EXPECT_EQ(r.err, read ? ""
                              : "quorvel: cannot read " + conf +
                                    ": larger than 64 KiB, too large for a rules file\n")
            << size;
        EXPECT_NE(feed().find(read ? "\"minimum_seconds\": 5}" : "\"minimum_seconds\": 0}"),
                  std::string::npos)
            << size << feed();
    }
}

// A line with a zero byte is told as its bytes are, not read as code page
// 437: a byte that starts no UTF-8 character and a character cut off by
// the line's end are shown one byte at a time, and the message ends.
TEST_F(RulesRun, ALineOfBytesThatAreNoUtf8IsToldWhole) {
    write_file(dir.file("quorvel.conf"), std::string("minimum 5\n\xff\0\xc3\n", 14));
    RunResult r = dir.run({"-o", "-n", "-j", dir.file("feed.json")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(escape_bytes(r.err),
              escape_bytes("quorvel: " + conf +
                           ", line 2: \"\xff?\xc3\" is no rule (it holds a zero byte); the line "
                           "is ignored\n"));
}

}  // namespace
