// Times the views of the play history over 1,000,000 plays of 1,000 doors
// (a year of them, the busier doors played more, 5,000 callers):
// - a door run with the feed, quorvel -t TAG -j FILE, against the same run
//   without -j (the entry file sorted, so that neither rewrites it);
// - quorvel -o -w 30 against the window's query in the sqlite3 shell,
//   SELECT tag, count(*) FROM plays WHERE at >= ? GROUP BY tag;
// - quorvel -o -j FILE against the shell's scan for the feed's figures;
// - and, for the record, -o -U BASE and -o -j over a database that no door
//   run has migrated yet (version 1: the views scan plays).
// Each is a whole process, the programs taking turns, one run each; shown
// are the medians and the ratios (min/median/max of the rounds' ratios).
// The plays are made once through SQLite as a version-1 history; the
// summaries are then built as a board builds them: the door run that
// migrates it, then a run of quorvel -o, which folds the plays in chunks
// in the order they were played (not summary_build's one statement a
// table, whose compact layout a grown history never has). Both are kept
// in the build tree (bench_views.PLAYS.db and .db.v1) for the next time.
//
// Usage: bench_views [RUNS [PLAYS]]  (default 11 runs of 1,000,000 plays;
//        needs the sqlite3 shell)
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

const int DOORS = 1000;
int PLAYS = 1000000;  // or the second argument
const int CALLERS = 5000;
const int64_t DAY = 86400;
const int64_t YEAR = 365 * DAY;

void fail(const std::string &what) {
    std::fprintf(stderr, "bench_views: %s\n", what.c_str());
    std::exit(1);
}

void exec_sql(sqlite3 *db, const std::string &sql) {
    char *error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        fail(std::string(error != nullptr ? error : "sqlite3_exec") + " in " + sql.substr(0, 60));
    }
}

// The plays of the year before now into a new database at path, version 1
// (plays and its index only).
void history_make(const std::string &path, int64_t now) {
    unlink(path.c_str());
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        fail("cannot make " + path);
    }
    exec_sql(db,
             "PRAGMA journal_mode = WAL; BEGIN;"
             "CREATE TABLE plays(at INTEGER, tag TEXT, node INTEGER, user_number INTEGER, "
             "user_name TEXT, seconds INTEGER);"
             "CREATE INDEX plays_at ON plays(at); PRAGMA user_version = 1;");
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO plays VALUES(?1, ?2, ?3, ?4, ?5, ?6)", -1, &st, nullptr);
    std::mt19937 rnd(18);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < PLAYS; i++) {
        double r = unit(rnd);
        int door = static_cast<int>(DOORS * r * r);  // the first doors busiest
        int caller = static_cast<int>(rnd() % CALLERS);
        std::string tag = "DOOR" + std::to_string(door);
        std::string name = "Caller " + std::to_string(caller);
        sqlite3_bind_int64(st, 1, now - YEAR + static_cast<int64_t>(i) * YEAR / PLAYS);
        sqlite3_bind_text(st, 2, tag.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 3, 1 + static_cast<int>(rnd() % 16));
        sqlite3_bind_int(st, 4, caller + 1);
        sqlite3_bind_text(st, 5, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 6, 10 + static_cast<int>(rnd() % 3600));
        if (sqlite3_step(st) != SQLITE_DONE) {
            fail("insert failed");
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec_sql(db, "COMMIT;");
    exec_sql(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    sqlite3_close(db);
}

std::string entry_file() {
    std::string bytes;
    for (int i = 0; i < DOORS; i++) {
        std::string rec(68, '\0');
        std::string tag = "DOOR" + std::to_string(i);
        std::string display = "Door game number " + std::to_string(i);
        rec.replace(0, tag.size(), tag);
        rec.replace(21, display.size(), display);
        int32_t count = 2 * (DOORS - i);  // sorted, steps of 2: one more use keeps the order
        std::memcpy(&rec[64], &count, 4);
        bytes += rec;
    }
    return bytes;
}

void put_file(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        fail("cannot write " + path);
    }
    std::fclose(f);
}

bool copy_file(const std::string &from, const std::string &to) {
    return std::system(("cp '" + from + "' '" + to + "'").c_str()) == 0;
}

// One whole run, its output on /dev/null: milliseconds from fork to reaping.
double run_once(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(args[0] + " " + (args.size() > 1 ? args[1] : "") + ": status " +
             std::to_string(status));
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Contender {
    const char *label;
    std::vector<std::string> args;
    std::vector<double> ms;
};

// RUNS rounds of one run each, taking turns; one round first is not counted.
void measure(std::vector<Contender> *all, int runs, const std::string &dat,
             const std::string &entries) {
    for (int round = -1; round < runs; round++) {
        for (size_t k = 0; k < all->size(); k++) {
            Contender &c = (*all)[(static_cast<size_t>(round + 1) + k) % all->size()];
            put_file(dat, entries);
            double ms = run_once(c.args);
            if (round >= 0) {
                c.ms.push_back(ms);
            }
        }
    }
}

void report(const char *what, std::vector<Contender> *all, int runs, const std::string &dat,
            const std::string &entries) {
    measure(all, runs, dat, entries);
    const Contender &base = all->back();
    std::printf("%s\n", what);
    for (const Contender &c : *all) {
        // The ratio of each round, as the runs of a round met the same load.
        std::vector<double> ratios;
        for (size_t i = 0; i < c.ms.size(); i++) {
            ratios.push_back(c.ms[i] / base.ms[i]);
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("  %-44s %9.2f ms  %6.2fx  (rounds %.2f/%.2f/%.2f)\n", c.label, median(c.ms),
                    median(c.ms) / median(base.ms), ratios.front(), median(ratios), ratios.back());
    }
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 11;
    PLAYS = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : PLAYS;
    if (runs < 1 || PLAYS < 1000 || std::system("sqlite3 -version >/dev/null 2>&1") != 0) {
        fail("usage: bench_views [RUNS [PLAYS]]; the sqlite3 shell must be installed");
    }
    char scratch[] = "/tmp/bench_views.XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
        fail("no scratch directory");
    }
    const std::string dir = std::string(scratch) + "/";
    const std::string program = dir + "quorvel";
    const std::string db = dir + "quorvel.db";
    const std::string dat = dir + "quorvel.dat";
    if (!copy_file(QUORVEL_BIN, program)) {
        fail("cannot copy " QUORVEL_BIN);
    }
    // The plays end now: the history is made afresh when the kept one is
    // more than a day old, so that the windows always hold what they should.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const std::string kept = "bench_views." + std::to_string(PLAYS) + ".db";
    struct stat st;
    const std::string entries = entry_file();
    const std::string json = dir + "feed.json";
    if (stat(kept.c_str(), &st) != 0 || now - st.st_mtime > 86400 ||
        stat((kept + ".v1").c_str(), &st) != 0) {
        std::fprintf(stderr, "bench_views: making %d plays in %s ...\n", PLAYS, kept.c_str());
        history_make(kept + ".v1", now);
        // Migrated by a door run and folded in by a run without -t, in the
        // scratch directory, as a board's runs would.
        if (!copy_file(kept + ".v1", db)) {
            fail("cannot copy the history");
        }
        put_file(dat, entries);
        run_once({program, "-t", "DOOR0"});
        run_once({program, "-o", "-j", json});
        if (!copy_file(db, kept)) {
            fail("cannot keep the history");
        }
    }
    const std::string since = std::to_string(now - 30 * DAY);
    const std::string feed_scan =
        "SELECT tag, count(*), coalesce(sum(seconds), 0), max(at), count(DISTINCT user_name), "
        "sum(at >= " +
        std::to_string(now - 7 * DAY) + "), sum(at >= " + since +
        ") FROM plays GROUP BY tag; SELECT min(at) FROM plays;";

    if (!copy_file(kept, db)) {
        fail("cannot copy the history");
    }
    std::vector<Contender> door = {
        {"quorvel -t DOOR500 -j FILE", {program, "-t", "DOOR500", "-j", json}, {}},
        {"quorvel -t DOOR500", {program, "-t", "DOOR500"}, {}}};
    report("door run with the feed (target: within 2x the run without -j at 1M plays, 2.5x at 10M)",
           &door, runs, dat, entries);
    std::vector<Contender> window = {
        {"quorvel -o -w 30", {program, "-o", "-w", "30"}, {}},
        {"sqlite3: tag, count(*) ... at >= ? GROUP BY tag",
         {"sqlite3", "-readonly", db,
          "SELECT tag, count(*) FROM plays WHERE at >= " + since + " GROUP BY tag"},
         {}}};
    report("period bulletins (target: within 1.5x the shell's query)", &window, runs, dat, entries);
    std::vector<Contender> feed = {
        {"quorvel -o -j FILE", {program, "-o", "-j", json}, {}},
        {"sqlite3: the feed's figures in one scan", {"sqlite3", "-readonly", db, feed_scan}, {}}};
    report("feed (target: within 2x the shell's scan)", &feed, runs, dat, entries);
    std::vector<Contender> players = {
        {"quorvel -o -U players", {program, "-o", "-U", dir + "players"}, {}},
        {"quorvel -o -U players -w 30", {program, "-o", "-U", dir + "players", "-w", "30"}, {}},
        {"quorvel -o -w 365", {program, "-o", "-w", "365"}, {}},
        {"quorvel -o", {program, "-o"}, {}}};
    report("players' bulletins (for the record)", &players, runs, dat, entries);

    // A version-1 database: only a read-only view of it, so that no door
    // run migrates it. Past a few million plays its scan outlasts the 5 s
    // every statement of a view is given, and the run fails as it should.
    if (PLAYS > 2000000) {
        std::system(("rm -rf '" + dir + "'").c_str());
        return 0;
    }
    if (!copy_file(kept + ".v1", db)) {
        fail("cannot copy the version-1 history");
    }
    std::vector<Contender> old = {
        {"quorvel -o -j FILE, version 1", {program, "-o", "-j", json}, {}},
        {"sqlite3: the feed's figures in one scan", {"sqlite3", "-readonly", db, feed_scan}, {}}};
    report("feed over a database not yet migrated (for the record)", &old, runs, dat, entries);
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
