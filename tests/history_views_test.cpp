// The summaries and the views over a history made by rows inserted through
// SQLite with chosen times.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "driver/internal.h"
#include "harness/allocation_limit.h"
#include "harness/fixture.h"
#include "history/internal.h"
#include "history_plays.h"
#include "store/store.h"
#include "text/cp437.h"

namespace {

const char V1_SCHEMA[] =
    "CREATE TABLE plays(at INTEGER, tag TEXT, node INTEGER, user_number INTEGER, "
    "user_name TEXT, seconds INTEGER);"
    "CREATE INDEX plays_at ON plays(at);"
    "PRAGMA user_version = 1;";

// Why the reader failed, as the message would say it.
std::string why(const HistoryReader &reader) {
    const Failure &f = reader.failure;
    return f.error == FAILURE_REASON ? f.reason : std::strerror(f.error);
}

const int64_t NOW = 1798000000;  // 2026-12-23 04:26:40 UTC, not a day boundary
const int64_t DAY = 86400;

class Db {
   public:
    explicit Db(const std::string &path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        exec("PRAGMA synchronous = OFF");  // scratch files: no sync at every change
    }
    ~Db() {
        sqlite3_close(db_);
    }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
    void exec(const std::string &sql) {
        char *error = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "") << "\n"
            << sql;
        sqlite3_free(error);
    }
    void summarise() {
        exec(std::string("BEGIN;") + SUMMARY_SCHEMA + "PRAGMA user_version = 2; COMMIT;");
    }
    // A play whose caller is known by name alone (a drop file without the
    // board's user number), or by user number as well.
    void insert(const TestPlay &p, int user_number = 0) {
        play_insert(db_, p, 1, user_number);
    }
    // Every row of a query as text, "|" between columns.
    std::vector<std::string> rows(const std::string &sql) {
        std::vector<std::string> out;
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); i++) {
                const unsigned char *t = sqlite3_column_text(st, i);
                row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char *>(t) : "~");
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        return out;
    }

   private:
    sqlite3 *db_ = nullptr;
};

const std::vector<Entry> THREE_DOORS = {
    {"MINES", "Deep Mines", 9}, {"TW", "Trade Wars", 5}, {"LORD", "Red Dragon", 1}};

// What a run asks of the history: a window of days (0: none), the feed's
// figures, the players.
ReportRequest asking(int64_t now, int days, bool figures, bool players) {
    ReportRequest request;
    request.now = now;
    request.period = period_of_days(now, days);
    request.figures = figures;
    request.players = players;
    return request;
}

// ---------------------------------------------------------------------------
// Summaries

// What the summaries must equal: the same figures from a scan of plays.
void expect_summaries_match(Db *db, const std::string &when) {
    for (const SummaryRecount &r : SUMMARY_RECOUNTS) {
        EXPECT_EQ(db->rows(r.summary), db->rows(r.recount)) << when;
    }
}

// Random inserts, deletes (one row, the latest rows, a prune of old ones)
// and updates (renames, merges, a caller or time changed), as a sysop's
// shell and the editor make them, from a history that was there before the
// summaries: after the migration and after every change the summaries
// equal a scan.
TEST(Summaries, StayEqualToAScanOfPlaysThroughEveryChange) {
    ScratchDir dir;
    Db db(dir.file("quorvel.db"));
    db.exec(V1_SCHEMA);
    std::mt19937 rnd(19);
    const char *tags[] = {"A", "B", "C", nullptr};
    const char *names[] = {"ann", "bob", "Bob", nullptr};
    auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
    auto random_play = [&]() {
        return TestPlay{NOW - 5 * DAY + pick(static_cast<int>(6 * DAY)) - 3 * DAY * (pick(9) == 0),
                        tags[pick(4)], names[pick(4)], pick(3) == 0 ? -1 : pick(4000)};
    };
    for (int i = 0; i < 60; i++) {
        db.insert(random_play());
    }
    db.exec("INSERT INTO plays VALUES(NULL, 'A', 1, 1, 'ann', 5)");  // a play of no known time
    db.summarise();
    expect_summaries_match(&db, "after the migration");
    const std::string at = std::to_string(NOW - 2 * DAY);
    const std::vector<std::string> changes = {
        "DELETE FROM plays WHERE rowid = (SELECT max(rowid) FROM plays)",
        "DELETE FROM plays WHERE at = (SELECT max(at) FROM plays WHERE tag = 'A')",
        "DELETE FROM plays WHERE at < " + at,
        "UPDATE plays SET tag = 'D' WHERE tag = 'B'",
        "UPDATE plays SET tag = 'A' WHERE tag = 'C'",
        "UPDATE plays SET user_name = 'ann' WHERE rowid % 3 = 0",
        "UPDATE plays SET at = at + 86400, seconds = NULL WHERE rowid % 4 = 1",
        "UPDATE plays SET tag = NULL WHERE rowid % 7 = 2",
        "DELETE FROM plays WHERE tag = 'A' AND user_name = 'bob'",
    };
    for (int round = 0; round < 4; round++) {
        for (const std::string &change : changes) {
            for (int i = 0; i < 8; i++) {
                db.insert(random_play());
            }
            db.exec(change);
            expect_summaries_match(&db, change);
        }
    }
    db.exec("DELETE FROM plays");
    EXPECT_TRUE(db.rows("SELECT * FROM door_totals UNION ALL SELECT tag, 0, 0, 0, 0 FROM "
                        "door_days UNION ALL SELECT tag, 0, 0, 0, 0 FROM door_players")
                    .empty());
}

// ---------------------------------------------------------------------------
// Opening

TEST(HistoryRead, MissingEmptyOrWithoutSchemaIsNoHistoryAndCreatesNothing) {
    ScratchDir dir;
    HistoryReader reader;
    EXPECT_EQ(history_read_open(&reader, dir.file("quorvel.db").c_str()), HISTORY_NONE);
    EXPECT_FALSE(file_exists(dir.file("quorvel.db")));
    write_file(dir.file("quorvel.db"), "");
    EXPECT_EQ(history_read_open(&reader, dir.file("quorvel.db").c_str()), HISTORY_NONE);
    {
        Db db(dir.file("quorvel.db"));
        db.exec("CREATE TABLE plays(at INTEGER)");  // a first run stopped before its version
    }
    EXPECT_EQ(history_read_open(&reader, dir.file("quorvel.db").c_str()), HISTORY_NONE);
    EXPECT_EQ(reader.connection.db, nullptr);
}

TEST(HistoryRead, DamagedOrNotAFileFailsWithTheReasonAndIsLeftAsItWas) {
    ScratchDir dir;
    HistoryReader reader;
    std::string junk(4096, 'x');
    write_file(dir.file("quorvel.db"), junk);
    EXPECT_EQ(history_read_open(&reader, dir.file("quorvel.db").c_str()), HISTORY_FAILED);
    EXPECT_EQ(why(reader), "file is not a database");
    EXPECT_EQ(read_file(dir.file("quorvel.db")), junk);
    EXPECT_FALSE(file_exists(dir.file("quorvel.db-journal")));
    ScratchDir other;
    ASSERT_EQ(mkdir(other.file("quorvel.db").c_str(), 0755), 0);
    EXPECT_EQ(history_read_open(&reader, other.file("quorvel.db").c_str()), HISTORY_FAILED);
    EXPECT_EQ(why(reader), "Is a directory");
}

// Damage past the schema is found only by a query: the view fails with
// SQLite's reason, and the file is left as it was.
TEST(HistoryRead, DamageFoundByAQueryFailsTheView) {
    ScratchDir dir;
    {
        Db db(dir.file("quorvel.db"));
        db.exec(V1_SCHEMA);
        db.exec("BEGIN");
        for (int i = 0; i < 3000; i++) {
            db.insert({NOW - i, i % 2 ? "TW" : "MINES", "ann", 60});
        }
        db.exec("COMMIT");
    }
    std::string bytes = read_file(dir.file("quorvel.db"));
    ASSERT_GT(bytes.size(), 8u * 4096);
    // The schema and the roots of the table and its index are on pages 1 to
    // 3; every page after them becomes junk.
    const size_t kept = size_t{3} * 4096;
    bytes.replace(kept, bytes.size() - kept, bytes.size() - kept, 'x');
    write_file(dir.file("quorvel.db"), bytes);
    HistoryReader reader;
    ASSERT_EQ(history_read_open(&reader, dir.file("quorvel.db").c_str()), HISTORY_OPEN)
        << why(reader);
    ReportHistory history;
    ReportRequest request = asking(NOW, 30, true, false);
    EXPECT_FALSE(history_report_read(&reader, &request, nullptr, &history));
    EXPECT_EQ(why(reader), "database disk image is malformed");
    history_read_close(&reader);
    EXPECT_EQ(read_file(dir.file("quorvel.db")), bytes);
}

// Two histories open at once in one process, as a feed of several boards
// will have them: each connection keeps its own wait, and the writers'
// transactions stay apart.
TEST(HistoryConnections, TwoOpenAtOnceKeepTheirOwnState) {
    ScratchDir one, two;
    const std::string a_path = one.file("quorvel.db"), b_path = two.file("quorvel.db");
    HistoryConnection a, b;
    Failure failure = {};
    ASSERT_EQ(history_open(&a, a_path.c_str(), HISTORY_CREATE, &failure), HISTORY_OPEN);
    // The first connection's wait has run out by now; the second's has not.
    clock_gettime(CLOCK_MONOTONIC, &a.busy_deadline);
    a.busy_deadline.tv_sec -= 1;
    ASSERT_EQ(history_open(&b, b_path.c_str(), HISTORY_CREATE, &failure), HISTORY_OPEN);
    EXPECT_EQ(connection_busy_wait(&a, 0), 0);
    EXPECT_EQ(connection_busy_wait(&b, 0), 1);
    for (HistoryConnection *c : {&a, &b}) {
        const char *tag = c == &a ? "'ONE'" : "'TWO'";
        std::string sql = std::string("INSERT INTO plays (at, tag) VALUES (1, ") + tag + ")";
        EXPECT_EQ(sqlite3_exec(c->db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    EXPECT_TRUE(history_close(&b, HISTORY_COMMIT, &failure));
    EXPECT_TRUE(history_close(&a, HISTORY_COMMIT, &failure));
    EXPECT_EQ(Db(a_path).rows("SELECT tag FROM plays"), std::vector<std::string>{"ONE"});
    EXPECT_EQ(Db(b_path).rows("SELECT tag FROM plays"), std::vector<std::string>{"TWO"});
}

// ---------------------------------------------------------------------------
// Windows and figures

// The plays of the window tests: for each window, one play exactly DAYS x
// 86,400 s before now (inside) and one a second earlier (outside), so that
// windows of 1, 7 and 30 days each take one play more than the one before.
std::vector<TestPlay> edge_plays() {
    std::vector<TestPlay> plays;
    for (int64_t days : {1, 7, 30, 36500}) {
        int64_t start = NOW - days * DAY;
        plays.push_back({start, "TW", "bob", 60});
        plays.push_back({start - 1, "MINES", "ann", 30});
    }
    plays.push_back({NOW, "MINES", "ann", -1});
    plays.push_back({NOW - 10, "GONE", "ann", 5});  // a deleted door's play
    plays.push_back({NOW - 20, "mines", "cy", 5});  // tags match exactly
    return plays;
}

struct WindowCase {
    int days;
    std::vector<int64_t> counts;  // MINES, TW, LORD
};

TEST(HistoryFigures, WindowsAreExactToTheSecondFromSummariesAndFromPlays) {
    const WindowCase cases[] = {
        {1, {1, 1, 0}},  // the play of now, and TW's at the window's first second
        {7, {2, 2, 0}},
        {30, {3, 3, 0}},
        {36500, {4, 4, 0}},
    };
    for (bool summarised : {false, true}) {
        ScratchDir dir;
        {
            Db db(dir.file("quorvel.db"));
            db.exec(V1_SCHEMA);
            for (const TestPlay &p : edge_plays()) {
                db.insert(p);
            }
            if (summarised) {
                db.summarise();
            }
        }
        HistoryReader reader;
        ASSERT_EQ(history_read_open(&reader, dir.file("quorvel.db").c_str()), HISTORY_OPEN)
            << why(reader);
        for (const WindowCase &c : cases) {
            ReportHistory history;
            ReportRequest request = asking(NOW, c.days, true, false);
            ASSERT_TRUE(history_report_read(&reader, &request, nullptr, &history)) << why(reader);
            std::map<std::string, DoorFigures> &doors = history.doors;
            std::vector<int64_t> counts = {doors["MINES"].window_count, doors["TW"].window_count,
                                           doors["LORD"].window_count};
            EXPECT_EQ(counts, c.counts) << c.days << " days, summaries " << summarised;
            // Tags as stored: a deleted door's and another case's are there too.
            EXPECT_EQ(doors["GONE"].window_count, c.days >= 1 ? 1 : 0);
            EXPECT_EQ(doors["mines"].window_count, 1);
            const DoorFigures &mines = doors["MINES"];
            const DoorFigures &tw = doors["TW"];
            EXPECT_EQ(std::make_tuple(mines.plays_7d, mines.plays_30d, tw.plays_7d, tw.plays_30d),
                      std::make_tuple(2, 3, 2, 3));
            EXPECT_EQ(std::make_tuple(mines.players, mines.seconds, mines.last_played),
                      std::make_tuple(1, 120, NOW));
            EXPECT_EQ(std::make_tuple(tw.players, tw.seconds, tw.last_played),
                      std::make_tuple(1, 240, NOW - DAY));
            EXPECT_EQ(doors["LORD"].last_played, 0);
            EXPECT_TRUE(history.has_since);
            EXPECT_EQ(history.since, NOW - 36500LL * DAY - 1);
        }
        history_read_close(&reader);
    }
}

TEST(HistoryFigures, WindowStartingOnADayBoundaryAndNoHistory) {
    ScratchDir dir;
    const int64_t midnight = NOW - NOW % DAY;
    {
        Db db(dir.file("quorvel.db"));
        db.exec(V1_SCHEMA);
        db.summarise();
        db.insert({midnight - DAY, "LORD", nullptr, -1});      // inside
        db.insert({midnight - DAY - 1, "LORD", nullptr, -1});  // outside
    }
    HistoryReader reader;
    ASSERT_EQ(history_read_open(&reader, dir.file("quorvel.db").c_str()), HISTORY_OPEN);
    ReportHistory history;
    ReportRequest request = asking(midnight, 1, false, false);
    ASSERT_TRUE(history_report_read(&reader, &request, nullptr, &history));
    EXPECT_EQ(history.doors["LORD"].window_count, 1);
    // A window alone reads no more than it needs.
    EXPECT_EQ(history.doors["LORD"].last_played, 0);
    EXPECT_FALSE(history.has_since);
    history_read_close(&reader);
    // No history at all: nothing played.
    request = asking(NOW, 30, true, true);
    ASSERT_TRUE(history_report_read(&reader, &request, nullptr, &history));
    EXPECT_TRUE(history.doors.empty());
    EXPECT_TRUE(history.callers.empty());
    EXPECT_FALSE(history.has_since);
}

// The run's own caller: which of the doors it may count it had played.
TEST(HistoryFigures, TheRunsCallerAndTheDoorsItPlayed) {
    for (bool summarised : {false, true}) {
        ScratchDir dir;
        {
            Db db(dir.file("quorvel.db"));
            db.exec(V1_SCHEMA);
            db.insert({NOW - 5, "TW", "ann", -1});
            db.insert({NOW - 4, "MINES", "bob", -1});
            if (summarised) {
                db.summarise();
            }
        }
        HistoryReader reader;
        ASSERT_EQ(history_read_open(&reader, dir.file("quorvel.db").c_str()), HISTORY_OPEN);
        ReportCaller ann = {"ann", {"TW", "MINES", "LORD"}};
        ReportHistory history;
        ReportRequest request = asking(NOW, 0, true, false);
        ASSERT_TRUE(history_report_read(&reader, &request, &ann, &history));
        EXPECT_EQ(history.caller_doors, std::set<std::string>{"TW"}) << summarised;
        history_read_close(&reader);
    }
}

// ---------------------------------------------------------------------------
// Players

// The report a run builds over the three doors from what the history gives
// for request (the tally in dir).
Report report_over(const ScratchDir &dir, HistoryReader *reader, const ReportRequest &request) {
    write_file(dir.file("quorvel.dat"), records_bytes(THREE_DOORS));
    EXPECT_TRUE(store_open(dir.path().c_str()));
    ReportRead read;
    read.state = history_report_read(reader, &request, nullptr, &read.history) ? HISTORY_READ
                                                                               : HISTORY_UNREAD;
    RunPlays own;
    Report report;
    report_build(&request, &read, &own, &report);
    return report;
}

TEST(HistoryPlayers, RankedByPlaysTiesByNameWithTheirMostPlayedDoor) {
    for (bool summarised : {false, true}) {
        ScratchDir dir;
        {
            Db db(dir.file("quorvel.db"));
            db.exec(V1_SCHEMA);
            const std::vector<TestPlay> plays = {
                {NOW - 100, "TW", "zed", -1},
                {NOW - 90, "TW", "zed", -1},
                {NOW - 80, "MINES", "zed", -1},
                {NOW - 70, "LORD", "amy", -1},
                {NOW - 60, "TW", "amy", -1},
                {NOW - 50, "LORD", "amy", -1},
                {NOW - 40, "MINES", "bo", -1},
                {NOW - 30, "TW", "bo", -1},
                {NOW - 20, "GONE", "bo", -1},
                {NOW - 10, "TW", nullptr, -1},
                {NOW - 40 * DAY, "MINES", "old", -1},
                {NOW, "MINES", "K\xc3\xa4the \xe2\x98\xba\xe6\x97\xa5", -1},
            };
            for (const TestPlay &p : plays) {
                db.insert(p);
            }
            if (summarised) {
                db.summarise();
            }
        }
        HistoryReader reader;
        ASSERT_EQ(history_read_open(&reader, dir.file("quorvel.db").c_str()), HISTORY_OPEN);
        Report report = report_over(dir, &reader, asking(NOW, 0, false, true));
        ASSERT_EQ(report.history, HISTORY_READ) << why(reader);
        std::vector<std::tuple<std::string, int64_t, size_t>> got;
        for (const PlayerLine &row : report.players) {
            got.emplace_back(row.name, row.plays, row.door);
        }
        // amy and zed tie at 3 (by name); bo's play of a deleted door is
        // not counted, and of his two doors played once MINES is listed
        // first; the caller without a name has no row.
        using R = std::tuple<std::string, int64_t, size_t>;
        EXPECT_EQ(got, (std::vector<R>{R{"amy", 3, 2}, R{"zed", 3, 1}, R{"bo", 2, 0},
                                       R{"K\x84the ??", 1, 0}, R{"old", 1, 0}}))
            << "summaries " << summarised;
        EXPECT_EQ(report.players_total, 10);
        report = report_over(dir, &reader, asking(NOW, 30, false, true));
        EXPECT_EQ(report.players.size(), 4u);  // "old" played before the window
        history_read_close(&reader);
    }
}

// Out of memory the ranking ends the run as the program does, never with
// an empty ranking taken for a history without players.
TEST(HistoryPlayers, NoMemoryEndsTheRun) {
#ifdef QUORVEL_ASAN
    GTEST_SKIP() << "the sanitizer's runtime keeps its own operator new";
#else
    ScratchDir dir;
    write_file(dir.file("quorvel.dat"), records_bytes(THREE_DOORS));
    ASSERT_TRUE(store_open(dir.path().c_str()));
    ReportRequest request = asking(NOW, 0, false, true);
    ReportRead read;
    read.state = HISTORY_READ;
    read.history.callers = {{"amy", "LORD", 3}, {"bo", "TW", 2}};
    EXPECT_EXIT(
        {
            std::set_new_handler(run_out_of_memory);
            RunPlays own;
            Report report;
            allocation_max = 0;
            report_build(&request, &read, &own, &report);
            std::exit(0);
        },
        testing::ExitedWithCode(EXIT_NOT_WRITTEN),
        "^quorvel: out of memory; the run stops here\n$");
#endif
}

TEST(Cp437, Utf8BackToCodePage437) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain ASCII ~", "plain ASCII ~"},
        {"\xc3\x87\xc3\xbc\xe2\x96\x88\xe2\x96\x80\xc2\xa0", "\x80\x81\xdb\xdf\xff"},
        {"\xe2\x98\xba\xe2\x86\x90\x1b\x7f", "????"},  // glyphs of controls, and controls
        {"\xe6\x97\xa5\xf0\x9f\x98\x80", "??"},        // no byte in the code page
        {"a\xc3", "a?"},                               // cut short
        {"\xc0\xaf\xed\xa0\x80x", "?????x"},           // overlong, a surrogate
    };
    for (const auto &c : cases) {
        std::string out;
        utf8_to_cp437(c.first.data(), c.first.size(), &out);
        EXPECT_EQ(out, c.second) << escape_bytes(c.first);
    }
    // Every byte from 0x80 up goes there and back.
    std::string all;
    for (int b = 0x80; b < 0x100; b++) {
        all.push_back(static_cast<char>(b));
    }
    std::string utf8, back;
    cp437_to_utf8(all.c_str(), &utf8);
    utf8_to_cp437(utf8.data(), utf8.size(), &back);
    EXPECT_EQ(back, all);
}

// A cut ends at a character's end and leaves room for the terminator;
// nothing is written past it. "a\x80\xdb" is 1 + 2 + 3 bytes of UTF-8.
TEST(Cp437, BoundedCopyCutsAtACharactersEndWithinTheCap) {
    const struct {
        size_t cap;
        const char *text;  // then its terminator, when cap > 0
        bool whole;
    } rows[] = {{7, "a\xc3\x87\xe2\x96\x88", true},
                {6, "a\xc3\x87", false},
                {3, "a", false},
                {1, "", false},
                {0, "", false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.cap);
        char out[9];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(cp437_to_utf8_bounded("a\x80\xdb", out, row.cap), row.whole);
        std::string written = row.text;
        if (row.cap > 0) {
            written.push_back('\0');
        }
        EXPECT_EQ(escape_bytes(std::string(out, sizeof out)),
                  escape_bytes(written + std::string(sizeof out - written.size(), '#')));
    }
}

}  // namespace
