// The build of a run's report: the tally joined with what the history
// gave, the run's own plays, the ranking and -m's cut, with no history
// file at all (the history's figures are given as it gives them).
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/internal.h"
#include "harness/fixture.h"
#include "history_plays.h"
#include "store/store.h"

namespace {

const int64_t NOW = 1798000000;
const int64_t DAY = 86400;

class ReportBuild : public ::testing::Test {
   protected:
    void SetUp() override {
        // In the tally's order: a tag of code page 437 bytes ("K\x84the" is
        // "Käthe"), and a tag listed twice.
        write_file(dir.file("quorvel.dat"), records_bytes({{"D", "Delta", 12},
                                                           {"B", "Beta", 9},
                                                           {"K\x84the", "Kaethe", 5},
                                                           {"A", "Alpha", 5},
                                                           {"B", "Beta again", 0}}));
        ASSERT_TRUE(store_open(dir.path().c_str()));
        request.now = NOW;
        read.state = HISTORY_READ;
    }
    void TearDown() override {
        history_read_close(&reader);
    }
    Report build() {
        Report report;
        report_build(&request, &read, &own, &report);
        return report;
    }
    // A history of plays, each with its user number (0: none), open for
    // the players' ranking, which is read from the history once the tally
    // is.
    void history_of(const std::vector<std::pair<TestPlay, int>> &plays) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(dir.file("quorvel.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE plays(at INTEGER, tag TEXT, node INTEGER, user_number "
                               "INTEGER, user_name TEXT, seconds INTEGER); CREATE INDEX plays_at "
                               "ON plays(at); PRAGMA user_version = 1;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        for (const auto &p : plays) {
            play_insert(db, p.first, 1, p.second);
        }
        sqlite3_close(db);
        ASSERT_EQ(history_read_open(&reader, dir.file("quorvel.db").c_str()), HISTORY_OPEN);
        read.reader = &reader;
    }
    ScratchDir dir;
    HistoryReader reader;
    ReportRequest request;
    ReportRead read;
    RunPlays own;
};

std::vector<std::string> tags_of(const Report &report) {
    std::vector<std::string> tags;
    for (const DoorLine &line : report.doors) {
        tags.push_back(line.tag);
    }
    return tags;
}

// All time keeps the tally's order (the run has sorted it, or -n keeps the
// file's), with the tally's counts and total; -m lists the first lines.
TEST_F(ReportBuild, AllTimeIsTheTallyInItsOrder) {
    read.state = HISTORY_NOT_ASKED;
    request.listed_max = 2;
    Report report = build();
    EXPECT_EQ(tags_of(report), (std::vector<std::string>{"D", "B", "K\x84the", "A", "B"}));
    EXPECT_EQ(report.listed, 2u);
    EXPECT_EQ(std::make_tuple(report.total, report.total_all), std::make_tuple(31, 31));
    EXPECT_EQ(std::make_tuple(report.doors[1].count, report.doors[1].count_all),
              std::make_tuple(9, 9));
    request.listed_max = 9;
    EXPECT_EQ(build().listed, 5u);
}

// The history's figures join the tally by tag, through one crossing of the
// tally's code page 437 tags to the history's UTF-8; a tag no door has is
// left out, and a tag listed twice gets them at its first place only. A
// period ranks by its plays, lines with as many in the tally's order, and
// its total is the period's; the tally's counts stay beside.
TEST_F(ReportBuild, APeriodRanksByItsPlaysStably) {
    request.period = period_of_days(NOW, 30);
    request.listed_max = 3;
    read.history.doors["A"].window_count = 3;
    read.history.doors["K\xc3\xa4the"].window_count = 3;
    read.history.doors["B"].window_count = 1;
    read.history.doors["B"].players = 4;
    read.history.doors["GONE"].window_count = 50;
    Report report = build();
    EXPECT_EQ(tags_of(report), (std::vector<std::string>{"K\x84the", "A", "B", "D", "B"}));
    std::vector<int64_t> counts, players;
    for (const DoorLine &line : report.doors) {
        counts.push_back(line.count);
        players.push_back(line.history.players);
    }
    EXPECT_EQ(counts, (std::vector<int64_t>{3, 3, 1, 0, 0}));
    EXPECT_EQ(players, (std::vector<int64_t>{0, 0, 4, 0, 0}));
    EXPECT_STREQ(report.doors[2].display, "Beta");  // the first B has the figures
    EXPECT_EQ(std::make_tuple(report.total, report.total_all, report.listed),
              std::make_tuple(7, 31, size_t{3}));
    EXPECT_EQ(report.doors[0].count_all, 5);
}

// A period's plays past the 32-bit limit show at the limit, as a tally's
// count does; the total stays exact.
TEST_F(ReportBuild, APeriodsCountSaturatesAsTheTallysDoes) {
    request.period = period_of_days(NOW, 1);
    read.history.doors["D"].window_count = 5000000000LL;
    Report report = build();
    EXPECT_EQ(report.doors[0].count, INT32_MAX);
    EXPECT_EQ(report.total, 5000000000LL);
}

// The run's own plays are in its figures as they are in its counts: the
// period's plays, the 7 and 30 days', the seconds, the last play, the
// first play of all, a new player of a door the caller had not played
// (once, however often the run counts it) and the players' ranking.
TEST_F(ReportBuild, TheRunsOwnPlaysAreInItsFigures) {
    request.period = period_of_days(NOW, 7);
    request.figures = true;
    request.players = true;
    DoorFigures *a = &read.history.doors["A"];
    a->window_count = 2;
    a->plays_7d = 2;
    a->plays_30d = 4;
    a->seconds = 100;
    a->last_played = NOW - DAY;
    a->players = 1;
    read.history.caller_doors = {"B"};  // the caller had played B before, not A
    // The players' ranking: a history of four plays of the week.
    history_of({{{NOW - DAY, "B", "ann", -1}, 0},
                {{NOW - DAY, "B", "ann", -1}, 0},
                {{NOW - DAY, "A", "bob", -1}, 0},
                {{NOW - DAY, "A", "bob", -1}, 0}});
    read.history.has_since = true;
    read.history.since = NOW - 40 * DAY;
    own.tags = {"A", "A", "B"};
    own.at = NOW + 1;
    own.caller_name = "ann";
    own.seconds = 30;
    Report report = build();
    ASSERT_EQ(tags_of(report), (std::vector<std::string>{"A", "B", "D", "K\x84the", "B"}));
    const DoorFigures &after = report.doors[0].history;
    EXPECT_EQ(std::make_tuple(after.window_count, after.plays_7d, after.plays_30d, after.seconds,
                              after.last_played, after.players),
              std::make_tuple(4, 4, 6, 160, NOW + 1, 2));
    EXPECT_EQ(report.doors[1].history.players, 0);  // ann had played B: no new player
    EXPECT_EQ(report.total, 5);
    EXPECT_EQ(std::make_tuple(report.has_since, report.since),
              std::make_tuple(true, NOW - 40 * DAY));
    // ann: 2 of B and 3 now; bob 2 of A. Each with the door they played most.
    ASSERT_EQ(report.players.size(), 2u);
    EXPECT_EQ(
        std::make_tuple(report.players[0].name, report.players[0].plays, report.players[0].door),
        std::make_tuple(std::string("ann"), 5, size_t{1}));
    EXPECT_EQ(std::make_tuple(report.players[1].name, report.players[1].door),
              std::make_tuple(std::string("bob"), size_t{0}));
    EXPECT_EQ(report.players_total, 7);
    // A first play makes the history's first play.
    read.history = ReportHistory();
    report = build();
    EXPECT_EQ(std::make_tuple(report.has_since, report.since), std::make_tuple(true, NOW + 1));
}

// A history that could not be read leaves the lines as the tally has them:
// in its order, with no figures, and says why.
TEST_F(ReportBuild, AHistoryNotReadLeavesTheTally) {
    request.period = period_of_days(NOW, 30);
    request.players = true;
    read.state = HISTORY_UNREAD;
    failure_note_reason(&read.failure, "/x/quorvel.db", "file is not a database");
    own.tags = {"A"};
    own.at = NOW;
    Report report = build();
    EXPECT_EQ(report.history, HISTORY_UNREAD);
    EXPECT_STREQ(report.history_failure.reason, "file is not a database");
    EXPECT_EQ(tags_of(report), (std::vector<std::string>{"D", "B", "K\x84the", "A", "B"}));
    EXPECT_EQ(report.doors[3].history.window_count, 0);
    EXPECT_TRUE(report.players.empty());
}

// A period ranked by time: the lines' figures are their seconds, the total
// all of them; by players: each line's callers, the total the period's
// callers, each once. The run's own play adds its seconds, and makes its
// caller a player of a door (and of the period) it had not played there.
TEST_F(ReportBuild, APeriodRankedByTimeOrByPlayers) {
    request.period = period_of_days(NOW, 7);
    // What the history gives (the build adds the run's plays to it).
    auto history = [this](bool caller_played) {
        read.history = ReportHistory();
        read.history.doors["A"].window_count = 1;
        read.history.doors["A"].window_seconds = 7200;
        read.history.doors["A"].window_players = 1;
        read.history.doors["D"].window_count = 9;
        read.history.doors["D"].window_seconds = 100;
        read.history.doors["D"].window_players = 3;
        read.history.period_players = 3;  // A's caller played D too
        if (caller_played) {
            read.history.caller_period_doors = {"D"};
            read.history.caller_in_period = true;
        }
    };
    own.tags = {"D", "B"};
    own.at = NOW;
    own.user_number = 9;
    own.seconds = 60;
    request.rank = RANK_TIME;
    history(true);
    Report report = build();
    EXPECT_EQ(report.rank, RANK_TIME);
    EXPECT_EQ(tags_of(report), (std::vector<std::string>{"A", "D", "B", "K\x84the", "B"}));
    EXPECT_EQ(std::make_tuple(report.doors[0].count, report.doors[1].count, report.doors[2].count),
              std::make_tuple(7200, 160, 60));
    EXPECT_EQ(report.total, 7420);
    request.rank = RANK_PLAYERS;
    history(true);
    report = build();
    // D: 3, the run's caller among them; B: the caller, new there; the
    // period's callers: the caller had played in it already.
    EXPECT_EQ(tags_of(report), (std::vector<std::string>{"D", "B", "A", "K\x84the", "B"}));
    EXPECT_EQ(std::make_tuple(report.doors[0].count, report.doors[1].count, report.doors[2].count),
              std::make_tuple(3, 1, 1));
    EXPECT_EQ(report.total, 3);
    history(false);
    report = build();
    EXPECT_EQ(std::make_tuple(report.doors[0].count, report.total), std::make_tuple(4, 4));
    // All time has no key: the tally's order and counts.
    request.period = Period();
    history(false);
    report = build();
    EXPECT_EQ(report.rank, RANK_PLAYS);
    EXPECT_EQ(std::make_tuple(report.doors[0].count, report.total), std::make_tuple(12, 31));
}

// The run's own plays follow the rules as the history's do: a play of an
// excluded number or name, or shorter than the minimum, is in no figure;
// one of unknown time is never cut by the minimum.
TEST_F(ReportBuild, TheRunsOwnPlaysFollowTheRules) {
    request.period = period_of_days(NOW, 7);
    request.figures = true;
    request.rules.users = {1};
    request.rules.names = {"Sysop"};
    request.rules.minimum = 45;
    own.tags = {"A"};
    own.at = NOW;
    const struct {
        long long user;
        const char *name;
        long long seconds;
        int64_t counted;
    } cases[] = {
        {1, "Ann", 600, 0},  {2, "SYSOP", 600, 0}, {2, "Ann", 44, 0},
        {2, "Ann", 45, 1},   {2, "Ann", -1, 1},    {0, "", -1, 1},
        {0, "sysop", -1, 0}, {3, "Sysop2", 0, 0},  {3, "Sysop2", -1, 1},
    };
    for (const auto &c : cases) {
        own.user_number = c.user;
        own.caller_name = c.name;
        own.seconds = c.seconds;
        read.history = ReportHistory();
        Report report = build();
        const DoorLine *line = &report.doors[0];
        while (std::string(line->tag) != "A") {
            line++;
        }
        const DoorFigures &a = line->history;
        EXPECT_EQ(std::make_tuple(a.window_count, a.plays_7d, a.last_played != 0, report.has_since),
                  std::make_tuple(c.counted, c.counted, c.counted == 1, c.counted == 1))
            << c.user << " " << c.name << " " << c.seconds;
        EXPECT_EQ(std::make_tuple(report.rules_excluded, report.rules_minimum),
                  std::make_tuple(size_t{2}, 45LL));
    }
}

// One caller, one line: the plays of a user number are one caller whatever
// names they were recorded under, shown by the name of its latest; callers
// known by name alone are their names; the run's own play is its caller's
// latest, and its name the one shown.
TEST_F(ReportBuild, OneCallerOneLineByUserNumber) {
    request.players = true;
    const char *juergen = "J\xc3\xbcrgen";
    std::vector<std::pair<TestPlay, int>> plays = {
        {{NOW - 3 * DAY, "A", "Juergen", 60}, 5},  // number 5's older name
        {{NOW - 2 * DAY, "A", juergen, 60}, 5},   {{NOW - 2 * DAY, "D", juergen, 60}, 5},
        {{NOW - 50 * DAY, "D", "Ann", 60}, 7},  // a caller with a number, named Ann
        {{NOW - 50 * DAY, "D", "Ann", 60}, 7},    {{NOW - 60 * DAY, "D", "Zed", 60}, 8},
        {{NOW - 60 * DAY, "D", "Zed", 60}, 8},    {{NOW - 60 * DAY, "D", "Zed", 60}, 8},
    };
    for (int i = 0; i < 3; i++) {
        plays.push_back({{NOW - 2 * DAY, "B", juergen, 60}, 5});
    }
    for (int i = 0; i < 4; i++) {
        plays.push_back({{NOW - DAY, "A", "Ann", 60}, 0});  // the caller known by name alone
    }
    history_of(plays);
    Report report = build();
    std::vector<std::tuple<std::string, int64_t, std::string>> got;
    for (const PlayerLine &line : report.players) {
        got.emplace_back(line.name, line.plays, report.doors[line.door].tag);
    }
    using L = std::tuple<std::string, int64_t, std::string>;
    EXPECT_EQ(got, (std::vector<L>{L{"J\x81rgen", 6, "B"}, L{"Ann", 4, "A"}, L{"Zed", 3, "D"},
                                   L{"Ann", 2, "D"}}));
    own.tags = {"D"};
    own.at = NOW;
    own.user_number = 5;
    own.caller_name = "Dragonsl\x84yer";
    report = build();
    ASSERT_EQ(report.players.size(), 4u);
    EXPECT_EQ(std::make_tuple(report.players[0].name, report.players[0].plays),
              std::make_tuple(std::string("Dragonsl\x84yer"), 7));
    EXPECT_EQ(report.players_total, 16);
}

}  // namespace
