// The terminal layer's waits, driven in children on real pseudo-terminals:
// the key wait and its escape sequences, choose_key, the line field, the
// signals that end a wait, and the inactivity limit.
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

static const char KEY_WAIT_NOTICE[] = "\n\r\nKeyboard inactivity has occured.\n\r";
static const char FIELD_NOTICE[] = "\n\n\rKeyboard inactivity has occured.\n\r\n";

// A child that first reads one line in cooked mode, so that the test can
// type ahead of the wait that follows: "go\nz" leaves the z waiting.
static void read_line_first() {
    char line[16];
    if (read(0, line, sizeof line) < 0) {
        std::perror("read");
    }
}

TEST(KeyWait, DropsTypeAheadAndRestoresTheModesFound) {
    PtySession s;
    s.modes().c_cc[VMIN] = 4;
    s.modes().c_cc[VTIME] = 7;
    cfsetispeed(&s.modes(), B1200);
    cfsetospeed(&s.modes(), B1200);
    struct termios found = s.modes();
    ASSERT_TRUE(s.start_function([](int) {
        read_line_first();
        std::printf("key=%d\n", key_wait());
        return 0;
    }));
    ASSERT_TRUE(s.send("go\nz"));
    ASSERT_TRUE(s.wait_for_input());
    struct termios during;
    ASSERT_TRUE(s.read_modes(&during));
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u);
    EXPECT_EQ(during.c_cc[VMIN], 0);
    EXPECT_EQ(during.c_cc[VTIME], 0);
    EXPECT_EQ(modes_diff(found, during), "");
    ASSERT_TRUE(s.send("k"));
    EXPECT_TRUE(s.expect("key=107\n"));
    EXPECT_EQ(s.wait_exit(), 0);
    struct termios after;
    ASSERT_TRUE(s.read_modes(&after));
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON), (tcflag_t)(ECHO | ICANON));
    EXPECT_EQ(after.c_cc[VMIN], 0);  // as the last raw mode left it
    EXPECT_EQ(modes_diff(found, after), "");
}

TEST(KeyWait, KeysComeBackAsSignedBytes) {
    const struct {
        std::string key;
        int value;
    } rows[] = {{"k", 107},     {"\x7f", 127}, {std::string(1, '\0'), 0},
                {"\x80", -128}, {"\xe9", -23}, {"\xff", -1}};
    const int count = (int)(sizeof rows / sizeof rows[0]);
    PtySession s;
    ASSERT_TRUE(s.start_function([&](int) {
        for (int i = 0; i < count; i++) {
            std::printf("key=%d;", key_wait());
        }
        return 0;
    }));
    for (const auto &row : rows) {
        ASSERT_TRUE(s.wait_for_input()) << escape_bytes(row.key);
        ASSERT_TRUE(s.send(row.key));
        EXPECT_TRUE(s.expect("key=" + std::to_string(row.value) + ";")) << escape_bytes(row.key);
    }
    EXPECT_EQ(s.wait_exit(), 0);
}

// Pieces of what a key sends, each typed SPLIT_GAP_MS after the one before,
// as a link that splits them delivers them.
struct SequenceRow {
    const char *name;
    std::vector<std::string> pieces;
    int key;  // what key_wait() returns for them
};

enum { SPLIT_GAP_MS = 50, SLOW_LINK_GAP_MS = 250 };

static const SequenceRow SEQUENCE_ROWS[] = {
    {"arrow whole", {"\x1b[A"}, 27},
    {"arrow split after ESC", {"\x1b", "[A"}, 27},
    {"arrow split before its letter", {"\x1b[", "A"}, 27},
    {"arrow split at every byte", {"\x1b", "[", "D"}, 27},
    {"VT220 F1 split in its number", {"\x1b[1", "1~"}, 27},
    {"Linux console F1 split", {"\x1b[", "[", "A"}, 27},
    {"SS3 Home split", {"\x1bO", "H"}, 27},
    {"ctrl-right split in its parameters", {"\x1b[1;", "5C"}, 27},
    {"ESC ESC and an arrow", {"\x1b\x1b[B"}, 27},
    {"lone ESC", {"\x1b"}, 27},
    {"arrow and a key typed with it", {"\x1b[Cx"}, 27},  // the x is type-ahead
    {"ESC and a plain key", {"\x1bx"}, 'x'},
    {"sequence broken off by Enter", {"\x1b[1\n"}, '\n'},
};

// Types the pieces with gaps between them. The gaps are what is tested, so
// they are sleeps: nothing in the program marks the moment to wait for.
static bool type_pieces(PtySession *s, const std::vector<std::string> &pieces, int gap_ms) {
    for (size_t i = 0; i < pieces.size(); i++) {
        if (i > 0) {
            sleep_ms(gap_ms);
        }
        if (!s->send(pieces[i])) {
            return false;
        }
    }
    return true;
}

TEST(KeyWait, SlowEscapeSequenceIsOneKeyEvenWhenSplit) {
    for (int gap : {(int)SPLIT_GAP_MS, (int)SLOW_LINK_GAP_MS}) {
        for (const SequenceRow &row : SEQUENCE_ROWS) {
            if (gap == SLOW_LINK_GAP_MS && row.pieces.size() == 1) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << row.name << ", " << gap << " ms apart");
            PtySession s;
            ASSERT_TRUE(s.start_function([](int) {
                std::printf("key=%d;", key_wait());
                std::printf("key=%d;", key_wait());
                return 0;
            }));
            ASSERT_TRUE(s.wait_for_input());
            ASSERT_TRUE(type_pieces(&s, row.pieces, gap));
            EXPECT_TRUE(s.expect("key=" + std::to_string(row.key) + ";"));
            // Nothing of the sequence is left for the next wait.
            ASSERT_TRUE(s.wait_for_input());
            ASSERT_TRUE(s.send("k"));
            EXPECT_TRUE(s.expect("key=107;"));
            EXPECT_EQ(s.wait_exit(), 0);
        }
    }
}

struct ChooseRow {
    const char *set;
    std::vector<std::string> keys;  // one per wait; all but the last ignored
    int chosen;
};

static const ChooseRow CHOOSE_ROWS[] = {
    // 0xD1 is Q with the top bit set; NUL would match the set's terminator.
    {"ADMQ?", {"x", "\xd1", std::string(1, '\0'), "q"}, 'Q'},
    {"ADMQ?", {"?"}, '?'},
    // Only a to z are folded: { } and ` lie next to them and are not.
    {"ABCQ[]", {"{", "}", "`", "["}, '['},
    {"YNC", {"\xff", "C"}, 'C'},
};

TEST(ChooseKey, ReturnsTheFirstKeyOfTheSetAndIgnoresTheRest) {
    for (const ChooseRow &row : CHOOSE_ROWS) {
        SCOPED_TRACE(row.set + std::string(" ending with ") + row.keys.back());
        PtySession s;
        ASSERT_TRUE(s.start_function([&](int) {
            std::printf("chose=%d\n", choose_key(row.set));
            return 0;
        }));
        for (const std::string &key : row.keys) {
            // A fresh wait after every ignored key, with nothing drawn.
            ASSERT_TRUE(s.wait_for_input());
            ASSERT_TRUE(s.send(key));
        }
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_EQ(s.transcript(), "chose=" + std::to_string(row.chosen) + "\n");
    }
}

struct FieldRow {
    const char *name;
    const char *start;        // text in the buffer before the field
    int width;                // the field's width in characters
    unsigned char low, high;  // the range of bytes the field takes
    bool translate_cr;        // ICRNL on the terminal
    std::string keys;         // typed at once into the field
    std::string echo;         // what the field draws after its empty drawing
    std::string text;         // the buffer afterwards
};

static const std::string TWENTY = "abcdefghij0123456789";

static const FieldRow FIELD_ROWS[] = {
    {"digits only", "", 5, '0', '9', true, "12a3\n", "123", "123"},
    {"both ends of the digits", "", 5, '0', '9', true, "09\n", "09", "09"},
    {"full field ends without Enter", "", 5, '0', '9', true, "12345", "12345", "12345"},
    {"Enter first", "", 5, '0', '9', true, "\n", "", ""},
    {"Backspace", "", 20, 0x20, 0x7F, true, "1\b\n", "1\b \b", ""},
    {"DEL", "", 20, 0x20, 0x7F, true, "1\x7f\n", "1\b \b", ""},
    {"erase on an empty field", "", 20, 0x20, 0x7F, true, "\b\x7f\n", "", ""},
    {"erased place typed over", "", 20, 0x20, 0x7F, true, "ab\bc\n", "ab\b \bc", "ac"},
    // Escape sequences are one key that no field takes, also the Linux
    // console's F1 (ESC "[[A"); an ESC before a plain key drops only itself.
    {"arrow key", "", 20, 0x20, 0x7F, true, "\x1b[A\n", "", ""},
    {"Home, End, F1, PgUp, ctrl-right", "", 20, 0x20, 0x7F, true,
     "\x1b[H\x1b[4~\x1bOP\x1b[[A\x1b[5~\x1b[1;5Cx\n", "x", "x"},
    {"ESC before a plain key", "", 20, 0x20, 0x7F, true, "\x1bx\x1b\x1b[Dy\n", "xy", "xy"},
    {"high bytes never taken", "", 20, 0x20, 0x7F, true, std::string("\xe9") + "a\xffx\n", "ax",
     "ax"},
    {"carriage return is Enter when translated", "", 5, '0', '9', true, "1\r", "1", "1"},
    {"bare carriage return ignored", "", 3, '0', '9', false, "1\r23", "123", "123"},
    {"tag field ends at 20", "", 20, 0x20, 0x7F, true, TWENTY, TWENTY, TWENTY},
    {"starting text drawn and erasable", "ab", 5, 0x20, 0x7F, true, "\bX\n", "\b \bX", "aX"},
    {"starting text that fills the field takes no key", "abcde", 5, 0x20, 0x7F, true, "x", "",
     "abcde"},
};

// The drawing of an empty field: the text, blanks to the width, and the
// cursor moved back to just after the text.
static std::string field_drawing(const std::string &start, int width) {
    size_t blanks = (size_t)width - start.size();
    return start + std::string(blanks, ' ') + std::string(blanks, '\b');
}

TEST(LineField, EchoesAndKeepsTheKeysOfItsRange) {
    for (const FieldRow &row : FIELD_ROWS) {
        SCOPED_TRACE(row.name);
        PtySession s;
        if (!row.translate_cr) {
            s.modes().c_iflag &= ~(tcflag_t)ICRNL;
        }
        struct termios found = s.modes();
        ASSERT_TRUE(s.start_function([&](int) {
            char text[41];
            std::snprintf(text, sizeof text, "%s", row.start);
            line_field(text, row.width, row.low, row.high);
            std::printf("\n=%s=\n", text);
            return 0;
        }));
        ASSERT_TRUE(s.wait_for_input());
        ASSERT_TRUE(s.send(row.keys));
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_EQ(escape_bytes(s.transcript()), escape_bytes(field_drawing(row.start, row.width) +
                                                             row.echo + "\n=" + row.text + "=\n"));
        struct termios after;
        ASSERT_TRUE(s.read_modes(&after));
        EXPECT_EQ(after.c_lflag & (ECHO | ICANON), (tcflag_t)(ECHO | ICANON));
        EXPECT_EQ(modes_diff(found, after), "");
    }
}

// The terminal's character set, as the locale names it. On a UTF-8
// terminal a character is typed as UTF-8 and kept as its code page 437 byte,
// and one without a byte, or a broken sequence, rings the bell in a text
// field and changes nothing; a digit field ignores it as it ignores letters.
// On any other terminal each byte is a character, 0x80 to 0xFE included.
struct CharsetRow {
    const char *name;
    const char *locale;  // LC_ALL in the child
    const char *start;   // text in the buffer before the field
    unsigned char high;  // of the field's range, which starts at space
    std::string keys;    // typed at once into a field of 10
    std::string drawn;   // how the starting text is drawn
    std::string echo;    // what the field draws after its drawing
    std::string text;    // the buffer afterwards
};

static const CharsetRow CHARSET_ROWS[] = {
    {"UTF-8 stored as its byte", "C.UTF-8", "", 0xFE, "Caf\xc3\xa9 \xe2\x95\x90\n", "",
     "Caf\xc3\xa9 \xe2\x95\x90", "Caf\x82 \xcd"},
    {"a character without a byte", "C.UTF-8", "", 0xFE, "a\u20acb\n", "", "a\ab", "ab"},
    {"a glyph of a control byte", "C.UTF-8", "", 0xFE, "a\xe2\x98\xba\n", "", "a\a", "a"},
    {"broken off by a byte of its own", "C.UTF-8", "", 0xFE, "\xc3x\xa9y\n", "", "\ax\ay", "xy"},
    {"erased one cell a character", "C.UTF-8", "", 0xFE, "\xc3\xa9\x7f\xc3\xb6\n", "",
     "\xc3\xa9\b \b\xc3\xb6", "\x94"},
    {"starting text drawn as characters", "C.UTF-8", "F\x94", 0xFE, "r\n", "F\xc3\xb6", "r",
     "F\x94r"},
    {"digits ignore a character quietly", "C.UTF-8", "", '9', "1\u00e92\u20ac\n", "", "12", "12"},
    {"a UTF-8 locale not installed", "xx_XX.utf8@quorvel", "", 0xFE, "\xc3\xa9\n", "", "\xc3\xa9",
     "\x82"},
    {"code page 437 bytes as typed", "C", "", 0xFE, "\x82\x94\xe2\x82\xac\xfe\n", "",
     "\x82\x94\xe2\x82\xac\xfe", "\x82\x94\xe2\x82\xac\xfe"},
    {"ASCII fields take no byte from 0x80", "C", "", 0x7E, "a\x82\xfe\n", "", "a", "a"},
    {"a locale not installed and not UTF-8", "xx_XX.ISO-8859-1", "", 0xFE, "\x82\n", "", "\x82",
     "\x82"},
};

TEST(LineField, TakesCharactersInTheTerminalsCharacterSet) {
    for (const CharsetRow &row : CHARSET_ROWS) {
        SCOPED_TRACE(row.name);
        PtySession s;
        ASSERT_TRUE(s.start_function([&](int) {
            setenv("LC_ALL", row.locale, 1);
            bool utf8 = term_charset_read();
            char text[11];
            std::snprintf(text, sizeof text, "%s", row.start);
            line_field(text, 10, ' ', row.high);
            std::printf("\n=%s=%d\n", text, utf8 ? 1 : 0);
            return 0;
        }));
        ASSERT_TRUE(s.wait_for_input());
        ASSERT_TRUE(s.send(row.keys));
        EXPECT_EQ(s.wait_exit(), 0);
        size_t blanks = 10 - std::strlen(row.start);
        std::string drawing = row.drawn + std::string(blanks, ' ') + std::string(blanks, '\b');
        const std::string locale = row.locale;
        bool utf8 =
            locale.find("UTF-8") != std::string::npos || locale.find("utf8") != std::string::npos;
        EXPECT_EQ(escape_bytes(s.transcript()), escape_bytes(drawing + row.echo + "\n=" + row.text +
                                                             "=" + (utf8 ? "1" : "0") + "\n"));
    }
}

TEST(LineField, SwitchesOnceAndDropsTypeAhead) {
    PtySession s;
    ASSERT_TRUE(s.start_function([](int) {
        read_line_first();
        char text[6] = "";
        line_field(text, 5, '0', '9');
        std::printf("=%s=", text);
        return 0;
    }));
    ASSERT_TRUE(s.send("go\n7"));
    ASSERT_TRUE(s.wait_for_input());
    ASSERT_TRUE(s.send("1"));
    ASSERT_TRUE(s.expect(field_drawing("", 5) + "1"));
    // The mark that send() left is still there: no switch since the key.
    struct termios during;
    ASSERT_TRUE(s.read_modes(&during));
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u);
    EXPECT_EQ(during.c_cc[VTIME], PTY_VTIME_MARK);
    ASSERT_TRUE(s.send("2\n"));
    EXPECT_TRUE(s.expect("2=12="));
    EXPECT_EQ(s.wait_exit(), 0);
}

// The field tells whether its start dropped keys: also a partial line,
// typed while line editing was on, which a count in that mode misses.
TEST(LineField, TellsWhetherItsStartDroppedKeys) {
    const struct {
        const char *typed;  // before the field; "go\n" is read first
        int dropped;
    } rows[] = {{"go\n", 0}, {"go\n7", 1}, {"go\n7\n", 1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(escape_bytes(row.typed));
        PtySession s;
        ASSERT_TRUE(s.start_function([](int) {
            read_line_first();
            char text[6] = "";
            line_field(text, 5, '0', '9');
            std::printf("=%s=dropped=%d;", text, line_field_dropped() ? 1 : 0);
            return 0;
        }));
        ASSERT_TRUE(s.send(row.typed));
        ASSERT_TRUE(s.wait_for_input());
        ASSERT_TRUE(s.send("12\n"));
        EXPECT_TRUE(s.expect("=12=dropped=" + std::to_string(row.dropped) + ";"));
        EXPECT_EQ(s.wait_exit(), 0);
    }
}

// Keys typed on after a field that ended full belong to it: the next wait
// drops them up to the Enter meant for the field, or until a pause in the
// typing; then the key typed next is the wait's. Typed TYPING_GAP_MS apart,
// slower than most typing and over a second in all, so that it is the gap
// between keys that counts and not the time since the field ended.
enum { TYPING_GAP_MS = 300, PAUSE_MS = OVERFLOW_GAP_MS + 200 };

struct OverflowRow {
    const char *name;
    bool translate_cr;
    std::string field_keys;          // into a field of five digits
    std::vector<std::string> typed;  // then, TYPING_GAP_MS apart
    bool pause;                      // then a pause of PAUSE_MS
    bool next_is_field;              // the next wait is a field (else key_wait)
    std::string next_keys;
    std::string result;  // what the next wait prints
    int delay_ms = 0;    // the next wait begins this long after the field
    char then_key = 0;   // typed at once into a key wait after that one, if any
};

static const OverflowRow OVERFLOW_ROWS[] = {
    {"typed on and Enter",
     true,
     "12345",
     {"6", "7", "x", "9", "\n"},
     false,
     false,
     "k",
     "key=107;"},
    {"typed on, then a pause", true, "12345", {"6", "x"}, true, false, "k", "key=107;"},
    {"nothing typed on, a pause", true, "12345", {}, true, false, "k", "key=107;"},
    {"Enter as a bare carriage return", false, "12345", {"6", "\r"}, false, false, "k", "key=107;"},
    {"an escape sequence typed on", true, "12345", {"\x1b[A", "\n"}, false, false, "k", "key=107;"},
    {"into a second field", true, "12345", {"6", "7", "\n"}, false, true, "89\n", "=89="},
    {"a field ended by Enter has none", true, "12\n", {}, false, false, "k", "key=107;"},
    // The next screen took long to come: its first key is an answer.
    {"the next wait begins after a pause",
     true,
     "12345",
     {},
     false,
     false,
     "k",
     "key=107;",
     PAUSE_MS},
    // A pause ends the overflow for good: keys that the wait after the
    // answer drops do not bring it back.
    {"after the pause, keys waiting at the wait after",
     true,
     "12345",
     {},
     true,
     false,
     "km",
     "key=107;",
     0,
     'j'},
};

TEST(LineField, SlowKeysTypedOnAfterAFullFieldAreItsOwn) {
    for (const OverflowRow &row : OVERFLOW_ROWS) {
        SCOPED_TRACE(row.name);
        PtySession s;
        if (!row.translate_cr) {
            s.modes().c_iflag &= ~(tcflag_t)ICRNL;
        }
        ASSERT_TRUE(s.start_function([&](int) {
            char text[6] = "";
            line_field(text, 5, '0', '9');
            std::printf("=%s=", text);
            if (row.delay_ms > 0) {
                sleep_ms(row.delay_ms);
            }
            if (row.next_is_field) {
                char next[6] = "";
                line_field(next, 5, '0', '9');
                std::printf("=%s=", next);
            } else {
                std::printf("key=%d;", key_wait());
            }
            if (row.then_key != 0) {
                std::printf("key=%d;", key_wait());
            }
            return 0;
        }));
        ASSERT_TRUE(s.wait_for_input());
        ASSERT_TRUE(s.send(row.field_keys));
        ASSERT_TRUE(s.wait_for_input());  // the next wait has begun
        ASSERT_TRUE(type_pieces(&s, row.typed, TYPING_GAP_MS));
        if (row.pause) {
            sleep_ms(PAUSE_MS);
        }
        ASSERT_TRUE(s.send(row.next_keys));
        EXPECT_TRUE(s.expect(row.result));
        if (row.then_key != 0) {
            ASSERT_TRUE(s.wait_for_input());
            ASSERT_TRUE(s.send(std::string(1, row.then_key)));
            EXPECT_TRUE(s.expect("key=" + std::to_string(row.then_key) + ";"));
        }
        EXPECT_EQ(s.wait_exit(), 0);
    }
}

// A signal that ends the run during a wait puts the settings found back,
// resets the colours of a screen that is up, and still ends the process by
// that signal. A signal that is ignored stays ignored: the wait goes on.
TEST(Signals, EndTheRunWithTheSettingsFoundPutBack) {
    const struct {
        int sig;
        bool ignored;
        bool screen;
    } rows[] = {{SIGINT, false, false},
                {SIGTERM, false, true},
                {SIGHUP, false, true},
                {SIGINT, true, true},
                {SIGTERM, true, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << strsignal(row.sig) << (row.ignored ? " ignored" : "")
                                        << (row.screen ? " on a screen" : ""));
        PtySession s;
        s.modes().c_cc[VMIN] = 4;
        s.modes().c_cc[VTIME] = 7;
        cfsetispeed(&s.modes(), B1200);
        cfsetospeed(&s.modes(), B1200);
        struct termios found = s.modes();
        ASSERT_TRUE(s.start_function([&](int) {
            if (row.ignored) {
                signal(row.sig, SIG_IGN);
            }
            if (row.screen) {
                term_screen_begin();
            }
            std::printf("key=%d;", key_wait());
            return 0;
        }));
        ASSERT_TRUE(s.wait_for_input());
        ASSERT_EQ(kill(s.pid(), row.sig), 0);
        if (row.ignored) {
            ASSERT_TRUE(s.wait_for_input());
            ASSERT_TRUE(s.send("k"));
            EXPECT_TRUE(s.expect("key=107;"));
            EXPECT_EQ(s.wait_exit(), 0);
            continue;
        }
        EXPECT_EQ(s.wait_exit(), 128 + row.sig);
        EXPECT_EQ(escape_bytes(s.transcript()), escape_bytes(row.screen ? "\x1b[0m\n\r" : ""));
        struct termios after;
        ASSERT_TRUE(s.read_modes(&after));
        EXPECT_EQ(modes_diff(found, after, WITH_WAIT_FIELDS), "");
    }
}

// A clock for the child: it starts at 1000, stays exactly 300 seconds
// later for a while (not past the limit), then moves one second further
// and writes "|" straight to fd 1 the first time it does.
static int clock_calls = 0;
static time_t edge_clock(time_t *t) {
    clock_calls++;
    time_t now = clock_calls == 1 ? 1000 : clock_calls < 50 ? 1300 : 1301;
    if (clock_calls == 50 && write(1, "|", 1) != 1) {
        std::abort();
    }
    if (t != nullptr) {
        *t = now;
    }
    return now;
}

TEST(Inactivity, EndsOnlyOncePastTheLimitWithItsNotice) {
    const struct {
        const char *name;
        bool field;
        std::string output;
    } rows[] = {{"key_wait", false, std::string("|") + KEY_WAIT_NOTICE},
                {"line_field", true, field_drawing("", 5) + "|" + FIELD_NOTICE}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        PtySession s;
        s.modes().c_cc[VMIN] = 4;
        s.modes().c_cc[VTIME] = 7;
        struct termios found = s.modes();
        ASSERT_TRUE(s.start_function([&](int) {
            term_clock_set(edge_clock);
            if (row.field) {
                char text[6] = "";
                line_field(text, 5, '0', '9');
            } else {
                key_wait();
            }
            std::printf("returned");
            return 0;
        }));
        EXPECT_EQ(s.wait_exit(), 1);
        EXPECT_EQ(escape_bytes(s.transcript()), escape_bytes(row.output));
        struct termios after;
        ASSERT_TRUE(s.read_modes(&after));
        EXPECT_EQ(after.c_lflag & (ECHO | ICANON), (tcflag_t)(ECHO | ICANON));
        // The settings found, VMIN and VTIME too, not just cooked mode.
        EXPECT_EQ(modes_diff(found, after, WITH_WAIT_FIELDS), "");
    }
}

// A clock that types a key itself in the first cycle of a wait, then, in
// the cycle that reads it, passes the limit and writes "read;" if the key
// has indeed been taken.
static int keyboard = -1;
static time_t key_then_limit_clock(time_t *) {
    clock_calls++;
    if (clock_calls == 2) {
        struct pollfd in = {0, POLLIN, 0};
        if (write(keyboard, "k", 1) != 1 || poll(&in, 1, 5000) != 1) {
            std::abort();
        }
        return 1000;
    }
    int waiting = -1;
    if (clock_calls == 3 && ioctl(0, FIONREAD, &waiting) == 0 && waiting == 0 &&
        write(1, "read;", 5) != 5) {
        std::abort();
    }
    return clock_calls < 3 ? 1000 : 1301;
}

TEST(Inactivity, KeyReadInThePassingCycleDoesNotStopTheExit) {
    PtySession s;
    ASSERT_TRUE(s.start_function([](int master) {
        keyboard = master;
        term_clock_set(key_then_limit_clock);
        std::printf("key=%d", key_wait());
        return 0;
    }));
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_EQ(escape_bytes(s.transcript()), escape_bytes(std::string("read;") + KEY_WAIT_NOTICE));
}

// A clock 150 times as fast as the real one: the limit passes after two
// real seconds.
static time_t fast_clock(time_t *) {
    static double first = now_seconds();
    return 1000 + (time_t)((now_seconds() - first) * 150);
}

// Standard input of a wait that can never get a key: /dev/null, closed, a
// pipe whose writer stays open but never writes (a read would block), or
// the terminal hung up before or during the wait. The first three sleep
// between attempts until the limit ends the wait; a terminal hung up ends
// it at once, with the same notice and status.
enum StdinKind { STDIN_NULL, STDIN_CLOSED, STDIN_SILENT_PIPE, HANG_UP_BEFORE, HANG_UP_DURING };

struct DeadRow {
    const char *name;
    bool field;  // line_field, else choose_key
    StdinKind stdin_kind;
};

static void PrintTo(const DeadRow &row, std::ostream *os) {
    *os << row.name;
}

class DeadTerminal : public ::testing::TestWithParam<DeadRow> {};

TEST_P(DeadTerminal, EndsWithItsNoticeAndNeverSpins) {
    const DeadRow &row = GetParam();
    ScratchDir dir;
    std::string out = dir.file("out");
    PtySession s;
    ASSERT_TRUE(s.start_function([&](int master) {
        close(master);  // so that hang_up() reaches the terminal
        signal(SIGHUP, SIG_IGN);
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) {
            return 3;
        }
        term_clock_set(fast_clock);
        if (write(2, "ready;", 6) != 6) {  // SIGHUP is ignored from here on
            return 3;
        }
        if (row.stdin_kind == STDIN_NULL) {
            int fd = open("/dev/null", O_RDONLY);
            dup2(fd, 0);
            close(fd);
        } else if (row.stdin_kind == STDIN_CLOSED) {
            close(0);
        } else if (row.stdin_kind == STDIN_SILENT_PIPE) {
            int ends[2];
            if (pipe(ends) != 0) {
                return 3;
            }
            dup2(ends[0], 0);  // ends[1] stays open and silent
        } else if (row.stdin_kind == HANG_UP_BEFORE) {
            read_line_first();  // ends when the terminal hangs up
        }
        if (row.field) {
            char text[6] = "";
            line_field(text, 5, '0', '9');
        } else {
            choose_key("YNC");
        }
        std::printf("returned");
        return 0;
    }));
    ASSERT_TRUE(s.expect("ready;"));
    if (row.stdin_kind == HANG_UP_DURING) {
        ASSERT_TRUE(s.wait_for_input());
    }
    bool hung_up = row.stdin_kind == HANG_UP_BEFORE || row.stdin_kind == HANG_UP_DURING;
    double hung_up_at = s.run_seconds();
    if (hung_up) {
        s.hang_up();
    }
    EXPECT_EQ(s.wait_exit(15000), 1);
    std::string notice = row.field ? field_drawing("", 5) + FIELD_NOTICE : KEY_WAIT_NOTICE;
    EXPECT_EQ(escape_bytes(read_file(out)), escape_bytes(notice));
    if (hung_up) {
        EXPECT_LT(s.run_seconds() - hung_up_at, scaled_seconds(1));
    } else {
        EXPECT_GT(s.run_seconds(), 1.5);
        EXPECT_LT(s.run_seconds(), scaled_seconds(10));
        EXPECT_LT(s.cpu_seconds(), 0.25 * s.run_seconds());
    }
}

// A hang-up ends the wait at once; the others wait out the limit.
static std::string row_name(const testing::TestParamInfo<DeadRow> &row) {
    return row.param.name;
}
INSTANTIATE_TEST_SUITE_P(Term, DeadTerminal,
                         testing::Values(DeadRow{"ChooseKeyHangUpBefore", false, HANG_UP_BEFORE},
                                         DeadRow{"ChooseKeyHangUpDuring", false, HANG_UP_DURING},
                                         DeadRow{"FieldHangUpBefore", true, HANG_UP_BEFORE},
                                         DeadRow{"FieldHangUpDuring", true, HANG_UP_DURING}),
                         row_name);
INSTANTIATE_TEST_SUITE_P(SlowTerm, DeadTerminal,
                         testing::Values(DeadRow{"ChooseKeyStdinNull", false, STDIN_NULL},
                                         DeadRow{"FieldStdinNull", true, STDIN_NULL},
                                         DeadRow{"FieldStdinClosed", true, STDIN_CLOSED},
                                         DeadRow{"FieldStdinSilentPipe", true, STDIN_SILENT_PIPE}),
                         row_name);

// The one run of a real executable under libfaketime, preloaded straight
// into it (the faketime command would put a process of its own between the
// terminal and the program). At 100 times the speed the limit passes after
// about three real seconds.
TEST(Inactivity, SlowRealExecutableEndsUnderASpedUpClock) {
    ASSERT_TRUE(file_exists(LIBFAKETIME_PATH)) << "libfaketime is not installed";
    PtySession s;
    ASSERT_TRUE(s.start(TERM_PROBE_BIN, {}, "", fast_clock_env()));
    ASSERT_TRUE(s.wait_for_input());
    EXPECT_TRUE(s.expect(KEY_WAIT_NOTICE, 20000));
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_EQ(escape_bytes(s.transcript()), escape_bytes(KEY_WAIT_NOTICE));
    EXPECT_GT(s.run_seconds(), 2.0);
    EXPECT_LT(s.run_seconds(), scaled_seconds(15));
    struct termios after;
    ASSERT_TRUE(s.read_modes(&after));
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON), (tcflag_t)(ECHO | ICANON));
}

// A wait of 300 seconds sleeps in poll until a key comes or the clock next
// ticks, instead of waking every millisecond. Under the clock sped up a
// hundredfold the wait lasts about three real seconds, and libfaketime
// shortens poll's sleeps as much: the old 1 ms sleeps became sleeps of no
// time at all there and the wait took the whole of those seconds of CPU,
// while sleeping to each tick costs about 20 ms, start-up included. The
// bound lies a tenfold from both; it is CPU time, which a loaded machine
// stretches far less than real time, and a sanitizer build stays well
// inside it.
TEST(Inactivity, SlowLongWaitSleepsInsteadOfPolling) {
    ASSERT_TRUE(file_exists(LIBFAKETIME_PATH)) << "libfaketime is not installed";
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string notice;
    } rows[] = {{"key_wait", {}, KEY_WAIT_NOTICE},
                {"line_field", {"field"}, field_drawing("", 5) + FIELD_NOTICE}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        PtySession s;
        ASSERT_TRUE(s.start(TERM_PROBE_BIN, row.args, "", fast_clock_env()));
        ASSERT_TRUE(s.wait_for_input());
        EXPECT_EQ(s.wait_exit(20000), 1);
        EXPECT_EQ(escape_bytes(s.transcript()), escape_bytes(row.notice));
        EXPECT_GT(s.run_seconds(), 2.0);
        EXPECT_LT(s.cpu_seconds(), 0.3);
    }
}
