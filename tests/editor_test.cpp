// The sysop editor end to end: the built executable on a pseudo-terminal.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/pty.h"
#include "harness/timing.h"
#include "term/term.h"

namespace {

const std::string BANNER =
    "\x1b[2J\x1b[1;1HQuorvel/LNX v1.0, The Door Game Usage Status Maker"
    "\nKeeps a tally of door game use and ranks the doors in two bulletins.\n";
const std::string RULE(78, '=');
const std::string PROMPT =
    "\x1b[1;34;40mCommand (\x1b[1;37;40m?=Help, Q=Quit\x1b[1;34;40m): \x1b[1;37;40m";
const std::string PAUSE_END = "\b\b\b\b\b\b\b\x1b[1;37;40m";

std::string list_row(int number, const Entry &d) {
    char row[128];
    std::snprintf(row, sizeof row, "\n%2d) %5d %-20s %-40s", number, d.count, d.tag.c_str(),
                  d.display.c_str());
    return row;
}

std::string menu(const std::vector<Entry> &entries) {
    std::string s = "\x1b[2J\x1b[1;1HQuor Vel Editor \n\n" + RULE;
    for (size_t i = 0; i < entries.size() && i < 15; i++) {
        s += list_row(static_cast<int>(i) + 1, entries[i]);
    }
    return s + "\n" + RULE + "\n" + PROMPT;
}

std::string edit_screen(int number, int total, const Entry &d) {
    return "\x1b[2J\x1b[1;1HEdit Game Entry " + std::to_string(number) + " of " +
           std::to_string(total) + "\n\n(A) Count   : " + std::to_string(d.count) +
           "\n(B) Tag     : " + d.tag + "\n(C) Display : " + d.display +
           "\n\nCommand (]/[=Next/Prev, A,B,C,Q=Quit): ";
}

std::vector<Entry> entries_numbered(int n) {
    std::vector<Entry> entries;
    for (int i = 1; i <= n; i++) {
        entries.push_back({"T" + std::to_string(i), "Door " + std::to_string(i), 100 - i});
    }
    return entries;
}

size_t occurrences(const std::string &text, const std::string &piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        n++;
    }
    return n;
}

// What keys that are not characters send: the arrows, Home and End (three
// ways each), F1 (SS3, VT220 and Linux console) and PgUp.
const char *const KEY_SEQUENCES[] = {
    "\x1b[A", "\x1b[B",  "\x1b[C",  "\x1b[D", "\x1b[H",   "\x1b[F",  "\x1bOH",
    "\x1bOF", "\x1b[1~", "\x1b[4~", "\x1bOP", "\x1b[11~", "\x1b[[A", "\x1b[5~",
};

// Every way a link may deliver a sequence: whole, split at each byte
// boundary, and byte by byte.
std::vector<std::vector<std::string>> deliveries(const std::string &sequence) {
    std::vector<std::vector<std::string>> out = {{sequence}};
    for (size_t at = 1; at < sequence.size(); at++) {
        out.push_back({sequence.substr(0, at), sequence.substr(at)});
    }
    std::vector<std::string> bytes;
    for (char c : sequence) {
        bytes.emplace_back(1, c);
    }
    out.push_back(bytes);
    return out;
}

// Pieces of one delivery are typed this far apart: the gap is what is
// tested, so it is a sleep (nothing in the program marks a moment to wait
// for), and well inside the gap that a sequence's bytes may have.
enum { PIECE_GAP_MS = 50 };

class Editor : public ::testing::Test {
   protected:
    void start(const std::vector<Entry> &entries, const std::vector<std::string> &args = {"-e"}) {
        dir.put(entries);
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
    // Types every delivery of every key sequence. At a choice prompt each
    // one is ignored and the prompt waits again; in a field all go in a row.
    void type_every_sequence(bool at_prompt) {
        for (const char *sequence : KEY_SEQUENCES) {
            for (const std::vector<std::string> &pieces : deliveries(sequence)) {
                SCOPED_TRACE(escape_bytes(sequence) + " in " + std::to_string(pieces.size()));
                if (at_prompt) {
                    ASSERT_TRUE(pty.wait_for_input());
                }
                for (size_t i = 0; i < pieces.size(); i++) {
                    if (i > 0) {
                        sleep_ms(PIECE_GAP_MS);
                    }
                    key(pieces[i]);
                }
            }
        }
    }

    ProgramDir dir;
    const std::string &program = dir.program;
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
    EXPECT_EQ(read_file(dir.dat()), record_bytes("NONE", "Nothing", 0));
    key("Q");
    EXPECT_EQ(pty.wait_exit(), 0);
    // Q resets the screen's colours for the shell, and the run ends its
    // line, so that the shell's prompt starts one of its own.
    EXPECT_EQ(escape_bytes(pty.transcript()), escape_bytes(screen + "\x1b[0m\n\r"));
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
    EXPECT_EQ(escape_bytes(pty.transcript().substr(pty.transcript().size() - 6)),
              escape_bytes("\x1b[0m\n\r"));
    EXPECT_EQ(dir.stored()[0].tag, "A");
    EXPECT_EQ(dir.stored()[0].count, 7);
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
    EXPECT_EQ(dir.stored().size(), 2u);
}

TEST_F(Editor, RememberedNumberIsSharedByDeleteAndModify) {
    // Modify 3, then Delete with an empty answer: entry 3 goes.
    start(entries_numbered(5), {"-e", "-n"});
    at(PROMPT);
    key("M");
    answer("Modify which entry? (1-5): ", "3\n");
    at(edit_screen(3, 5, entries_numbered(5)[2]));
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
    std::vector<Entry> left = dir.stored();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].tag, "T1");
    EXPECT_EQ(left[1].tag, "T2");
    EXPECT_EQ(left[2].tag, "T5");
}

TEST_F(Editor, EmptyAnswerFirstDoesNothing) {
    start(entries_numbered(2), {"-e", "-n"});
    at(PROMPT);
    key("D");
    answer("Delete which? (1-2): ", "\n");
    at(PROMPT);
    key("M");
    answer("Modify which entry? (1-2): ", "\n");
    at(menu(entries_numbered(2)));
    key("Q");
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(dir.stored().size(), 2u);
}

// Keys that come in one burst with the D or M (a paste, a lagged link) are
// dropped at the prompt's start, as every wait drops type-ahead; the Enter
// that the sysop then presses, since nothing seemed to happen, names no
// entry instead of the remembered one. A number typed after a burst is
// taken, and an empty answer without a burst still reuses the number.
TEST_F(Editor, EmptyAnswerAfterADroppedBurstNamesNoEntry) {
    const std::vector<Entry> five = entries_numbered(5);
    start(five, {"-e", "-n"});
    at(PROMPT);
    key("M");
    answer("Modify which entry? (1-5): ", "3\n");
    at(edit_screen(3, 5, five[2]));
    key("Q");
    at(PROMPT);
    key("D2\n");  // one burst
    answer("Delete which? (1-5): ", "\n");
    at(menu(five));  // entry 3 is still there, and so is entry 2
    key("M2\n");
    answer("Modify which entry? (1-5): ", "\n");
    at(menu(five));  // no edit screen
    key("D1\n");
    answer("Delete which? (1-5): ", "4\n");
    const std::vector<Entry> four = {five[0], five[1], five[2], five[4]};
    at(menu(four));
    key("D");
    answer("Delete which? (1-4): ", "\n");  // the 4 typed last: now T5
    at(menu({five[0], five[1], five[2]}));
    key("Q");
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(escape_bytes(read_file(dir.dat())),
              escape_bytes(records_bytes({five[0], five[1], five[2]})));
    EXPECT_EQ(pty.transcript().find("Edit Game Entry 2"), std::string::npos);
}

// A message on standard error while a screen is up starts on a line of
// its own, not glued to the prompt and the answer typed there. The editor
// runs as a user who may read the list but not write its directory, so the
// Delete fails.
TEST_F(Editor, MessageOnTheTerminalStartsOnItsOwnLine) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "switching to another user needs root";
    }
    dir.put(entries_numbered(3));
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::vector<std::string> args = {program, "-e", "-n"};
    std::vector<char *> argv = c_strings(args);
    ASSERT_TRUE(pty.start_function([&](int) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            return 126;
        }
        execv(argv[0], argv.data());
        return 127;
    }));
    at(PROMPT);
    key("D");
    answer("Delete which? (1-3): ", "2\n");
    const std::string field = std::string(5, ' ') + std::string(5, '\b');
    ASSERT_TRUE(pty.expect(field + "2\r\nquorvel: cannot write "));
    ASSERT_TRUE(pty.expect("\nUnable to write to "));
    for (int i = 0; i < 2; i++) {  // the pause, then the key after the message
        ASSERT_TRUE(pty.wait_for_input());
        key(" ");
    }
    at(PROMPT);
    key("Q");
    EXPECT_EQ(pty.wait_exit(), EXIT_NOT_WRITTEN);
    EXPECT_EQ(dir.stored().size(), 3u);
}

// So does a message of an option after -e: the menu's prompt line is
// still open when the editor ends.
TEST_F(Editor, MessageAfterTheEditorStartsOnItsOwnLine) {
    start(entries_numbered(2), {"-e", "-m", "abc"});
    at(PROMPT);
    key("Q");
    EXPECT_EQ(pty.wait_exit(), EXIT_REFUSED);
    const std::string end = PROMPT +
                            "\x1b[0m\r\nquorvel: -m: \"abc\" is not a whole number from 1 up; "
                            "every door is listed\n\n\r";
    const std::string &all = pty.transcript();
    ASSERT_GE(all.size(), end.size());
    EXPECT_EQ(escape_bytes(all.substr(all.size() - end.size())), escape_bytes(end));
}

TEST_F(Editor, MoreThanFifteenEntriesListFifteenAndAcceptAll) {
    std::vector<Entry> entries = entries_numbered(18);
    start(entries, {"-e", "-n"});
    at(menu(entries));
    EXPECT_EQ(pty.transcript().find("16)"), std::string::npos);
    key("M");
    answer("Modify which entry? (1-18): ", "18\n");
    at(edit_screen(18, 18, entries[17]));
    key("]");
    at(edit_screen(1, 18, entries[0]));
    key("[");
    at(edit_screen(18, 18, entries[17]));
    key("Q");
    // A number past the listed page deletes that entry, by its number.
    at(PROMPT);
    key("D");
    answer("Delete which? (1-18): ", "17\n");
    quit_menu();
    EXPECT_EQ(pty.wait_exit(), 0);
    entries.erase(entries.begin() + 16);
    EXPECT_EQ(dir.tags(), tags_of(entries));
}

// A write that fails in the session is shown with its pause, and the run
// ends with status 3 however the rest of it goes (-n: no sort after it).
TEST_F(Editor, FailedWriteEndsTheRunWithStatusThree) {
    ASSERT_EQ(mkdir(dir.file("quorvel.dat.tmp").c_str(), 0755), 0);
    start({{"A", "Alpha", 1}, {"B", "Beta", 2}}, {"-n", "-e"});
    at(PROMPT);
    key("D");
    answer("Delete which? (1-2): ", "1\n");
    ASSERT_TRUE(pty.expect("Unable to write to " + dir.file("quorvel.dat.tmp")));
    for (int k = 0; k < 2; k++) {  // the pause, then the key after the message
        ASSERT_TRUE(pty.wait_for_input());
        key(" ");
    }
    quit_menu();
    EXPECT_EQ(pty.wait_exit(), 3);
    EXPECT_EQ(dir.tags(), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(file_exists(dir.file("quorvel.asc")));
}

TEST_F(Editor, DeletingTheLastEntryRemovesTheFile) {
    start({{"A", "Alpha", 1}});
    at(PROMPT);
    key("D");
    answer("Delete which? (1-1): ", "1\n");
    at(menu({}));
    EXPECT_FALSE(file_exists(dir.dat()));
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
    EXPECT_EQ(read_file(dir.dat()), record_bytes("NONE", "Nothing", 0));
}

TEST_F(Editor, EditScreenFields) {
    std::vector<Entry> entries = {{"A", "Alpha", 9}, {"B", "Beta", 5}};
    start(entries, {"-e", "-n"});
    at(PROMPT);
    key("M");
    answer("Modify which entry? (1-2): ", "2\n");
    at(edit_screen(2, 2, entries[1]));
    // An empty count answer sets 0.
    key("a");
    at("\nNew Count: ");
    key("\n");
    at(edit_screen(2, 2, {"B", "Beta", 0}));
    // Five digits end the field without Enter. The Enter typed on after
    // them is still the field's: it is dropped, and the next key answers.
    key("A");
    at("\nNew Count: ");
    key("00042");
    at("00042" + edit_screen(2, 2, {"B", "Beta", 42}));
    // A tag with spaces is kept as typed; an empty answer leaves it.
    key("\nB");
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
    key("\n]");
    at(edit_screen(1, 2, entries[0]));
    key("[");
    at(edit_screen(2, 2, {"My Door", forty, 42}));
    key("Q");
    quit_menu();
    EXPECT_EQ(pty.wait_exit(), 0);
    std::vector<Entry> after = dir.stored();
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
    EXPECT_EQ(dir.stored()[0].display, "`0CRed~SMx");
}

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
    start({{"A", "Alpha", 1}}, {"-e", "-n"});
    at(PROMPT);
    key("M");
    answer("Modify which entry? (1-1): ", "1\n");
    at(edit_screen(1, 1, {"A", "Alpha", 1}));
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
    start({{"A", "Alpha", 9}}, {"-e", "-n"});
    at(PROMPT);
    key("M");
    answer("Modify which entry? (1-1): ", "1\n");
    at(edit_screen(1, 1, {"A", "Alpha", 9}));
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
