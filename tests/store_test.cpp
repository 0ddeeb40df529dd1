// The entry file and its operations, in-process on scratch directories.
#include "store/store.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include "harness/fixture.h"
#include "harness/process.h"
#include "store/internal.h"

namespace {

// Ties the store to a scratch directory for each test. The store functions take no directory of
// their own, so the store_open in SetUp is what points them at dir; if it fails, gtest skips the
// test body. Tests then lay down bytes through dir, call the store, and compare the file's raw
// bytes as well as the results.
class Store : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(store_open(dir.path().c_str()));
    }
    // Where sort and delete build their new copy of the entry file. Tests look here for leftovers,
    // plant a stale file, or block the path with a directory.
    std::string temp_file() const {
        return dir.file("quorvel.dat.tmp");
    }

    EntryDir dir;
};

TEST_F(Store, PartialTrailingRecordIsNoEntryAndIsOverwritten) {
    dir.put({{"A", "Alpha", 1}, {"B", "Beta", 2}}, std::string(14, 'x'));  // 150 bytes
    EXPECT_EQ(record_count(), 2);
    GameEntry e;
    EXPECT_EQ(record_read(&e, 2), 0);
    EXPECT_EQ(record_read(&e, -1), 0);
    e = GameEntry{};
    std::snprintf(e.tag, sizeof e.tag, "C");
    e.count = 7;
    EXPECT_EQ(record_write(&e, 2, nullptr), 1);
    std::string bytes = read_file(dir.dat());
    ASSERT_EQ(bytes.size(), 204u);
    EXPECT_EQ(bytes.substr(136), record_bytes("C", "", 7));
    Failure failure = {};
    EXPECT_EQ(record_write(&e, -1, &failure), 0);
    EXPECT_EQ(failure.error, 0);  // a negative index is no failure to report
}

TEST_F(Store, WriteBeyondEndFillsWithZeroBytesAndNeverTruncates) {
    dir.put({{"A", "Alpha", 1}, {"B", "Beta", 2}, {"C", "Gamma", 3}});
    GameEntry e{};
    std::snprintf(e.tag, sizeof e.tag, "Z");
    // Rewriting the first record must leave B and C behind it; opening the file with truncation
    // would lose them.
    ASSERT_EQ(record_write(&e, 0, nullptr), 1);
    EXPECT_EQ(dir.tags(), (std::vector<std::string>{"Z", "B", "C"}));
    // With three records, index 4 skips index 3. The gap, bytes 204 to 271, must read as zero
    // bytes, and the file grows to 5 * 68 = 340.
    ASSERT_EQ(record_write(&e, 4, nullptr), 1);
    std::string bytes = read_file(dir.dat());
    ASSERT_EQ(bytes.size(), 5u * 68);
    EXPECT_EQ(bytes.substr(size_t{3} * 68, 68), std::string(68, '\0'));
}

TEST_F(Store, MissingFileReadsAsEmpty) {
    GameEntry e;
    EXPECT_EQ(record_read(&e, 0), 0);
    EXPECT_EQ(record_count(), 0);
    EXPECT_EQ(record_find("A", nullptr), -1);
    EXPECT_EQ(counts_total(), 0);
    EntryList list;
    // False distinguishes a missing file from a loaded one; the list is still usable, with no
    // rows.
    EXPECT_FALSE(entries_load(&list));
    EXPECT_TRUE(list.rows.empty());
    // Having nothing to sort or reset counts as success, and neither call may create the file as a
    // side effect.
    EXPECT_TRUE(entries_sort(nullptr));
    EXPECT_TRUE(counts_reset(nullptr));
    EXPECT_FALSE(file_exists(dir.dat()));
}

TEST_F(Store, FindReturnsFirstExactMatch) {
    // The neighbours are there to catch a loose comparison: "a" would match if case were ignored,
    // "AB" if a prefix were enough. The second "A" shows that the earlier of two duplicates wins.
    dir.put({{"a", "lower", 1}, {"A", "first", 2}, {"A", "second", 3}, {"AB", "longer", 4}});
    GameEntry found{};
    EXPECT_EQ(record_find("A", &found), 1);
    EXPECT_STREQ(found.display, "first");
    EXPECT_EQ(record_find("nope", &found), -1);
    EXPECT_STREQ(found.display, "first");  // left as it was
    EXPECT_EQ(record_find("", nullptr), -1);
}

TEST_F(Store, TextsWithoutZeroByteEndAtTheirFieldLength) {
    // Both text fields are filled to their last byte with no terminator, and only the count is
    // zeroed. The reader has to supply the ends itself, or strlen would run from the tag on into
    // the display text.
    std::string rec(68, 'T');
    std::memset(&rec[64], 0, 4);
    write_file(dir.dat(), rec);
    GameEntry e;
    ASSERT_EQ(record_read(&e, 0), 1);
    EXPECT_EQ(std::strlen(e.tag), 20u);
    EXPECT_EQ(std::strlen(e.display), 40u);
    EXPECT_EQ(record_find(std::string(20, 'T').c_str(), nullptr), 0);
}

TEST_F(Store, CountsAreLittleEndianAndTotalsNeverOverflow) {
    // The sum is 2 * 2147483647 - 5 = 4294967289, too large for 32 bits. counts_sum gives it in
    // full, while counts_total stops at INT32_MAX; the second file checks the same stop at
    // INT32_MIN.
    dir.put({{"A", "a", INT32_MAX}, {"B", "b", INT32_MAX}, {"C", "c", -5}});
    std::string bytes = read_file(dir.dat());
    EXPECT_EQ(bytes.substr(64, 4), std::string("\xff\xff\xff\x7f", 4));
    EXPECT_EQ(counts_sum(), 2LL * INT32_MAX - 5);
    EXPECT_EQ(counts_total(), INT32_MAX);
    dir.put({{"A", "a", INT32_MIN}, {"B", "b", -1}});
    EXPECT_EQ(counts_total(), INT32_MIN);
}

TEST_F(Store, CountUseRaisesOneAndStopsAtTheLargestCount) {
    dir.put({{"A", "Alpha", 1}, {"B", "Beta", INT32_MAX}});
    EXPECT_EQ(entry_count_use("A", nullptr), 1);
    // A count already at its largest still returns 1: the result says the tag was found, not that
    // the number changed. One more step would wrap it to a negative count.
    EXPECT_EQ(entry_count_use("B", nullptr), 1);
    EXPECT_EQ(entry_count_use("C", nullptr), 0);
    std::vector<Entry> entries = dir.stored();
    EXPECT_EQ(entries[0].count, 2);
    EXPECT_EQ(entries[1].count, INT32_MAX);
    EXPECT_EQ(entries[0].display, "Alpha");
}

// A use that cannot be counted for want of the lock is a failure (-1),
// not a tag missing from the list (0).
TEST_F(Store, CountUseWithoutTheLockIsAFailure) {
    dir.put({{"A", "Alpha", 1}});
    ASSERT_EQ(mkdir(dir.file("quorvel.lock").c_str(), 0755), 0);
    Failure failure = {};
    EXPECT_EQ(entry_count_use("A", &failure), -1);
    EXPECT_EQ(failure.error, EISDIR);
    EXPECT_EQ(dir.stored()[0].count, 1);
}

// An edit whose write fails leaves what the editor shows as it was: a
// user who may take the lock but not write the entry file renames a door.
TEST_F(Store, UpdateThatCannotBeWrittenLeavesTheShownEntry) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "switching to another user needs root";
    }
    dir.put({{"A", "Alpha", 1}});
    ASSERT_EQ(entry_count_use("A", nullptr), 1);  // makes the lock file
    ASSERT_EQ(chown(dir.file("quorvel.lock").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.dat().c_str(), 0644), 0);
    pid_t child = spawn_function([] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            return 126;
        }
        GameEntry shown = {};
        std::snprintf(shown.tag, sizeof shown.tag, "A");
        std::snprintf(shown.display, sizeof shown.display, "Alpha");
        shown.count = 2;
        GameEntry value = shown;
        std::snprintf(value.display, sizeof value.display, "Renamed");
        GameEntry written = shown;
        Failure failure = {};
        int at = entry_update(0, &shown, FIELD_DISPLAY, &value, &written, &failure);
        if (at != 0 || failure.error != EACCES) {
            return 2;
        }
        return std::strcmp(written.display, "Alpha") == 0 ? 0 : 3;
    });
    EXPECT_EQ(wait_status(child), 0) << "2: not refused as EACCES; 3: shows the name not written";
    EXPECT_EQ(dir.stored()[0].display, "Alpha");
}

// A tag is one door's: a new tag that another entry has is refused and
// nothing is written; in a file that already holds a tag twice, only the
// first entry with it owns it (door runs count that one).
TEST_F(Store, TagAnotherEntryHasIsRefusedAndTheFirstOwnsATag) {
    struct Case {
        int index;
        const char *tag;
        int taken;
        bool owner;
        std::vector<std::string> after;
    } cases[] = {
        {1, "LORD", 0, true, {"LORD", "BRE", "LORD"}},    // another's tag: refused
        {1, "lord", -1, true, {"LORD", "lord", "LORD"}},  // another case is another tag
        {2, "BRE", 1, false, {"LORD", "BRE", "LORD"}},    // a later duplicate, refused all the same
        {2, "TW", -1, false, {"LORD", "BRE", "TW"}},      // a later duplicate owns no plays
        {0, "TW", -1, true, {"TW", "BRE", "LORD"}},       // the first with a tag owns it
        {0, "LORD", -1, true, {"LORD", "BRE", "LORD"}},   // its own tag again: nothing changes
        {2, "LORD", -1, false, {"LORD", "BRE", "LORD"}},  // likewise, for the later one
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        dir.put({{"LORD", "Red Dragon", 5}, {"BRE", "Barren Realms", 3}, {"LORD", "Copy", 1}});
        GameEntry shown;
        ASSERT_EQ(record_read(&shown, c.index), 1);
        GameEntry value = shown;
        std::snprintf(value.tag, sizeof value.tag, "%s", c.tag);
        GameEntry written = {};
        Failure failure = {};
        TagChange change;
        EXPECT_EQ(entry_update(c.index, &shown, FIELD_TAG, &value, &written, &failure, &change),
                  c.index)
            << i;
        EXPECT_EQ(failure.error, 0) << i;
        EXPECT_EQ(change.taken, c.taken) << i;
        EXPECT_EQ(change.owner, c.owner) << i;
        EXPECT_EQ(dir.tags(), c.after) << i;
        EXPECT_EQ(written.tag, std::string(c.taken >= 0 ? "" : c.tag)) << i;
    }
}

TEST_F(Store, SortIsStableHighestFirstAndKeepsTail) {
    dir.put({{"a", "", 5}, {"b", "", 9}, {"c", "", 5}, {"d", "", 12}}, "tail");
    // Sorting puts a new file in place of the old one, so the mode has to be carried over. An
    // unusual mode shows whether it was.
    chmod(dir.dat().c_str(), 0640);
    EXPECT_TRUE(entries_sort(nullptr));
    EXPECT_EQ(dir.tags(), (std::vector<std::string>{"d", "b", "a", "c"}));
    std::string bytes = read_file(dir.dat());
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "tail");
    struct stat st;
    ASSERT_EQ(stat(dir.dat().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(file_exists(temp_file()));
}

std::vector<std::string> tags_of(const EntryList &list) {
    std::vector<std::string> tags;
    for (const EntryRow &row : list.rows) {
        tags.push_back(row.tag);
    }
    return tags;
}

// The list's rows hold the records' fields in file order, a partial record
// left out, with the exact total.
TEST_F(Store, ListHoldsTheRecordsInFileOrder) {
    dir.put({{"a", "Alpha", 5}, {"b", "Beta", 9}, {"c", "Gamma", 5}, {"d", "Delta", 12}}, "tail");
    EntryList list;
    ASSERT_TRUE(entries_load(&list));
    ASSERT_EQ(tags_of(list), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(list.total, 31);
    EXPECT_STREQ(list.rows[2].display, "Gamma");
    EXPECT_EQ(list.rows[2].count, 5);
}

TEST_F(Store, SortedFileIsLeftAlone) {
    for (const auto &entries :
         std::vector<std::vector<Entry>>{{}, {{"a", "", 1}}, {{"a", "", 3}, {"b", "", 3}}}) {
        dir.put(entries);
        struct stat before, after;
        ASSERT_EQ(stat(dir.dat().c_str(), &before), 0);
        entries_sort(nullptr);
        ASSERT_EQ(stat(dir.dat().c_str(), &after), 0);
        // A replaced file would have a new inode. An empty file, a single entry and equal counts
        // are all in order already, so none may cause a rewrite.
        EXPECT_EQ(before.st_ino, after.st_ino) << entries.size() << " entries";
    }
}

// The order that repeated passes of neighbour swaps give, written plainly.
std::string bubble_sorted(std::string bytes) {
    // Rounds down to whole records, so a partial record at the end is never moved.
    size_t n = bytes.size() / 68;
    auto count = [&bytes](size_t i) {
        int32_t c;
        std::memcpy(&c, &bytes[i * 68 + 64], 4);
        return c;
    };
    for (size_t pass = 0; pass < n; pass++) {
        for (size_t j = 0; j + 1 < n; j++) {
            // The strict comparison leaves equal counts where they are, which makes this reference
            // order stable.
            if (count(j) < count(j + 1)) {
                std::string first = bytes.substr(j * 68, 68);
                bytes.replace(j * 68, 68, bytes.substr((j + 1) * 68, 68));
                bytes.replace((j + 1) * 68, 68, first);
            }
        }
    }
    return bytes;
}

TEST_F(Store, SortMatchesNeighbourSwapsOnRandomFiles) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; round++) {
        size_t n = rng() % 40;
        std::string bytes;
        for (size_t i = 0; i < n; i++) {
            // Counts from -1 to 4 over up to 39 records give many ties, which test stability. The
            // extremes mixed in below would break a comparison made by subtracting two counts.
            int32_t count = static_cast<int32_t>(rng() % 6) - 1;
            if (rng() % 10 == 0) {
                count = rng() % 2 ? INT32_MAX : INT32_MIN;
            }
            bytes +=
                record_bytes("t" + std::to_string(i), "d" + std::to_string(rng() % 100), count);
        }
        bytes += std::string(rng() % 68, 'p');
        write_file(dir.dat(), bytes);
        entries_sort(nullptr);
        ASSERT_EQ(read_file(dir.dat()), bubble_sorted(bytes)) << "round " << round;
    }
}

// Files on either side of a scan buffer's worth of records, with and
// without a trailing partial record: every scan sees each record once,
// without the lock (a buffer at a time) and under it (from the image).
TEST_F(Store, ScansAgreeOnEitherSideOfTheirBuffer) {
    for (int n : {int{SCAN_RECORDS} - 1, int{SCAN_RECORDS}, int{SCAN_RECORDS} + 1}) {
        for (size_t tail : {size_t{0}, size_t{33}}) {
            std::string bytes;
            int64_t sum = 0;
            for (int i = 0; i < n; i++) {
                // The tags are unique, so finding the last one takes a scan across the buffer's
                // edge, and a record skipped or seen twice there would change the count or the
                // rows.
                bytes += record_bytes("t" + std::to_string(i), "", i % 7);
                sum += i % 7;
            }
            bytes += std::string(tail, 'p');
            std::string last = "t" + std::to_string(n - 1);
            for (bool held : {false, true}) {
                // Written afresh for each pass, since the sort at the end of the previous one
                // reordered the file.
                write_file(dir.dat(), bytes);
                SCOPED_TRACE(std::to_string(n) + " records, tail " + std::to_string(tail) +
                             (held ? ", held" : ""));
                if (held) {
                    ASSERT_TRUE(store_lock_exclusive());
                }
                EXPECT_EQ(record_count(), n);
                EXPECT_EQ(record_find(last.c_str(), nullptr), n - 1);
                EXPECT_EQ(counts_sum(), sum);
                EntryList list;
                ASSERT_TRUE(entries_load(&list));
                ASSERT_EQ(list.rows.size(), static_cast<size_t>(n));
                EXPECT_EQ(list.rows.back().tag, last);
                EXPECT_EQ(list.total, sum);
                // The sort comes last because the checks above expect the last tag still at index
                // n - 1.
                EXPECT_TRUE(entries_sort(nullptr));
                if (held) {
                    store_unlock();
                }
                EXPECT_EQ(read_file(dir.dat()), bubble_sorted(bytes));
            }
        }
    }
}

// A page of records in one read, across the reads of sixteen records it
// is made of, and what is past the end.
TEST_F(Store, PageOfRecordsEndsAtTheLastWholeRecord) {
    std::vector<Entry> entries;
    for (int i = 0; i < 20; i++) {
        entries.push_back({"t" + std::to_string(i), "d" + std::to_string(i), i});
    }
    dir.put(entries, "partial");
    struct Case {
        int first, count, want;
    };
    // Twenty whole records are stored, so 15 from index 15 gives 5, and 17 from index 3 ends
    // exactly at the last. INT_MAX as the first index catches an int overflow in first + count.
    const Case cases[] = {{0, 15, 15}, {15, 15, 5}, {0, 40, 20}, {3, 17, 17},
                          {20, 15, 0}, {-1, 15, 0}, {0, 0, 0},   {INT_MAX, 15, 0}};
    for (bool held : {false, true}) {
        if (held) {
            ASSERT_TRUE(store_lock_exclusive());
        }
        for (Case c : cases) {
            GameEntry page[40];
            // The fill pattern marks untouched slots; the check after the loop reads the first
            // slot past those returned to see that it still holds the pattern.
            std::memset(page, 0x55, sizeof page);
            int read = records_read(page, c.first, c.count);
            EXPECT_EQ(read, c.want) << c.first << "+" << c.count << (held ? " held" : "");
            EXPECT_FALSE(store_read_failure(nullptr)) << "a read past the end is no failure";
            for (int i = 0; i < read; i++) {
                const Entry &want = entries[static_cast<size_t>(c.first) + static_cast<size_t>(i)];
                EXPECT_EQ(page[i].tag, want.tag);
                EXPECT_EQ(page[i].display, want.display);
                EXPECT_EQ(page[i].count, want.count);
            }
            EXPECT_EQ(static_cast<unsigned char>(page[read].tag[0]), 0x55) << "wrote past the page";
        }
        if (held) {
            store_unlock();
        }
    }
}

TEST_F(Store, ResetClearsEveryCountAndKeepsTheRest) {
    dir.put({{"A", "Alpha", 4}, {"B", "Beta", -2}}, "xyz");
    // Negative counts go to 0 as well, and the three bytes after the last record stay.
    EXPECT_TRUE(counts_reset(nullptr));
    EXPECT_EQ(read_file(dir.dat()), records_bytes({{"A", "Alpha", 0}, {"B", "Beta", 0}}) + "xyz");
}

TEST_F(Store, AddDefaultAppendsAfterTheLastWholeRecord) {
    EXPECT_TRUE(entry_add_default(nullptr));
    EXPECT_EQ(read_file(dir.dat()), record_bytes("NONE", "Nothing", 0));
    EXPECT_EQ(record_count(), 1);
    // The new record starts at byte 68, right after the whole one, and overwrites the 7 stray
    // bytes. Appending at the end of the file instead would put it out of step with the 68-byte
    // records.
    write_file(dir.dat(), record_bytes("A", "Alpha", 3) + "partial");
    EXPECT_TRUE(entry_add_default(nullptr));
    EXPECT_EQ(read_file(dir.dat()),
              record_bytes("A", "Alpha", 3) + record_bytes("NONE", "Nothing", 0));
    EXPECT_EQ(record_count(), 2);
}

// An entry with a tag of its own starts a missing file, goes after the last
// whole record, and is refused, with nothing written, when another entry
// has its tag; a tag that differs in any byte is another tag.
TEST_F(Store, AddTakesOnlyATagNoEntryHas) {
    auto entry_of = [](const char *tag, const char *display) {
        GameEntry e{};
        std::snprintf(e.tag, sizeof e.tag, "%s", tag);
        std::snprintf(e.display, sizeof e.display, "%s", display);
        return e;
    };
    int taken = 7;
    GameEntry a = entry_of("A", "Alpha");
    EXPECT_TRUE(entry_add(&a, &taken, nullptr));
    EXPECT_EQ(taken, -1);
    EXPECT_EQ(read_file(dir.dat()), record_bytes("A", "Alpha", 0));
    write_file(dir.dat(), records_bytes({{"A", "Alpha", 3}, {"B", "Beta", 1}}) + "partial");
    const struct {
        const char *tag;
        int taken;  // -1: added
    } cases[] = {{"B", 1}, {"A", 0}, {"a", -1}, {"B ", -1}};
    std::string want = records_bytes({{"A", "Alpha", 3}, {"B", "Beta", 1}});
    for (const auto &c : cases) {
        GameEntry e = entry_of(c.tag, "New");
        Failure failure = {};
        EXPECT_EQ(entry_add(&e, &taken, &failure), c.taken < 0) << c.tag;
        EXPECT_EQ(taken, c.taken) << c.tag;
        EXPECT_EQ(failure.error, 0) << c.tag;
        want += c.taken < 0 ? record_bytes(c.tag, "New", 0) : "";
    }
    EXPECT_EQ(read_file(dir.dat()), want);  // the first added one over the partial record
}

// The entry file the editor's first use makes is made as every file the
// program makes: never writable by group or others whatever the umask,
// and, made by root, the program directory's owner's, whose door runs
// count into it. In a child: the program directory is the process's own.
TEST_F(Store, FirstEntryFileIsTheProgramDirectorysOwners) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving the directory to another user needs root";
    }
    ASSERT_EQ(chown(dir.path().c_str(), 4242, 4243), 0);
    pid_t child = spawn_function([this] {
        umask(0);
        file_home(dir.path().c_str(), nullptr);
        if (!entry_add_default(nullptr)) {
            return 2;
        }
        struct stat st;
        return stat(dir.dat().c_str(), &st) == 0 && st.st_uid == 4242 && st.st_gid == 4243 &&
                       (st.st_mode & 07777) == FILE_NEW_MODE
                   ? 0
                   : 3;
    });
    EXPECT_EQ(wait_status(child), 0) << "2: not made; 3: of another owner or mode";
}

TEST_F(Store, DeleteClosesUpAndDropsStaleTemporaryFile) {
    dir.put({{"A", "", 1}, {"B", "", 2}, {"C", "", 3}});
    // The stale file holds four records, more than the two that remain after the delete. Writing
    // over it without emptying it first would let old records through into the entry file.
    write_file(temp_file(),
               records_bytes({{"X", "", 9}, {"Y", "", 9}, {"Z", "", 9}, {"W", "", 9}}));
    EXPECT_TRUE(entry_delete(1, nullptr));
    EXPECT_EQ(dir.tags(), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(record_count(), 2);
    EXPECT_FALSE(file_exists(temp_file()));
    EXPECT_TRUE(entry_delete(5, nullptr));  // past the end: nothing happens
    EXPECT_EQ(record_count(), 2);
}

TEST_F(Store, DeletingTheOnlyEntryRemovesTheFile) {
    dir.put({{"A", "", 1}});
    EXPECT_TRUE(entry_delete(0, nullptr));
    // No empty file is left behind; the store then reads as it does before any entry exists.
    EXPECT_FALSE(file_exists(dir.dat()));
    EXPECT_EQ(record_count(), 0);
}

TEST_F(Store, FailedTemporaryFileLeavesEntryFileUntouchedAndReports) {
    // A directory in the temporary file's place cannot be removed or opened
    // as a file, whoever runs the test.
    dir.put({{"A", "", 1}, {"B", "", 5}});
    std::string before = read_file(dir.dat());
    ASSERT_EQ(mkdir(temp_file().c_str(), 0755), 0);
    for (int op = 0; op < 2; op++) {
        Failure failure = {};
        EXPECT_FALSE(op == 0 ? entry_delete(0, &failure) : entries_sort(&failure)) << op;
        EXPECT_EQ(read_file(dir.dat()), before) << op;
        EXPECT_EQ(failure.path, temp_file()) << op;
        EXPECT_NE(failure.error, 0) << op;
    }
}

TEST_F(Store, WriteToUnopenableFileReportsWithFullPath) {
    ASSERT_EQ(mkdir(dir.dat().c_str(), 0755), 0);
    GameEntry e{};
    Failure failure = {};
    EXPECT_EQ(record_write(&e, 0, &failure), 0);
    EXPECT_EQ(failure.path, dir.dat());
    EXPECT_EQ(failure.error, EISDIR);
}

TEST_F(Store, DamagedFileCutAtEveryLength) {
    std::string whole = records_bytes({{"A", "Alpha", 3}, {"B", "Beta", 9}, {"C", "Gamma", 1}});
    // Cuts the file at each length from 0 to 204. At 150 bytes, for example, two whole records
    // remain and sort to B, A, while the 14 bytes left of C must stay at the end unchanged.
    for (size_t len = 0; len <= whole.size(); len++) {
        write_file(dir.dat(), whole.substr(0, len));
        EXPECT_EQ(record_count(), static_cast<int>(len / 68)) << len;
        entries_sort(nullptr);
        std::string after = read_file(dir.dat());
        // Has to stop the test on a mismatch: the offset below is worked out from the size, and a
        // file that shrank could make it wrap around and substr throw.
        ASSERT_EQ(after.size(), len) << len;
        EXPECT_EQ(after.substr(after.size() - len % 68), whole.substr(len - len % 68, len % 68))
            << len;
    }
}

}  // namespace
