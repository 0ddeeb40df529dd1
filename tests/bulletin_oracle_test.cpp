// The hand-formatted bulletins against printf: the same lists written by
// the writers and by the printf formats the bulletins were always made
// with, compared byte for byte; and the writers' results when the file
// cannot take the bulletin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bulletin/bulletin.h"
#include "bulletin/internal.h"
#include "driver/driver.h"
#include "harness/allocation_limit.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "report_lines.h"
#include "store/store.h"

namespace {

// ---------------------------------------------------------------------------
// The oracle: every row through snprintf with the bulletins' formats, in a
// row buffer of the old size, cut as it was.

const char CREDIT[] = "Door Game Usage Statistics";

void append_cut(std::string *out, const char *row, int n, int cap) {
    if (n >= 0) {
        out->append(row, static_cast<size_t>(n < cap ? n : cap - 1));
    }
}

std::string oracle_ansi_rule(char junction) {
    std::string j(1, junction);
    return std::string(35, '\xcd') + j + std::string(3, '\xcd') + j + std::string(4, '\xcd') + j +
           std::string(34, '\xcd') + "\n";
}

std::string oracle_ansi(const Report &list, const char *trailer) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "\x1b[2J\x1b[1;34mQuorvel/LNX v1.0, %s\n", CREDIT);
    std::string out = buf + oracle_ansi_rule('\xcb');
    for (const DoorLine &e : list.doors) {
        float pct = bulletin_percentage(e.count, list.total);
        char bar[BAR_CAP];
        bar_build(pct, bar);
        char row[164];
        int n = std::snprintf(row, sizeof row,
                              "\x1b[1;37m%-34.34s \x1b[1;34m%c\x1b[1;33m%3.3d\x1b[1;34m%c%3.0f%%"
                              "\x1b[1;34m%c \x1b[1;31m%s\x1b[1;34m \n",
                              e.display, 0xBA, static_cast<int>(e.count), 0xBA,
                              static_cast<double>(pct), 0xBA, bar);
        append_cut(&out, row, n, sizeof row);
    }
    out += oracle_ansi_rule('\xca');
    std::snprintf(buf, sizeof buf, "\x1b[1;37mTotal Door Usage: \x1b[1;33m%lld\n%s\n\r",
                  static_cast<long long>(list.total), trailer);
    return out + buf;
}

std::string oracle_ascii(const Report &list, const char *trailer) {
    const char *rule =
        "===================================+===+====+=================================\n";
    char buf[512];
    std::snprintf(buf, sizeof buf, "\n\rQuorvel/LNX v1.0, %s\n\n", CREDIT);
    std::string out = std::string(buf) + rule;
    for (const DoorLine &e : list.doors) {
        float pct = bulletin_percentage(e.count, list.total);
        char bar[BAR_CAP];
        bar_build(pct, bar);
        char row[124];
        int n = std::snprintf(row, sizeof row, "%-34.34s |%3.3d|%3.0f%%| %s\n", e.display,
                              static_cast<int>(e.count), static_cast<double>(pct), bar);
        append_cut(&out, row, n, sizeof row);
    }
    out += rule;
    std::snprintf(buf, sizeof buf, "Total Door Usage: %lld\n%s\n\r",
                  static_cast<long long>(list.total), trailer);
    return out + buf;
}

// ---------------------------------------------------------------------------

DoorLine entry(const std::string &display, int32_t count) {
    return door_line("T", display, count);
}

// Where two texts part, with a little of each around it; "" when equal.
std::string difference(const std::string &got, const std::string &want) {
    if (got == want) {
        return "";
    }
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        at++;
    }
    size_t from = at > 60 ? at - 60 : 0;
    return "first difference at byte " + std::to_string(at) + " of " + std::to_string(got.size()) +
           " (printf: " + std::to_string(want.size()) +
           ")\n  got:    " + escape_bytes(got.substr(from, 120)) +
           "\n  printf: " + escape_bytes(want.substr(from, 120));
}

class BulletinOracle : public ::testing::Test {
   protected:
    // Renders both bulletins of list and compares them with the oracle's.
    void check(Report list, const std::string &trailer, const std::string &what) {
        list.listed = list.doors.size();
        list.total_all = list.total;
        std::string ans = rendered(bulletin_ansi, list, trailer.c_str());
        std::string asc = rendered(bulletin_ascii, list, trailer.c_str());
        EXPECT_EQ(difference(ans, oracle_ansi(list, trailer.c_str())), "") << what << ", ANSI";
        EXPECT_EQ(difference(asc, oracle_ascii(list, trailer.c_str())), "") << what << ", ASCII";
    }
};

// Every count from 0 to the total for the totals 1 to 400: every whole
// percentage, every exact half (count 2k+1 of 200 is k.5 %, which goes to
// the even side) and the shares in between.
TEST_F(BulletinOracle, EverySharePercentageOfSmallTotals) {
    for (int64_t total = 1; total <= 400; total++) {
        Report list;
        list.total = total;
        for (int32_t count = 0; count <= total; count++) {
            list.doors.push_back(entry("Door " + std::to_string(count), count));
        }
        check(list, "|PA", "total " + std::to_string(total));
        if (HasFailure()) {
            return;
        }
    }
}

// Counts at and near the 32-bit limits and negative ones, against totals
// of either sign, past 2^31 and at the 64-bit limits.
TEST_F(BulletinOracle, LimitsAndNegativeCounts) {
    const int32_t counts[] = {
        INT32_MIN, INT32_MIN + 1, -1000,         -5,       -1, 0, 1, 2, 3, 5, 999, 1000,
        1001,      99999,         INT32_MAX - 1, INT32_MAX};
    const int64_t totals[] = {0,
                              1,
                              -1,
                              3,
                              7,
                              200,
                              INT32_MAX,
                              static_cast<int64_t>(INT32_MAX) + 1,
                              INT32_MIN,
                              4294967289LL,
                              -8589934592LL,
                              1LL << 40,
                              INT64_MAX,
                              INT64_MIN};
    for (int64_t total : totals) {
        Report list;
        list.total = total;
        for (int32_t count : counts) {
            list.doors.push_back(entry("Count " + std::to_string(count), count));
        }
        check(list, "", "total " + std::to_string(total));
    }
}

// Names as a file may hold them: printf's own codes, bytes 0x80 to 0xFF,
// control bytes, every length up to 40; trailers likewise.
TEST_F(BulletinOracle, NamesAndTrailersAreBytes) {
    const std::string names[] = {"",
                                 "%",
                                 "100%s sure %d %n %%",
                                 "\xba\xcd\xdf\xff\x80\x94",
                                 "tab\there\nnewline\r\x1b[2J",
                                 std::string(33, 'a'),
                                 std::string(34, 'b'),
                                 std::string(35, 'c'),
                                 std::string(40, '\xdb')};
    const std::string trailers[] = {"|PA", "", "%s%d%n", std::string(63, '\xfe'), "\n\r"};
    for (const std::string &trailer : trailers) {
        Report list;
        for (const std::string &name : names) {
            list.doors.push_back(entry(name, 3));
            list.total += 3;
        }
        check(list, trailer, "trailer " + escape_bytes(trailer));
    }
}

// Random lists: counts of every size and sign, totals mostly the exact sum
// and sometimes anything, names of random bytes.
TEST_F(BulletinOracle, RandomLists) {
    std::mt19937_64 rng(20240612);
    auto count = [&rng]() -> int32_t {
        switch (rng() % 5) {
        case 0:
            return static_cast<int32_t>(rng() % 10);
        case 1:
            return static_cast<int32_t>(rng() % 100000);
        case 2:
            return static_cast<int32_t>(static_cast<uint32_t>(rng()));
        case 3:
            return INT32_MAX - static_cast<int32_t>(rng() % 3);
        default:
            return -static_cast<int32_t>(rng() % 1000);
        }
    };
    for (int round = 0; round < 3000; round++) {
        Report list;
        size_t n = rng() % 40;
        for (size_t i = 0; i < n; i++) {
            std::string name(rng() % (DISPLAY_MAX + 1), ' ');
            for (char &c : name) {
                c = static_cast<char>(1 + rng() % 255);
            }
            list.doors.push_back(entry(name, count()));
            list.total += list.doors.back().count;
        }
        if (rng() % 4 == 0) {
            list.total = static_cast<int64_t>(rng()) >> (rng() % 64);
        }
        check(list, round % 2 ? "|PA" : "", "round " + std::to_string(round));
        if (HasFailure()) {
            return;
        }
    }
}

// Another layout through the same builder, over a table of its own: two
// texts and two numbers a row, each piece naming its column, a column the
// table lacks (shown empty), rules of three runs, and a row that passes its
// buffer cut as snprintf cut it (no door row comes near its cut).
struct Player {
    const char *name;
    int64_t plays;
    const char *door;
};
// The third row is exactly as long as its buffer: cut by one byte as well.
const Player PLAYERS[] = {{"Ann", 7, "Mines"}, {"Bartholomew", 12345, "TW"}, {"Cy", 8600, "Cards"}};

const Column TEST_COLUMNS[] = {
    {"door", COLUMN_TEXT,
     [](const Report *, size_t line, ColumnValue *value) { value->text = PLAYERS[line].door; }},
    {"name", COLUMN_TEXT,
     [](const Report *, size_t line, ColumnValue *value) { value->text = PLAYERS[line].name; }},
    {"plays", COLUMN_NUMBER,
     [](const Report *, size_t line, ColumnValue *value) { value->number = PLAYERS[line].plays; }},
    {"rank", COLUMN_NUMBER,
     [](const Report *, size_t line, ColumnValue *value) {
         value->number = static_cast<int64_t>(line) + 1;
     }},
    {"share", COLUMN_SHARE,
     [](const Report *, size_t line, ColumnValue *value) {
         value->share = bulletin_percentage(PLAYERS[line].plays, 12352);
     }},
};
const ColumnTable TEST_TABLE = {TEST_COLUMNS, std::size(TEST_COLUMNS)};

TEST(BulletinLayout, AnotherLayoutThroughTheSameBuilder) {
    const Piece row[] = {
        {PIECE_NUMBER, "rank", 2}, {PIECE_FIELD, "name", 6},  {PIECE_NUMBER, "plays", 1},
        {PIECE_FIELD, "door", 5},  {PIECE_SHARE, "share", 4}, {PIECE_BAR, "share", 0},
        {PIECE_FIELD, "none", 2},
    };
    const Layout layout = {
        {"Top", false, "\n", "Total: "},
        {'-', '+', '*', 3, {2, 7, 3}},
        &TEST_TABLE,
        row,
        std::size(row),
        {"", " ", "|", "|", "|", "|", "[", "]\n"},
        54,
    };
    Report report;
    OutputBytes bytes;
    layout_build(&layout, &report, 3, 12352, "|PA", &bytes);
    EXPECT_EQ(std::string(bytes.data.get(), bytes.len),
              "Top\n--+-------+---\n"
              "01 Ann   |7|Mines|   0|[  ]\n"
              "02 Bartho|12345|TW   | 100|" +
                  std::string(26, '\xdf') +  // 33 of the bar, cut at 53 bytes
                  "03 Cy    |8600|Cards|  70|" + std::string(23, '\xdf') +
                  "[  ]"  // and no "\n"
                  "--*-------*---\nTotal: 12352\n|PA\n\r");
}

// ---------------------------------------------------------------------------
// Files that cannot take a bulletin, and files that are no regular file.

Report doors(int n) {
    std::vector<DoorLine> lines;
    int64_t total = 0;
    for (int i = 0; i < n; i++) {
        lines.push_back(entry("Door number " + std::to_string(i), i));
        total += i;
    }
    return report_of(lines, total);
}

// Where the memory for the run's end runs out, each step ends the run the
// way the program does (its new-handler: the message and status 3) and
// changes nothing: loading the list, building the report's lines,
// building a bulletin (whose old file stays as it was).
TEST(BulletinWrite, NoMemoryEndsTheRunAndLeavesTheFiles) {
#ifdef QUORVEL_ASAN
    GTEST_SKIP() << "the sanitizer's runtime keeps its own operator new";
#else
    ScratchDir dir;
    std::vector<Entry> many;
    for (int i = 0; i < 20000; i++) {
        many.push_back({"D" + std::to_string(i), "Door number " + std::to_string(i), i});
    }
    write_file(dir.file("quorvel.dat"), records_bytes(many));
    std::string ans = dir.file("b.ans");
    write_file(ans, "old");
    ASSERT_TRUE(store_open(dir.path().c_str()));
    Report list = doors(20000);
    const std::string dat = read_file(dir.file("quorvel.dat"));
    // Well below the 2 MB of the list's rows.
    auto out_of_memory = [](auto step) {
        std::set_new_handler(run_out_of_memory);
        allocation_max = 100000;
        step();
        std::exit(0);
    };
    EXPECT_EXIT(out_of_memory([] {
                    EntryList again;
                    entries_load(&again);
                }),
                testing::ExitedWithCode(EXIT_NOT_WRITTEN),
                "^quorvel: out of memory; the run stops here\n$");
    EXPECT_EXIT(out_of_memory([&list] {
                    Report copy = list;
                    (void)copy;
                }),
                testing::ExitedWithCode(EXIT_NOT_WRITTEN),
                "^quorvel: out of memory; the run stops here\n$");
    EXPECT_EXIT(out_of_memory([&list, &ans] { bulletin_written(bulletin_ansi, list, ans, "|PA"); }),
                testing::ExitedWithCode(EXIT_NOT_WRITTEN),
                "^quorvel: out of memory; the run stops here\n$");
    EXPECT_EQ(read_file(ans), "old");
    EXPECT_EQ(read_file(dir.file("quorvel.dat")), dat);
    EXPECT_FALSE(file_exists(ans + ".tmp"));
#endif
}

TEST(BulletinWrite, FailuresReportTheError) {
    ScratchDir dir;
    mkdir(dir.file("sub").c_str(), 0755);
    Report list = doors(3);
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {"/dev/full", ENOSPC},  // opens, and every write finds the disk full
        {dir.file("sub"), EISDIR},
        {dir.file("missing/x.ans"), ENOENT},
    };
    for (const auto &c : cases) {
        Failure failure = {};
        EXPECT_FALSE(bulletin_written(bulletin_ansi, list, c.path, "|PA", &failure)) << c.path;
        EXPECT_EQ(failure.error, c.error) << c.path << ": " << std::strerror(failure.error);
        EXPECT_EQ(std::string(failure.path), c.path);
        failure = {};
        EXPECT_FALSE(bulletin_written(bulletin_ascii, list, c.path, "|PA", &failure)) << c.path;
        EXPECT_EQ(failure.error, c.error) << c.path << ": " << std::strerror(failure.error);
    }
}

// A FIFO with a reader gets the whole bulletin. The test holds the FIFO
// open for reading and writing, so the writer finds a reader and the
// bulletin waits in the pipe until it is read back here.
TEST(BulletinWrite, FifoWithAReaderAndDevNullTakeTheBytes) {
    ScratchDir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    Report list = doors(20);  // far below the 64 KiB a pipe holds
    EXPECT_TRUE(bulletin_written(bulletin_ascii, list, fifo, "|PA"));
    std::string got;
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
    }
    if (fd >= 0) {
        close(fd);
    }
    EXPECT_EQ(difference(got, oracle_ascii(list, "|PA")), "");
    const std::string null = null_device(dir.path());
    EXPECT_TRUE(bulletin_written(bulletin_ansi, list, null, "|PA"));
    struct stat st = {};
    EXPECT_TRUE(stat(null.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) << null;
}

TEST(BulletinWrite, LongerOldFileIsCutToTheNewLength) {
    ScratchDir dir;
    std::string path = dir.file("b.ans");
    write_file(path, std::string(200000, 'x'));
    Report list = doors(5);
    EXPECT_TRUE(bulletin_written(bulletin_ansi, list, path, "|PA"));
    EXPECT_EQ(difference(read_file(path), oracle_ansi(list, "|PA")), "");
}

// On a full disk a bulletin that needs more room than the old one had is
// not written, and the old one is left whole; one that fits in the old
// room is still written. Needs a small file system of its own: a tmpfs
// mounted in a private mount namespace of a child, which only root may.
enum { FULL_SKIP = 77 };

int full_disk_child(const std::string &mount_dir) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mount_dir.c_str(), "tmpfs", 0, "size=256k") != 0) {
        return FULL_SKIP;
    }
    std::string path = mount_dir + "/b.ans";
    Report small = doors(10), large = doors(2000);
    if (!bulletin_written(bulletin_ansi, small, path, "|PA")) {
        return 1;
    }
    std::string old = read_file(path);
    // Fill the disk to the last byte.
    int fill = open((mount_dir + "/fill").c_str(), O_WRONLY | O_CREAT, 0644);
    std::string block(4096, 'f');
    while (write(fill, block.data(), block.size()) > 0) {
    }
    while (write(fill, block.data(), 1) > 0) {
    }
    close(fill);
    Failure failure = {};
    if (bulletin_written(bulletin_ansi, large, path, "|PA", &failure) || failure.error != ENOSPC) {
        return 2;
    }
    if (read_file(path) != old) {
        return 3;
    }
    Report smaller = doors(4);
    if (!bulletin_written(bulletin_ansi, smaller, path, "|PA") ||
        read_file(path) != oracle_ansi(smaller, "|PA")) {
        return 4;
    }
    return 0;
}

TEST(BulletinWrite, FullDiskLeavesTheOldBulletinWhole) {
    ScratchDir dir;
    std::string mount_dir = dir.file("disk");
    ASSERT_EQ(mkdir(mount_dir.c_str(), 0755), 0);
    int status = wait_status(spawn_function([&]() { return full_disk_child(mount_dir); }));
    if (status == FULL_SKIP) {
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    }
    // 1: the small bulletin; 2: the large one was written or failed
    // otherwise; 3: the old bulletin changed; 4: the smaller one failed.
    EXPECT_EQ(status, 0);
}

}  // namespace
