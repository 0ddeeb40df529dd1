// Pauses and the paged file display on a pseudo-terminal. A child process
// is given a fresh pty as its terminal and calls show() or show_file()
// directly; the parent reads what it writes and answers its prompts.
//
// These tests need working key waits from the terminal layer.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "display/internal.h"
#include "harness/fixture.h"
#include "harness/pty.h"

namespace {

const std::string BRIGHT_WHITE = "\x1b[1;37;40m";
const std::string PAUSE = "\n[PAUSE]";
const std::string UNPAUSE = "\b\b\b\b\b\b\b" + BRIGHT_WHITE;
const std::string MORE = "\nMore? (Y/n/c): ";

// Runs body in a child on the pty of s; the child's status is 0.
bool start_child(PtySession *s, const std::function<void()> &body) {
    return s->start_function([&](int) {
        body();
        return 0;
    });
}

// Waits until the transcript holds text after the last match and a fresh
// key wait has begun.
bool at_prompt(PtySession *s, const std::string &text) {
    return s->expect(text) && s->wait_for_input();
}

bool echo_and_editing_on(const PtySession &s) {
    struct termios t;
    return s.read_modes(&t) && (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
}

TEST(DisplayPty, PausesComeAfterTheWholeText) {
    PtySession s;
    ASSERT_TRUE(start_child(&s, [] { show("~SPone~SPtwo"); }));
    const std::string first = "onetwo" + PAUSE;
    ASSERT_TRUE(at_prompt(&s, first));
    s.send("x");
    ASSERT_TRUE(at_prompt(&s, UNPAUSE + PAUSE));
    s.send("y");
    EXPECT_EQ(s.wait_exit(), 0);
    // The keys are neither echoed nor shown; the terminal is cooked again.
    EXPECT_EQ(escape_bytes(s.transcript()), escape_bytes(first + UNPAUSE + PAUSE + UNPAUSE));
    EXPECT_TRUE(echo_and_editing_on(s));
}

std::string numbered(int first, int last) {
    std::string out;
    for (int i = first; i <= last; i++) {
        out += "line " + std::to_string(i) + "\n";
    }
    return out;
}

// A file display answered key by key. The expected transcript is its
// pages: one "More?" prompt stands between each page and the next, and
// every answer but the last is given at one of them.
struct Paging {
    const char *name;
    std::function<void(ScratchDir &)> make;  // writes "file" and any it names
    std::string answers;                     // one key per "More?" prompt
    std::vector<std::string> pages;          // what is shown before each prompt, and after
};

// A make step that writes text as "file".
std::function<void(ScratchDir &)> file_of(const std::string &text) {
    return [text](ScratchDir &d) { write_file(d.file("file"), text); };
}

void run_paging(const Paging &row) {
    ScratchDir dir;
    row.make(dir);
    std::string path = dir.file("file");
    PtySession s;
    ASSERT_TRUE(start_child(&s, [&] { show_file(path.c_str()); }));
    std::string shown;
    for (size_t i = 0; i < row.answers.size(); i++) {
        shown += row.pages[i] + MORE;
        ASSERT_TRUE(at_prompt(&s, row.pages[i] + MORE));
        s.send(std::string(1, row.answers[i]));
    }
    shown += row.pages.back();
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(escape_bytes(s.transcript()), escape_bytes(shown));
}

TEST(DisplayPty, FileDisplayPages) {
    const std::string x160(160, 'x');
    const std::string y40(40, 'y');
    const Paging rows[] = {
        {"45 lines, Y and Y",
         file_of(numbered(1, 45)),
         "YY",
         {numbered(1, 20), numbered(21, 40), numbered(41, 45)}},
        {"45 lines, y and Y",
         file_of(numbered(1, 45)),
         "yY",
         {numbered(1, 20), numbered(21, 40), numbered(41, 45)}},
        {"45 lines, N", file_of(numbered(1, 45)), "N", {numbered(1, 20), ""}},
        {"45 lines, C", file_of(numbered(1, 45)), "C", {numbered(1, 20), ""}},
        {"20 lines, Y", file_of(numbered(1, 20)), "Y", {numbered(1, 20), ""}},
        // A line of 200 characters is a piece of 160 and one of 40 with
        // the line end, and counts as two lines.
        {"200-character line",
         file_of(numbered(1, 19) + x160 + y40 + "\nend\n"),
         "Y",
         {numbered(1, 19) + x160, y40 + "\nend\n"}},
        // A line of exactly 160 is followed by a piece of its line end alone.
        {"160-character line",
         file_of(numbered(1, 18) + x160 + "\nend\n"),
         "Y",
         {numbered(1, 18) + x160 + "\n", "end\n"}},
        // A file named by an "@" line pages on its own count.
        {"@ line",
         [](ScratchDir &d) {
             write_file(d.file("inner"), numbered(1, 25));
             write_file(d.file("file"), "a\nb\nc\n@" + d.file("inner"));
         },
         "Y",
         {"a\nb\nc\n" + numbered(1, 20), numbered(21, 25)}},
    };
    for (const Paging &row : rows) {
        SCOPED_TRACE(row.name);
        run_paging(row);
    }
}

// A message on the same terminal starts a line of its own only when the
// text shown last left the cursor after text. An escape sequence moves
// nothing along the line whatever it holds, up to its final byte ("@" to
// "~"); a lone escape or a bracket is text.
TEST(DisplayPty, MessageStartsALineOnlyAfterText) {
    struct Row {
        const char *text;
        bool open;
    };
    const Row rows[] = {
        {"prompt: ", true},          {"line\n", false},
        {"line\r", false},           {"line\n\x1b[1;37m", false},
        {"text\x1b[0m", true},       {"line\n\x1b[1;3", false},  // a sequence the text ends inside
        {"line\n\x1b[\x7fm", false}, {"line\n\x1bx", true},
        {"line\n[x", true},          {"line\n\x1b[@x", true},
        {"line\n\x1b[~x", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(escape_bytes(row.text));
        PtySession s;
        ASSERT_TRUE(start_child(&s, [&row] {
            show("%s", row.text);
            message_line("note\n");
        }));
        ASSERT_TRUE(s.expect("note"));
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_EQ(s.transcript().find("\r\nnote") != std::string::npos, row.open)
            << escape_bytes(s.transcript());
    }
}

// A message starts a line of its own only when standard error is the
// terminal the open line is on; a second terminal gets the message alone.
TEST(DisplayPty, MessageOnAnotherTerminalStartsNoLine) {
    PtySession s;
    ASSERT_TRUE(start_child(&s, [] {
        int other = -1;
        int other_slave = -1;
        struct termios raw;
        cfmakeraw(&raw);
        if (openpty(&other, &other_slave, nullptr, &raw, nullptr) != 0 ||
            dup2(other_slave, 2) != 2) {
            std::printf("no second terminal");
            return;
        }
        show("prompt: ");
        message_line("note\n");
        char got[32];
        ssize_t n = read(other, got, sizeof got);
        std::printf("|%s|", escape_bytes(std::string(got, n > 0 ? (size_t)n : 0)).c_str());
    }));
    EXPECT_TRUE(s.expect("prompt: |note\\n|"));
    EXPECT_EQ(s.wait_exit(), 0);
}

}  // namespace
