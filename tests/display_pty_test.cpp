// Pauses and the paged file display on a pseudo-terminal. A child process
// is given a fresh pty as its terminal and calls show() or show_file()
// directly; the parent reads what it writes and answers its prompts.
//
// These tests need working key waits from the terminal layer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "display/internal.h"
#include "harness/fixture.h"

namespace {

enum {
    DEADLINE_MS = 10000,
    MARK_VTIME = 3,  // a VTIME no wait sets: marks a wait already answered
};

const std::string BRIGHT_WHITE = "\x1b[1;37;40m";
const std::string PAUSE = "\n[PAUSE]";
const std::string UNPAUSE = "\b\b\b\b\b\b\b" + BRIGHT_WHITE;
const std::string MORE = "\nMore? (Y/n/c): ";

long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A child running body on a pty of its own. Output processing is turned off
// on the pty, so the transcript holds exactly the bytes the child wrote.
class PtyChild {
   public:
    explicit PtyChild(const std::function<void()> &body) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        struct termios t;
        tcgetattr(slave_, &t);
        t.c_oflag &= ~OPOST;
        tcsetattr(slave_, TCSANOW, &t);
        fcntl(master_, F_SETFL, O_NONBLOCK);
        std::fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            if (login_tty(slave_) != 0) {
                _exit(125);
            }
            body();
            std::fflush(stdout);
            _exit(0);
        }
    }

    ~PtyChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) {
            close(master_);
        }
        if (slave_ >= 0) {
            close(slave_);
        }
    }

    PtyChild(const PtyChild &) = delete;
    PtyChild &operator=(const PtyChild &) = delete;

    // Waits until the transcript holds text and a fresh key wait has begun:
    // echo and line editing off and VTIME no longer the mark of the last one.
    bool wait_for_prompt(const std::string &text) {
        long deadline = now_ms() + DEADLINE_MS;
        while (now_ms() < deadline) {
            pump(1);
            if (transcript.find(text) != std::string::npos && waiting()) {
                return true;
            }
        }
        return false;
    }

    void send(char key) {
        struct termios t;
        tcgetattr(slave_, &t);
        t.c_cc[VTIME] = MARK_VTIME;
        tcsetattr(slave_, TCSANOW, &t);
        if (write(master_, &key, 1) != 1) {
            ADD_FAILURE() << "cannot send a key";
        }
    }

    // Reaps the child and reads what is left; returns its exit status, or
    // -1 when it did not end before the deadline.
    int finish() {
        long deadline = now_ms() + DEADLINE_MS;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (now_ms() > deadline) {
                return -1;
            }
            pump(1);
        }
        pid_ = -1;
        while (pump(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool echo_and_editing_on() const {
        struct termios t;
        tcgetattr(slave_, &t);
        return (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
    }

    std::string transcript;

   private:
    bool waiting() const {
        struct termios t;
        tcgetattr(slave_, &t);
        return !(t.c_lflag & ECHO) && !(t.c_lflag & ICANON) && t.c_cc[VTIME] != MARK_VTIME;
    }

    // Reads what the child wrote, waiting at most timeout_ms for it.
    bool pump(int timeout_ms) {
        struct pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        transcript.append(buf, (size_t)n);
        return true;
    }

    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
};

TEST(DisplayPty, PausesComeAfterTheWholeText) {
    PtyChild child([] { show("~SPone~SPtwo"); });
    const std::string first = "onetwo" + PAUSE;
    ASSERT_TRUE(child.wait_for_prompt(first)) << escape_bytes(child.transcript);
    child.send('x');
    const std::string second = first + UNPAUSE + PAUSE;
    ASSERT_TRUE(child.wait_for_prompt(second)) << escape_bytes(child.transcript);
    child.send('y');
    EXPECT_EQ(child.finish(), 0);
    // The keys are neither echoed nor shown; the terminal is cooked again.
    EXPECT_EQ(child.transcript, second + UNPAUSE) << escape_bytes(child.transcript);
    EXPECT_TRUE(child.echo_and_editing_on());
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
    std::string answers;
    std::vector<std::string> pages;
};

void run_paging(const Paging &row) {
    ScratchDir dir;
    row.make(dir);
    std::string path = dir.file("file");
    PtyChild child([&] { show_file(path.c_str()); });
    std::string shown;
    for (size_t i = 0; i < row.answers.size(); i++) {
        shown += row.pages[i] + MORE;
        ASSERT_TRUE(child.wait_for_prompt(shown)) << escape_bytes(child.transcript);
        child.send(row.answers[i]);
    }
    shown += row.pages.back();
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(child.transcript, shown) << escape_bytes(child.transcript);
}

TEST(DisplayPty, FileDisplayPages) {
    const std::string x160(160, 'x');
    const std::string y40(40, 'y');
    const Paging rows[] = {
        {"45 lines, Y and Y",
         [](ScratchDir &d) { write_file(d.file("file"), numbered(1, 45)); },
         "YY",
         {numbered(1, 20), numbered(21, 40), numbered(41, 45)}},
        {"45 lines, y and Y",
         [](ScratchDir &d) { write_file(d.file("file"), numbered(1, 45)); },
         "yY",
         {numbered(1, 20), numbered(21, 40), numbered(41, 45)}},
        {"45 lines, N",
         [](ScratchDir &d) { write_file(d.file("file"), numbered(1, 45)); },
         "N",
         {numbered(1, 20), ""}},
        {"45 lines, C",
         [](ScratchDir &d) { write_file(d.file("file"), numbered(1, 45)); },
         "C",
         {numbered(1, 20), ""}},
        {"20 lines, Y",
         [](ScratchDir &d) { write_file(d.file("file"), numbered(1, 20)); },
         "Y",
         {numbered(1, 20), ""}},
        // A line of 200 characters is a piece of 160 and one of 40 with
        // the line end, and counts as two lines.
        {"200-character line",
         [&](ScratchDir &d) {
             write_file(d.file("file"), numbered(1, 19) + x160 + y40 + "\nend\n");
         },
         "Y",
         {numbered(1, 19) + x160, y40 + "\nend\n"}},
        // A line of exactly 160 is followed by a piece of its line end alone.
        {"160-character line",
         [&](ScratchDir &d) { write_file(d.file("file"), numbered(1, 18) + x160 + "\nend\n"); },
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

}  // namespace
