#include "harness/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "harness/fixture.h"
#include "harness/process.h"
#include "harness/timing.h"

// Time the pair's settings must stay "waiting" before wait_for_input()
// trusts them: the program's last switch of a wait follows its first within
// microseconds, and a key sent in between would be flushed.
enum { SETTLE_MS = 30 };
enum { POLL_STEP_MS = 5 };

// The settings a fresh pty gets from the kernel, with output processing
// turned off so that the transcript is byte for byte what was written.
static struct termios login_modes() {
    struct termios t;
    std::memset(&t, 0, sizeof t);
    int m = -1;
    int s = -1;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) == 0) {
        tcgetattr(s, &t);
        close(m);
        close(s);
    }
    t.c_oflag &= ~(tcflag_t)OPOST;
    return t;
}

PtySession::PtySession() : modes_(login_modes()) {}

PtySession::~PtySession() {
    if (alive()) {
        kill(pid_, SIGKILL);
        reap(0);
    }
    if (master_ >= 0) {
        close(master_);
    }
    if (slave_ >= 0) {
        close(slave_);
    }
}

bool PtySession::open_pair() {
    fill_standard_fds();
    struct winsize ws = {24, 80, 0, 0};
    if (openpty(&master_, &slave_, nullptr, &modes_, &ws) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return false;
    }
    // The parent keeps the slave open to read the settings and so that the
    // child's exit does not hang the terminal up; neither end may leak into
    // a program it runs.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    return true;
}

PtyOnStdin::PtyOnStdin(const struct termios &modes) {
    fill_standard_fds();
    struct termios t = modes;
    if (openpty(&master_, &slave_, nullptr, &t, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        master_ = slave_ = -1;
        return;
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    saved_stdin_ = dup(0);
    if (saved_stdin_ < 0 || dup2(slave_, 0) != 0) {
        ADD_FAILURE() << "cannot put the pty on standard input: " << std::strerror(errno);
    }
}

PtyOnStdin::~PtyOnStdin() {
    if (saved_stdin_ >= 0) {
        dup2(saved_stdin_, 0);
        close(saved_stdin_);
    }
    if (master_ >= 0) {
        close(master_);
    }
    if (slave_ >= 0) {
        close(slave_);
    }
}

bool PtySession::fork_child(const std::function<void()> &child) {
    if (!open_pair()) {
        return false;
    }
    std::fflush(nullptr);  // nothing buffered may be written twice
    started_ = now_seconds();
    pid_ = fork();
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        // login_tty makes the slave the controlling terminal of a new
        // session, as a login would, and fds 0, 1 and 2.
        if (login_tty(slave_) != 0) {
            _exit(126);
        }
        child();
        _exit(127);
    }
    return true;
}

bool PtySession::start(const std::string &path, const std::vector<std::string> &args,
                       const std::string &cwd, const std::vector<std::string> &env) {
    // Everything the child needs is built before the fork.
    std::vector<std::string> argv_strings = {path};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = merged_environment(env);
    std::vector<char *> argv = c_strings(argv_strings);
    std::vector<char *> envp = c_strings(env_strings);
    return fork_child([&]() {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        if (hangup_ignored_) {
            signal(SIGHUP, SIG_IGN);  // an ignored signal stays ignored across exec
        }
        execve(path.c_str(), argv.data(), envp.data());
    });
}

bool PtySession::start_function(const std::function<int(int master)> &body) {
    return fork_child([&]() {
        int status = body(master_);
        std::fflush(stdout);
        _exit(status);
    });
}

// Moves what the program has written into the transcript, waiting up to
// timeout_ms for the first byte.
void PtySession::pump(int timeout_ms) {
    if (master_ < 0) {
        return;
    }
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) {
        return;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) {
        transcript_.append(buf, (size_t)n);
    }
}

bool PtySession::reap(int options) {
    if (!alive()) {
        return reaped_;
    }
    int status = 0;
    struct rusage ru;
    pid_t r = wait4(pid_, &status, options, &ru);
    if (r != pid_) {
        return false;
    }
    reaped_ = true;
    ended_ = now_seconds();
    cpu_seconds_ = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

void PtySession::fail(const std::string &what) {
    ADD_FAILURE() << what << "\ntranscript: \"" << escape_bytes(transcript_) << "\"";
}

bool PtySession::wait_for_input(int timeout_ms) {
    return wait_input(timeout_ms, true);
}

bool PtySession::wait_for_input_or_end(int timeout_ms) {
    return wait_input(timeout_ms, false);
}

bool PtySession::wait_input(int timeout_ms, bool end_fails) {
    double deadline = now_seconds() + scaled_seconds(timeout_ms / 1000.0);
    double waiting_since = 0;
    while (now_seconds() < deadline) {
        struct termios t;
        bool waiting =
            read_modes(&t) && (t.c_lflag & (ECHO | ICANON)) == 0 && t.c_cc[VTIME] != PTY_VTIME_MARK;
        if (!waiting) {
            waiting_since = 0;
        } else if (waiting_since == 0) {
            waiting_since = now_seconds();
        } else if (now_seconds() - waiting_since >= SETTLE_MS / 1000.0) {
            return true;
        }
        if (reap(WNOHANG)) {
            pump(0);
            if (end_fails) {
                fail("the program ended (status " + std::to_string(status_) +
                     ") instead of waiting for a key");
            }
            return false;
        }
        pump(POLL_STEP_MS);
    }
    fail("the program did not wait for a key within " + std::to_string(scaled_ms(timeout_ms)) +
         " ms");
    return false;
}

bool PtySession::send(const std::string &bytes) {
    struct termios t;
    if (read_modes(&t)) {
        t.c_cc[VTIME] = PTY_VTIME_MARK;
        tcsetattr(slave_, TCSANOW, &t);
    }
    size_t done = 0;
    while (master_ >= 0 && done < bytes.size()) {
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && errno != EAGAIN) {
            break;
        } else {
            pump(POLL_STEP_MS);  // the pair is full: let the program read
        }
    }
    if (done < bytes.size()) {
        fail("could not type \"" + escape_bytes(bytes) + "\"");
        return false;
    }
    return true;
}

bool PtySession::expect(const std::string &text, int timeout_ms) {
    double deadline = now_seconds() + scaled_seconds(timeout_ms / 1000.0);
    bool ended = false;
    for (;;) {
        size_t at = transcript_.find(text, matched_);
        if (at != std::string::npos) {
            matched_ = at + text.size();
            return true;
        }
        if (ended || now_seconds() >= deadline) {
            break;
        }
        // Once the child has ended, one last pump collects all it wrote.
        ended = reap(WNOHANG);
        pump(ended ? 0 : POLL_STEP_MS);
    }
    fail("expected \"" + escape_bytes(text) + "\" after byte " + std::to_string(matched_));
    return false;
}

const std::string &PtySession::transcript() {
    pump(0);
    return transcript_;
}

int PtySession::wait_exit(int timeout_ms) {
    double deadline = now_seconds() + scaled_seconds(timeout_ms / 1000.0);
    while (!reap(WNOHANG)) {
        if (!alive() || now_seconds() >= deadline) {
            fail("the program did not end within " + std::to_string(scaled_ms(timeout_ms)) + " ms");
            return -1;
        }
        pump(POLL_STEP_MS);
    }
    pump(0);
    return status_;
}

bool PtySession::read_modes(struct termios *t) const {
    return slave_ >= 0 && tcgetattr(slave_, t) == 0;
}

void PtySession::hang_up() {
    pump(0);
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

double PtySession::run_seconds() const {
    return (reaped_ ? ended_ : now_seconds()) - started_;
}

static void flag_diff(std::string *out, const char *name, tcflag_t a, tcflag_t b) {
    if (a != b) {
        char line[96];
        std::snprintf(line, sizeof line, "%s %#lx -> %#lx; ", name, (unsigned long)a,
                      (unsigned long)b);
        *out += line;
    }
}

std::string modes_diff(const struct termios &found, const struct termios &now, WaitFields fields) {
    std::string out;
    bool with_wait_fields = fields == WITH_WAIT_FIELDS;
    tcflag_t lmask = with_wait_fields ? ~(tcflag_t)0 : ~(tcflag_t)(ECHO | ICANON);
    flag_diff(&out, "c_iflag", found.c_iflag, now.c_iflag);
    flag_diff(&out, "c_oflag", found.c_oflag, now.c_oflag);
    flag_diff(&out, "c_cflag", found.c_cflag, now.c_cflag);
    flag_diff(&out, "c_lflag", found.c_lflag & lmask, now.c_lflag & lmask);
    for (int i = 0; i < NCCS; i++) {
        if (!with_wait_fields && (i == VMIN || i == VTIME)) {
            continue;
        }
        if (found.c_cc[i] != now.c_cc[i]) {
            char line[64];
            std::snprintf(line, sizeof line, "c_cc[%d] %d -> %d; ", i, found.c_cc[i], now.c_cc[i]);
            out += line;
        }
    }
    flag_diff(&out, "ispeed", cfgetispeed(&found), cfgetispeed(&now));
    flag_diff(&out, "ospeed", cfgetospeed(&found), cfgetospeed(&now));
    return out;
}
