// Runs killed at random moments while other copies count: a reset (-r) and
// a delete in the sysop editor. Afterwards the tally holds every entry
// exactly once in whole records and no completed use is lost. Door runs
// (-t) and rebuilds (-o) killed at random moments are in
// store_concurrency_test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "driver/driver.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/pty.h"

namespace {

const int ENTRIES = 10;
const std::string MENU_PROMPT =
    "\x1b[1;34;40mCommand (\x1b[1;37;40m?=Help, Q=Quit\x1b[1;34;40m): \x1b[1;37;40m";

std::string tag(int i) {
    return "D" + std::to_string(i);
}

// The entry file as counts by tag, after checking that it holds whole
// records and no tag twice.
std::map<std::string, int64_t> tally(const std::string &path) {
    std::string bytes = read_file(path);
    EXPECT_EQ(bytes.size() % 68, 0u) << "a partial record";
    std::map<std::string, int64_t> counts;
    for (const Entry &d : parse_records(bytes)) {
        EXPECT_EQ(counts.count(d.tag), 0u) << "twice: " << d.tag;
        counts[d.tag] = d.count;
    }
    return counts;
}

// Resets killed at random moments among door runs, some of them killed too.
// Before each batch every door has a count of 1000 or more, far above what
// one batch can add, so each door's count afterwards tells whether a reset
// took effect: at most the uses started in the batch if it did, at least
// the old count plus the uses completed if it did not. All doors must tell
// the same story, since a reset is all or nothing.
TEST(FaultsKilled, SlowResetKilledAtRandomMomentsIsAllOrNothing) {
    const int BATCHES = 24, RESETS = 2, COUNTS = 12;
    ProgramDir dir;
    const std::string &program = dir.program;
    std::mt19937 rng(7);
    int reset_batches = 0, kept_batches = 0;
    for (int batch = 0; batch < BATCHES; batch++) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        std::vector<Entry> entries;
        for (int i = 0; i < ENTRIES; i++) {
            entries.push_back({tag(i), "Door " + std::to_string(i), 1000 + 10 * (ENTRIES - i)});
        }
        dir.put(entries);
        struct Run {
            pid_t pid;
            int door;  // -1 for a reset
            std::chrono::steady_clock::time_point kill_at;
        };
        std::vector<Run> runs;
        auto now = std::chrono::steady_clock::now();
        for (int i = 0; i < RESETS + COUNTS; i++) {
            int door = i < RESETS ? -1 : static_cast<int>(rng() % ENTRIES);
            std::vector<std::string> args = {"-r"};
            if (door >= 0) {
                args = {"-t", tag(door)};
            }
            // Resets die within 6 ms; half the door runs are left to finish.
            int window = door < 0 ? 6000 : (rng() % 2 ? 6000 : 1000000);
            runs.push_back({spawn_program(program, args), door,
                            now + std::chrono::microseconds(rng() % window)});
        }
        std::vector<Run> by_time = runs;
        std::sort(by_time.begin(), by_time.end(),
                  [](const Run &a, const Run &b) { return a.kill_at < b.kill_at; });
        for (const Run &run : by_time) {
            if (run.kill_at - now > std::chrono::milliseconds(100)) {
                break;  // left to finish
            }
            std::this_thread::sleep_until(run.kill_at);
            kill(run.pid, SIGKILL);
        }
        std::map<std::string, int64_t> started, completed;
        bool reset_completed = false;
        for (const Run &run : runs) {
            int status = wait_status(run.pid);
            ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
            if (run.door < 0) {
                reset_completed |= status == 0;
            } else {
                started[tag(run.door)]++;
                completed[tag(run.door)] += status == 0;
            }
        }
        std::map<std::string, int64_t> counts = tally(dir.file("quorvel.dat"));
        ASSERT_EQ(counts.size(), static_cast<size_t>(ENTRIES));
        int reset_doors = 0;
        for (const Entry &d : entries) {
            int64_t count = counts[d.tag];
            if (count <= started[d.tag]) {
                reset_doors++;
            } else {
                EXPECT_GE(count, d.count + completed[d.tag]) << d.tag << ": a use was lost";
                EXPECT_LE(count, d.count + started[d.tag]) << d.tag;
            }
        }
        EXPECT_TRUE(reset_doors == 0 || reset_doors == ENTRIES) << reset_doors << " doors reset";
        if (reset_completed) {
            EXPECT_EQ(reset_doors, ENTRIES) << "a completed reset did not take effect";
        }
        (reset_doors == ENTRIES ? reset_batches : kept_batches)++;
    }
    std::printf("%d batches reset, %d kept their counts\n", reset_batches, kept_batches);
    // A run after all this works over whatever a killed run left behind.
    RunResult r = run_program(program, program, {"-t", tag(0)});
    EXPECT_EQ(r.status, 0);
}

// The sysop deletes an entry in the editor and the editor is killed at a
// random moment from right after the Enter of the Delete prompt, while door
// runs count. Every door run completes, so each door still there holds its
// old count plus every use of it; the deleted door is gone or still whole.
TEST(FaultsKilled, SlowEditorKilledDuringADelete) {
    const int ROUNDS = 24, COUNTS = 8;
    ProgramDir dir;
    const std::string &program = dir.program;
    std::mt19937 rng(11);
    int gone = 0;
    for (int round = 0; round < ROUNDS; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Entry> entries;
        for (int i = 0; i < ENTRIES; i++) {
            entries.push_back({tag(i), "Door " + std::to_string(i), 100 * (ENTRIES - i)});
        }
        // A temporary file left by the last killed round stays: the next
        // rewrite must not take it in.
        dir.put(entries);
        PtySession editor;
        ASSERT_TRUE(editor.start(program, {"-e"}, dir.path()));
        ASSERT_TRUE(editor.expect(MENU_PROMPT));  // listed before any door run began
        ASSERT_TRUE(editor.wait_for_input());
        std::map<std::string, int64_t> uses;
        std::vector<std::pair<pid_t, std::string>> runs;
        for (int i = 0; i < COUNTS; i++) {
            std::string t = tag(static_cast<int>(rng() % ENTRIES));
            uses[t]++;
            runs.push_back({spawn_program(program, {"-t", t}), t});
        }
        int number = 1 + static_cast<int>(rng() % ENTRIES);
        std::string deleted = entries[number - 1].tag;
        editor.send("d");
        ASSERT_TRUE(editor.expect("Delete which? (1-10): "));
        ASSERT_TRUE(editor.wait_for_input());
        editor.send(std::to_string(number) + "\n");
        int delay_us = round % 4 == 0 ? 0 : static_cast<int>(rng() % 4000);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        kill(editor.pid(), SIGKILL);
        EXPECT_EQ(editor.wait_exit(), 128 + SIGKILL);
        // A run of the deleted door that came to count after the delete finds
        // no door of that tag (status 2); every other run counts its use.
        bool found_deleted = false;
        for (const auto &run : runs) {
            int status = wait_status(run.first);
            if (run.second == deleted && status == EXIT_REFUSED) {
                found_deleted = true;
            } else {
                EXPECT_EQ(status, 0) << run.second;
            }
        }
        std::map<std::string, int64_t> counts = tally(dir.file("quorvel.dat"));
        gone += counts.count(deleted) == 0;
        EXPECT_TRUE(!found_deleted || counts.count(deleted) == 0)
            << "a run found no " << deleted << " but it is still there";
        EXPECT_GE(counts.size(), static_cast<size_t>(ENTRIES - 1));
        for (const Entry &d : entries) {
            if (counts.count(d.tag) == 0) {
                EXPECT_EQ(d.tag, deleted) << "a door that was not deleted is gone";
                continue;
            }
            EXPECT_EQ(counts[d.tag], d.count + uses[d.tag]) << d.tag;
        }
    }
    std::printf("the deleted door was gone in %d of %d rounds\n", gone, ROUNDS);
}

}  // namespace
