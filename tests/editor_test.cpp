// The sysop editor end to end: the built executable on a pseudo-terminal.
#include <sqlite3.h>

#include <map>

#include "editor_screens.h"
#include "harness/faults.h"

namespace {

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

// The numbers a prompt offers are those of the entries counted before it:
// an entry a door-list command adds meanwhile is listed at the next
// screen, but deleting it by a number the prompt did not offer does
// nothing until then.
TEST_F(Editor, NumberPastTheOfferedOnesNamesNoEntryThoughTheFileGrew) {
    const std::vector<Entry> two = {{"A", "Alpha", 1}, {"B", "Beta", 2}};
    const std::vector<Entry> three = {{"A", "Alpha", 1}, {"B", "Beta", 2}, {"C", "Gamma", 3}};
    start(two, {"-e", "-n"});
    at(menu(two));
    dir.put(three);
    key("D");
    answer("Delete which? (1-2): ", "3\n");
    at(menu(three));
    key("D");
    answer("Delete which? (1-3): ", "3\n");
    at(menu(two));
    key("Q");
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(dir.tags(), tags_of(two));
}

// An entry whose screen cannot be read (the file's third reading, as in
// faults_chosen_test's EditorEntryUnreadLeavesItsScreen) is told, and the
// menu comes back: no screen waits for keys of an entry it never showed.
TEST_F(Editor, EntryWhoseScreenCannotBeReadGoesBackToTheMenu) {
    const std::vector<Entry> entries = {{"A", "Alpha", 1}, {"B", "Beta", 2}, {"C", "Gamma", 3}};
    dir.put(entries);
    FaultProbe probe;
    ASSERT_TRUE(pty.start(program, {"-e", "-n"}, dir.path(),
                          probe.env({FAULT_READ, 3, EIO, "quorvel.dat"})));
    at(menu(entries));
    key("M");
    answer("Modify which entry? (1-3): ", "2\n");
    at("Unable to read " + dir.dat() + "\n\n[PAUSE]");
    key(" ");
    // The pause, then a key to go on after the message.
    ASSERT_TRUE(pty.wait_for_input());
    key(" ");
    at(menu(entries));
    key("Q");
    EXPECT_EQ(pty.wait_exit(), 3);
    EXPECT_EQ(dir.stored().size(), 3u);
}

// A change finds the door on the screen where door runs have moved it
// meanwhile, and the edit screen goes on with that door in its new place:
// the first one here.
TEST_F(Editor, ChangedEntryIsShownWhereItWasFound) {
    start({{"A", "Alpha", 5}, {"B", "Beta", 3}, {"C", "Gamma", 1}}, {"-e", "-n"});
    at(PROMPT);
    key("M");
    answer("Modify which entry? (1-3): ", "3\n");
    at(edit_screen(3, 3, {"C", "Gamma", 1}));
    dir.put({{"C", "Gamma", 9}, {"A", "Alpha", 5}, {"B", "Beta", 3}});
    key("A");
    at("New Count: ");
    key("7\n");
    at(edit_screen(1, 3, {"C", "Gamma", 7}));
    key("Q");
    quit_menu();
    EXPECT_EQ(pty.wait_exit(), 0);
    EXPECT_EQ(dir.stored()[0].count, 7);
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
    edit_only_entry({"A", "Alpha", 1});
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

// Names in the sysop's character set. On a UTF-8 terminal a name's code page
// 437 bytes are shown as their characters, one column each, and a name is
// typed in UTF-8 and stored as code page 437: "Café" as "Caf\x82", "─" as
// 0xC4 (whose UTF-8 holds 0x94 and 0x80, the bytes of the old byte map), a
// character without a byte refused with the bell. On any other terminal
// the bytes are typed, stored and shown as they are; 0x94 ("ö") is shown as
// itself on both, not as the double line the display once made of it. The
// bulletins are code page 437 either way.
TEST_F(Editor, NamesInTheTerminalsCharacterSet) {
    const struct {
        const char *locale;
        std::string typed;   // at New Display
        std::string echo;    // the field's echo
        std::string stored;  // in the entry file and the bulletins
        std::string shown;   // on the edit screen and in the listing
        std::string nord;    // "Nordisk F\x94rbund" in the listing
    } rows[] = {
        {"C.UTF-8", "Caf\u00e9 \u2500 Noir\n", "Caf\u00e9 \u2500 Noir", "Caf\x82 \xc4 Noir",
         "Caf\u00e9 \u2500 Noir", "Nordisk F\u00f6rbund"},
        {"C.UTF-8", "Le \u20ac5\n", "Le \a5", "Le 5", "Le 5", "Nordisk F\u00f6rbund"},
        {"C", "Caf\x82 F\x94r\n", "Caf\x82 F\x94r", "Caf\x82 F\x94r", "Caf\x82 F\x94r",
         "Nordisk F\x94rbund"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.locale) + " " + escape_bytes(row.typed));
        ProgramDir board;
        const Entry nord = {"NORD", "Nordisk F\x94rbund", 3};
        board.put({{"A", "Alpha", 1}, nord});
        PtySession s;
        ASSERT_TRUE(s.start(board.program, {"-e", "-n"}, board.path(),
                            {std::string("LC_ALL=") + row.locale}));
        // The listing's columns count characters: the name is padded as a
        // one-column stand-in would be.
        std::string nord_row = list_row(2, {nord.tag, "Nordisk F_rbund", nord.count});
        nord_row.replace(nord_row.find('_') - 9, 15, row.nord);
        nord_row += "\n" + RULE;
        ASSERT_TRUE(s.expect(nord_row));
        ASSERT_TRUE(s.wait_for_input());
        s.send("M");
        ASSERT_TRUE(s.expect("Modify which entry? (1-2): "));
        ASSERT_TRUE(s.wait_for_input());
        s.send("1\n");
        ASSERT_TRUE(s.wait_for_input());
        s.send("C");
        ASSERT_TRUE(s.expect("New Display: " + std::string(40, ' ') + std::string(40, '\b')));
        s.send(row.typed);
        ASSERT_TRUE(s.expect(row.echo + edit_screen(1, 2, {"A", row.shown, 1})));
        ASSERT_TRUE(s.wait_for_input());
        s.send("Q");
        std::string a_row = list_row(1, {"A", std::string(row.stored.size(), '_'), 1});
        a_row.replace(a_row.find('_'), row.stored.size(), row.shown);
        ASSERT_TRUE(s.expect(a_row + nord_row));
        ASSERT_TRUE(s.wait_for_input());
        s.send("Q");
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_EQ(escape_bytes(board.stored()[0].display), escape_bytes(row.stored));
        EXPECT_NE(read_file(board.file("quorvel.asc")).find(row.stored), std::string::npos);
    }
}

// The plays of the history beside the entry file, by tag.
std::map<std::string, int> plays_by_tag(const ProgramDir &dir) {
    std::map<std::string, int> plays;
    sqlite3 *db = nullptr;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_open_v2(dir.file("quorvel.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT tag, count(*) FROM plays GROUP BY tag", -1, &st, nullptr) ==
            SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            plays[reinterpret_cast<const char *>(sqlite3_column_text(st, 0))] =
                sqlite3_column_int(st, 1);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return plays;
}

// The fault: a rename onto a tag another door has merged the two doors'
// histories, and renaming back carried both to the other. Now the tag is
// refused, said on the screen until a key, and the entry keeps its own; in
// a file that already holds a tag twice, the later entry owns no plays, so
// renaming it carries none, and renaming the first carries its plays only.
TEST_F(Editor, RenameOntoAnotherDoorsTagMergesNoHistories) {
    const std::vector<Entry> doors = {{"LORD", "Red Dragon", 0}, {"BRE", "Barren Realms", 0}};
    dir.put(doors);
    ASSERT_EQ(dir.run({"-n", "-t", "LORD", "-t", "LORD", "-t", "BRE"}).status, 0);
    std::map<std::string, int> before = {{"BRE", 1}, {"LORD", 2}};
    ASSERT_EQ(plays_by_tag(dir), before);
    ASSERT_TRUE(pty.start(program, {"-e", "-n"}, dir.path()));
    at(PROMPT);
    key("M");
    answer("Modify which entry? (1-2): ", "2\n");
    at(edit_screen(2, 2, {"BRE", "Barren Realms", 1}));
    key("B");
    at("New Tag: ");
    key("LORD\n");
    at("\nEntry 1 already has the tag LORD; this entry keeps its own.\n\n[PAUSE]");
    key(" ");
    at(edit_screen(2, 2, {"BRE", "Barren Realms", 1}));
    key("Q");
    quit_menu();
    EXPECT_EQ(pty.wait_exit(), 0) << escape_bytes(pty.transcript());
    EXPECT_EQ(dir.tags(), (std::vector<std::string>{"LORD", "BRE"}));
    EXPECT_EQ(plays_by_tag(dir), before);

    // A file that holds LORD twice: door runs count the first. The second
    // becomes TW with no plays; then the first becomes X with its own.
    dir.put({{"LORD", "Red Dragon", 2}, {"BRE", "Barren Realms", 1}, {"LORD", "Copy", 0}});
    PtySession again;
    ASSERT_TRUE(again.start(program, {"-e", "-n"}, dir.path()));
    for (const char *k : {"M", "3\n", "B", "TW\n", "Q", "M", "1\n", "B", "X\n", "Q", "Q"}) {
        ASSERT_TRUE(again.wait_for_input()) << escape_bytes(again.transcript());
        ASSERT_TRUE(again.send(k));
    }
    EXPECT_EQ(again.wait_exit(), 0) << escape_bytes(again.transcript());
    EXPECT_EQ(dir.tags(), (std::vector<std::string>{"X", "BRE", "TW"}));
    EXPECT_EQ(plays_by_tag(dir), (std::map<std::string, int>{{"BRE", 1}, {"X", 2}}));
}

}  // namespace
