// Every view under rules, checked against a scan of the plays with the
// rules applied: random histories, random rule sets, periods of days and
// of the calendar, each rank key, from a history with the summaries and
// from one without, the run's own plays added. The scan is the test's own
// loops over the plays it inserted.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "driver/internal.h"
#include "harness/fixture.h"
#include "history/internal.h"
#include "store/store.h"
#include "text/cp437.h"

namespace {

const int64_t NOW = 1798000000;  // 2026-12-23 04:26:40 UTC
const int64_t DAY = 86400;

// One play as inserted: 0 for no user number, "" for no name, -1 for no
// seconds.
struct Row {
    int64_t at;
    std::string tag;
    long long user;
    std::string name;
    long long seconds;
};

// The doors of the tally, in its order: LORD is listed twice (its first
// place owns its plays), GONE's plays belong to no door.
const std::vector<Entry> TALLY = {
    {"LORD", "Red Dragon", 5}, {"BRE", "Barren Realms", 5}, {"TW", "Trade Wars", 2},
    {"ARENA", "Arena", 0},     {"LORD", "Copy", 1},
};

bool ascii_same(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(a[i]) & 0x7F) !=
                std::tolower(static_cast<unsigned char>(b[i]) & 0x7F) ||
            (static_cast<unsigned char>(a[i]) >= 0x80 && a[i] != b[i])) {
            return false;
        }
    }
    return true;
}

bool passes(const Row &r, const PlayRules &rules) {
    if (r.user != 0 && std::count(rules.users.begin(), rules.users.end(), r.user) > 0) {
        return false;
    }
    for (const std::string &name : rules.names) {
        if (!r.name.empty() && ascii_same(name, r.name)) {
            return false;
        }
    }
    return r.seconds < 0 || r.seconds >= rules.minimum;
}

// The caller of a row: its number, else its name; "" for none.
std::string caller_of(const Row &r) {
    return r.user != 0 ? "#" + std::to_string(r.user) : r.name.empty() ? "" : "=" + r.name;
}

struct Expected {
    std::map<std::string, DoorFigures> doors;  // by tag
    int64_t period_players = 0;
    bool has_since = false;
    int64_t since = 0;
    // The players' lines: name (UTF-8), plays, tag of the door played most.
    std::vector<std::tuple<std::string, int64_t, std::string>> players;
};

// The scan: every figure of every door of the tally from rows (the run's
// own plays among them) as the request's rules and period count them.
Expected scan(const std::vector<Row> &rows, const ReportRequest &request) {
    Expected e;
    const Period &p = request.period;
    std::map<std::string, std::set<std::string>> period_callers, all_callers;
    std::set<std::string> callers_of_period;
    for (const Row &r : rows) {
        if (!passes(r, request.rules)) {
            continue;
        }
        bool within = p.bounded && r.at >= p.from && r.at < p.to;
        if (!e.has_since || r.at < e.since) {
            e.has_since = true;
            e.since = r.at;
        }
        std::string caller = caller_of(r);
        if (within && !caller.empty()) {
            callers_of_period.insert(caller);
        }
        DoorFigures *d = &e.doors[r.tag];
        int64_t seconds = r.seconds > 0 ? r.seconds : 0;
        if (within) {
            d->window_count++;
            d->window_seconds += seconds;
            d->window_timed += r.seconds >= 0;
            if (!caller.empty()) {
                period_callers[r.tag].insert(caller);
            }
        }
        d->plays_7d += r.at >= request.now - 7 * DAY;
        d->plays_30d += r.at >= request.now - 30 * DAY;
        d->seconds += seconds;
        d->timed += r.seconds >= 0;
        d->last_played = std::max(d->last_played, r.at);
        std::string known = caller_of(r);
        if (!known.empty()) {
            all_callers[r.tag].insert(known);
        }
    }
    for (auto &door : e.doors) {
        door.second.window_players = static_cast<int64_t>(period_callers[door.first].size());
        door.second.players = static_cast<int64_t>(all_callers[door.first].size());
    }
    e.period_players = static_cast<int64_t>(callers_of_period.size());
    return e;
}

// The tally's tags in rank order of the view, as the report must give them.
std::vector<std::string> ranked_tags(const Expected &e, const ReportRequest &request) {
    std::vector<std::string> tags;
    if (!request.period.bounded) {
        for (const Entry &entry : TALLY) {
            tags.push_back(entry.tag);  // all time keeps the tally's order
        }
        return tags;
    }
    std::vector<std::pair<int64_t, std::string>> lines;
    std::set<std::string> owned;
    for (const Entry &entry : TALLY) {
        int64_t figure = 0;
        auto it = e.doors.find(entry.tag);
        if (owned.insert(entry.tag).second && it != e.doors.end()) {
            const DoorFigures &d = it->second;
            figure = request.rank == RANK_TIME      ? d.window_seconds
                     : request.rank == RANK_PLAYERS ? d.window_players
                                                    : d.window_count;
        }
        lines.emplace_back(figure, entry.tag);
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &line : lines) {
        tags.push_back(line.second);
    }
    return tags;
}

// The players' ranking from rows: per caller the plays of the tally's
// doors in the period, the door played most (ties: ranked first), shown by
// the name of its latest play that has one.
std::vector<std::tuple<std::string, int64_t, std::string>> players_of(
    const std::vector<Row> &rows, const ReportRequest &request,
    const std::vector<std::string> &ranked) {
    const Period &p = request.period;
    struct Caller {
        std::map<std::string, int64_t> plays;
        std::string name;
        int64_t name_at = INT64_MIN;
        long long user = 0;
    };
    std::map<std::string, Caller> callers;
    for (const Row &r : rows) {  // in insertion order: a later row of a time wins
        std::string key = caller_of(r);
        if (key.empty() || !passes(r, request.rules)) {
            continue;
        }
        Caller *c = &callers[key];
        c->user = r.user;
        if (!r.name.empty() && r.at >= c->name_at) {
            c->name = r.name;
            c->name_at = r.at;
        }
        bool listed = std::find(ranked.begin(), ranked.end(), r.tag) != ranked.end();
        if (listed && (!p.bounded || (r.at >= p.from && r.at < p.to))) {
            c->plays[r.tag]++;
        }
    }
    std::vector<std::tuple<int64_t, std::string, long long, std::string>> lines;
    for (const auto &entry : callers) {
        const Caller &c = entry.second;
        int64_t total = 0, most = -1;
        std::string door;
        std::set<std::string> seen;
        for (const std::string &tag : ranked) {  // in rank order: the first of a tie wins
            if (!seen.insert(tag).second) {
                continue;  // a tag's plays are its first line's
            }
            auto it = c.plays.find(tag);
            int64_t n = it != c.plays.end() ? it->second : 0;
            total += n;
            if (n > most && n > 0) {
                most = n;
                door = tag;
            }
        }
        if (total > 0 && !c.name.empty()) {
            lines.emplace_back(-total, c.name, c.user, door);
        }
    }
    std::sort(lines.begin(), lines.end());
    std::vector<std::tuple<std::string, int64_t, std::string>> out;
    for (const auto &line : lines) {
        out.emplace_back(std::get<1>(line), -std::get<0>(line), std::get<3>(line));
    }
    return out;
}

void exec(sqlite3 *db, const std::string &sql) {
    char *error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "") << "\n"
        << sql;
    sqlite3_free(error);
}

void insert(sqlite3 *db, const Row &r) {
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO plays VALUES(?1, ?2, 1, ?3, ?4, ?5)", -1, &st, nullptr),
        SQLITE_OK);
    sqlite3_bind_int64(st, 1, r.at);
    sqlite3_bind_text(st, 2, r.tag.c_str(), -1, SQLITE_TRANSIENT);
    if (r.user != 0) {
        sqlite3_bind_int64(st, 3, r.user);
    }
    if (!r.name.empty()) {
        sqlite3_bind_text(st, 4, r.name.c_str(), -1, SQLITE_TRANSIENT);
    }
    if (r.seconds >= 0) {
        sqlite3_bind_int64(st, 5, r.seconds);
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
}

// A history of rows at path, with the summaries or without them; with
// them, the last rows come after the summaries were made, as the plays a
// view reads beside them.
void history_make(const std::string &path, const std::vector<Row> &rows, bool summaries) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    exec(db,
         "PRAGMA synchronous = OFF; CREATE TABLE plays(at INTEGER, tag TEXT, node INTEGER, "
         "user_number INTEGER, user_name TEXT, seconds INTEGER); CREATE INDEX plays_at ON "
         "plays(at); PRAGMA user_version = 1; BEGIN");
    size_t folded = summaries ? rows.size() - rows.size() / 8 : rows.size();
    for (size_t i = 0; i < folded; i++) {
        insert(db, rows[i]);
    }
    exec(db, "COMMIT");
    if (summaries) {
        EXPECT_TRUE(summary_build(db)) << sqlite3_errmsg(db);
        for (size_t i = folded; i < rows.size(); i++) {
            insert(db, rows[i]);
        }
    }
    sqlite3_close(db);
}

class Random {
   public:
    explicit Random(unsigned seed) : rng_(seed) {}
    int below(int n) {
        return static_cast<int>(rng_() % static_cast<unsigned>(n));
    }
    template <typename T>
    const T &of(const std::vector<T> &items) {
        return items[static_cast<size_t>(below(static_cast<int>(items.size())))];
    }

   private:
    std::mt19937 rng_;
};

const std::vector<std::string> TAGS = {"LORD", "BRE", "TW", "GONE", "lord"};
const std::vector<long long> USERS = {0, 0, 1, 2, 3, 9};
const std::vector<std::string> NAMES = {"",    "Sysop", "SYSOP",         "Ann",          "ann",
                                        "Bob", "Jo",    "J\xc3\xbcrgen", "J\xc3\x9crgen"};
const std::vector<std::string> PERIODS = {"",           "1",          "7",       "30",
                                          "365",        "2026-12",    "2026-11", "2026",
                                          "2026-12-01", "2026-11-30", "2027-01", "2025"};

// The period's edges and the 7 and 30 days' as times plays may fall at,
// a second either side of each.
std::vector<int64_t> edges() {
    std::vector<int64_t> at;
    for (const std::string &value : PERIODS) {
        PeriodSpec asked;
        period_parse(value.c_str(), &asked);
        Period p = period_make(&asked, NOW);
        if (p.bounded) {
            for (int64_t t : {p.from, p.to}) {
                if (t != INT64_MAX) {
                    at.insert(at.end(), {t - 1, t, t + 1});
                }
            }
        }
    }
    return at;
}

PlayRules random_rules(Random *r) {
    PlayRules rules;
    for (long long user : {1LL, 2LL, 9LL}) {
        if (r->below(3) == 0) {
            rules.users.push_back(user);
        }
    }
    for (const char *name : {"sysop", "ANN", "J\xc3\xbcrgen", "nobody"}) {
        if (r->below(3) == 0) {
            rules.names.push_back(name);
        }
    }
    rules.minimum = r->of(std::vector<long long>{0, 0, 30, 600});
    return rules;
}

TEST(RulesViews, EveryViewAgreesWithAScanOfThePlaysUnderTheRules) {
    const char *old_zone = getenv("TZ");
    std::string saved = old_zone != nullptr ? old_zone : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    Random r(2611);
    const std::vector<int64_t> edge_times = edges();
    for (int history = 0; history < 6; history++) {
        std::vector<Row> rows;
        for (int i = 0; i < 160; i++) {
            int64_t at = r.below(4) == 0 ? r.of(edge_times) : NOW - r.below(int{400 * DAY});
            rows.push_back({at, r.of(TAGS), r.of(USERS), r.of(NAMES),
                            r.below(4) == 0 ? -1 : static_cast<long long>(r.below(1200))});
        }
        for (bool summaries : {false, true}) {
            ScratchDir dir;
            write_file(dir.file("quorvel.dat"), records_bytes(TALLY));
            ASSERT_TRUE(store_open(dir.path().c_str()));
            history_make(dir.file("quorvel.db"), rows, summaries);
            for (int round = 0; round < 12; round++) {
                ReportRequest request;
                request.now = NOW;
                PeriodSpec asked;
                period_parse(r.of(PERIODS).c_str(), &asked);
                request.period = period_make(&asked, NOW);
                request.rank =
                    request.period.bounded ? static_cast<RankKey>(r.below(3)) : RANK_PLAYS;
                request.rules = random_rules(&r);
                request.times = r.below(2) == 0;
                request.figures = true;
                request.players = true;
                // The run's own plays: a caller from the drop file, at NOW.
                RunPlays own;
                std::string own_name = r.of(NAMES);
                std::string own_cp437;
                utf8_to_cp437(own_name.data(), own_name.size(), &own_cp437);
                own.at = NOW;
                own.user_number = r.of(USERS);
                own.caller_name = own_cp437.c_str();
                own.seconds = r.below(3) == 0 ? -1 : r.below(1200);
                std::vector<std::string> own_tags;
                for (int n = r.below(3); n > 0; n--) {
                    own_tags.push_back(r.of(std::vector<std::string>{"LORD", "BRE", "ARENA"}));
                }
                for (const std::string &tag : own_tags) {
                    own.tags.push_back(tag.c_str());
                }
                ReportCaller caller;
                caller.user_number = own.user_number;
                cp437_to_utf8(own.caller_name, &caller.name);
                caller.tags.insert(own_tags.begin(), own_tags.end());
                bool known = caller.user_number != 0 || !caller.name.empty();

                // The reader follows the rules it is opened with, rebuilding
                // the summaries for them where they were built for others.
                HistoryReader reader;
                reader.rules = request.rules;
                ASSERT_EQ(history_read_open(&reader, dir.file("quorvel.db").c_str()), HISTORY_OPEN);
                ReportRead read;
                ASSERT_TRUE(history_report_read(&reader, &request, known ? &caller : nullptr,
                                                &read.history));
                read.state = HISTORY_READ;
                read.reader = &reader;
                Report report;
                report_build(&request, &read, &own, &report);
                history_read_close(&reader);

                std::vector<Row> all = rows;
                for (const std::string &tag : own_tags) {
                    all.push_back({own.at, tag, own.user_number, caller.name, own.seconds});
                }
                Expected want = scan(all, request);
                std::string what = "history " + std::to_string(history) + " summaries " +
                                   std::to_string(summaries) + " round " + std::to_string(round) +
                                   " period " + request.period.name + " rank " +
                                   std::to_string(request.rank);
                std::vector<std::string> tags;
                for (const DoorLine &line : report.doors) {
                    tags.push_back(line.tag);
                }
                std::vector<std::string> ranked = ranked_tags(want, request);
                ASSERT_EQ(tags, ranked) << what;
                std::set<std::string> seen;
                int64_t total = 0;
                for (const DoorLine &line : report.doors) {
                    if (!seen.insert(line.tag).second) {
                        continue;  // a second LORD has no figures
                    }
                    const DoorFigures &got = line.history, &w = want.doors[line.tag];
                    std::string door = what + " door " + line.tag;
                    EXPECT_EQ(got.window_count, request.period.bounded ? w.window_count : 0)
                        << door;
                    if (request.period.bounded && (request.rank != RANK_PLAYS || request.times)) {
                        EXPECT_EQ(
                            std::make_tuple(got.window_seconds, got.window_timed,
                                            got.window_players),
                            std::make_tuple(w.window_seconds, w.window_timed, w.window_players))
                            << door;
                    }
                    EXPECT_EQ(std::make_tuple(got.plays_7d, got.plays_30d, got.seconds, got.timed,
                                              got.last_played, got.players),
                              std::make_tuple(w.plays_7d, w.plays_30d, w.seconds, w.timed,
                                              w.last_played, w.players))
                        << door;
                    total += request.rank == RANK_TIME ? w.window_seconds : w.window_count;
                }
                if (request.period.bounded) {
                    EXPECT_EQ(report.total,
                              request.rank == RANK_PLAYERS ? want.period_players : total)
                        << what;
                }
                EXPECT_EQ(std::make_tuple(report.has_since, report.since),
                          std::make_tuple(want.has_since, want.since))
                    << what;
                std::vector<std::tuple<std::string, int64_t, std::string>> players;
                for (const PlayerLine &line : report.players) {
                    std::string name;
                    cp437_to_utf8(line.name.c_str(), &name);
                    players.emplace_back(name, line.plays, report.doors[line.door].tag);
                }
                EXPECT_EQ(players, players_of(all, request, ranked)) << what;
            }
        }
    }
    if (old_zone != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
