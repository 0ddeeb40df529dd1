// The door-list commands (--add, --rename, --name, --delete, --set, --list)
// and -q, driven as whole processes of the built executable.
#include <gtest/gtest.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/pty.h"

namespace {

const std::string CHECKER = QUORVEL_SOURCE_DIR "/tests/tools/check_json.py";

// The run of dir's program with args under the locale named (LC_ALL).
RunResult run_in(const ProgramDir &dir, const std::vector<std::string> &args,
                 const std::string &locale = "C.UTF-8") {
    Launch l;
    l.program = dir.program;
    l.args = args;
    l.env = {"LC_ALL=" + locale};
    return launch(l);
}

// The program directory as the messages name it.
std::string real_dir(const ProgramDir &dir) {
    char real[PATH_MAX];
    return realpath(dir.path().c_str(), real) != nullptr ? std::string(real) + "/" : dir.path();
}

// Each tag of the history's plays with its number of plays, "A:2 B:1".
std::string plays_by_tag(const std::string &path) {
    std::string out;
    sqlite3 *db = nullptr;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT tag, count(*) FROM plays GROUP BY tag ORDER BY tag", -1, &st,
                           nullptr) != SQLITE_OK) {
        ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
    }
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        out += (out.empty() ? "" : " ") +
               std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))) + ":" +
               std::to_string(sqlite3_column_int(st, 1));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// text with "{dir}" as the program directory.
std::string with_dir(std::string text, const ProgramDir &dir) {
    size_t at = text.find("{dir}");
    return at == std::string::npos ? text : text.replace(at, 5, real_dir(dir));
}

const std::vector<Entry> DOORS = {{"MINES", "Deep Mines", 4}, {"TW", "Trade Wars", 9}};

// Each command's effect on a list of two doors, and each refusal: the
// message names the value refused and what is left, the list stays as it
// was (status 2), and nothing of the screen reaches standard output. -n
// keeps the file's order, so that each change is seen where it was made.
TEST(DoorCommands, ChangeTheListOrSayWhyNot) {
    const std::string T21(21, 'T'), N41(41, 'n');
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<Entry> after;
        std::string err;  // after "quorvel: "; {dir} the program directory
    } cases[] = {
        {{"--add", "LORD", "Legend of the Red Dragon"},
         0,
         {DOORS[0], DOORS[1], {"LORD", "Legend of the Red Dragon", 0}},
         ""},
        {{"--add", "CAFE", "Le Caf\xc3\xa9 Noir"},
         0,
         {DOORS[0], DOORS[1], {"CAFE", "Le Caf\x82 Noir", 0}},
         ""},
        {{"--add", std::string(20, 'T'), std::string(40, 'n')},
         0,
         {DOORS[0], DOORS[1], {std::string(20, 'T'), std::string(40, 'n'), 0}},
         ""},
        {{"--rename", "TW", "TW2"}, 0, {DOORS[0], {"TW2", "Trade Wars", 9}}, ""},
        {{"--rename", "TW", "TW"}, 0, DOORS, ""},
        {{"--name", "MINES", "Mines of Karth"}, 0, {{"MINES", "Mines of Karth", 4}, DOORS[1]}, ""},
        {{"--set", "MINES", "00042"}, 0, {{"MINES", "Deep Mines", 42}, DOORS[1]}, ""},
        {{"--delete", "MINES"}, 0, {DOORS[1]}, ""},
        {{"--add", "TW", "Again"},
         2,
         DOORS,
         "--add: entry 2 already has the tag TW; no door is added"},
        {{"--rename", "MINES", "TW"},
         2,
         DOORS,
         "--rename: entry 2 already has the tag TW; the door keeps its tag"},
        {{"--add", T21, "x"},
         2,
         DOORS,
         "--add: the tag is longer than 20 characters; no door is added"},
        {{"--name", "TW", N41},
         2,
         DOORS,
         "--name: the name is longer than 40 characters; the door keeps its name"},
        {{"--add", "", "x"}, 2, DOORS, "--add: the tag is empty; no door is added"},
        {{"--name", "TW", "Trade\tWars"},
         2,
         DOORS,
         "--name: the name holds a control character (0x09) at character 6; the door keeps its "
         "name"},
        {{"--add", "EURO", "5 \xe2\x82\xac"},
         2,
         DOORS,
         "--add: the name holds U+20AC at character 3, which code page 437 has no byte for; no "
         "door is added"},
        {{"--rename", "TW", "\xe2\x98\xba"},
         2,
         DOORS,
         "--rename: the new tag holds U+263A at character 1, whose byte in code page 437 (0x01) "
         "no tag or name may hold; the door keeps its tag"},
        {{"--add", "X", "Caf\xe9"},
         2,
         DOORS,
         "--add: the name holds a byte that is not UTF-8 (0xE9) at character 4; no door is "
         "added"},
        {{"--set", "mines", "1"},
         2,
         DOORS,
         "--set: no door tagged mines in {dir}quorvel.dat (tags match exactly); the count is left "
         "as it was"},
        {{"--delete", "NOPE"},
         2,
         DOORS,
         "--delete: no door tagged NOPE in {dir}quorvel.dat (tags match exactly); nothing is "
         "deleted"},
        {{"--set", "MINES", "123456"},
         2,
         DOORS,
         "--set: \"123456\" is not a count of one to five digits; the count is left as it was"},
        {{"--set", "MINES", "-1"},
         2,
         DOORS,
         "--set: \"-1\" is not a count of one to five digits; the count is left as it was"},
        {{"--set", "MINES", ""},
         2,
         DOORS,
         "--set: \"\" is not a count of one to five digits; the count is left as it was"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const auto &c = cases[i];
        SCOPED_TRACE("row " + std::to_string(i) + ": " + c.args[0] + " " + c.args[1]);
        ProgramDir dir;
        dir.put(DOORS);
        std::vector<std::string> args = c.args;
        args.push_back("-n");
        RunResult r = run_in(dir, args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err.empty() ? "" : "quorvel: " + with_dir(c.err, dir) + "\n");
        EXPECT_EQ(escape_bytes(r.out), "");
        std::vector<Entry> after = dir.stored();
        ASSERT_EQ(after.size(), c.after.size());
        for (size_t e = 0; e < after.size(); e++) {
            EXPECT_EQ(after[e].tag, c.after[e].tag) << e;
            EXPECT_EQ(after[e].display, c.after[e].display) << e;
            EXPECT_EQ(after[e].count, c.after[e].count) << e;
        }
        // As after an editor session, the bulletins show the list as it is.
        EXPECT_TRUE(file_exists(dir.file("quorvel.asc")));
    }
}

// A command that lacks a value is the parser's message, and the run goes
// on as quietly as it would have (the -t before it still counts).
TEST(DoorCommands, AMissingValueIsTold) {
    ProgramDir dir;
    dir.put(DOORS);
    for (const char *name : {"--add", "--delete"}) {
        RunResult r = run_in(dir, {"-n", "-t", "TW", name});
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.err, dir.program + ": option '" + name + "' requires " +
                             (name[2] == 'a' ? "two arguments" : "an argument") + "\n");
        EXPECT_EQ(r.out, "") << name;
    }
    EXPECT_EQ(run_in(dir, {"-n", "--set", "TW"}).err,
              dir.program + ": option '--set' requires two arguments\n");
    EXPECT_EQ(dir.counts(), (std::vector<int32_t>{4, 11}));
}

// A rename carries the door's plays, and only its own, to the new tag: the
// uses counted earlier in the same run too, and the feed of that run shows
// the door's history under its new tag. A refused rename leaves them.
TEST(DoorCommands, ARenameCarriesTheDoorsHistory) {
    ProgramDir dir;
    dir.put(DOORS);
    const std::string db = dir.file("quorvel.db");
    ASSERT_EQ(run_in(dir, {"-t", "MINES", "-t", "TW", "-t", "MINES"}).status, 0);
    ASSERT_EQ(plays_by_tag(db), "MINES:2 TW:1");
    RunResult r = run_in(dir, {"-t", "MINES", "--rename", "MINES", "DM", "-j", dir.file("f.json")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plays_by_tag(db), "DM:3 TW:1");
    std::string feed = read_file(dir.file("f.json"));
    EXPECT_NE(feed.find("\"tag\": \"DM\", \"display\": \"Deep Mines\", \"count\": 7, "
                        "\"percent\": 41.2, \"last_played\": \"20"),
              std::string::npos)
        << feed;
    EXPECT_EQ(run_in(dir, {"--rename", "DM", "TW"}).status, 2);
    EXPECT_EQ(plays_by_tag(db), "DM:3 TW:1");
    EXPECT_EQ(run_in(dir, {"--rename", "DM", "Caf\xc3\xa9"}).status, 0);
    EXPECT_EQ(plays_by_tag(db), "Caf\xc3\xa9:3 TW:1");  // the history's texts are UTF-8
    EXPECT_EQ(dir.tags(), (std::vector<std::string>{"TW", "Caf\x82"}));
}

// Where there is no door list, --add starts one with its door alone (no
// "NONE", no editor), and the other commands, -q and --list do nothing,
// open no editor and say why.
TEST(DoorCommands, WithoutADoorListOnlyAddStartsOne) {
    ProgramDir dir;
    const std::string nothing =
        "quorvel: there is no door list in " + real_dir(dir) + " yet, so nothing is done; run " +
        real_dir(dir) + "quorvel --add TAG NAME or " + real_dir(dir) +
        "quorvel -e to set one up\n"
        "quorvel: the door list is kept in the directory of the path quorvel was started by; a "
        "symbolic link to quorvel in another directory starts a door list of its own there\n";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--set", "A", "1"}, {"--delete", "A"}, {"--list"}, {"-q"}, {"-q", "-o"}}) {
        RunResult r = run_in(dir, args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.err, nothing) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_FALSE(file_exists(dir.dat())) << args[0];
        EXPECT_FALSE(file_exists(dir.file("quorvel.asc"))) << args[0];
    }
    // A refused --add starts nothing and writes no bulletin of nothing.
    RunResult r = run_in(dir, {"--add", "A", ""});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "quorvel: --add: the name is empty; no door is added\n");
    EXPECT_FALSE(file_exists(dir.dat()));
    EXPECT_FALSE(file_exists(dir.file("quorvel.asc")));
    // A -t before the --add finds no door yet; the one after counts.
    r = run_in(dir, {"-t", "A", "--add", "A", "Alpha", "-t", "A"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "quorvel: no door tagged A in " + real_dir(dir) +
                         "quorvel.dat (tags match exactly)\n");
    EXPECT_EQ(read_file(dir.dat()), record_bytes("A", "Alpha", 1));
    EXPECT_NE(read_file(dir.file("quorvel.asc")).find("Alpha"), std::string::npos);
}

// --list writes the file's doors in its order, in the locale's character
// set, and changes nothing: no sort, no bulletin. Control bytes of an old
// file never break a line: UTF-8 has their glyphs, other locales "?".
// --list --json is valid JSON whatever the bytes, as the independent
// checker reads it.
TEST(DoorCommands, ListInEitherCharacterSetAndAsJson) {
    ProgramDir dir;
    const std::vector<Entry> doors = {{"NORD", "Global War: Nordisk F\x94rbund", 3},
                                      {"T\tAB", "Caf\x82 \"Noir\" \\", 9}};
    dir.put(doors);
    const struct {
        std::string locale;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"C.UTF-8",
         {"--list"},
         "NORD\tGlobal War: Nordisk F\xc3\xb6rbund\t3\nT\xe2\x97\x8b"
         "AB\tCaf\xc3\xa9 \"Noir\" \\\t9\n"},
        {"C",
         {"--list"},
         "NORD\tGlobal War: Nordisk F\x94rbund\t3\nT?AB\tCaf\x82 \"Noir\" \\\t9\n"},
        {"C",
         {"--json", "--list"},
         "[\n  {\"tag\": \"NORD\", \"display\": \"Global War: Nordisk F\xc3\xb6rbund\", "
         "\"count\": 3},\n  {\"tag\": \"T\xe2\x97\x8b"
         "AB\", \"display\": \"Caf\xc3\xa9 \\\"Noir\\\" \\\\\", \"count\": 9}\n]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale + " " + c.args[0]);
        RunResult r = run_in(dir, c.args, c.locale);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(escape_bytes(r.out), escape_bytes(c.out));
        EXPECT_EQ(read_file(dir.dat()), records_bytes(doors));
        EXPECT_EQ(dir.names(),
                  (std::vector<std::string>{"quorvel", "quorvel.dat", "quorvel.lock"}));
    }
    if (access("/usr/bin/python3", X_OK) != 0) {
        GTEST_SKIP() << "python3 is not installed";
    }
    // Every byte a record may hold, and a list left empty by its commands.
    std::vector<Entry> all;
    for (int b = 1; b < 256; b += 20) {
        std::string text;
        for (int k = b; k < b + 20 && k < 256; k++) {
            text += static_cast<char>(k);
        }
        all.push_back({text, text + text, b});
    }
    dir.put(all);
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--list", "--json"}, {"--delete", all[0].tag, "-n", "--list", "--json"}}) {
        RunResult r = run_in(dir, args, "C");
        EXPECT_EQ(r.status, 0) << r.err;
        write_file(dir.file("list.json"), r.out);
        RunResult check = run_program("/usr/bin/python3", "",
                                      {CHECKER, "--list", dir.dat(), dir.file("list.json")});
        EXPECT_EQ(check.status, 0) << check.out << check.err << escape_bytes(r.out);
    }
}

// -q anywhere: nothing reaches standard output, neither of a door run nor
// of an -o run nor of a run with a refused option; the messages still go
// to standard error.
TEST(Quiet, NothingOnStandardOutput) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::vector<int32_t> counts;
    } cases[] = {
        {{"-t", "MINES", "-q"}, 0, "", {9, 5}},
        {{"-q", "-o"}, 0, "", {9, 4}},
        {{"-q", "-m", "abc", "-x"},
         2,
         "quorvel: -m: \"abc\" is not a whole number from 1 up; every door is listed\n{p}: invalid "
         "option -- 'x'\n",
         {9, 4}},
        {{"-q"}, 0, "", {4, 9}},  // alone it changes nothing, as a run without options
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
        ProgramDir dir;
        dir.put(DOORS);
        RunResult r = run_in(dir, c.args);
        EXPECT_EQ(r.status, c.status);
        std::string err = c.err;
        size_t p = err.find("{p}");
        EXPECT_EQ(r.err, p == std::string::npos ? err : err.replace(p, 3, dir.program));
        EXPECT_EQ(escape_bytes(r.out), "");
        EXPECT_EQ(dir.counts(), c.counts);
        EXPECT_EQ(file_exists(dir.file("quorvel.asc")), c.args.size() > 1);
    }
}

// On a terminal, a quiet door run whose sort cannot be written tells it on
// standard error and ends at once: no screen, no pause for a key.
TEST(Quiet, AFailedWriteWaitsForNoKey) {
    ProgramDir dir;
    dir.put({{"A", "Alpha", 1}, {"B", "Beta", 5}});
    ASSERT_EQ(mkdir(dir.file("quorvel.dat.tmp").c_str(), 0755), 0);
    PtySession s;
    struct termios found = s.modes();
    ASSERT_TRUE(s.start(dir.program, {"-q", "-t", "A"}, dir.path()));
    EXPECT_EQ(s.wait_exit(), EXIT_NOT_WRITTEN);
    EXPECT_EQ(
        escape_bytes(s.transcript()),
        escape_bytes("quorvel: cannot write " + dir.file("quorvel.dat.tmp") + ": File exists\n"));
    struct termios after;
    ASSERT_TRUE(s.read_modes(&after));
    EXPECT_EQ(modes_diff(found, after, WITH_WAIT_FIELDS), "");
    EXPECT_EQ(dir.counts(), (std::vector<int32_t>{2, 5}));
}

}  // namespace
