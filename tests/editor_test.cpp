// The sysop editor end to end: the built executable on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/pty.h"

namespace {

const std::string BANNER =
    "\x1b[2J\x1b[1;1HQuorvel/LNX v1.0, The Door Game Usage Status Maker"
    "\nKeeps a tally of door game use and ranks the doors in two bulletins.\n";
const std::string RULE(78, '=');
const std::string PROMPT =
    "\x1b[1;34;40mCommand (\x1b[1;37;40m?=Help, Q=Quit\x1b[1;34;40m): \x1b[1;37;40m";
const std::string PAUSE_END = "\b\b\b\b\b\b\b\x1b[1;37;40m";

std::string list_row(int number, const Door &d) {
    char row[128];
    std::snprintf(row, sizeof row, "\n%2d) %5d %-20s %-40s", number, d.count, d.tag.c_str(),
                  d.display.c_str());
    return row;
}

std::string menu(const std::vector<Door> &doors) {
    std::string s = "\x1b[2J\x1b[1;1HQuor Vel Editor \n\n" + RULE;
    for (size_t i = 0; i < doors.size() && i < 15; i++) {
        s += list_row(static_cast<int>(i) + 1, doors[i]);
    }
    return s + "\n" + RULE + "\n" + PROMPT;
}

std::string edit_screen(int number, int total, const Door &d) {
    return "\x1b[2J\x1b[1;1HEdit Game Entry " + std::to_string(number) + " of " +
           std::to_string(total) + "\n\n(A) Count   : " + std::to_string(d.count) +
           "\n(B) Tag     : " + d.tag + "\n(C) Display : " + d.display +
           "\n\nCommand (]/[=Next/Prev, A,B,C,Q=Quit): ";
}

std::vector<Door> doors_numbered(int n) {
    std::vector<Door> doors;
    for (int i = 1; i <= n; i++) {
        doors.push_back({"T" + std::to_string(i), "Door " + std::to_string(i), 100 - i});
    }
    return doors;
}

class Editor : public ::testing::Test {
   protected:
    void SetUp() override {
        program = install_program(dir.path());
    }
    std::string dat() const {
        return dir.file("quorvel.dat");
    }
    std::vector<Door> stored() const {
        return parse_records(read_file(dat()));
    }
    void start(const std::vector<Door> &doors, const std::vector<std::string> &args = {"-e"}) {
        write_file(dat(), records_bytes(doors));
        ASSERT_TRUE(pty.start(program, args, dir.path()));
    }
    // Waits for a screen or prompt, then for the wait that follows it.
    void at(const std::string &text) {
        ASSERT_TRUE(pty.expect(text));
        ASSERT_TRUE(pty.wait_for_input());
    }
    void key(const std::string &keys) {
        ASSERT_TRUE(pty.send(keys));
    }
    // Types a number at a Delete or Modify prompt.
    void answer(const std::string &prompt, const std::string &typed) {
        at(prompt);
        key(typed);
    }
    void quit_menu() {
        ASSERT_TRUE(pty.wait_for_input());
        key("Q");
    }

    ScratchDir dir;
    std::string program;
    PtySession pty;
};

TEST_F(Editor, FirstUseCreatesTheDefaultEntryAndEndsWithoutBulletins) {
    ASSERT_TRUE(pty.start(program, {"-o", "-t", "X", "-e"}, dir.path()));
    at(PROMPT);
    const std::string screen =
        BANNER + "\x1b[2J\x1b[1;1HQuor Vel Editor \n\n" + RULE +
        "\n 1)     0 NONE                 Nothing                                 \n" + RULE +
        "\n" + PROMPT;
    EXPECT_EQ(escape_bytes(pty.transcript()), escape_bytes(screen));
    EXPECT_EQ(read_file(dat()), record_bytes("NONE", "Nothing", 0));
    key("Q");
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(escape_bytes(pty.transcript()), escape_bytes(screen));
    EXPECT_FALSE(file_exists(dir.file("quorvel.ans")));
    EXPECT_FALSE(file_exists(dir.file("quorvel.asc")));
}

TEST_F(Editor, EditOptionEditsThenSortsAndWritesBulletins) {
    start({{"A", "Alpha", 1}, {"B", "Beta", 2}});
    at(menu({{"A", "Alpha", 1}, {"B", "Beta", 2}}));
    key("M");
    answer("Modify which entry? (1-2): ", "1\n");
    at(edit_screen(1, 2, {"A", "Alpha", 1}));
    key("A");
    at("New Count: ");
    key("7\n");
    at(edit_screen(1, 2, {"A", "Alpha", 7}));
    key("Q");
    quit_menu();
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(pty.transcript().substr(pty.transcript().size() - 2), "\n\r");
    EXPECT_EQ(stored()[0].tag, "A");
    EXPECT_EQ(stored()[0].count, 7);
    EXPECT_NE(read_file(dir.file("quorvel.asc")).find("Alpha"), std::string::npos);
}

TEST_F(Editor, HelpShowsCommandsAndPauses) {
    start({{"A", "Alpha", 1}});
    at(PROMPT);
    key("?");
    at("\n\nEditor Commands:\n(A) Add a new entry         (D) Delete an entry"
       "\n(M) Modify an entry         (Q) Quit the editor\n\n[PAUSE]");
    key(" ");
    at(PAUSE_END + menu({{"A", "Alpha", 1}}));
    key("q");
    EXPECT_EQ(pty.wait_exit(), 0);
}

TEST_F(Editor, AddAppendsDefaultEntryAndIgnoredKeyDoesNotRedraw) {
    start({{"A", "Alpha", 1}});
    at(PROMPT);
    key("x");
    ASSERT_TRUE(pty.wait_for_input());
    key("a");
    at(menu({{"A", "Alpha", 1}, {"NONE", "Nothing", 0}}));
    // One screen before the x and one after the a: the x drew nothing.
    const std::string &t = pty.transcript();
    size_t screens = 0;
    for (size_t at = t.find("Quor Vel Editor"); at != std::string::npos;
         at = t.find("Quor Vel Editor", at + 1)) {
        screens++;
    }
    EXPECT_EQ(screens, 2u);
    key("Q");
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(Editor, RememberedNumberIsSharedByDeleteAndModify) {
    // Modify 3, then Delete with an empty answer: entry 3 goes.
    start(doors_numbered(5), {"-e", "-n"});
    at(PROMPT);
    key("M");
    answer("Modify which entry? (1-5): ", "3\n");
    at(edit_screen(3, 5, doors_numbered(5)[2]));
    key("Q");
    at(PROMPT);
    key("D");
    answer("Delete which? (1-5): ", "\n");
    // Delete with an empty answer again: the entry that moved up into 3.
    at(PROMPT);
    key("D");
    answer("Delete which? (1-4): ", "\n");
    at(PROMPT);
    // 0 names no entry, and an empty answer after it does nothing either.
    key("D");
    answer("Delete which? (1-3): ", "0\n");
    at(PROMPT);
    key("D");
    answer("Delete which? (1-3): ", "\n");
    at(PROMPT);
    // Past the last entry: nothing.
    key("D");
    answer("Delete which? (1-3): ", "9\n");
    quit_menu();
    EXPECT_EQ(pty.wait_exit(), 0);
    std::vector<Door> left = stored();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].tag, "T1");
    EXPECT_EQ(left[1].tag, "T2");
    EXPECT_EQ(left[2].tag, "T5");
}

TEST_F(Editor, EmptyAnswerFirstDoesNothing) {
    start(doors_numbered(2), {"-e", "-n"});
    at(PROMPT);
    key("D");
    answer("Delete which? (1-2): ", "\n");
    at(PROMPT);
    key("M");
    answer("Modify which entry? (1-2): ", "\n");
    at(menu(doors_numbered(2)));
    key("Q");
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(Editor, MoreThanFifteenEntriesListFifteenAndAcceptAll) {
    std::vector<Door> doors = doors_numbered(18);
    start(doors, {"-e", "-n"});
    at(menu(doors));
    EXPECT_EQ(pty.transcript().find("16)"), std::string::npos);
    key("M");
    answer("Modify which entry? (1-18): ", "18\n");
    at(edit_screen(18, 18, doors[17]));
    key("]");
    at(edit_screen(1, 18, doors[0]));
    key("[");
    at(edit_screen(18, 18, doors[17]));
    key("Q");
    quit_menu();
    EXPECT_EQ(pty.wait_exit(), 0);
}

TEST_F(Editor, DeletingTheLastEntryRemovesTheFile) {
    start({{"A", "Alpha", 1}});
    at(PROMPT);
    key("D");
    answer("Delete which? (1-1): ", "1\n");
    at(menu({}));
    EXPECT_FALSE(file_exists(dat()));
    key("D");
    answer("Delete which? (1-0): ", "1\n");
    at(PROMPT);
    key("M");
    answer("Modify which entry? (1-0): ", "1\n");
    at(PROMPT);
    key("A");
    at(menu({{"NONE", "Nothing", 0}}));
    key("Q");
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(read_file(dat()), record_bytes("NONE", "Nothing", 0));
}

TEST_F(Editor, EditScreenFields) {
    std::vector<Door> doors = {{"A", "Alpha", 9}, {"B", "Beta", 5}};
    start(doors, {"-e", "-n"});
    at(PROMPT);
    key("M");
    answer("Modify which entry? (1-2): ", "2\n");
    at(edit_screen(2, 2, doors[1]));
    // An empty count answer sets 0.
    key("a");
    at("\nNew Count: ");
    key("\n");
    at(edit_screen(2, 2, {"B", "Beta", 0}));
    // Five digits end the field without Enter.
    key("A");
    at("\nNew Count: ");
    key("00042");
    at("00042" + edit_screen(2, 2, {"B", "Beta", 42}));
    // A tag with spaces is kept as typed; an empty answer leaves it.
    key("B");
    at("\nNew Tag: ");
    key("My Door\n");
    at(edit_screen(2, 2, {"My Door", "Beta", 42}));
    key("B");
    at("\nNew Tag: ");
    key("\n");
    at(edit_screen(2, 2, {"My Door", "Beta", 42}));
    // Forty characters end the display field.
    const std::string forty = "0123456789012345678901234567890123456789";
    key("C");
    at("\nNew Display: " + std::string(40, ' ') + std::string(40, '\b'));
    key(forty);
    at(forty + edit_screen(2, 2, {"My Door", forty, 42}));
    // Wrap-around in both directions with two entries.
    key("]");
    at(edit_screen(1, 2, doors[0]));
    key("[");
    at(edit_screen(2, 2, {"My Door", forty, 42}));
    key("Q");
    quit_menu();
    EXPECT_EQ(pty.wait_exit(), 0);
    std::vector<Door> after = stored();
    EXPECT_EQ(after[1].tag, "My Door");
    EXPECT_EQ(after[1].display, forty);
    EXPECT_EQ(after[1].count, 42);
    EXPECT_EQ(after[0].tag, "A");
}

TEST_F(Editor, MarkupTypedIntoNamesTakesEffectInListingButEchoesAsTyped) {
    start({{"A", "Alpha", 1}}, {"-e", "-n"});
    at(PROMPT);
    key("M");
    answer("Modify which entry? (1-1): ", "1\n");
    at(edit_screen(1, 1, {"A", "Alpha", 1}));
    key("C");
    at("New Display: ");
    key("`0CRed~SMx\n");
    ASSERT_TRUE(pty.expect("`0CRed~SMx"));  // the field's own echo
    at("(C) Display : \x1b[1;31;40mRed\nx\n");
    key("Q");
    at("\n 1)     1 A                    \x1b[1;31;40mRed\nx");
    key("Q");
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(stored()[0].display, "`0CRed~SMx");
}

TEST_F(Editor, SysopEditsWhileDoorRunsCount) {
    std::vector<Door> doors = doors_numbered(8);
    for (Door &d : doors) {
        d.count = 0;
    }
    start(doors, {"-e", "-n"});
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
    std::vector<Door> after = stored();
    ASSERT_EQ(after.size(), 8u);
    int64_t total = 0;
    std::vector<std::string> tags;
    for (const Door &d : after) {
        total += d.count;
        tags.push_back(d.tag);
    }
    EXPECT_EQ(total, uses);
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end());
}

// The real executable under a clock sped up a hundredfold: the menu's wait
// and the number field each end the run after 300 (fake) seconds.
TEST_F(Editor, InactivityEndsTheEditorWithStatusOne) {
    ASSERT_TRUE(file_exists(LIBFAKETIME_PATH)) << "libfaketime is not installed";
    const struct {
        const char *keys;
        const char *notice;
    } cases[] = {
        {"", "\n\r\nKeyboard inactivity has occured.\n\r"},
        {"D", "\n\n\rKeyboard inactivity has occured.\n\r\n"},
    };
    for (const auto &c : cases) {
        write_file(dat(), records_bytes({{"A", "Alpha", 1}}));
        PtySession s;
        ASSERT_TRUE(s.start(program, {"-e"}, dir.path(), fast_clock_env()));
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
        struct termios after;
        ASSERT_TRUE(s.read_modes(&after));
        EXPECT_EQ(after.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
        EXPECT_FALSE(file_exists(dir.file("quorvel.asc")));
    }
}

}  // namespace
