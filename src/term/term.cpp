// Terminal modes, the settings found and the ends that put them back,
// single-key waits, the choice prompt, nap(), the terminal's character set
// and the line entry field with its key layer.
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "term/internal.h"
#include "text/cp437.h"

// The two waits end with differently framed notices.
static const char KEY_WAIT_NOTICE[] = "\n\r\nKeyboard inactivity has occured.\n\r";
static const char FIELD_NOTICE[] = "\n\n\rKeyboard inactivity has occured.\n\r\n";

// Sleep between attempts of a wait whose terminal cannot be used: long
// enough that a dead terminal costs next to nothing, short enough that a
// terminal that comes back is answered at once.
enum { RETRY_NAP_MICROSECONDS = 100000 };

// The cycle of a wait: see cycle_ms().
enum { CYCLE_MIN_MS = 100, CYCLE_PAST_TICK_MS = 10, CYCLE_TEST_CLOCK_MS = 1 };

// The wait in progress, whose switches are made again after SIGCONT.
enum WaitKind { WAIT_NONE, WAIT_KEY, WAIT_FIELD };

// The layer's state, in one place.
//
// found_*: the settings of fd 0 as the first switch of this process found
// them, and the terminal they belong to. The signal handlers read them;
// they are written before the handlers are installed, and again only in a
// forked process that switches a terminal of its own (a test's child).
//
// clock: the whole-second clock of the inactivity limit (term_clock_set()).
//
// terminal_gone: a terminal that has gone away (hung up) ends the wait
// that meets it at once, as the inactivity limit would after polling a
// dead terminal for its whole length. It shows as EIO from the settings or
// from a read, or as POLLHUP or POLLERR, and is judged so only on a
// terminal: on the terminal of a wait whose switches were made
// (wait_on_terminal), or by the switches themselves. Input that is no
// terminal (end of a pipe, /dev/null) is waited on up to the limit.
//
// lookahead: the key layer's byte read ahead (key_peek()).
//
// overflow_*: the keys typed on after a full field (see overflow_takes()).
//
// field_dropped: the flush at the start of the last line field dropped
// keys (line_field_dropped()).
//
// utf8: the sysop's terminal speaks UTF-8 (term_charset_read()).
static struct {
    struct termios found_settings;
    dev_t found_device;
    pid_t found_by;  // 0 until a switch has found settings
    time_t (*clock)(time_t *);
    bool terminal_gone;
    bool wait_on_terminal;
    WaitKind wait_kind;
    unsigned char lookahead;
    bool overflow_pending;
    struct timespec overflow_last;  // CLOCK_MONOTONIC of the field's last key or the last dropped
    bool field_dropped;
    bool utf8;
} term = {{}, 0, 0, time, false, false, WAIT_NONE, 0, false, {}, false, false};

// The flags the signal handlers write or read besides the found settings.
// Set while a full screen's colours are in force (term_screen_begin()).
static volatile sig_atomic_t screen_coloured = 0;
// Set by SIGCONT: the process was stopped (Ctrl-Z) and goes on, and the
// shell has meanwhile put its own settings on the terminal.
static volatile sig_atomic_t continued = 0;

static int settings_failed() {
    if (errno == EIO) {
        term.terminal_gone = true;
    }
    return -1;
}

static const char ATTRIBUTE_RESET[] = "\x1b[0m";

// Puts the found settings back if fd 0 is still their terminal, with calls
// that are safe in a signal handler. TCSANOW: nothing to wait for, also on
// a terminal that has gone away, where the call simply fails.
static void settings_put_back() {
    struct stat st;
    if (term.found_by != 0 && term.found_by == getpid() && fstat(0, &st) == 0 &&
        st.st_rdev == term.found_device) {
        tcsetattr(0, TCSANOW, &term.found_settings);
    }
}

// SIGHUP, SIGINT and SIGTERM: the screen's colours reset and the settings
// put back, then the signal's own default action ends the process, so
// that whoever sent it sees the run end by that signal.
static void signal_end(int sig) {
    static const char END[] = "\x1b[0m\n\r";
    if (screen_coloured && write(1, END, sizeof END - 1) < 0) {
        // A terminal that has gone away takes nothing; the end goes on.
    }
    settings_put_back();
    raise(sig);  // SA_RESETHAND | SA_NODEFER: the default action, at once
}

static void signal_continue(int) {
    continued = 1;
}

static void handler_install(int sig, void (*handler)(int), int flags) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
        struct sigaction sa = {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = flags;
        sigaction(sig, &sa, nullptr);
    }
}

// Handles the signals that end a run, and SIGCONT, each only where it has
// its default action: one that is ignored (as under nohup) stays ignored,
// and one that a caller handles stays that caller's. SIGCONT restarts the
// calls it interrupts (a write of the screen), except poll, which a wait
// repeats itself.
static void handlers_install() {
    static const int ENDING[] = {SIGHUP, SIGINT, SIGTERM};
    for (int sig : ENDING) {
        handler_install(sig, signal_end, SA_RESETHAND | SA_NODEFER);
    }
    handler_install(SIGCONT, signal_continue, SA_RESTART);
}

// Keeps the settings t that the first switch of this process found.
static void settings_found(const struct termios *t) {
    struct stat st;
    if (term.found_by == getpid() || fstat(0, &st) != 0) {
        return;
    }
    bool first = term.found_by == 0;
    term.found_settings = *t;
    term.found_device = st.st_rdev;
    term.found_by = getpid();
    if (first) {
        handlers_install();
    }
}

void term_restore() {
    settings_put_back();
}

void term_screen_begin() {
    screen_coloured = 1;
}

void term_screen_end() {
    if (screen_coloured) {
        std::fputs(ATTRIBUTE_RESET, stdout);
        screen_coloured = 0;
    }
}

static void mode_change(struct termios *t, TermMode mode) {
    switch (mode) {
    case TERM_COOKED:
        t->c_lflag |= ECHO | ICANON;
        break;
    case TERM_NOECHO:
        t->c_lflag &= ~(tcflag_t)ECHO;
        break;
    case TERM_RAW_BLOCK:
        t->c_lflag &= ~(tcflag_t)ICANON;
        t->c_cc[VMIN] = 1;
        t->c_cc[VTIME] = 1;
        break;
    default:  // TERM_RAW_POLL
        t->c_lflag &= ~(tcflag_t)ICANON;
        t->c_cc[VMIN] = 0;
        t->c_cc[VTIME] = 0;
        break;
    }
}

int term_mode(TermMode mode) {
    if (mode < TERM_COOKED || mode > TERM_RAW_POLL) {
        std::printf("Error in terminal options routine, BAD OPTION %d\n", (int)mode);
        return -1;
    }
    struct termios t;
    if (tcgetattr(0, &t) != 0) {
        return settings_failed();
    }
    settings_found(&t);
    mode_change(&t, mode);
    // Only the switch that turns echo off drops type-ahead: every wait
    // passes through it, so a key typed before the prompt never answers it.
    int action = mode == TERM_NOECHO ? TCSAFLUSH : TCSANOW;
    return tcsetattr(0, action, &t) == 0 ? 1 : settings_failed();
}

void term_clock_set(time_t (*clock)(time_t *)) {
    term.clock = clock;
}

void nap(uint32_t microseconds) {
    uint32_t ms = microseconds / 1000;
    if (ms == 0) {
        ms = 1;
    }
    poll(nullptr, 0, (int)ms);
}

// Waits up to ms milliseconds for a byte on fd 0 and reads it when one is
// waiting: 1 (the byte is in *c), 0 (none came) or -1 (the read failed).
// Asking poll first keeps the read from blocking where VMIN and VTIME do not
// apply: a pipe or socket, or a terminal still in line-editing mode because
// a switch failed. On the terminal of a wait, a hang-up is a failed read
// that marks the terminal gone. Input that poll reports at once without a
// byte to read (end of file, a closed descriptor) would make a wait spin,
// so such a cycle sleeps its length instead.
static int read_within(unsigned char *c, int ms) {
    struct pollfd in = {0, POLLIN, 0};
    int ready = poll(&in, 1, ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
        return 0;
    }
    if (ready > 0 && term.wait_on_terminal && (in.revents & (POLLHUP | POLLERR)) != 0) {
        term.terminal_gone = true;
        return -1;
    }
    int got = -1;
    if (ready > 0 && (in.revents & POLLNVAL) == 0) {
        ssize_t n = read(0, c, 1);
        got = n < 0 ? -1 : (int)n;
        if (n < 0 && errno == EIO && term.wait_on_terminal) {
            term.terminal_gone = true;
            return -1;
        }
    }
    if (got != 1 && ms > 0) {
        nap((uint32_t)ms * 1000);
    }
    return got;
}

// The length of one cycle of a wait: until just past the next whole second
// of the wall clock, when the limit's verdict can next change. Just past,
// because time() moves on at the first clock tick after the second. At
// least CYCLE_MIN_MS: a clock sped up a hundredfold (as tests run the
// program) shortens poll's sleeps as much and cuts them to whole
// milliseconds, and a shorter cycle would not sleep at all there; it costs
// the limit at most that much. A clock of the tests' own has no fraction of
// a second to aim at, so a wait looks at it every CYCLE_TEST_CLOCK_MS.
static int cycle_ms() {
    if (term.clock != time) {
        return CYCLE_TEST_CLOCK_MS;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long ms = (1000000000L - now.tv_nsec) / 1000000L + CYCLE_PAST_TICK_MS;
    return ms < CYCLE_MIN_MS ? CYCLE_MIN_MS : (int)ms;
}

// Escape sequences. The keys that are not characters (arrows, Home, End,
// PgUp, function keys) come as ESC, an introducer ("[" for CSI, "O" for
// SS3), parameter and intermediate bytes, and one final byte, and a slow
// link may deliver them in pieces. Read whole, such a sequence is one key,
// ESC, which no choice set and no field takes; read byte by byte, "[" and
// the letter would answer the prompt.
enum { KEY_ESC = 0x1b, SEQUENCE_MAX = 32 };

// Reads the bytes after ESC and its introducer up to the final byte, each
// within SEQUENCE_GAP_MS of the one before. True when the sequence ended
// (by its final byte, a pause, or SEQUENCE_MAX bytes); false when a byte
// that belongs to no sequence broke it off: that byte, in *key, is a key
// of its own.
static bool sequence_rest(unsigned char introducer, int *key) {
    for (int i = 0; i < SEQUENCE_MAX; i++) {
        unsigned char c = 0;
        if (read_within(&c, SEQUENCE_GAP_MS) != 1) {
            return true;
        }
        if (introducer == '[' && i == 0 && c == '[') {
            continue;  // the Linux console's F1 to F5: ESC "[[" and a letter
        }
        if (c >= 0x40 && c <= 0x7E) {
            return true;  // the final byte
        }
        if (c < 0x20 || c > 0x3F) {
            *key = (signed char)c;
            return false;
        }
    }
    return true;
}

// The key that begins with the byte key, read whole: an escape sequence
// and a lone ESC (nothing after it within SEQUENCE_GAP_MS) come back as
// ESC. An ESC followed at once by a byte that begins no sequence is
// dropped, as a lone ESC is, and that byte is the key.
static int key_complete(int key) {
    while (key == KEY_ESC) {
        unsigned char c = 0;
        if (read_within(&c, SEQUENCE_GAP_MS) != 1) {
            return KEY_ESC;
        }
        if ((c == '[' || c == 'O') && sequence_rest(c, &key)) {
            return KEY_ESC;
        }
        if (c != '[' && c != 'O') {
            key = (signed char)c;
        }
    }
    return key;
}

// The overflow of a full field. A field ends by itself when it is full,
// but whoever types into it goes on typing the text they meant, and then
// Enter: those keys arrive while the next screen waits and would answer it
// (a letter a command, the Enter an empty answer). From a full field on,
// each key that comes less than OVERFLOW_GAP_MS after the one before is
// the field's and is dropped, and the first "\n" (or bare "\r", Enter on a
// terminal that does not translate it) ends the overflow as the key that
// would have ended the field. A key after a pause of that length is an
// answer again: Enter alone cannot tell a sysop who typed on from one who
// stopped and looked, and keys of ordinary typing, also over a slow link,
// come less than half a second apart.
static long ms_between(const struct timespec *from, const struct timespec *to) {
    return (long)(to->tv_sec - from->tv_sec) * 1000L + (to->tv_nsec - from->tv_nsec) / 1000000L;
}

static void overflow_begin() {
    term.overflow_pending = true;
    clock_gettime(CLOCK_MONOTONIC, &term.overflow_last);
}

// True when key belongs to the overflow and is to be dropped.
static bool overflow_takes(int key) {
    if (!term.overflow_pending) {
        return false;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (ms_between(&term.overflow_last, &now) >= OVERFLOW_GAP_MS) {
        term.overflow_pending = false;
        return false;
    }
    term.overflow_last = now;
    term.overflow_pending = key != '\n' && key != '\r';
    return true;
}

// Keys that the flush at the start of a wait is about to drop came while
// the screen was drawn, too soon after the overflow to be told from it, so
// they carry it on. On a slow link the flush waits a long time for the
// screen to be sent; tcdrain() first, so that keys typed meanwhile count.
static void overflow_before_flush() {
    int waiting = 0;
    if (term.overflow_pending && tcdrain(0) == 0 && ioctl(0, FIONREAD, &waiting) == 0 &&
        waiting > 0) {
        clock_gettime(CLOCK_MONOTONIC, &term.overflow_last);
    }
}

// The end of a run from inside a wait: the limit has passed, or the
// terminal has gone. A terminal gone gets the same notice and status as
// the limit: the bytes reach no one there, but output kept elsewhere says
// why the run ended. The settings go back to those found, which is cooked
// mode with echo on a terminal found so, and exactly the same otherwise.
static void inactivity_exit(const char *notice) {
    if (screen_coloured) {
        std::fputs(ATTRIBUTE_RESET, stdout);
    }
    std::fputs(notice, stdout);
    term_restore();
    std::exit(1);
}

static bool limit_passed(time_t start) {
    return std::difftime(term.clock(nullptr), start) > (double)INACTIVITY_SECONDS;
}

// The switches that begin a wait of kind: TERM_NOECHO (which drops
// type-ahead), then TERM_RAW_BLOCK and TERM_RAW_POLL for a key, stopping
// at the first that fails, or TERM_RAW_POLL for a field, which reads its
// keys in any case. True when all are in force.
static bool wait_switch(WaitKind kind) {
    continued = 0;
    if (kind == WAIT_KEY) {
        return term_mode(TERM_NOECHO) > 0 && term_mode(TERM_RAW_BLOCK) > 0 &&
               term_mode(TERM_RAW_POLL) > 0;
    }
    bool noecho = term_mode(TERM_NOECHO) > 0;
    return term_mode(TERM_RAW_POLL) > 0 && noecho;
}

// The switches that begin a line field, and a count of what its flush
// drops. Line editing goes off first (TERM_RAW_POLL): with it on, FIONREAD
// counts whole lines only, and a number typed without its Enter would be
// dropped unseen. Then TERM_NOECHO drops the keys counted, after the screen
// has been sent (tcdrain(), as the flush itself waits for it), so that keys
// typed meanwhile count too; they carry a pending overflow on, as in
// overflow_before_flush(). True when both switches are in force.
static bool field_switch() {
    continued = 0;
    bool raw = term_mode(TERM_RAW_POLL) > 0;
    int waiting = 0;
    if (raw && tcdrain(0) == 0 && ioctl(0, FIONREAD, &waiting) == 0 && waiting > 0 &&
        term.overflow_pending) {
        clock_gettime(CLOCK_MONOTONIC, &term.overflow_last);
    }
    bool noecho = term_mode(TERM_NOECHO) > 0;
    term.field_dropped = raw && noecho && waiting > 0;
    return raw && noecho;
}

// After a stop, the wait in progress makes its switches again: the shell
// has put its own settings back, and the wait would go on in cooked mode,
// echoing a key that then waits for Enter.
static void wait_resume() {
    if (continued && term.wait_kind != WAIT_NONE) {
        wait_switch(term.wait_kind);
    }
}

// One whole wait of key_wait(). True when a byte was read (its value in
// *key, possibly -1 for the byte 0xFF), false when the wait failed (*key is
// -1): a switch could not be made or the read failed.
static bool wait_for_key(int *key) {
    time_t start = term.clock(nullptr);
    *key = -1;
    std::fflush(stdout);
    overflow_before_flush();
    if (!wait_switch(WAIT_KEY)) {
        if (term.terminal_gone) {
            inactivity_exit(KEY_WAIT_NOTICE);
        }
        return false;
    }
    term.wait_on_terminal = true;
    term.wait_kind = WAIT_KEY;
    unsigned char c = 0;
    int got;
    do {
        wait_resume();
        got = read_within(&c, cycle_ms());
        // The limit is tested before the read's result is looked at, so a
        // key read in the cycle that passes it does not stop the exit.
        if (limit_passed(start)) {
            inactivity_exit(KEY_WAIT_NOTICE);
        }
        if (got == 1) {
            *key = key_complete((signed char)c);
            if (overflow_takes(*key)) {
                *key = -1;
                got = 0;
            }
        }
        if (term.terminal_gone) {
            inactivity_exit(KEY_WAIT_NOTICE);
        }
    } while (got == 0);
    term.wait_on_terminal = false;
    term.wait_kind = WAIT_NONE;
    term_mode(TERM_COOKED);
    return got == 1;
}

int key_wait() {
    int key;
    wait_for_key(&key);
    return key;
}

static int key_upper(int key) {
    return key >= 'a' && key <= 'z' ? key - 32 : key;
}

// Compares bytes of set as unsigned values with the signed key, so that no
// key from 0x80 to 0xFF and no NUL key can ever match.
static bool key_in_set(int key, const char *set) {
    for (const char *p = set; *p != '\0'; p++) {
        if ((unsigned char)*p == key) {
            return true;
        }
    }
    return false;
}

int choose_key(const char *set) {
    time_t alive = term.clock(nullptr);
    for (;;) {
        int key;
        if (wait_for_key(&key)) {
            key = key_upper(key);
            if (key_in_set(key, set)) {
                return key;
            }
            // Any key is a sign of life: a caller who keeps typing keys
            // outside the set is never timed out.
            alive = term.clock(nullptr);
            continue;
        }
        // A failed wait may return at once; without this sleep and limit a
        // terminal that is gone would be asked again for ever.
        if (limit_passed(alive)) {
            inactivity_exit(KEY_WAIT_NOTICE);
        }
        nap(RETRY_NAP_MICROSECONDS);
    }
}

// The byte 0xFF marks the lookahead empty, so that byte typed as a key is
// never handed out from it.
enum { LOOKAHEAD_EMPTY = 0xFF };

// key_peek() that waits up to ms for the byte.
static int peek_within(int ms) {
    unsigned char c = 0;
    int got = read_within(&c, ms);
    if (got == 1) {
        term.lookahead = c;
    }
    return got;
}

unsigned char key_lookahead() {
    return term.lookahead;
}

void key_lookahead_set(unsigned char byte) {
    term.lookahead = byte;
}

int key_peek() {
    return peek_within(0);
}

int key_take() {
    if (term.lookahead != LOOKAHEAD_EMPTY) {
        int key = (signed char)term.lookahead;
        term.lookahead = LOOKAHEAD_EMPTY;
        return key;
    }
    std::fflush(stdout);
    unsigned char c = 0;
    return read_within(&c, 0) == 1 ? (signed char)c : -1;
}

static int key_next() {
    for (;;) {
        time_t start = term.clock(nullptr);
        // A failed read is a cycle without a key like any other: it is timed
        // and has slept, so a terminal that is gone cannot keep the field
        // asking without pause or past the limit.
        for (;;) {
            wait_resume();
            if (peek_within(cycle_ms()) == 1) {
                break;
            }
            if (limit_passed(start) || term.terminal_gone) {
                inactivity_exit(FIELD_NOTICE);
            }
        }
        std::fflush(stdout);
        int key = key_complete(key_take());
        if (term.terminal_gone) {
            inactivity_exit(FIELD_NOTICE);
        }
        if (!overflow_takes(key)) {
            return key;
        }
    }
}

// Room for the name of the locale in force before term_charset_read()
// looks, so that it can be put back; a name that does not fit is put back
// as "C", the locale every process starts in.
enum { LOCALE_NAME_CAP = 256 };

// True when a codeset's name (of its first len bytes) names UTF-8, in
// either of the spellings in use.
static bool codeset_utf8(const char *name, size_t len) {
    return (len == 5 && strncasecmp(name, "UTF-8", 5) == 0) ||
           (len == 4 && strncasecmp(name, "utf8", 4) == 0);
}

// The codeset a locale's name gives ("en_GB.UTF-8@euro": UTF-8), from the
// variable setlocale() would have taken it from. For a locale that is named
// but not installed, where setlocale() fails and the terminal still speaks
// what the name says.
static bool named_utf8() {
    static const char *const NAMES[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char *name : NAMES) {
        const char *value = std::getenv(name);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        const char *dot = std::strchr(value, '.');
        if (dot == nullptr) {
            return false;
        }
        dot++;
        return codeset_utf8(dot, std::strcspn(dot, "@"));
    }
    return false;
}

bool term_charset_read() {
    char found[LOCALE_NAME_CAP] = "C";
    const char *was = std::setlocale(LC_CTYPE, nullptr);
    if (was != nullptr) {
        int n = std::snprintf(found, sizeof found, "%s", was);
        if (n < 0 || (size_t)n >= sizeof found) {
            std::snprintf(found, sizeof found, "C");
        }
    }
    // glibc names the set "UTF-8" for every UTF-8 locale; "utf8" is taken
    // as well, as some systems spell it.
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
        const char *set = nl_langinfo(CODESET);
        term.utf8 = codeset_utf8(set, std::strlen(set));
    } else {
        term.utf8 = named_utf8();
    }
    std::setlocale(LC_CTYPE, found);
    return term.utf8;
}

// Writes one byte of a field's text as the terminal shows it: a byte from
// 0x80 as its character on a UTF-8 terminal, any other byte as it is.
static void field_put(unsigned char byte) {
    if (term.utf8 && byte >= 0x80) {
        char utf8[CP437_UTF8_MAX];
        size_t len = cp437_char_to_utf8(byte, utf8);
        std::fwrite(utf8, 1, len, stdout);
    } else {
        std::putchar(byte);
    }
}

// The rest of the UTF-8 character that the byte lead begins, each byte
// within SEQUENCE_GAP_MS of the one before, as an escape sequence's are:
// the character's code page 437 byte, or -1 when it has none, is broken or
// was cut off by a pause. A byte that breaks the sequence off is a key of
// its own, left in *pending for the field's next key.
static int utf8_key(unsigned char lead, int *pending) {
    char bytes[UTF8_MAX] = {(char)lead};
    size_t want = utf8_length(lead);
    if (want < 2) {
        return -1;  // a continuation byte alone, or 0xF8 and up
    }
    for (size_t i = 1; i < want; i++) {
        unsigned char c = 0;
        if (read_within(&c, SEQUENCE_GAP_MS) != 1) {
            return -1;
        }
        if ((c & 0xC0) != 0x80) {
            *pending = c;
            return -1;
        }
        bytes[i] = (char)c;
    }
    size_t used = 0;
    uint32_t code_point = utf8_decode(bytes, want, &used);
    return used == want ? cp437_byte_of(code_point) : -1;
}

// The field's next key: the byte a broken UTF-8 sequence left, whole (it
// may begin an escape sequence), or else the next key typed.
static int field_key(int *pending) {
    if (*pending < 0) {
        return key_next();
    }
    int key = key_complete((signed char)*pending);
    *pending = -1;
    return key;
}

// Writes the text, blanks up to width cells and moves the cursor back to
// just after the text.
static int field_draw(const char *buffer, int width) {
    int n = static_cast<int>(std::strlen(buffer));
    for (int i = 0; i < n; i++) {
        field_put((unsigned char)buffer[i]);
    }
    for (int i = n; i < width; i++) {
        std::putchar(' ');
    }
    for (int i = n; i < width; i++) {
        std::putchar('\b');
    }
    return n;
}

bool line_field_dropped() {
    return term.field_dropped;
}

void line_field(char *buffer, int width, unsigned char low, unsigned char high) {
    int n = field_draw(buffer, width);
    // The result of the switches decides only whether a hang-up can be
    // told: the field reads its keys in any case.
    term.wait_on_terminal = field_switch();
    term.wait_kind = WAIT_FIELD;
    if (term.terminal_gone) {
        inactivity_exit(FIELD_NOTICE);
    }
    int c;
    int pending = -1;
    do {
        std::fflush(stdout);
        c = field_key(&pending);
        // The key as a byte: -1 is no key (or 0xFF, which no field takes).
        int byte = c == -1 ? -1 : (unsigned char)c;
        bool beyond_ascii = byte >= 0x80;
        if (term.utf8 && beyond_ascii) {
            byte = utf8_key((unsigned char)byte, &pending);
            if (term.terminal_gone) {
                inactivity_exit(FIELD_NOTICE);
            }
        }
        if (c == '\b' || c == 127) {
            if (n > 0) {
                std::fputs("\b \b", stdout);
                n--;
            }
        } else if (c != KEY_ESC && byte >= low && byte <= high && byte != 0xFF && n < width) {
            // The test of n keeps a width below 1 or a starting text that
            // fills the field from writing past the caller's width + 1
            // bytes.
            buffer[n++] = (char)byte;
            field_put((unsigned char)byte);
        } else if (term.utf8 && beyond_ascii && high >= 0x80) {
            std::putchar('\a');  // a character this field cannot hold
        }
    } while (c != '\n' && n < width);
    buffer[n] = '\0';
    if (c != '\n') {
        overflow_begin();
    }
    term.wait_on_terminal = false;
    term.wait_kind = WAIT_NONE;
    term_mode(TERM_COOKED);
}
