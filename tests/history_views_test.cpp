// The summaries and the views over a history made by rows inserted through
// SQLite with chosen times.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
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
    // Brings the schema up to date and folds every play in.
    void summarise() {
        EXPECT_TRUE(summary_build(db_)) << sqlite3_errmsg(db_);
    }
    // A play whose caller is known by name alone (a drop file without the
    // board's user number), or by user number as well.
    void insert(const TestPlay &p, int user_number = 0) {
        play_insert(db_, p, 1, user_number);
    }
    sqlite3 *get() {
        return db_;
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

// What a view must show, from a scan of plays with the rules applied as
// this test writes them (lower() for the names, where the program compares
// without case), independently of the summaries.
struct Scan {
    std::string excluded;  // SQL: the plays the rules leave out

    explicit Scan(const HistoryRules &rules) : excluded("(0") {
        for (const std::string &n : rules.names) {
            excluded += " OR coalesce(lower(user_name) = lower('" + n + "'), 0)";
        }
        for (long long u : rules.users) {
            excluded += " OR coalesce(user_number = " + std::to_string(u) + ", 0)";
        }
        if (rules.minimum > 0) {
            excluded += " OR (typeof(seconds) IN ('integer', 'real') AND seconds < " +
                        std::to_string(rules.minimum) + ")";
        }
        excluded += ")";
    }
    // The counted plays with a time a period counts in [from, to).
    std::string where(int64_t from, int64_t to) const {
        return "tag IS NOT NULL AND NOT " + excluded +
               " AND typeof(at) IN ('integer', 'real') AND at >= -8589934592 AND at < 8589934592 "
               "AND at >= " +
               std::to_string(from) +
               (to == HISTORY_NO_END ? "" : " AND at < " + std::to_string(to));
    }
};

// The figures of every tag as the scan gives them, in the view's layout.
std::map<std::string, TagFigures> scan_figures(Db *db, const Scan &scan, const HistoryAsk &ask) {
    std::map<std::string, TagFigures> doors;
    const std::string secs =
        "CAST(CASE WHEN typeof(seconds) IN ('integer', 'real') THEN seconds END "
        "AS INTEGER)";
    auto each =
        [&](const std::string &sql,
            const std::function<void(TagFigures *, const std::vector<std::string> &)> &put) {
            for (const std::string &row : db->rows(sql)) {
                std::vector<std::string> cols;
                std::stringstream in(row);
                for (std::string col; std::getline(in, col, '|');) {
                    cols.push_back(col);
                }
                put(&doors[cols[0]], cols);
            }
        };
    auto number = [](const std::string &s) { return s == "~" ? 0 : std::stoll(s); };
    if (ask.window) {
        each("SELECT tag, count(*), coalesce(sum(" + secs + "), 0), count(" + secs +
                 "), count(DISTINCT coalesce(user_number, user_name)) FROM plays WHERE " +
                 scan.where(ask.period.from, ask.period.to) + " GROUP BY tag",
             [&](TagFigures *f, const std::vector<std::string> &c) {
                 f->window = number(c[1]);
                 f->window_seconds = number(c[2]);
                 f->window_timed = number(c[3]);
                 f->window_players = ask.window_players ? number(c[4]) : 0;
             });
    }
    if (ask.feed) {
        for (int days : {7, 30}) {
            each("SELECT tag, count(*) FROM plays WHERE " +
                     scan.where(ask.now - days * DAY, HISTORY_NO_END) + " GROUP BY tag",
                 [&](TagFigures *f, const std::vector<std::string> &c) {
                     (days == 7 ? f->plays_7d : f->plays_30d) = number(c[1]);
                 });
        }
        each("SELECT tag, count(*), coalesce(sum(" + secs + "), 0), count(" + secs +
                 "), count(DISTINCT coalesce(user_number, user_name)), max(CASE WHEN "
                 "typeof(at) IN ('integer', 'real') AND at >= -8589934592 AND at < 8589934592 THEN "
                 "at END) "
                 "FROM plays WHERE tag IS NOT NULL AND NOT " +
                 scan.excluded + " GROUP BY tag",
             [&](TagFigures *f, const std::vector<std::string> &c) {
                 f->plays = number(c[1]);
                 f->seconds = number(c[2]);
                 f->timed = number(c[3]);
                 f->players = number(c[4]);
                 f->played = c[5] != "~";
                 f->last_at = f->played ? static_cast<int64_t>(std::stod(c[5])) : 0;
             });
    }
    return doors;
}

std::string figures_text(const std::map<std::string, TagFigures> &doors) {
    std::string text;
    for (const auto &d : doors) {
        const TagFigures &f = d.second;
        char line[320];
        std::snprintf(line, sizeof line,
                      "%s: window %lld %lld %lld players %lld; 7d %lld 30d %lld; all %lld %lld "
                      "%lld players %lld last %s%lld\n",
                      d.first.c_str(), (long long)f.window, (long long)f.window_seconds,
                      (long long)f.window_timed, (long long)f.window_players, (long long)f.plays_7d,
                      (long long)f.plays_30d, (long long)f.plays, (long long)f.seconds,
                      (long long)f.timed, (long long)f.players, f.played ? "" : "none ",
                      (long long)f.last_at);
        if (std::string(line).find("window 0 0 0 players 0; 7d 0 30d 0; all 0 0 0 players 0 "
                                   "last none 0") == std::string::npos) {
            text += line;
        }
    }
    return text;
}

// The players' ranking as the scan gives it: callers by user number, else
// by name; shown by the name of the latest play with a name (a play with a
// time after one without, then by at, then by rowid); their plays of the
// listed tags; the door played most, the first listed of doors played as
// often; most plays first, then by name.
std::string scan_players(Db *db, const Scan &scan, const HistoryPeriod *period,
                         const std::vector<std::string> &tags) {
    struct Caller {
        std::map<std::string, int64_t> plays;
        std::string name;
        std::tuple<int, double, int64_t> latest{-1, 0, 0};
    };
    std::map<std::string, Caller> callers;
    std::string counted = "tag IS NOT NULL AND NOT " + scan.excluded;
    for (const std::string &row : db->rows(
             "SELECT quote(coalesce(user_number, user_name)), tag, user_name IS NOT NULL, "
             "quote(user_name), typeof(at) IN ('integer', 'real') AND at >= -8589934592 AND at < "
             "8589934592, CASE WHEN typeof(at) IN ('integer', 'real') THEN at ELSE 0 END, "
             "rowid, " +
             std::string(period != nullptr ? "(" + scan.where(period->from, period->to) + ")"
                                           : "1") +
             " FROM plays WHERE " + counted +
             " AND coalesce(user_number, user_name) IS NOT "
             "NULL")) {
        std::vector<std::string> c;
        std::stringstream in(row);
        for (std::string col; std::getline(in, col, '|');) {
            c.push_back(col);
        }
        Caller *caller = &callers[c[0]];
        if (c[2] == "1") {
            std::tuple<int, double, int64_t> when{std::stoi(c[4]), std::stod(c[5]),
                                                  std::stoll(c[6])};
            if (when > caller->latest) {
                caller->latest = when;
                caller->name = c[3].substr(1, c[3].size() - 2);
            }
        }
        if (c[7] == "1") {
            caller->plays[c[1]]++;
        }
    }
    std::vector<std::tuple<int64_t, std::string, std::string>> rows;  // -plays, name, door
    for (const auto &entry : callers) {
        const Caller &caller = entry.second;
        int64_t total = 0, most = 0;
        std::string door;
        for (const std::string &tag : tags) {
            auto found = caller.plays.find(tag);
            int64_t n = found != caller.plays.end() ? found->second : 0;
            total += n;
            if (n > most) {
                most = n;
                door = tag;
            }
        }
        if (total > 0 && std::get<0>(caller.latest) >= 0) {
            rows.emplace_back(-total, caller.name, door);
        }
    }
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (const auto &r : rows) {
        text +=
            std::get<1>(r) + " " + std::to_string(-std::get<0>(r)) + " " + std::get<2>(r) + "\n";
    }
    return text;
}

// The view's ranking in the scan's layout; callers with as many plays and
// the same name (two user numbers) may come in either order, so those
// stand in the order of their doors.
std::string view_players(HistoryReader *reader, const HistoryPeriod *period,
                         const std::vector<std::string> &tags) {
    std::vector<PlayerRow> rows;
    EXPECT_TRUE(history_players_read(reader, period, tags, nullptr, &rows))
        << reader->failure.reason;
    std::vector<std::tuple<int64_t, std::string, std::string>> ranked;
    for (const PlayerRow &row : rows) {
        ranked.emplace_back(-row.plays, row.name, tags[row.door]);
    }
    EXPECT_TRUE(std::is_sorted(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) {
        return std::make_pair(std::get<0>(a), std::get<1>(a)) <
               std::make_pair(std::get<0>(b), std::get<1>(b));
    }));
    std::sort(ranked.begin(), ranked.end());
    std::string text;
    for (const auto &r : ranked) {
        text +=
            std::get<1>(r) + " " + std::to_string(-std::get<0>(r)) + " " + std::get<2>(r) + "\n";
    }
    return text;
}

// The ways of reading that the views below went through: each must come
// up, or the check proves less than it says.
std::set<std::pair<int, int>> sources_seen;

// One view of the history at path under rules, compared with the scan.
void expect_view_is_scan(Db *db, const std::string &path, const HistoryRules &rules,
                         const HistoryAsk &ask, int budget, const std::string &when,
                         bool recount = true) {
    HistoryReader reader;
    reader.rules = rules;
    reader.budget = budget;
    ASSERT_EQ(history_read_open(&reader, path.c_str()), HISTORY_OPEN) << reader.failure.reason;
    HistoryView view;
    ASSERT_TRUE(history_figures_read(&reader, &ask, &view)) << reader.failure.reason;
    sources_seen.insert({reader.source, reader.tail});
    // The summaries equal a recount of what they say they count at any
    // moment, changes waiting or not.
    std::string differs;
    EXPECT_TRUE(!recount || summary_check(db->get(), &differs) == 0) << when << ": " << differs;
    Scan scan(rules);
    EXPECT_EQ(figures_text(view.doors), figures_text(scan_figures(db, scan, ask)))
        << when << " (source " << reader.source << ", tail " << reader.tail << ", own rules "
        << reader.own_rules << ", rules " << scan.excluded << ")";
    std::string since = db->rows(
        "SELECT coalesce(min(CASE WHEN typeof(at) IN ('integer', "
        "'real') AND at >= -8589934592 AND at < 8589934592 THEN CAST(at AS "
        "INTEGER) END), 'none') FROM plays WHERE tag IS NOT NULL AND "
        "NOT " +
        scan.excluded)[0];
    EXPECT_EQ(view.has_since ? std::to_string(view.since) : "none", since) << when;
    const std::vector<std::string> tags = {"A", "C", "B"};  // D is no listed door
    EXPECT_EQ(view_players(&reader, nullptr, tags), scan_players(db, scan, nullptr, tags)) << when;
    EXPECT_EQ(view_players(&reader, &ask.period, tags), scan_players(db, scan, &ask.period, tags))
        << when;
    history_read_close(&reader);
}

// Random inserts (with times and seconds of every kind, given rowids among
// them), deletes (one row, the latest rows, a prune of old ones) and
// updates (renames, merges, a caller, a time or a rowid changed), as a
// sysop's shell and the editor make them, under random rules: after every
// change every view equals a scan of plays, whether the summaries are
// whole, being built a few plays at a time, or waiting for changes; and
// once folded, every summary equals a recount.
TEST(Summaries, StayEqualToAScanOfPlaysThroughEveryChange) {
    // The plays of some 40 days around the start of 1970: times before it
    // (negative) and after it alike, and windows that begin before it.
    const int64_t SOON = 30 * DAY + 12345;
    ScratchDir dir;
    const std::string path = dir.file("quorvel.db");
    Db db(path);
    db.exec(V1_SCHEMA);
    std::mt19937 rnd(19);
    auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
    const char *const tags[] = {"'A'", "'B'", "'C'", "NULL"};
    const char *const names[] = {"'ann'", "'bob'", "'Bob'", "'ANN'", "NULL"};
    const char *const numbers[] = {"NULL", "NULL", "1", "2", "3"};
    auto random_at = [&]() {
        int kind = pick(20);
        int64_t at = SOON - 40 * DAY + pick(static_cast<int>(41 * DAY));
        return kind == 0   ? std::string("NULL")
               : kind == 1 ? std::to_string(at) + ".5"
               : kind == 2 ? std::string("-5")
               : kind == 3 ? std::string("'soon'")
                           : std::to_string(at);
    };
    auto random_seconds = [&]() {
        int kind = pick(8);
        return kind == 0   ? std::string("NULL")
               : kind == 1 ? std::to_string(pick(90)) + ".7"
               : kind == 2 ? std::string("'x'")
                           : std::to_string(pick(4000));
    };
    auto insert = [&](bool given_rowid) {
        db.exec(std::string("INSERT INTO plays(") + (given_rowid ? "rowid, " : "") +
                "at, tag, node, user_number, user_name, seconds) VALUES (" +
                (given_rowid ? std::to_string(1 + pick(40)) + ", " : "") + random_at() + ", " +
                tags[pick(4)] + ", 1, " + numbers[pick(5)] + ", " + names[pick(5)] + ", " +
                random_seconds() + ") ON CONFLICT DO NOTHING");
    };
    for (int i = 0; i < 60; i++) {
        insert(false);
    }
    db.summarise();
    std::string differs;
    EXPECT_EQ(summary_check(db.get(), &differs), 0) << differs;
    const std::string at = std::to_string(SOON - 20 * DAY);
    const std::vector<std::string> changes = {
        "DELETE FROM plays WHERE rowid = (SELECT max(rowid) FROM plays)",
        "DELETE FROM plays WHERE at = (SELECT max(at) FROM plays WHERE tag = 'A')",
        "DELETE FROM plays WHERE at = (SELECT min(at) FROM plays WHERE tag = 'B' AND at > 0)",
        "DELETE FROM plays WHERE at < " + at,
        "UPDATE plays SET tag = 'D' WHERE tag = 'B'",
        "UPDATE plays SET tag = 'A' WHERE tag = 'C'",
        "UPDATE plays SET user_name = 'ann' WHERE rowid % 3 = 0",
        "UPDATE plays SET user_number = NULL WHERE rowid % 5 = 1",
        "UPDATE plays SET at = at + 86400, seconds = NULL WHERE rowid % 4 = 1",
        "UPDATE plays SET tag = NULL WHERE rowid % 7 = 2",
        std::string("UPDATE plays SET rowid = (SELECT max(rowid) FROM plays) + 1 WHERE ") +
            "rowid = (SELECT min(rowid) FROM plays)",
        "DELETE FROM plays WHERE tag = 'A' AND user_name = 'bob'",
        std::string("INSERT INTO plays SELECT at + 3600, 'C', node, user_number, 'Cy', ") +
            "seconds FROM plays WHERE rowid % 6 = 0",
    };
    const HistoryRules rule_sets[] = {
        {}, {{2}, {}, 0}, {{}, {"ann"}, 0}, {{}, {}, 60}, {{1, 3}, {"BOB", "nobody"}, 1000},
    };
    for (int round = 0; round < 3; round++) {
        for (const std::string &change : changes) {
            const HistoryRules &rules = rule_sets[pick(5)];
            HistoryAsk ask;
            ask.window = ask.window_players = ask.feed = true;
            ask.now = SOON;
            ask.period.from = SOON - pick(35) * DAY - pick(static_cast<int>(DAY));
            ask.period.to = pick(3) == 0
                                ? HISTORY_NO_END
                                : ask.period.from + pick(12) * DAY + pick(static_cast<int>(DAY));
            for (int i = 0; i < 8; i++) {
                insert(pick(4) == 0);
            }
            db.exec(change);
            expect_view_is_scan(&db, path, rules, ask, HISTORY_FOLD_NONE, change + ", waiting");
            // A few plays folded at a time: the views stay right half-way.
            for (int chunks = pick(4); chunks > 0; chunks--) {
                db.exec("BEGIN IMMEDIATE");
                EXPECT_NE(fold_chunk(db.get(), 1 + pick(9)), FOLD_FAILED);
                db.exec("COMMIT");
                expect_view_is_scan(&db, path, rules, ask, HISTORY_FOLD_NONE, change + ", folding",
                                    chunks == 1);
            }
            // Built again under the rules a few plays at a time, as a
            // rebuild is: the views stay right half-way.
            if (pick(3) == 0) {
                db.exec("BEGIN IMMEDIATE");
                EXPECT_TRUE(fold_reset(db.get(), &rules));
                db.exec("COMMIT");
                for (int result = FOLD_MORE; result == FOLD_MORE;) {
                    db.exec("BEGIN IMMEDIATE");
                    result = fold_chunk(db.get(), 5 + pick(20));
                    db.exec("COMMIT");
                    expect_view_is_scan(&db, path, rules, ask, HISTORY_FOLD_NONE,
                                        change + ", building", result != FOLD_MORE);
                }
            }
            // A view with other rules than the summaries' builds them anew.
            expect_view_is_scan(&db, path, rules, ask, HISTORY_FOLD_SOME, change + ", built");
            db.summarise();
            EXPECT_EQ(summary_check(db.get(), &differs), 0) << change << ": " << differs;
        }
    }
    // From plays alone, and from the summaries and the plays after them.
    EXPECT_EQ(sources_seen, (std::set<std::pair<int, int>>{{0, 0}, {1, 1}}));
    db.exec("DELETE FROM plays");
    db.summarise();
    EXPECT_TRUE(db.rows("SELECT door FROM summary_totals UNION ALL SELECT door FROM summary_hours "
                        "UNION ALL SELECT door FROM summary_days UNION ALL SELECT door FROM "
                        "summary_players UNION ALL SELECT caller FROM summary_names")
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
    std::vector<PlayerRow> players;
    EXPECT_TRUE(history_players_read(&reader, nullptr, {"LORD"}, nullptr, &players));
    EXPECT_TRUE(players.empty());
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
        ReportCaller ann = {"ann", {"TW", "MINES", "LORD"}, 0};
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
    read.reader = reader;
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

// One caller, one row: the board's user number groups a caller's plays
// under every name it played by, and the row shows the name of its latest
// play; a name alone groups the plays without a number. The feed's players
// count callers so too.
TEST(HistoryPlayers, OneRowPerUserNumberShownByItsLatestName) {
    for (bool summarised : {false, true}) {
        ScratchDir dir;
        {
            Db db(dir.file("quorvel.db"));
            db.exec(V1_SCHEMA);
            play_insert(db.get(), {NOW - 300, "TW", "J\xc3\xbcrgen St\xc3\xa5hl", -1}, 1, 77);
            play_insert(db.get(), {NOW - 200, "MINES", "Dragonsl\xc3\xa4yer", -1}, 2, 77);
            play_insert(db.get(), {NOW - 250, "TW", "J\xc3\xbcrgen St\xc3\xa5hl", -1}, 1, 77);
            play_insert(db.get(), {NOW - 100, "TW", "amy", -1}, 1, 0);
            play_insert(db.get(), {NOW - 90, "TW", "amy", -1}, 1, 0);
            play_insert(db.get(), {NOW - 80, "TW", "amy", -1}, 3, 5);  // another caller
            if (summarised) {
                db.summarise();
            }
        }
        HistoryReader reader;
        ASSERT_EQ(history_read_open(&reader, dir.file("quorvel.db").c_str()), HISTORY_OPEN);
        std::vector<PlayerRow> rows;
        ASSERT_TRUE(
            history_players_read(&reader, nullptr, {"MINES", "TW", "LORD"}, nullptr, &rows));
        std::vector<std::tuple<std::string, int64_t, size_t>> got;
        for (const PlayerRow &row : rows) {
            got.emplace_back(row.name, row.plays, row.door);
        }
        using R = std::tuple<std::string, int64_t, size_t>;
        EXPECT_EQ(got, (std::vector<R>{R{"Dragonsl\x84yer", 3, 1}, R{"amy", 2, 1}, R{"amy", 1, 1}}))
            << "summaries " << summarised;
        ReportHistory history;
        ReportRequest request = asking(NOW, 0, true, false);
        ASSERT_TRUE(history_report_read(&reader, &request, nullptr, &history));
        EXPECT_EQ(history.doors["TW"].players, 3) << "number 77, amy, and number 5";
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
    {
        Db db(dir.file("quorvel.db"));
        db.exec(V1_SCHEMA);
        db.insert({NOW - 10, "LORD", "amy", -1});
        db.insert({NOW - 5, "TW", "bo", -1});
    }
    write_file(dir.file("quorvel.dat"), records_bytes(THREE_DOORS));
    ASSERT_TRUE(store_open(dir.path().c_str()));
    ReportRequest request = asking(NOW, 0, false, true);
    EXPECT_EXIT(
        {
            HistoryReader reader;
            if (history_read_open(&reader, dir.file("quorvel.db").c_str()) != HISTORY_OPEN) {
                std::exit(1);
            }
            ReportRead read;
            read.state = HISTORY_READ;
            read.reader = &reader;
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
