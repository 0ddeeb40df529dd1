// The store under one lock held across many calls, where it reads the entry
// file once and works on its image, against the same calls each taking the
// lock on its own: every result and the file after every call must agree.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "harness/fixture.h"
#include "harness/process.h"
#include "store/internal.h"
#include "store/store.h"

namespace {

// What one call gave, as text, and the entry file after it.
struct Step {
    std::string result;
    std::string file;
};

std::string entry_text(const GameEntry &e) {
    return std::string(e.tag) + "/" + e.display + "/" + std::to_string(e.count);
}

GameEntry make_entry(const std::string &tag, const std::string &display, int32_t count) {
    GameEntry e;
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.tag, sizeof e.tag, "%s", tag.c_str());
    std::snprintf(e.display, sizeof e.display, "%s", display.c_str());
    e.count = count;
    return e;
}

// One call picked by op (0 to 12) with arguments from arg; its result.
std::string call(unsigned op, unsigned arg) {
    const std::string tag = "t" + std::to_string(arg % 7);
    const int index = static_cast<int>(arg % 9) - 1;
    Failure failure = {};
    GameEntry e = make_entry("", "", 0);
    switch (op) {
    case 0:
        return std::to_string(record_read(&e, index)) + " " + entry_text(e);
    case 1:
        return std::to_string(record_count());
    case 2: {
        int at = record_find(tag.c_str(), &e);
        return std::to_string(at) + " " + entry_text(e);
    }
    case 3:
        return std::to_string(counts_sum()) + " " + std::to_string(counts_total());
    case 4: {
        EntryList list;
        std::string text = entries_load(&list) ? "file" : "none";
        for (const EntryRow &row : list.rows) {
            text +=
                " " + std::string(row.tag) + "/" + row.display + "/" + std::to_string(row.count);
        }
        return text + " total " + std::to_string(list.total);
    }
    case 5:
        return std::to_string(entry_count_use(tag.c_str(), &failure));
    case 6: {
        // Writes past the end too, over a partial record and beyond it.
        GameEntry w = make_entry(tag, "written", static_cast<int32_t>(arg));
        return std::to_string(record_write(&w, static_cast<int>(arg % 12) - 1, &failure));
    }
    case 7:
        return std::to_string(entry_add_default(&failure));
    case 8:
        return std::to_string(entries_sort(&failure));
    case 9:
        return std::to_string(counts_reset(&failure));
    case 10:
        return std::to_string(entry_delete(index, &failure));
    case 11: {
        GameEntry shown = make_entry(tag, "door " + tag, 0);
        GameEntry value = make_entry("new", "changed", static_cast<int32_t>(arg) - 50);
        GameEntry written = make_entry("", "", 0);
        int at = entry_update(index, &shown, static_cast<EntryField>(arg % 4), &value, &written,
                              &failure);
        return std::to_string(at) + " " + entry_text(written);
    }
    default: {
        GameEntry shown = make_entry(tag, "door " + tag, 0);
        return std::to_string(entry_delete_shown(index, &shown, &failure));
    }
    }
}

// An entry file of up to 12 doors with repeated tags and a partial record
// now and then, or none at all.
std::string start_file(std::mt19937 *rng) {
    if ((*rng)() % 8 == 0) {
        return "";
    }
    std::string bytes;
    size_t n = (*rng)() % 12;
    for (size_t i = 0; i < n; i++) {
        std::string tag = "t" + std::to_string((*rng)() % 7);
        bytes += record_bytes(tag, "door " + tag, static_cast<int32_t>((*rng)() % 9) - 2);
    }
    return bytes + std::string((*rng)() % 3 == 0 ? (*rng)() % 68 : 0, 'p');
}

std::vector<Step> run_calls(const std::string &dir, const std::string &file,
                            const std::vector<unsigned> &ops, bool one_lock) {
    std::string path = dir + "quorvel.dat";
    unlink(path.c_str());
    unlink((dir + "quorvel.dat.tmp").c_str());
    if (!file.empty()) {
        write_file(path, file);
    }
    EXPECT_TRUE(store_open(dir.c_str()));
    if (one_lock) {
        store_lock_exclusive();
    }
    std::vector<Step> steps;
    for (size_t i = 0; i + 1 < ops.size(); i += 2) {
        std::string result = call(ops[i], ops[i + 1]);
        steps.push_back({result, file_exists(path) ? read_file(path) : "(no file)"});
    }
    if (one_lock) {
        store_unlock();
    }
    return steps;
}

// The descriptors this process has open.
int open_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    // One thread: readdir is fine (readdir_r is deprecated).
    // cppcheck-suppress readdirCalled
    while (readdir(d) != nullptr) {
        n++;
    }
    closedir(d);
    return n;
}

TEST(StoreImage, CallsUnderOneLockMatchCallsLockedEachOnItsOwn) {
    ScratchDir dir;
    std::mt19937 rng(4242);
    const int fds = open_fds();
    for (int round = 0; round < 150; round++) {
        std::string file = start_file(&rng);
        std::vector<unsigned> ops;
        for (int i = 0; i < 12; i++) {
            ops.push_back(rng() % 13);
            ops.push_back(rng() % 100);
        }
        std::vector<Step> alone = run_calls(dir.path(), file, ops, false);
        std::vector<Step> held = run_calls(dir.path(), file, ops, true);
        ASSERT_EQ(alone.size(), held.size());
        for (size_t i = 0; i < alone.size(); i++) {
            std::string what = "round " + std::to_string(round) + ", call " + std::to_string(i) +
                               " (op " + std::to_string(ops[2 * i]) + ", arg " +
                               std::to_string(ops[2 * i + 1]) + ")";
            ASSERT_EQ(held[i].result, alone[i].result) << what;
            ASSERT_EQ(escape_bytes(held[i].file), escape_bytes(alone[i].file)) << what;
        }
        // The file kept open under the lock is closed with it.
        ASSERT_EQ(open_fds(), fds) << "round " << round;
    }
}

// What another copy writes after the lock is let go is what the next call
// sees: the image ends with the lock.
TEST(StoreImage, UnlockForgetsTheFile) {
    EntryDir dir;
    ASSERT_TRUE(store_open(dir.path().c_str()));
    dir.put({{"A", "Alpha", 1}});
    store_lock_exclusive();
    EXPECT_EQ(record_count(), 1);
    store_unlock();
    dir.put({{"A", "Alpha", 1}, {"B", "Beta", 2}});
    store_lock_shared();
    EXPECT_EQ(record_count(), 2);
    GameEntry e;
    ASSERT_EQ(record_read(&e, 1), 1);
    EXPECT_STREQ(e.tag, "B");
    store_unlock();
}

}  // namespace
