// The sysop editor's screens as the tests expect them, and the fixture that
// drives the built executable on a pseudo-terminal, for the editor's suites.
#pragma once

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

const std::string BANNER =
    "\x1b[2J\x1b[1;1HQuorvel/LNX v1.0, The Door Game Usage Status Maker"
    "\nKeeps a tally of door game use and ranks the doors in two bulletins.\n";
const std::string RULE(78, '=');
const std::string PROMPT =
    "\x1b[1;34;40mCommand (\x1b[1;37;40m?=Help, Q=Quit\x1b[1;34;40m): \x1b[1;37;40m";
const std::string PAUSE_END = "\b\b\b\b\b\b\b\x1b[1;37;40m";

inline std::string list_row(int number, const Entry &d) {
    char row[128];
    std::snprintf(row, sizeof row, "\n%2d) %5d %-20s %-40s", number, d.count, d.tag.c_str(),
                  d.display.c_str());
    return row;
}

inline std::string menu(const std::vector<Entry> &entries) {
    std::string s = "\x1b[2J\x1b[1;1HQuor Vel Editor \n\n" + RULE;
    for (size_t i = 0; i < entries.size() && i < 15; i++) {
        s += list_row(static_cast<int>(i) + 1, entries[i]);
    }
    return s + "\n" + RULE + "\n" + PROMPT;
}

inline std::string edit_screen(int number, int total, const Entry &d) {
    return "\x1b[2J\x1b[1;1HEdit Game Entry " + std::to_string(number) + " of " +
           std::to_string(total) + "\n\n(A) Count   : " + std::to_string(d.count) +
           "\n(B) Tag     : " + d.tag + "\n(C) Display : " + d.display +
           "\n\nCommand (]/[=Next/Prev, A,B,C,Q=Quit): ";
}

inline std::vector<Entry> entries_numbered(int n) {
    std::vector<Entry> entries;
    for (int i = 1; i <= n; i++) {
        entries.push_back({"T" + std::to_string(i), "Door " + std::to_string(i), 100 - i});
    }
    return entries;
}

inline size_t occurrences(const std::string &text, const std::string &piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        n++;
    }
    return n;
}

// What keys that are not characters send: the arrows, Home and End (three
// ways each), F1 (SS3, VT220 and Linux console) and PgUp.
inline const char *const KEY_SEQUENCES[] = {
    "\x1b[A", "\x1b[B",  "\x1b[C",  "\x1b[D", "\x1b[H",   "\x1b[F",  "\x1bOH",
    "\x1bOF", "\x1b[1~", "\x1b[4~", "\x1bOP", "\x1b[11~", "\x1b[[A", "\x1b[5~",
};

// Every way a link may deliver a sequence: whole, split at each byte
// boundary, and byte by byte.
inline std::vector<std::vector<std::string>> deliveries(const std::string &sequence) {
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
    // Starts the editor (without its first-use screens) on one entry and
    // opens that entry's edit screen.
    void edit_only_entry(const Entry &e) {
        start({e}, {"-e", "-n"});
        at(PROMPT);
        key("M");
        answer("Modify which entry? (1-1): ", "1\n");
        at(edit_screen(1, 1, e));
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
