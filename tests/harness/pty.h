// Pseudo-terminal harness: runs a program (or a function of the test, in a
// forked child) with a fresh pty as its controlling terminal and standard
// input, output and error, types keys into it and collects what it writes.
//
//     PtySession s;
//     ASSERT_TRUE(s.start(QUORVEL_BIN, {"-e"}, dir.path()));
//     ASSERT_TRUE(s.expect("Command:"));   // the prompt has been drawn
//     ASSERT_TRUE(s.wait_for_input());     // and the program waits for a key
//     s.send("q");
//     EXPECT_EQ(s.wait_exit(), 0);
//
// Output processing (OPOST) is off on the new pair, so the transcript holds
// the program's bytes verbatim ("\n" stays "\n"). Carriage-return
// translation, echo and line editing are on, as on a login terminal; change
// modes() before start() for anything else.
//
// A key sent before the program has switched its terminal for a wait is
// flushed away when the wait begins, so send keys only after
// wait_for_input(). That call waits until echo and line editing are off and
// VTIME differs from PTY_VTIME_MARK, which send() sets just before writing:
// the program never sets that value, so a new wait (which sets VTIME again)
// is told apart from the one the last key answered, even when that key was
// ignored and nothing was drawn. A line field switches once for all its
// keys: inside one field, wait for the echo with expect() instead, or send
// several keys at once.
//
// Every call that waits takes a timeout (stretched by scaled_seconds() for
// slower builds) and, when it runs out, records a test failure that prints
// the whole transcript escaped. The destructor kills a child that is still
// alive (by its pid) and reaps it.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

enum { PTY_VTIME_MARK = 3 };      // set by send(); never by the program
enum { PTY_TIMEOUT_MS = 10000 };  // default deadline of every wait, before scaling

class PtySession {
   public:
    PtySession();
    ~PtySession();
    PtySession(const PtySession &) = delete;
    PtySession &operator=(const PtySession &) = delete;

    // Settings the new pair starts with; change them before start().
    struct termios &modes() {
        return modes_;
    }

    // Makes start() run the program with the hang-up signal ignored, as
    // under nohup.
    void ignore_hangup() {
        hangup_ignored_ = true;
    }

    // Runs path with argv[0] = path and args after it, in cwd (unchanged
    // when empty), with the test's environment plus env ("NAME=value"
    // entries, each replacing a variable of that name; fast_clock_env() in
    // harness/process.h gives those of a sped-up clock). False when the pty
    // cannot be made or the fork fails; an exec failure ends the child with
    // status 127.
    bool start(const std::string &path, const std::vector<std::string> &args,
               const std::string &cwd = "", const std::vector<std::string> &env = {});

    // Runs body in a forked child on the pty instead of a program; the
    // child then flushes stdout and ends with body's result as its status,
    // unless body ends the process itself. body gets the master side (the
    // keyboard end) and may type into it from inside the child; it must
    // close it for hang_up() to reach the terminal.
    bool start_function(const std::function<int(int master)> &body);

    // Waits until the program waits for a key (see above), then a short
    // settle so that its last switch is done. False on timeout or exit.
    bool wait_for_input(int timeout_ms = PTY_TIMEOUT_MS);
    // The same for a run that may end instead, as a run under a fault may:
    // false, and no failure, when the program ended first.
    bool wait_for_input_or_end(int timeout_ms = PTY_TIMEOUT_MS);

    // Marks VTIME with PTY_VTIME_MARK, then types bytes.
    bool send(const std::string &bytes);

    // Waits until text appears in the transcript after the end of the last
    // match, and moves that point past it. False on timeout.
    bool expect(const std::string &text, int timeout_ms = PTY_TIMEOUT_MS);

    // Everything the program has written so far.
    const std::string &transcript();

    // Reaps the child: its exit status, 128 + the signal that ended it, or
    // -1 (with a failure) when it is still running after timeout_ms.
    int wait_exit(int timeout_ms = PTY_TIMEOUT_MS);

    // The pair's current settings, read from the slave side. False once the
    // terminal is hung up.
    bool read_modes(struct termios *t) const;

    // Closes the master side: the terminal hangs up under the program.
    void hang_up();

    pid_t pid() const {
        return pid_;
    }
    double cpu_seconds() const {
        return cpu_seconds_;
    }                            // the child's, after wait_exit
    double run_seconds() const;  // from start to wait_exit, or to now

   private:
    bool open_pair();
    bool fork_child(const std::function<void()> &child);
    void pump(int timeout_ms);
    bool wait_input(int timeout_ms, bool end_fails);
    bool reap(int options);
    bool alive() const {
        return pid_ > 0 && !reaped_;
    }
    void fail(const std::string &what);

    struct termios modes_;
    bool hangup_ignored_ = false;
    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    double cpu_seconds_ = 0;
    double started_ = 0;
    double ended_ = 0;
    std::string transcript_;
    size_t matched_ = 0;
};

// A pty whose slave side is standard input of the test process itself,
// for calls of the terminal layer that neither wait nor exit; the master
// is the keyboard (non-blocking). Fd 0 is put back on destruction. A pair
// that cannot be made is a test failure, and ok() is then false.
class PtyOnStdin {
   public:
    explicit PtyOnStdin(const struct termios &modes);
    ~PtyOnStdin();
    PtyOnStdin(const PtyOnStdin &) = delete;
    PtyOnStdin &operator=(const PtyOnStdin &) = delete;

    bool ok() const {
        return slave_ >= 0 && saved_stdin_ >= 0;
    }
    int master() const {
        return master_;
    }

   private:
    int master_ = -1;
    int slave_ = -1;
    int saved_stdin_ = -1;
};

// Names the settings that differ from found to now, "" when none. The four
// that a wait changes (ECHO, ICANON, VMIN, VTIME) are left out unless
// fields is WITH_WAIT_FIELDS.
enum WaitFields { WITHOUT_WAIT_FIELDS, WITH_WAIT_FIELDS };
std::string modes_diff(const struct termios &found, const struct termios &now,
                       WaitFields fields = WITHOUT_WAIT_FIELDS);
