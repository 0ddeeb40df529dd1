// The machinery of the fault-call tests (faults_calls_test, every call of
// each kind failing in turn; faults_chosen_test, chosen calls): a program
// directory's files as bytes, the history as SQLite itself reads it, runs
// under the fault library (harness/faults.h), the main scenarios, the
// states a run may leave, and the check of a run under a fault:
//
//   - the failure is told, with status 3 and a message naming the file
//     (2 for a drop file that could not be read), and a run that says
//     nothing has done everything;
//   - nothing counted is lost: the entry file holds the count unless the
//     run said it could not write it, and the play is in the history
//     unless the run said the history was not written;
//   - no file is torn or half-replaced: each is as it was, as a whole run
//     leaves it, or as a run leaves it where a step the run tells of (the
//     sort, the history's read, the drop file) did not happen;
//   - no temporary file stays, and the history passes its integrity check
//     with summaries equal to a recount of its plays.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "faults_rows.h"
#include "harness/faults.h"
#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/pty.h"
#include "history/internal.h"
#include "history_plays.h"

inline const std::string MISSING = "<missing>";  // a file's state: not there

// ---------------------------------------------------------------------------
// A program directory's files

// Every file under the program directory by its path there ("www/feed.json"),
// the program itself left out; a directory is its path and "/", holding "",
// and a symbolic link LINK and its target.
inline const std::string LINK = "<link>";
using Files = std::map<std::string, std::string>;

inline void files_walk(const std::string &root, const std::string &sub, Files *files) {
    DIR *d = opendir((root + sub).c_str());
    if (d == nullptr) {
        return;
    }
    // One thread: readdir is fine (readdir_r is deprecated).
    // cppcheck-suppress readdirCalled
    while (const struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || (sub.empty() && name == "quorvel")) {
            continue;
        }
        struct stat st;
        if (lstat((root + sub + name).c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            (*files)[sub + name + "/"] = "";
            files_walk(root, sub + name + "/", files);
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlink((root + sub + name).c_str(), target, sizeof target - 1);
            (*files)[sub + name] = LINK + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else {
            (*files)[sub + name] = read_file(root + sub + name);
        }
    }
    closedir(d);
}

inline Files files_of(const std::string &root) {
    Files files;
    files_walk(root, "", &files);
    return files;
}

// Removes everything under dir but the program, deepest first.
inline void files_clear(const std::string &root) {
    Files now = files_of(root);
    for (auto it = now.rbegin(); it != now.rend(); ++it) {
        std::string path = root + it->first;
        if (it->first.back() == '/') {
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
}

// Puts the program directory back as files has it.
inline void files_put(const std::string &root, const Files &files) {
    files_clear(root);
    for (const auto &f : files) {
        if (f.first.back() == '/') {
            mkdir((root + f.first).c_str(), 0755);
        } else if (f.second.rfind(LINK, 0) == 0) {
            symlink(f.second.substr(LINK.size()).c_str(), (root + f.first).c_str());
        } else {
            write_file(root + f.first, f.second);
        }
    }
}

inline std::string state_of(const Files &files, const std::string &name) {
    auto it = files.find(name);
    return it == files.end() ? MISSING : it->second;
}

// The history's files, which are compared by what they hold, and the lock
// file, which holds nothing.
inline bool history_file(const std::string &name) {
    return name.rfind("quorvel.db", 0) == 0 || name == "quorvel.lock";
}

// ---------------------------------------------------------------------------
// The history, as SQLite itself reads it

class HistoryFile {
   public:
    explicit HistoryFile(const std::string &path) {
        if (access(path.c_str(), F_OK) == 0 &&
            sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    ~HistoryFile() {
        sqlite3_close(db_);
    }
    HistoryFile(const HistoryFile &) = delete;
    HistoryFile &operator=(const HistoryFile &) = delete;

    bool open() const {
        return db_ != nullptr;
    }
    // Every row of a query, "|" between columns, a line each.
    std::string rows(const std::string &sql) const {
        std::string out;
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            return std::string("error: ") + sqlite3_errmsg(db_);
        }
        int code;
        while ((code = sqlite3_step(st)) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(st); i++) {
                const unsigned char *t = sqlite3_column_text(st, i);
                out += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char *>(t) : "~");
            }
            out += "\n";
        }
        if (code != SQLITE_DONE) {
            out += std::string("error: ") + sqlite3_errmsg(db_);
        }
        sqlite3_finalize(st);
        return out;
    }
    // The summaries that differ from a recount of the plays folded into
    // them, as --check finds them; "" for none.
    std::string summaries_differ() const {
        std::string differs;
        int problems = summary_check(db_, &differs);
        return problems < 0 ? std::string("error: ") + sqlite3_errmsg(db_) : differs;
    }
    void exec(const std::string &sql) const {
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_) << "\n"
            << sql;
    }

   private:
    sqlite3 *db_ = nullptr;
};

// What the history holds: its plays in the order they were recorded, the
// names of its summaries' tables and of its triggers; "" for no history.
// How far the summaries have folded the plays in depends on when folds
// ran, and is no state of its own: history_faults checks that they equal
// a recount.
inline std::string plays_of(const std::string &path) {
    HistoryFile h(path);
    if (!h.open()) {
        return "";
    }
    return h.rows("SELECT * FROM plays ORDER BY rowid") +
           h.rows(
               "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'trigger') AND "
               "name <> 'plays' ORDER BY type, name");
}

// What is wrong with the history at path: "" when it passes SQLite's
// integrity check and (with recount) its summaries equal a recount of its
// plays, or when there is none.
inline std::string history_faults(const std::string &path, bool recount = true) {
    HistoryFile h(path);
    if (!h.open()) {
        return access(path.c_str(), F_OK) == 0 ? "the history cannot be opened" : "";
    }
    std::string faults;
    std::string check = h.rows("PRAGMA integrity_check");
    if (check != "ok\n") {
        faults += "integrity_check: " + check;
    }
    if (!recount || h.rows("PRAGMA user_version") != "3\n") {
        return faults;
    }
    std::string differs = h.summaries_differ();
    if (!differs.empty()) {
        faults += "the summaries differ from a recount: " + differs + "\n";
    }
    return faults;
}

// Folds the log into the database and lets the history's side files go,
// so that a directory's state is its files.
inline void history_settle(const std::string &path) {
    HistoryFile h(path);
    if (h.open()) {
        h.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
}

// ---------------------------------------------------------------------------
// Runs

// One wait of the editor: a piece of what the screen must show, and the
// keys typed then.
struct Screen {
    std::string screen;
    std::string keys;
};

// One run of the scenario's program directory: "{dir}" in args is the
// directory; with steps, on a terminal.
struct Invocation {
    std::vector<std::string> args;
    std::vector<Screen> steps;
};

// What a run did.
struct Ran {
    int status = -1;
    std::vector<std::string> said;  // its lines of "quorvel: ..." messages
    bool off_script = false;        // the editor left the screens its steps expect
    std::string out;                // standard output (the terminal's, for the editor)
    std::string transcript;         // the terminal's, or standard output and error
};

inline std::vector<std::string> replaced(const std::vector<std::string> &args,
                                         const std::string &dir) {
    std::vector<std::string> out;
    for (const std::string &a : args) {
        out.push_back(replace_dir(a, dir));
    }
    return out;
}

// The lines of text that begin with "quorvel: " (where a line begins; the
// last words of a run out of memory wherever they stand, as it writes
// them without a look at the cursor).
inline std::vector<std::string> messages_in(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t at = text.find("quorvel: "); at != std::string::npos;
         at = text.find("quorvel: ", at + 1)) {
        if (at > 0 && text[at - 1] != '\n' && text[at - 1] != '\r' &&
            text.compare(at, 23, "quorvel: out of memory;") != 0) {
            continue;
        }
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return lines;
}

// The editor's session: each step's keys once its screen shows, a failed
// write's two waits (its pause, then a key) answered wherever they come. A
// screen that does not come ends the session by hanging up.
inline void session(PtySession *pty, const std::vector<Screen> &steps, Ran *ran) {
    size_t seen = 0;
    int pauses = 0;
    // Past the last step, only the pauses of failures told at the end.
    for (size_t i = 0; i <= steps.size();) {
        // A lock refused in SQLite's shared memory holds the editor for
        // ten seconds.
        if (!pty->wait_for_input_or_end(3 * PTY_TIMEOUT_MS)) {
            return;
        }
        std::string fresh = pty->transcript().substr(seen);
        seen = pty->transcript().size();
        if (fresh.find("Unable to write to") != std::string::npos) {
            pauses = 2;
        }
        if (pauses > 0) {
            pty->send(" ");
            pauses--;
        } else if (i < steps.size() && fresh.find(steps[i].screen) != std::string::npos) {
            pty->send(steps[i].keys);
            i++;
        } else {
            ran->off_script = true;
            pty->hang_up();
            return;
        }
    }
}

inline Ran run_in(const std::string &dir, const Invocation &run,
                  const std::vector<std::string> &env) {
    Ran ran;
    std::vector<std::string> args = replaced(run.args, dir);
    if (run.steps.empty()) {
        Launch l;
        l.program = dir + "quorvel";
        l.args = args;
        l.env = env;
        RunResult r = launch(l);
        ran.status = r.status;
        ran.said = messages_in(r.err);
        ran.out = r.out;
        ran.transcript = r.out + r.err;
        return ran;
    }
    PtySession pty;
    if (!pty.start(dir + "quorvel", args, dir, env)) {
        ADD_FAILURE() << "cannot start the editor on a terminal";
        return ran;
    }
    session(&pty, run.steps, &ran);
    ran.status = pty.wait_exit();
    ran.transcript = pty.transcript();
    ran.out = ran.transcript;
    ran.said = messages_in(ran.transcript);
    return ran;
}

// A run without a fault, under the held clock, that must succeed.
inline void run_clean(const std::string &dir, const std::vector<std::string> &args) {
    FaultProbe probe;
    Ran ran = run_in(dir, {args, {}}, probe.env({}));
    EXPECT_EQ(ran.status, 0) << ran.transcript;
}

// ---------------------------------------------------------------------------
// Scenarios

inline const int64_t DAY = 86400;
inline const std::vector<Entry> DOORS = {{"A", "Alpha", 9}, {"B", "Beta", 5}, {"C", "Gamma", 5}};

// A DOOR32.SYS of node 2 for caller 42, Jenny Example.
inline const std::string DROP_FILE =
    "2\n19200\n19200\nDoor\n42\nJenny Example\nJen\n100\n60\n1\n3\n";

// Plays before and after the history's outputs were last written: the
// older ones out of a month's window.
inline void plays_add(const std::string &dir, bool later) {
    HistoryFile h(dir + "quorvel.db");
    ASSERT_TRUE(h.open());
    const int64_t now = FAULT_CLOCK_AT;
    std::string rows =
        later ? "(" + std::to_string(now - 2 * DAY) + ", 'C', 3, 9, 'Bob', 300), (" +
                    std::to_string(now - 3 * DAY) + ", 'B', 1, 42, 'Jenny Example', 60)"
              : "(" + std::to_string(now - 40 * DAY) + ", 'A', 1, 42, 'Jenny Example', 900), (" +
                    std::to_string(now - 10 * DAY) + ", 'B', 3, 9, 'Bob', NULL), (" +
                    std::to_string(now - DAY) + ", 'A', 2, 7, NULL, 120)";
    h.exec("INSERT INTO plays VALUES " + rows);
}

// The door list, a history made by a door run and filled with plays, and
// the outputs of outputs_args written from it; then more plays when
// later_plays is set, so that the outputs a run writes from the history
// differ from those before it. With links, the drop file is a link into
// drops/ and web/ a link to www/.
inline void base_setup(const std::string &dir, const std::vector<std::string> &outputs_args,
                       bool later_plays, const std::vector<Entry> &doors = DOORS,
                       bool links = false) {
    write_file(dir + "quorvel.dat", records_bytes(doors));
    mkdir((dir + "www").c_str(), 0755);
    if (links) {
        mkdir((dir + "drops").c_str(), 0755);
        write_file(dir + "drops/DOOR32.SYS", DROP_FILE);
        symlink("drops/DOOR32.SYS", (dir + "DOOR32.SYS").c_str());
        symlink("www", (dir + "web").c_str());
    } else {
        write_file(dir + "DOOR32.SYS", DROP_FILE);
    }
    run_clean(dir, {"-t", "A"});  // makes the history
    plays_add(dir, false);
    write_file(dir + "quorvel.dat", records_bytes(doors));
    run_clean(dir, outputs_args);
    if (later_plays) {
        plays_add(dir, true);
    }
    history_settle(dir + "quorvel.db");
}

// Another state a run may leave where a step it tells of did not happen:
// the files of this run from the same start, changed first by change.
struct Variant {
    Invocation run;
    std::function<void(const std::string &dir)> change;
    bool history = true;  // its plays are a state the history may be left in
};

struct Scenario {
    const char *name;
    std::function<void(const std::string &dir)> setup;
    Invocation run;
    std::vector<Variant> variants;
    // Whether the entry file (its bytes) holds the change that the
    // history's plays follow: a count, a rename. Null where none is made.
    std::function<bool(const std::string &dat)> plays_follow = nullptr;
};

inline bool counted(const std::string &dat) {
    return dat != records_bytes(DOORS);
}

inline bool renamed(const std::string &dat) {
    for (const Entry &e : parse_records(dat)) {
        if (e.tag == "BB") {
            return true;
        }
    }
    return false;
}

// A template of the doors of the period, their time and last play.
inline const std::string TEMPLATE =
    "{{period}}: {{total}} plays\n{{#doors}}\n{{rank:>2}}. {{name:30}} {{count:>5}} "
    "{{time:>6}} {{last_played}}\n{{/doors}}\n";

inline const std::vector<std::string> DOOR_RUN = {"-t", "C",   "-u", "{dir}DOOR32.SYS",
                                                  "-d", "600", "-j", "{dir}www/feed.json"};

inline const std::vector<std::string> DOOR_RUN_LINKED = {"-t", "C",   "-u", "{dir}DOOR32.SYS",
                                                         "-d", "600", "-j", "{dir}web/feed.json"};

inline std::vector<std::string> with(std::vector<std::string> args, const std::string &more) {
    args.push_back(more);
    return args;
}

inline void unreadable_history(const std::string &dir) {
    write_file(dir + "quorvel.db", std::string(4096, 'x'));
}

// What a door run leaves where its sort, its drop file or its read of the
// history failed: in that order, VARIANT_1 to VARIANT_3 of the chosen rows.
inline std::vector<Variant> door_run_variants(const std::vector<std::string> &args) {
    return {{{with(args, "-n"), {}}, nullptr},
            {{args, {}}, [](const std::string &dir) { unlink((dir + "DOOR32.SYS").c_str()); }},
            {{args, {}}, unreadable_history, false}};
}

inline const std::vector<Screen> EDITOR_RENAME = {
    {"Quor Vel Editor", "M"},
    {"Modify which entry? (1-3): ", "2\n"},
    {"A,B,C,Q=Quit): ", "B"},
    {"New Tag: ", "BB\n"},
};
inline const std::vector<Screen> EDITOR_COUNT = {
    {"A,B,C,Q=Quit): ", "A"},
    {"New Count: ", "12\n"},
};
inline const std::vector<Screen> EDITOR_QUIT = {
    {"A,B,C,Q=Quit): ", "Q"},
    {"Quor Vel Editor", "Q"},
};

inline std::vector<Screen> steps(std::initializer_list<std::vector<Screen>> parts) {
    std::vector<Screen> all;
    for (const auto &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

inline const std::vector<Screen> EDITOR_SAVE = steps({EDITOR_RENAME, EDITOR_COUNT, EDITOR_QUIT});

inline const std::vector<Scenario> &scenarios() {
    static const std::vector<Scenario> all = {
        // A door run with the caller, the time and the feed: the count moves
        // the door up, so the sort rewrites the file.
        {"DoorRun",
         [](const std::string &dir) {
             base_setup(dir, {"-o", "-j", dir + "www/feed.json"}, false);
         },
         {DOOR_RUN, {}},
         door_run_variants(DOOR_RUN),
         counted},
        // The same through links, the program directory's user's own: the
        // drop file is one, the feed's directory another.
        {"DoorRunThroughLinks",
         [](const std::string &dir) {
             base_setup(dir, {"-o", "-j", dir + "web/feed.json"}, false, DOORS, true);
         },
         {DOOR_RUN_LINKED, {}},
         door_run_variants(DOOR_RUN_LINKED),
         counted},
        // The sysop renames a door (its plays follow) and sets its count,
        // which moves it up; quitting sorts and writes the bulletins.
        {"EditorSave",
         [](const std::string &dir) { base_setup(dir, {"-o"}, false); },
         {{"-e"}, EDITOR_SAVE},
         {{{{"-e", "-n"}, steps({EDITOR_RENAME, EDITOR_QUIT})}, nullptr},
          {{{"-e", "-n"}, EDITOR_SAVE}, nullptr},
          {{{"-e"}, steps({{EDITOR_RENAME[0], EDITOR_RENAME[1]}, EDITOR_COUNT, EDITOR_QUIT})},
           nullptr},
          {{{"-e", "-n"}, steps({{EDITOR_RENAME[0], EDITOR_RENAME[1]}, EDITOR_COUNT, EDITOR_QUIT})},
           nullptr}},
         renamed},
        // The sysop adds an entry and deletes the first, which rewrites the file.
        {"EditorAddDelete",
         [](const std::string &dir) { base_setup(dir, {"-o"}, false); },
         {{"-e"},
          {{"Quor Vel Editor", "A"},
           {"Quor Vel Editor", "D"},
           {"Delete which? (1-4): ", "1\n"},
           {"Quor Vel Editor", "Q"}}},
         {{{{"-e"}, {{"Quor Vel Editor", "A"}, {"Quor Vel Editor", "Q"}}}, nullptr}}},
        // Deleting the only entry removes the entry file: the next run is a
        // first use.
        {"EditorDeleteLast",
         [](const std::string &dir) { base_setup(dir, {"-o"}, false, {DOORS[0]}); },
         {{"-e"},
          {{"Quor Vel Editor", "D"}, {"Delete which? (1-1): ", "1\n"}, {"Quor Vel Editor", "Q"}}},
         {}},
        // The nightly check, and a repair of a summary edited by hand and a
        // trigger dropped.
        {"Check",
         [](const std::string &dir) { base_setup(dir, {"-o"}, true); },
         {{"--check"}, {}},
         {}},
        {"CheckRepair",
         [](const std::string &dir) {
             // The feed's run folds the plays into the summaries first.
             base_setup(dir, {"-o", "-j", dir + "www/feed.json"}, true);
             HistoryFile h(dir + "quorvel.db");
             h.exec(
                 "UPDATE summary_totals SET plays = plays + 5 WHERE door = (SELECT id FROM "
                 "summary_doors WHERE tag = 'A')");
             h.exec("DROP TRIGGER plays_delete");
         },
         {{"--check", "--repair"}, {}},
         {}},
        // A bulletin of the board's own look, of the last month.
        {"Template",
         [](const std::string &dir) {
             write_file(dir + "doors.msg.tpl", TEMPLATE);
             base_setup(dir, {"-o", "-w", "30", "-T", dir + "doors.msg.tpl"}, true);
         },
         {{"-o", "-w", "30", "-T", "{dir}doors.msg.tpl"}, {}},
         {}},
        // The door list from a script: a rename (its plays follow), an add, a
        // delete, the list.
        {"ScriptRename",
         [](const std::string &dir) { base_setup(dir, {"-o"}, false); },
         {{"--rename", "B", "BB"}, {}},
         {},
         renamed},
        {"ScriptAdd",
         [](const std::string &dir) { base_setup(dir, {"-o"}, false); },
         {{"--add", "NEW", "New Door"}, {}},
         {}},
        {"ScriptDelete",
         [](const std::string &dir) { base_setup(dir, {"-o"}, false); },
         {{"--delete", "A"}, {}},
         {}},
        {"ScriptList",
         [](const std::string &dir) { base_setup(dir, {"-o"}, false); },
         {{"--list"}, {}},
         {}},
        // This month's bulletins, from cron.
        {"PeriodBulletins",
         [](const std::string &dir) {
             base_setup(dir, {"-o", "-w", "30", "-a", dir + "month.ans", "-s", dir + "month.asc"},
                        true);
         },
         {{"-o", "-w", "30", "-a", "{dir}month.ans", "-s", "{dir}month.asc"}, {}},
         {}},
        // The players' bulletins.
        {"PlayersBulletins",
         [](const std::string &dir) {
             base_setup(dir, {"-o", "-U", dir + "players"}, true);
         },
         {{"-o", "-U", "{dir}players"}, {}},
         {}},
    };
    return all;
}

inline const Scenario &scenario_named(const std::string &name) {
    for (const Scenario &sc : scenarios()) {
        if (name == sc.name) {
            return sc;
        }
    }
    ADD_FAILURE() << "no scenario " << name;
    return scenarios()[0];
}

// ---------------------------------------------------------------------------
// What the runs may leave

// The states each file and the history may be left in, from the files
// before the run, after it, and after each variant.
struct States {
    Files before;
    Files after;
    std::vector<Files> variant_files;  // after each variant, in the scenario's order
    std::vector<std::string> variant_plays;
    std::map<std::string, std::set<std::string>> files;  // every name seen, and its states
    std::set<std::string> plays;
    std::string plays_before, plays_after;
    bool whole_before = true;  // the history before the run passes history_faults
    std::string out_after;     // what the whole run wrote to standard output
    uint64_t calls[FAULT_KINDS] = {};
};

inline void states_add(States *s, const Files &files, const std::string &plays, bool history) {
    for (const auto &f : files) {
        s->files[f.first];
    }
    for (auto &f : s->files) {
        f.second.insert(state_of(files, f.first));
    }
    if (history) {
        s->plays.insert(plays);
    }
}

inline States states_of(const Scenario &sc, const std::string &dir) {
    States s;
    sc.setup(dir);
    s.before = files_of(dir);
    s.plays_before = plays_of(dir + "quorvel.db");
    s.whole_before = history_faults(dir + "quorvel.db").empty();
    FaultProbe probe;
    Ran ran = run_in(dir, sc.run, probe.env({}));
    EXPECT_EQ(ran.status, 0) << escape_bytes(ran.transcript);
    EXPECT_TRUE(ran.said.empty()) << escape_bytes(ran.transcript);
    for (int k = 0; k < FAULT_KINDS; k++) {
        s.calls[k] = probe.calls(k);
    }
    // Every run opens files: none counted is a library not loaded, under
    // which every fault test would pass with no fault made.
    EXPECT_GT(s.calls[FAULT_OPEN], 0u) << "the fault library counted no call";
    s.after = files_of(dir);
    s.plays_after = plays_of(dir + "quorvel.db");
    s.out_after = ran.out;
    EXPECT_EQ(history_faults(dir + "quorvel.db"), "");
    states_add(&s, s.before, s.plays_before, true);
    states_add(&s, s.after, s.plays_after, true);
    for (const Variant &v : sc.variants) {
        files_put(dir, s.before);
        if (v.change) {
            v.change(dir);
        }
        run_in(dir, v.run, probe.env({}));
        s.variant_files.push_back(files_of(dir));
        s.variant_plays.push_back(plays_of(dir + "quorvel.db"));
        states_add(&s, s.variant_files.back(), s.variant_plays.back(), v.history);
    }
    return s;
}

// Whether a message names the file name (or its temporary twin, or for
// the history one of SQLite's files beside it), or the run ran out of
// memory.
inline bool names_file(const std::vector<std::string> &said, const std::string &name) {
    for (const std::string &line : said) {
        if (line.find("/" + name + ":") != std::string::npos ||
            line.find("/" + name + "-") != std::string::npos ||
            line.find("/" + name + ".tmp:") != std::string::npos ||
            line == "quorvel: out of memory; the run stops here") {
            return true;
        }
    }
    return false;
}

// The status the messages call for: 3 for a file not written or read,
// 2 for a drop file alone, 0 for none; -1 for a message of another form.
inline int status_told(const std::vector<std::string> &said, const std::string &dir) {
    int status = 0;
    for (const std::string &line : said) {
        if (line == "quorvel: out of memory; the run stops here") {
            status = 3;
            continue;
        }
        // A drop file, and a template, that could not be read refuse only
        // themselves: status 2.
        bool drop = line.rfind("quorvel: cannot read the drop file " + dir, 0) == 0 ||
                    line.rfind("quorvel: -T: cannot read " + dir, 0) == 0;
        bool file = false;
        for (const char *verb : {"write ", "read ", "lock "}) {
            file = file || line.rfind(std::string("quorvel: cannot ") + verb + dir, 0) == 0;
        }
        if (!drop && !file) {
            return -1;
        }
        status = file ? 3 : std::max(status, 2);
    }
    return status;
}

// Everything a run under a fault must have left, as the file's header says.
inline void expect_sound(const Scenario &sc, const States &s, const std::string &dir,
                         const Ran &ran, const std::string &note) {
    std::string real_dir = dir;
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) != nullptr) {
        real_dir = std::string(real) + "/";
    }
    std::vector<std::string> said;
    for (std::string line : ran.said) {
        if (line.find(real_dir) != std::string::npos && real_dir != dir) {
            line.replace(line.find(real_dir), real_dir.size(), dir);
        }
        said.push_back(line);
    }
    int told = status_told(said, dir);
    EXPECT_NE(told, -1) << "a message of no known form";
    if (ran.off_script) {
        EXPECT_TRUE(ran.status == 1 || ran.status == 128 + SIGHUP)
            << "the hang-up that ended the session: " << ran.status;
        EXPECT_EQ(told, 3) << "the editor left its screens without a word";
    } else {
        EXPECT_EQ(ran.status, told) << "the status the messages call for";
    }
    Files now = files_of(dir);
    std::string plays = plays_of(dir + "quorvel.db");
    // A temporary file whose own removal failed stays for the next run
    // to remove, as one a killed run leaves.
    for (const auto &f : now) {
        std::string base = f.first.substr(f.first.rfind('/') + 1);
        bool unremovable = note.rfind("unlink ", 0) == 0 && note.size() > base.size() &&
                           note.compare(note.size() - base.size(), base.size(), base) == 0;
        EXPECT_TRUE(s.files.count(f.first) == 1 || unremovable)
            << "a file no run leaves: " << f.first;
    }
    for (const auto &f : s.files) {
        if (history_file(f.first)) {
            continue;
        }
        std::string state = state_of(now, f.first);
        EXPECT_EQ(f.second.count(state), 1u)
            << f.first << " is in a state no run leaves: " << escape_bytes(state);
        if (ran.status == 0) {
            EXPECT_EQ(state, state_of(s.after, f.first)) << f.first << " after a run that said "
                                                         << "nothing";
        }
    }
    std::string dat = state_of(now, "quorvel.dat");
    if (dat == state_of(s.before, "quorvel.dat") && dat != state_of(s.after, "quorvel.dat")) {
        EXPECT_TRUE(names_file(said, "quorvel.dat") || names_file(said, "quorvel.lock"))
            << "a change of the entry file was lost without a word";
    }
    EXPECT_EQ(s.plays.count(plays), 1u) << "plays no run leaves:\n" << plays;
    if (plays != s.plays_after) {
        EXPECT_NE(ran.status, 0) << "plays lost by a run that said nothing";
    }
    // The plays follow the entry file's change (a count, a rename): where
    // that was made and they did not, the run must say so.
    if (plays == s.plays_before && plays != s.plays_after && sc.plays_follow != nullptr &&
        sc.plays_follow(dat)) {
        EXPECT_TRUE(names_file(said, "quorvel.db")) << "a play lost without a word";
    }
    // A history that was not whole before may stay as it was.
    EXPECT_EQ(history_faults(dir + "quorvel.db", s.whole_before || plays != s.plays_before), "");
    if (ran.status == 0 && sc.run.steps.empty()) {
        EXPECT_EQ(ran.out, s.out_after) << "the output of a run that said nothing";
    }
}
