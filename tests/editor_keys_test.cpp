// The sysop editor end to end on a pseudo-terminal: keys that are not
// characters, typing past a full field, a stopped terminal, inactivity and
// the terminal left as found.
#include "editor_screens.h"

namespace {

TEST_F(Editor, SlowSysopEditsWhileDoorRunsCount) {
    std::vector<Entry> entries = entries_numbered(8);
    for (Entry &d : entries) {
        d.count = 0;
    }
    start(entries, {"-e", "-n"});
    at(PROMPT);
    std::vector<pid_t> pids;
    int uses = 0;
    for (int round = 0; round < 6; round++) {
        for (int i = 0; i < 16; i++) {
            pids.push_back(
                spawn_program(program, {"-t", "T" + std::to_string(1 + (i + round) % 8)}));
            uses++;
        }
        // The sysop renames door 1 and sets door 2's display while the
        // counting runs sort the file under the editor.
        key("M");
        answer("Modify which entry? (1-8): ", "1\n");
        ASSERT_TRUE(pty.expect("Edit Game Entry"));
        ASSERT_TRUE(pty.wait_for_input());
        key("C");
        at("New Display: ");
        key("Renamed " + std::to_string(round) + "\n");
        ASSERT_TRUE(pty.expect("Command (]/[=Next/Prev"));
        ASSERT_TRUE(pty.wait_for_input());
        key("Q");
        at(PROMPT);
    }
    for (pid_t pid : pids) {
        EXPECT_EQ(wait_status(pid), 0);
    }
    key("Q");
    EXPECT_EQ(pty.wait_exit(), 0);
    std::vector<Entry> after = dir.stored();
    ASSERT_EQ(after.size(), 8u);
    int64_t total = 0;
    std::vector<std::string> tags;
    for (const Entry &d : after) {
        total += d.count;
        tags.push_back(d.tag);
    }
    EXPECT_EQ(total, uses);
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end());
}

// Keys that send escape sequences, whole or split, are one ignored key: at
// the menu nothing is added (the "A" of an arrow), on the edit screen no
// entry is stepped to ("[") and no field opened, in a text field nothing is
// stored.
TEST_F(Editor, SlowEscapeSequencesAtTheMenuRunNoCommand) {
    const std::vector<Entry> entries = {{"A", "Alpha", 1}};
    start(entries, {"-e", "-n"});
    at(PROMPT);
    type_every_sequence(true);
    quit_menu();
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(occurrences(pty.transcript(), "Quor Vel Editor"), 1u);
    EXPECT_EQ(dir.stored().size(), 1u);
}

TEST_F(Editor, SlowEscapeSequencesOnTheEditScreenRunNoCommand) {
    const std::vector<Entry> entries = {{"A", "Alpha", 1}, {"B", "Beta", 2}};
    start(entries, {"-e", "-n"});
    at(PROMPT);
    key("M");
    answer("Modify which entry? (1-2): ", "1\n");
    at(edit_screen(1, 2, entries[0]));
    type_every_sequence(true);
    ASSERT_TRUE(pty.wait_for_input());
    key("Q");
    quit_menu();
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(occurrences(pty.transcript(), "Edit Game Entry"), 1u);
    EXPECT_EQ(occurrences(pty.transcript(), "New "), 0u);
    EXPECT_EQ(escape_bytes(read_file(dir.dat())), escape_bytes(records_bytes(entries)));
}

TEST_F(Editor, SlowEscapeSequencesInATextFieldStoreNothing) {
    edit_only_entry({"A", "Alpha", 1});
    key("C");
    at("New Display: " + std::string(40, ' ') + std::string(40, '\b'));
    type_every_sequence(false);
    key("x\n");
    at("x" + edit_screen(1, 1, {"A", "x", 1}));
    key("Q");
    quit_menu();
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(dir.stored()[0].display, "x");
}

// Typing past the end of a field. The field ends by itself when it is full
// and the next screen is drawn at once, while the sysop is still typing:
// the rest of the text and the Enter meant for the field must not become
// commands there. The keys after the full field are typed one at a time at
// ordinary speed, each after the next screen's wait has begun, as they
// arrive from a keyboard.
enum { KEY_GAP_MS = 100 };

struct TypedOn {
    const char *name;
    std::vector<std::string> to_field;  // keys that open the field, one per screen
    std::string field;                  // typed at once: exactly fills the field
    std::string typed_on;               // then one key every KEY_GAP_MS
    std::vector<Entry> left;            // the entries afterwards
};

TEST_F(Editor, SlowTypingPastAFullFieldChangesNothing) {
    const std::string forty(40, 'x');
    const std::vector<Entry> entries = {{"A", "Alpha", 9}, {"B", "Beta", 5}};
    const TypedOn rows[] = {
        // "r Arm" and Enter once ran A (New Count) and set the count to 0.
        {"display name of 45", {"M", "1\n", "C"}, forty, "r Arm\n", {{"A", forty, 9}, entries[1]}},
        // Back to the menu, D and Enter once deleted the remembered entry.
        {"display name reaching the menu",
         {"M", "1\n", "C"},
         forty,
         "uuuQD\n",
         {{"A", forty, 9}, entries[1]}},
        {"seven digits at Delete", {"D"}, "12345", "67\n", entries},
        {"seven digits for the count",
         {"M", "2\n", "A"},
         "00042",
         "67\n",
         {entries[0], {"B", "Beta", 42}}},
        // The "a" once opened the count field again.
        {"count typed on with a letter",
         {"M", "2\n", "A"},
         "00042",
         "a7\n",
         {entries[0], {"B", "Beta", 42}}},
    };
    for (const TypedOn &row : rows) {
        SCOPED_TRACE(row.name);
        PtySession s;
        dir.put(entries);
        ASSERT_TRUE(s.start(program, {"-e", "-n"}, dir.path()));
        ASSERT_TRUE(s.expect(PROMPT));
        for (const std::string &k : row.to_field) {
            ASSERT_TRUE(s.wait_for_input());
            ASSERT_TRUE(s.send(k));
        }
        ASSERT_TRUE(s.wait_for_input());
        ASSERT_TRUE(s.send(row.field));
        ASSERT_TRUE(s.expect(row.field));
        ASSERT_TRUE(s.wait_for_input());  // the next screen waits
        size_t drawn = s.transcript().size();
        for (char c : row.typed_on) {
            sleep_ms(KEY_GAP_MS);
            ASSERT_TRUE(s.send(std::string(1, c)));
        }
        // After the Enter, keys answer again: Q leaves the edit screen or
        // the editor, and Q again leaves the editor.
        ASSERT_TRUE(s.send("Q"));
        if (row.to_field.size() > 1) {
            ASSERT_TRUE(s.expect(PROMPT));
            ASSERT_TRUE(s.wait_for_input());
            ASSERT_TRUE(s.send("Q"));
        }
        EXPECT_EQ(s.wait_exit(), 0);
        std::string since = s.transcript().substr(drawn);
        EXPECT_EQ(since.find("New "), std::string::npos) << escape_bytes(since);
        EXPECT_EQ(since.find("which"), std::string::npos) << escape_bytes(since);
        EXPECT_EQ(escape_bytes(read_file(dir.dat())), escape_bytes(records_bytes(row.left)));
    }
}

// A sysop who fills a field exactly and stops: after a pause the next key
// is a command again and runs at once.
TEST_F(Editor, SlowCommandAfterAFullFieldAndAPauseRuns) {
    const std::string forty(40, 'y');
    edit_only_entry({"A", "Alpha", 9});
    key("C");
    at("New Display: ");
    key(forty);
    at(forty + edit_screen(1, 1, {"A", forty, 9}));
    sleep_ms(OVERFLOW_GAP_MS + 200);
    key("A");
    at("New Count: ");
    key("7\n");
    at(edit_screen(1, 1, {"A", forty, 7}));
    key("Q");
    quit_menu();
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(dir.stored()[0].count, 7);
    EXPECT_EQ(dir.stored()[0].display, forty);
}

// Opens the terminal that a process has on fd 0, as its shell holds it.
int terminal_of(pid_t pid) {
    return open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDWR | O_NOCTTY);
}

// Stops the process and waits until it has stopped.
bool stop(pid_t pid) {
    int status = 0;
    return kill(pid, SIGSTOP) == 0 && waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

// Ctrl-Z and fg during the menu's wait and during a field: while the job
// is stopped the shell puts its own settings (cooked, with echo) on the
// terminal; once continued the wait makes its switches again, so the next
// key is taken at once and not echoed. The test stops the editor with
// SIGSTOP: the harness's child leads a session of its own, whose process
// group the kernel does not stop for SIGTSTP, and the program has no
// handler that could tell the two apart.
TEST_F(Editor, StoppedAndContinuedTheWaitGoesOnUnechoed) {
    for (bool in_field : {false, true}) {
        SCOPED_TRACE(in_field ? "in the Delete field" : "at the menu");
        PtySession s;
        struct termios found = s.modes();
        dir.put({{"A", "Alpha", 1}, {"B", "Beta", 2}});
        ASSERT_TRUE(s.start(program, {"-e", "-n"}, dir.path()));
        ASSERT_TRUE(s.expect(PROMPT));
        ASSERT_TRUE(s.wait_for_input());
        if (in_field) {
            ASSERT_TRUE(s.send("D"));
            ASSERT_TRUE(
                s.expect("Delete which? (1-2): " + std::string(5, ' ') + std::string(5, '\b')));
            ASSERT_TRUE(s.wait_for_input());
        }
        size_t before = s.transcript().size();
        ASSERT_TRUE(stop(s.pid()));
        int shell = terminal_of(s.pid());
        ASSERT_GE(shell, 0);
        ASSERT_EQ(tcsetattr(shell, TCSANOW, &found), 0);
        close(shell);
        ASSERT_EQ(kill(s.pid(), SIGCONT), 0);
        ASSERT_TRUE(s.wait_for_input());
        // The key answers at once; an echo would stand before the screen.
        ASSERT_TRUE(s.send(in_field ? "1\n" : "a"));
        ASSERT_TRUE(s.expect(PROMPT));
        const std::string next = in_field ? "1\x1b[2J" : "\x1b[2J";
        EXPECT_EQ(escape_bytes(s.transcript().substr(before, next.size())), escape_bytes(next));
        ASSERT_TRUE(s.wait_for_input());
        ASSERT_TRUE(s.send("Q"));
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_EQ(dir.stored().size(), in_field ? 1u : 3u);
    }
}

// The real executable under a clock sped up a hundredfold: the menu's wait
// and the number field each end the run after 300 (fake) seconds.
TEST_F(Editor, SlowInactivityEndsTheEditorWithStatusOne) {
    ASSERT_TRUE(file_exists(LIBFAKETIME_PATH)) << "libfaketime is not installed";
    const std::vector<std::string> env = fast_clock_env();
    const struct {
        const char *keys;
        const char *notice;
    } cases[] = {
        {"", "\n\r\nKeyboard inactivity has occured.\n\r"},
        {"D", "\n\n\rKeyboard inactivity has occured.\n\r\n"},
    };
    for (const auto &c : cases) {
        dir.put({{"A", "Alpha", 1}});
        PtySession s;
        ASSERT_TRUE(s.start(program, {"-e"}, dir.path(), env));
        ASSERT_TRUE(s.expect(PROMPT));
        ASSERT_TRUE(s.wait_for_input());
        if (*c.keys) {
            s.send(c.keys);
            ASSERT_TRUE(s.expect("Delete which? (1-1): "));
        }
        ASSERT_TRUE(s.expect(c.notice, 20000));
        EXPECT_EQ(s.wait_exit(), 1);
        const std::string &t = s.transcript();
        EXPECT_EQ(t.substr(t.size() - std::strlen(c.notice)), c.notice);
        // The screen's colours are reset before the notice.
        EXPECT_EQ(escape_bytes(t.substr(t.size() - std::strlen(c.notice) - 4, 4)),
                  escape_bytes("\x1b[0m"));
        struct termios after;
        ASSERT_TRUE(s.read_modes(&after));
        EXPECT_EQ(after.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
        EXPECT_FALSE(file_exists(dir.file("quorvel.asc")));
    }
}

// However the run ends, the terminal's settings afterwards are exactly those
// it had before: after Q, after the inactivity limit, after SIGTERM, and
// after a run that showed write-failure pauses. Before, VMIN stayed 0 as
// the last wait left it. A run of the editor ends with the attribute reset
// and a line end.
TEST_F(Editor, SlowTerminalIsLeftAsFound) {
    ASSERT_TRUE(file_exists(LIBFAKETIME_PATH)) << "libfaketime is not installed";
    enum End { QUIT, INACTIVITY, SIGNAL, WRITE_FAILURE };
    const struct {
        const char *name;
        End end;
        std::vector<std::string> args;
        int status;
        std::string last;  // the last bytes written
    } rows[] = {
        {"Q", QUIT, {"-e"}, 0, "\x1b[0m\n\r"},
        {"inactivity", INACTIVITY, {"-e"}, 1, "\x1b[0m\n\r\nKeyboard inactivity has occured.\n\r"},
        {"SIGTERM", SIGNAL, {"-e"}, 128 + SIGTERM, "\x1b[0m\n\r"},
        // A directory in the temporary file's place fails the reset: its
        // message, with its pause and one more key, and status 3.
        {"write-failure pauses", WRITE_FAILURE, {"-r"}, 3, "\n\r"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ProgramDir here;
        const std::string &quorvel = here.program;
        here.put({{"A", "Alpha", 1}});
        if (row.end == WRITE_FAILURE) {
            ASSERT_EQ(mkdir(here.file("quorvel.dat.tmp").c_str(), 0755), 0);
        }
        PtySession s;
        s.modes().c_cc[VMIN] = 1;
        s.modes().c_cc[VTIME] = 0;
        struct termios found = s.modes();
        ASSERT_TRUE(s.start(quorvel, row.args, here.path(),
                            row.end == INACTIVITY ? fast_clock_env() : std::vector<std::string>{}));
        if (row.end == WRITE_FAILURE) {
            ASSERT_TRUE(s.expect("Unable to write to"));
            for (int k = 0; k < 2; k++) {
                ASSERT_TRUE(s.wait_for_input());
                ASSERT_TRUE(s.send(" "));
            }
        } else {
            ASSERT_TRUE(s.expect(PROMPT));
            ASSERT_TRUE(s.wait_for_input());
            if (row.end == QUIT) {
                ASSERT_TRUE(s.send("Q"));
            } else if (row.end == SIGNAL) {
                ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
            }
        }
        EXPECT_EQ(s.wait_exit(20000), row.status);
        const std::string &t = s.transcript();
        ASSERT_GE(t.size(), row.last.size());
        EXPECT_EQ(escape_bytes(t.substr(t.size() - row.last.size())), escape_bytes(row.last));
        struct termios after;
        ASSERT_TRUE(s.read_modes(&after));
        EXPECT_EQ(modes_diff(found, after, WITH_WAIT_FIELDS), "");
    }
}

}  // namespace
