// The terminal layer's modes and its key layer on a real pseudo-terminal
// that is the test's own standard input: each mode's settings, the key
// peek and take, a standard input that is no terminal, and nap().
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/pty.h"
#include "harness/timing.h"
#include "term/internal.h"

// key_lookahead as the program starts, before any test has read a key.
static const unsigned lookahead_at_start = key_lookahead();

// Settings unlike any a wait would make, so that a switch that touches
// more than its own row shows: Backspace as the erase key, 1200 baud,
// output processing on, VMIN 5 and VTIME 7.
static struct termios unusual_modes(bool cooked) {
    struct termios t = {};
    t.c_iflag = ICRNL | IXON | BRKINT | IUTF8;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | IEXTEN | ECHOE | ECHOK | ECHOCTL | (cooked ? ECHO | ICANON : 0);
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = 0x1c;
    t.c_cc[VERASE] = 8;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VEOF] = 4;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VSUSP] = 0x1a;
    t.c_cc[VMIN] = 5;
    t.c_cc[VTIME] = 7;
    cfsetispeed(&t, B1200);
    cfsetospeed(&t, B1200);
    return t;
}

// Puts a pty's slave on fd 0 of the test process itself, for the calls
// that neither wait nor exit; the master is the keyboard.
class StdinOnPty : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
    }
    void set_modes(const struct termios &t) {
        ASSERT_EQ(tcsetattr(0, TCSANOW, &t), 0);
        tcflush(0, TCIOFLUSH);
    }
    struct termios modes() {
        struct termios t = {};
        tcgetattr(0, &t);
        return t;
    }
    int pending() {
        int n = 0;
        ioctl(0, FIONREAD, &n);
        return n;
    }
    // Types bytes and waits until the line discipline holds them (in line
    // editing mode only whole lines count).
    void type(const std::string &bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        double deadline = now_seconds() + scaled_seconds(2);
        while (pending() == 0 && !bytes.empty() && now_seconds() < deadline) {
            nap(1000);
        }
        ASSERT_TRUE(bytes.empty() || pending() > 0);
    }
    void drain_output() {
        char buf[256];
        while (read(master_, buf, sizeof buf) > 0) {
        }
    }

    PtyOnStdin pty_{unusual_modes(true)};
    const int master_ = pty_.master();
};

struct ModeRow {
    TermMode mode;
    int echo, icanon, vmin, vtime;  // -1: stays as found
    bool flushes;                   // drops type-ahead
};

static const ModeRow MODE_ROWS[] = {
    {TERM_COOKED, 1, 1, -1, -1, false},
    {TERM_NOECHO, 0, -1, -1, -1, true},
    {TERM_RAW_BLOCK, -1, 0, 1, 1, false},
    {TERM_RAW_POLL, -1, 0, 0, 0, false},
};

static int expected(int row_value, int found) {
    return row_value < 0 ? found : row_value;
}

TEST_F(StdinOnPty, EachModeChangesOnlyItsRow) {
    for (const ModeRow &row : MODE_ROWS) {
        for (bool cooked : {true, false}) {
            SCOPED_TRACE(testing::Message() << "mode " << row.mode << " from "
                                            << (cooked ? "cooked" : "raw") << " settings");
            struct termios found = unusual_modes(cooked);
            set_modes(found);
            type(cooked ? "x\n" : "x");
            ASSERT_EQ(term_mode(row.mode), 1);
            struct termios now = modes();
            EXPECT_EQ(modes_diff(found, now), "");
            EXPECT_EQ((now.c_lflag & ECHO) != 0, expected(row.echo, cooked));
            EXPECT_EQ((now.c_lflag & ICANON) != 0, expected(row.icanon, cooked));
            EXPECT_EQ(now.c_cc[VMIN], expected(row.vmin, 5));
            EXPECT_EQ(now.c_cc[VTIME], expected(row.vtime, 7));
            EXPECT_EQ(pending() == 0, row.flushes);
            drain_output();
        }
    }
}

TEST_F(StdinOnPty, ModeOutsideTheTableIsRefusedAndChangesNothing) {
    for (int mode : {4, -1}) {
        SCOPED_TRACE(mode);
        struct termios found = unusual_modes(true);
        set_modes(found);
        type("x\n");
        int result = 0;
        std::string out =
            capture_stdout([&]() { result = term_mode(static_cast<TermMode>(mode)); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out,
                  "Error in terminal options routine, BAD OPTION " + std::to_string(mode) + "\n");
        EXPECT_EQ(modes_diff(found, modes(), WITH_WAIT_FIELDS), "");
        EXPECT_GT(pending(), 0);
    }
}

struct TakeRow {
    const char *name;
    unsigned char kept;  // key_lookahead before
    std::string typed;
    int peek;  // what key_peek returns; 2: key_peek is not called
    int take;
    int left;  // bytes still waiting afterwards
};

static const TakeRow TAKE_ROWS[] = {
    {"nothing waiting keeps the kept key", 'k', "", 0, 'k', 0},
    {"a peeked byte is kept and handed out", 0xFF, "A", 1, 'A', 0},
    {"a kept key comes before waiting bytes", 'q', "z", 2, 'q', 1},
    {"empty and nothing waiting gives no key", 0xFF, "", 2, -1, 0},
    {"a byte above 0x7F is negative", 0xFF, "\xe9", 1, -23, 0},
    {"0xFF reads as empty: the next byte is read straight", 0xFF, std::string("\xff") + "b", 1, 'b',
     0},
    {"0xFF alone gives no key", 0xFF, "\xff", 1, -1, 0},
};

TEST_F(StdinOnPty, PeekKeepsOneByteAndTakeHandsItOut) {
    EXPECT_EQ(lookahead_at_start, 0u);  // not the empty mark
    for (const TakeRow &row : TAKE_ROWS) {
        SCOPED_TRACE(row.name);
        set_modes(unusual_modes(false));
        ASSERT_EQ(term_mode(TERM_RAW_POLL), 1);
        key_lookahead_set(row.kept);
        type(row.typed);
        if (row.peek != 2) {
            EXPECT_EQ(key_peek(), row.peek);
        }
        EXPECT_EQ(key_take(), row.take);
        EXPECT_EQ(key_lookahead(), 0xFF);
        EXPECT_EQ(pending(), row.left);
    }
}

// Redirects fd 0 from a path for the life of the object.
class StdinFrom {
   public:
    explicit StdinFrom(const char *path) : saved_((fill_standard_fds(), dup(0))) {
        int fd = open(path, O_RDONLY);
        dup2(fd, 0);
        close(fd);
    }
    ~StdinFrom() {
        dup2(saved_, 0);
        close(saved_);
    }

   private:
    int saved_;
};

TEST(TermMode, StdinNotATerminalFailsAtOnce) {
    StdinFrom null_input("/dev/null");
    for (TermMode mode : {TERM_COOKED, TERM_NOECHO, TERM_RAW_BLOCK, TERM_RAW_POLL}) {
        EXPECT_EQ(term_mode(mode), -1) << mode;
    }
    double start = now_seconds();
    EXPECT_EQ(key_wait(), -1);
    EXPECT_LT(now_seconds() - start, 0.5);
    // End of input is no key, not a failure, and a peek never sleeps.
    start = now_seconds();
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(key_peek(), 0);
    }
    EXPECT_LT(now_seconds() - start, 0.1);
}

// nap() sleeps whole milliseconds, and at least one. The shortest of
// several sleeps must reach the rounded time. A busy machine may wake a
// sleeper late by any amount, so the upper bound is loose: it catches a
// sleep of the wrong unit (microseconds taken as milliseconds sleep a
// thousand times too long), not a wake-up a little late.
TEST(Nap, SleepsWholeMillisecondsAndAtLeastOne) {
    const double LATE_MS = 20;
    struct {
        uint32_t microseconds;
        double ms;
    } rows[] = {{0, 1}, {999, 1}, {1000, 1}, {2500, 2}};
    for (const auto &row : rows) {
        double best = 1e9;
        for (int i = 0; i < 10; i++) {
            auto start = std::chrono::steady_clock::now();
            nap(row.microseconds);
            std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - start;
            best = std::min(best, took.count());
        }
        EXPECT_GE(best, row.ms) << row.microseconds;
        EXPECT_LT(best, row.ms + LATE_MS) << row.microseconds;
    }
}
