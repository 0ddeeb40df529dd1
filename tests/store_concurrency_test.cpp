// Many copies at once, and copies killed at random moments: the tally keeps
// every entry exactly once and loses no completed use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "harness/fixture.h"
#include "harness/process.h"

namespace {

const int ENTRIES = 40;

class Concurrency : public ::testing::Test {
   protected:
    void SetUp() override {
        std::vector<Entry> entries;
        for (int i = 0; i < ENTRIES; i++) {
            entries.push_back({tag(i), "Door number " + std::to_string(i), 0});
        }
        dir.put(entries);
    }
    static std::string tag(int i) {
        return "D" + std::to_string(i);
    }

    // Every tag exactly once, whole records only; the counts by tag.
    std::map<std::string, int64_t> check_tally() {
        std::string bytes = read_file(dir.file("quorvel.dat"));
        EXPECT_EQ(bytes.size() % 68, 0u);
        std::map<std::string, int64_t> counts;
        for (const Entry &d : parse_records(bytes)) {
            EXPECT_EQ(counts.count(d.tag), 0u) << "duplicate " << d.tag;
            counts[d.tag] = d.count;
        }
        EXPECT_EQ(counts.size(), static_cast<size_t>(ENTRIES));
        return counts;
    }

    ProgramDir dir;
    const std::string &program = dir.program;
};

TEST_F(Concurrency, SlowConcurrentDoorRunsLoseNoIncrement) {
    const int ROUNDS = 12, COPIES = 32;
    std::map<std::string, int64_t> expected;
    for (int round = 0; round < ROUNDS; round++) {
        std::vector<pid_t> pids;
        for (int i = 0; i < COPIES; i++) {
            // Uneven counts keep the sort moving entries around.
            int door = (i * i + round) % ENTRIES;
            if (i % 8 == 7) {
                pids.push_back(spawn_program(program, {"-o"}));
                continue;
            }
            expected[tag(door)]++;
            pids.push_back(spawn_program(program, {"-t", tag(door)}));
        }
        for (pid_t pid : pids) {
            ASSERT_EQ(wait_status(pid), 0);
        }
    }
    std::map<std::string, int64_t> counts = check_tally();
    for (int i = 0; i < ENTRIES; i++) {
        EXPECT_EQ(counts[tag(i)], expected[tag(i)]) << tag(i);
    }
    // The bulletins were written whole from one order of the file.
    std::string asc = read_file(dir.file("quorvel.asc"));
    EXPECT_NE(asc.find("Total Door Usage: " + std::to_string(ROUNDS * COPIES * 7 / 8) + "\n"),
              std::string::npos)
        << asc;
}

TEST_F(Concurrency, SlowRunsKilledAtRandomMomentsLoseNothingCompleted) {
    const int RUNS = 320, BATCH = 16;
    std::mt19937 rng(2024);
    int64_t completed = 0, started = 0, killed = 0;
    for (int at = 0; at < RUNS; at += BATCH) {
        // Each run is killed at its own random moment within the first
        // 8 ms after it starts: a whole run takes a few.
        struct Run {
            pid_t pid;
            bool door_run;
            std::chrono::steady_clock::time_point kill_at;
        };
        std::vector<Run> runs;
        for (int i = 0; i < BATCH; i++) {
            bool door_run = rng() % 4 != 0;
            std::vector<std::string> args = {"-o"};
            if (door_run) {
                args = {"-t", tag(static_cast<int>(rng() % ENTRIES))};
            }
            auto now = std::chrono::steady_clock::now();
            runs.push_back({spawn_program(program, args), door_run,
                            now + std::chrono::microseconds(rng() % 8000)});
            started += door_run;
        }
        std::sort(runs.begin(), runs.end(),
                  [](const Run &a, const Run &b) { return a.kill_at < b.kill_at; });
        for (const Run &run : runs) {
            std::this_thread::sleep_until(run.kill_at);
            kill(run.pid, SIGKILL);
        }
        for (const Run &run : runs) {
            int status = wait_status(run.pid);
            ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
            completed += status == 0 && run.door_run;
            killed += status != 0;
        }
        check_tally();
    }
    std::map<std::string, int64_t> counts = check_tally();
    int64_t total = 0;
    for (auto &c : counts) {
        total += c.second;
    }
    std::printf("%lld of %d runs killed; %lld door runs completed of %lld started; tally %lld\n",
                static_cast<long long>(killed), RUNS, static_cast<long long>(completed),
                static_cast<long long>(started), static_cast<long long>(total));
    EXPECT_GT(killed, RUNS / 10);
    EXPECT_GE(total, completed);
    EXPECT_LE(total, started);
    // A later run works normally over whatever a killed one left behind.
    RunResult r = run_program(program, program, {"-t", tag(0)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(check_tally()[tag(0)], counts[tag(0)] + 1);
}

size_t occurrences(const std::string &text, const std::string &piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        n++;
    }
    return n;
}

// A bulletin as a reader may see it: the whole of one, with its head, every
// door once, one total line and the trailer at the end.
bool bulletin_whole(const std::string &text, const std::string &head) {
    const std::string tail = "|PA\n\r";
    return text.compare(0, head.size(), head) == 0 && text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0 &&
           occurrences(text, "Door number ") == ENTRIES &&
           occurrences(text, "Total Door Usage: ") == 1;
}

// Readers loop over both bulletins while 16 copies at a time count uses for
// 20 seconds: every read finds a whole bulletin, old or new, never the new
// head over the old tail.
TEST_F(Concurrency, SlowReadersNeverSeeATornBulletin) {
    const int COPIES = 16;
    const auto SPAN = std::chrono::seconds(20);
    ASSERT_EQ(run_program(program, program, {"-o"}).status, 0);
    std::atomic<bool> done(false);
    std::atomic<long> reads(0), torn(0);
    std::string example;
    auto reader = [&](const std::string &path, const std::string &head, bool keep) {
        while (!done) {
            std::string text = read_file(path);
            reads++;
            if (!bulletin_whole(text, head)) {
                if (torn++ == 0 && keep) {
                    example = text;
                }
            }
        }
    };
    std::thread ansi(reader, dir.file("quorvel.ans"), "\x1b[2J\x1b[1;34mQuorvel/LNX", true);
    std::thread ascii(reader, dir.file("quorvel.asc"), "\n\rQuorvel/LNX", false);
    auto end = std::chrono::steady_clock::now() + SPAN;
    std::mt19937 rng(16);
    int runs = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::vector<pid_t> pids;
        for (int i = 0; i < COPIES; i++) {
            pids.push_back(spawn_program(program, {"-t", tag(static_cast<int>(rng() % ENTRIES))}));
        }
        for (pid_t pid : pids) {
            EXPECT_EQ(wait_status(pid), 0);
        }
        runs += COPIES;
    }
    done = true;
    ansi.join();
    ascii.join();
    std::printf("%d door runs, %ld reads, %ld torn\n", runs, reads.load(), torn.load());
    EXPECT_EQ(torn.load(), 0) << escape_bytes(example);
    EXPECT_GT(reads.load(), 1000);
}

// The length of a whole door run with the feed, as this machine runs one
// now: the median of three, in microseconds. They run in a program
// directory of their own, so that the test's runs still find no history
// and are killed while they make it, too.
long feed_run_us() {
    ProgramDir scratch;
    scratch.put({{"MINES", "Deep Mines", 0}});
    std::vector<double> seconds;
    for (int i = 0; i < 3; i++) {
        RunResult r = run_program(scratch.program, scratch.program,
                                  {"-t", "MINES", "-j", scratch.file("feed.json")});
        EXPECT_EQ(r.status, 0) << r.err;
        seconds.push_back(r.seconds);
    }
    std::sort(seconds.begin(), seconds.end());
    return static_cast<long>(seconds[1] * 1e6);
}

// Runs with the feed killed at random moments, then one more: no temporary
// file of any of them is left, and the feed is whole.
TEST_F(Concurrency, SlowFeedRunsKilledLeaveNoTemporaryFile) {
    const int RUNS = 150, BATCH = 10;
    const std::string feed = dir.file("feed.json");
    std::mt19937 rng(150);
    // Each run is killed at a moment within twice a whole run's length from
    // its own start (at least 12 ms), so that kills land at every stage of
    // it, the feed's write (the last) too, however fast the machine runs
    // now: a few milliseconds when it is quiet, many more under load or a
    // sanitizer.
    const long window_us = std::max(12000L, 2 * feed_run_us());
    int killed = 0;
    for (int at = 0; at < RUNS; at += BATCH) {
        // A thread of its own kills each run, so that no kill waits for the
        // rest of the batch to be spawned, which under load takes longer
        // than a run. The runs are reaped only after every kill: a pid
        // killed is still the run's.
        std::vector<pid_t> pids;
        std::vector<std::thread> killers;
        for (int i = 0; i < BATCH; i++) {
            auto delay = std::chrono::microseconds(rng() % static_cast<unsigned long>(window_us));
            pid_t pid =
                spawn_program(program, {"-t", tag(static_cast<int>(rng() % ENTRIES)), "-j", feed});
            if (pid <= 0) {
                continue;  // told; and kill() must never be given -1
            }
            auto kill_at = std::chrono::steady_clock::now() + delay;
            pids.push_back(pid);
            killers.emplace_back([pid, kill_at] {
                std::this_thread::sleep_until(kill_at);
                kill(pid, SIGKILL);
            });
        }
        for (std::thread &killer : killers) {
            killer.join();
        }
        for (pid_t pid : pids) {
            int status = wait_status(pid);
            ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
            killed += status != 0;
        }
    }
    RunResult r = run_program(program, program, {"-o", "-j", feed});
    EXPECT_EQ(r.status, 0) << r.err;
    std::printf("%d of %d runs killed, each within %.1f ms of its start\n", killed, RUNS,
                window_us / 1000.0);
    EXPECT_GT(killed, RUNS / 10);
    for (const std::string &name : dir.names()) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
    std::string text = read_file(feed);
    EXPECT_EQ(text.substr(text.size() - 4), "]\n}\n") << text;
    check_tally();
}

// The number after key in text (the first one from at), or -1.
long long number_after(const std::string &text, const std::string &key, size_t *at = nullptr) {
    size_t from = at != nullptr ? *at : 0;
    size_t found = text.find(key, from);
    if (found == std::string::npos) {
        return -1;
    }
    if (at != nullptr) {
        *at = found + key.size();
    }
    return std::strtoll(text.c_str() + found + key.size(), nullptr, 10);
}

// Every output of a run comes from one reading of the tally and one of the
// history, whatever other nodes count meanwhile: each run's feed has the
// total its own bulletins show, and with a period the window's total and
// each door's window count agree with its 7-day plays (both of 7 days).
TEST_F(Concurrency, SlowEveryOutputOfARunShowsOneState) {
    const int ROUNDS = 13, COPIES = 16;
    std::mt19937 rng(176);
    int runs = 0, periods = 0;
    for (int round = 0; round < ROUNDS; round++) {
        std::vector<pid_t> pids;
        for (int i = 0; i < COPIES; i++) {
            std::string n = std::to_string(i);
            std::vector<std::string> args = {"-t", tag(static_cast<int>(rng() % ENTRIES)),
                                             "-j", dir.file("feed" + n),
                                             "-a", dir.file("ans" + n),
                                             "-s", dir.file("asc" + n)};
            if (i % 2 == 1) {
                args.insert(args.end(), {"-w", "7"});
            }
            pids.push_back(spawn_program(program, args));
        }
        for (pid_t pid : pids) {
            ASSERT_EQ(wait_status(pid), 0);
        }
        for (int i = 0; i < COPIES; i++) {
            std::string n = std::to_string(i);
            std::string feed = read_file(dir.file("feed" + n));
            long long shown = number_after(read_file(dir.file("asc" + n)), "Total Door Usage: ");
            if (i % 2 == 0) {
                EXPECT_EQ(number_after(feed, "\"total\": "), shown) << feed;
                runs++;
                continue;
            }
            EXPECT_EQ(number_after(feed, "\"window_total\": "), shown) << feed;
            size_t at = 0;
            long long window, week, sum = 0;
            while ((window = number_after(feed, "\"window_count\": ", &at)) >= 0) {
                week = number_after(feed, "\"plays_7d\": ", &at);
                EXPECT_EQ(window, week) << feed;
                sum += window;
            }
            EXPECT_EQ(sum, shown);
            periods++;
        }
    }
    std::printf("%d runs of all time, %d of 7 days compared\n", runs, periods);
}

// A FIFO output whose reader never drains it is written once the run's
// lock is let go: the run waits on its reader alone, and every other node
// counts meanwhile.
TEST_F(Concurrency, AFifoReaderThatNeverDrainsHoldsUpNoOtherNode) {
    std::vector<Entry> many;
    for (int i = 0; i < 1500; i++) {
        many.push_back({tag(i), "Door number " + std::to_string(i), 1});
    }
    dir.put(many);  // a feed of far more than the 64 KiB a pipe holds
    const std::string fifo = dir.file("feed.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // a reader that reads nothing yet
    ASSERT_GE(fd, 0);
    pid_t stuck = spawn_program(program, {"-t", tag(0), "-j", fifo});
    // Until the pipe is full the writer is not blocked yet.
    int pending = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((ioctl(fd, FIONREAD, &pending) != 0 || pending < 65536) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(pending, 65536);
    auto start = std::chrono::steady_clock::now();
    RunResult other = run_program(program, program, {"-t", tag(1)});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_LT(seconds, 10.0);
    std::string feed;
    char buf[65536];
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    while (feed.size() < 4 || feed.compare(feed.size() - 4, 4, "]\n}\n") != 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        feed.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_EQ(wait_status(stuck), 0);
    EXPECT_NE(feed.find("\"rank\": 1500,"), std::string::npos);
    std::map<std::string, int64_t> counts;
    for (const Entry &d : parse_records(read_file(dir.file("quorvel.dat")))) {
        counts[d.tag] = d.count;
    }
    EXPECT_EQ(counts[tag(0)] + counts[tag(1)], 4);
}

}  // namespace
