// A schema step of a large history while the board's nodes go on playing:
// NODES nodes each run door after door (quorvel -t DOORk -u DROP -d 60,
// the program directory shared, as on a board) while one more process
// builds the summaries of PLAYS plays whole:
// - migrate: the history is of version 1; the nodes' first door run makes
//   the tables of the schema, and quorvel -o -j FILE (a view, which folds
//   everything waiting) builds them;
// - repair: the history is of this schema with its summaries empty and a
//   trigger dropped; quorvel --check --repair rebuilds them.
// When the builder is done, every node's door runs must each have counted
// their use in quorvel.dat and recorded their row in plays (none refused,
// none lost after its busy wait), and --check must find the history whole.
// Shown: the builder's time, each node's runs and the longest of them.
//
// - idle: no builder, the nodes alone for ten seconds (their times for
//   comparison).
//
// Usage: bench_nodes [PLAYS [NODES [migrate|repair|idle]]]
//        (defaults 10000000, 8, migrate; exit status 1 on a lost row)
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

const int DOORS = 1000;
const int CALLERS = 5000;
const int NODE_BASE = 100;  // the nodes' numbers, above those of the made plays

void fail(const std::string &what) {
    std::fprintf(stderr, "bench_nodes: %s\n", what.c_str());
    std::exit(2);
}

void exec_sql(sqlite3 *db, const std::string &sql) {
    char *error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        fail(std::string(error != nullptr ? error : "sqlite3_exec") + " in " + sql.substr(0, 60));
    }
}

// A version-1 history of plays over the year before now: 1,000 doors (the
// first busiest), 5,000 callers, nodes 1 to 16.
void history_make(const std::string &path, long long plays) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        fail("cannot make " + path);
    }
    long long now = static_cast<long long>(time(nullptr));
    long long year = 365LL * 86400;
    exec_sql(db,
             "PRAGMA journal_mode = WAL; CREATE TABLE plays(at INTEGER, tag TEXT, node INTEGER, "
             "user_number INTEGER, user_name TEXT, seconds INTEGER); CREATE INDEX plays_at ON "
             "plays(at); PRAGMA user_version = 1; BEGIN;");
    exec_sql(db, "WITH RECURSIVE i(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM i WHERE k < " +
                     std::to_string(plays) + " - 1), r AS (SELECT k, abs(random()) % " +
                     std::to_string(CALLERS) + " AS u, abs(random()) % " + std::to_string(DOORS) +
                     " AS a, abs(random()) % " + std::to_string(DOORS) +
                     " AS b FROM i) INSERT INTO plays SELECT " + std::to_string(now - year) +
                     " + k * " + std::to_string(year) + " / " + std::to_string(plays) +
                     ", 'DOOR' || (a * b / " + std::to_string(DOORS) +
                     "), 1 + k % 16, u + 1, 'Caller ' || u, 10 + k % 3600 FROM r");
    exec_sql(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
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
        int32_t count = 2 * (DOORS - i);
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

// The use count of tag in the entry file at path.
long long count_of(const std::string &path, const std::string &tag) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fail("cannot read " + path);
    }
    char rec[68];
    long long count = -1;
    while (std::fread(rec, 1, sizeof rec, f) == sizeof rec) {
        if (std::strncmp(rec, tag.c_str(), 21) == 0) {
            int32_t c = 0;
            std::memcpy(&c, rec + 64, 4);
            count = c;
        }
    }
    std::fclose(f);
    return count;
}

// One whole run: its exit status (-1 when it did not exit), what it wrote
// on stderr appended to *told, its milliseconds in *ms.
int run_once(const std::vector<std::string> &args, std::string *told, double *ms) {
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    int pipefd[2];
    if (pipe(pipefd) != 0) {
        fail("no pipe");
    }
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) {
        told->append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Node {
    std::string drop;
    std::string tag;
    long long before = 0;  // the tag's count before the first run
    long long runs = 0;
    long long told_runs = 0;  // runs that said something (a note, a refusal)
    std::vector<double> ms;
    std::string told;
};

void node_loop(Node *node, const std::string &program, const std::atomic<bool> *done) {
    while (!done->load()) {
        double ms = 0;
        std::string told;
        int status = run_once({program, "-t", node->tag, "-u", node->drop, "-d", "60"}, &told, &ms);
        node->runs++;
        node->ms.push_back(ms);
        // A note (a trigger missing until the repair made it, the log grown
        // while the builder read) ends the run with status 3 and its row in:
        // what counts is the row and the count, looked at in the end.
        if (status != 0 || !told.empty()) {
            node->told_runs++;
            if (node->told.size() < 600) {
                node->told += told;
            }
        }
    }
}

long long number_of(sqlite3 *db, const std::string &sql) {
    sqlite3_stmt *st = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    long long plays = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 10000000;
    int nodes = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 8;
    std::string mode = argc > 3 ? argv[3] : "migrate";
    if (plays < 1 || nodes < 1 || nodes > 99 ||
        (mode != "migrate" && mode != "repair" && mode != "idle")) {
        fail("usage: bench_nodes [PLAYS [NODES [migrate|repair|idle]]]");
    }
    char scratch[] = "/tmp/bench_nodes.XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
        fail("no scratch directory");
    }
    const std::string dir = std::string(scratch) + "/";
    const std::string program = dir + "quorvel";
    const std::string db_path = dir + "quorvel.db";
    const std::string dat = dir + "quorvel.dat";
    if (std::system(("cp '" QUORVEL_BIN "' '" + program + "'").c_str()) != 0) {
        fail("cannot copy " QUORVEL_BIN);
    }
    put_file(dat, entry_file());
    std::fprintf(stderr, "bench_nodes: making %lld plays ...\n", plays);
    history_make(db_path, plays);
    std::vector<Node> all(static_cast<size_t>(nodes));
    for (int k = 0; k < nodes; k++) {
        Node &node = all[static_cast<size_t>(k)];
        // Each node its own directory for its drop file, as a board has.
        std::string node_dir = dir + "node" + std::to_string(k);
        mkdir(node_dir.c_str(), 0755);
        node.drop = node_dir + "/DOOR32.SYS";
        node.tag = "DOOR" + std::to_string(k * 7);
        put_file(node.drop, "2\r\n1234\r\n38400\r\nBoard\r\n" + std::to_string(9000 + k) +
                                "\r\nNode Player " + std::to_string(k) + "\r\nPlayer" +
                                std::to_string(k) + "\r\n100\r\n60\r\n1\r\n" +
                                std::to_string(NODE_BASE + k) + "\r\n");
    }
    std::vector<std::string> build = {program, "-o", "-j", dir + "feed.json"};
    if (mode == "repair") {
        // Migrated by a door run, then its summaries emptied and a trigger
        // dropped, as a sysop's slip would leave them: --repair builds all.
        std::string told;
        double ms = 0;
        if (run_once({program, "-t", "DOOR999"}, &told, &ms) != 0) {
            fail("the first door run failed: " + told);
        }
        sqlite3 *db = nullptr;
        sqlite3_open(db_path.c_str(), &db);
        exec_sql(db, "DROP TRIGGER plays_delete");
        sqlite3_close(db);
        build = {program, "--check", "--repair"};
    }
    for (Node &node : all) {
        node.before = count_of(dat, node.tag);
    }
    long long rows_before = plays + (mode == "repair" ? 1 : 0);
    if (mode == "idle") {
        // Built first, so that the nodes run on a history in its steady state.
        std::string told;
        double ms = 0;
        if (run_once({program, "-t", "DOOR999"}, &told, &ms) != 0 ||
            run_once(build, &told, &ms) != 0) {
            fail("the history could not be built: " + told);
        }
        rows_before++;
    }
    std::atomic<bool> done(false);
    std::vector<std::thread> threads;
    for (Node &node : all) {
        threads.emplace_back(node_loop, &node, program, &done);
    }
    // The nodes' first runs migrate a version-1 history; the builder starts
    // once they are under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string told;
    double build_ms = 0;
    // idle: the nodes alone for ten seconds, for the runs' times without
    // a builder.
    int built = 0;
    if (mode == "idle") {
        std::this_thread::sleep_for(std::chrono::seconds(10));
    } else {
        built = run_once(build, &told, &build_ms);
    }
    done = true;
    for (std::thread &t : threads) {
        t.join();
    }
    std::printf("%s of %lld plays with %d nodes playing: %.1f s, status %d\n", mode.c_str(), plays,
                nodes, build_ms / 1000, built);
    if (!told.empty() && mode == "migrate") {
        std::printf("  the builder said: %s", told.c_str());
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        fail("cannot open the history");
    }
    long long lost = 0;
    long long runs = 0;
    double longest = 0;
    for (int k = 0; k < nodes; k++) {
        Node &node = all[static_cast<size_t>(k)];
        long long rows = number_of(
            db, "SELECT count(*) FROM plays WHERE node = " + std::to_string(NODE_BASE + k));
        long long counted = count_of(dat, node.tag) - node.before;
        std::vector<double> ms = node.ms;
        std::sort(ms.begin(), ms.end());
        double max = ms.empty() ? 0 : ms.back();
        longest = std::max(longest, max);
        std::printf(
            "  node %d: %lld runs, %lld counted, %lld rows, %lld told something; run "
            "median %.0f ms, longest %.0f ms\n",
            NODE_BASE + k, node.runs, counted, rows, node.told_runs,
            ms.empty() ? 0 : ms[ms.size() / 2], max);
        if (!node.told.empty()) {
            std::printf("    it said: %s", node.told.c_str());
        }
        lost += (node.runs - rows) + (node.runs - counted);
        runs += node.runs;
    }
    long long total = number_of(db, "SELECT count(*) FROM plays");
    sqlite3_close(db);
    std::string check_told;
    double check_ms = 0;
    int check = run_once({program, "--check"}, &check_told, &check_ms);
    std::printf("  plays %lld (expected %lld); --check status %d; longest door run %.0f ms\n",
                total, rows_before + runs, check, longest);
    bool whole = lost == 0 && total == rows_before + runs && check == 0 && built == 0;
    std::printf("%s\n", whole ? "every count and every row there" : "ROWS OR COUNTS LOST");
    std::system(("rm -rf '" + dir + "'").c_str());
    return whole ? 0 : 1;
}
