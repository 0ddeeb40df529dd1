#include "harness/process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "harness/fixture.h"
#include "harness/timing.h"

const char *const LIBFAKETIME_PATH = QUORVEL_LIBFAKETIME;

namespace {

const uid_t NOBODY = 65534;

int decode_status(int wstatus) {
    if (WIFEXITED(wstatus)) {
        return WEXITSTATUS(wstatus);
    }
    return WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : -1;
}

double cpu_of(const struct rusage &ru) {
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string describe(const std::string &program, const std::vector<std::string> &args) {
    std::string text = program;
    for (const std::string &a : args) {
        text += " " + a;
    }
    return text;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// A child of the test, watched until it ends: through a pidfd, which
// poll() reports readable once the child has exited, or where the kernel
// has none, by asking waitpid at every step of the caller's poll.
class Child {
   public:
    explicit Child(pid_t pid) : pid_(pid), pidfd_(pid > 0 ? open_pidfd(pid) : -1) {}
    ~Child() {
        if (pidfd_ >= 0) {
            close(pidfd_);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // The entry to add to a poll set; a negative fd (ignored by poll) once
    // reaped or without a pidfd.
    struct pollfd poll_entry() const {
        return {reaped_ ? -1 : pidfd_, POLLIN, 0};
    }
    // How long a poll may wait before the child must be asked directly.
    int step_ms(int wanted) const {
        return pidfd_ >= 0 || reaped_ ? wanted : std::min(wanted, 5);
    }
    bool reap() {
        if (!reaped_ && wait4(pid_, &wstatus_, WNOHANG, &usage_) == pid_) {
            reaped_ = true;
        }
        return reaped_;
    }
    void kill_and_reap() {
        if (!reaped_) {
            kill(pid_, SIGKILL);
            reaped_ = wait4(pid_, &wstatus_, 0, &usage_) == pid_;
        }
    }
    bool reaped() const {
        return reaped_;
    }
    int status() const {
        return decode_status(wstatus_);
    }
    double cpu_seconds() const {
        return cpu_of(usage_);
    }

   private:
    pid_t pid_;
    int pidfd_;
    bool reaped_ = false;
    int wstatus_ = 0;
    struct rusage usage_ = {};
};

int ms_until(double deadline) {
    double left = deadline - now_seconds();
    return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
}

// In the child: a private mount namespace in which root is bound to the
// few system directories a dynamically linked program needs, then chroot
// there. The mounts vanish with the child. Exit status 77: not possible here.
void enter_new_root(const std::string &root) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        _exit(77);
    }
    for (const char *name : {"usr", "lib", "lib64", "lib32", "bin", "proc", "dev"}) {
        std::string from = std::string("/") + name, to = root + name;
        struct stat st;
        if (lstat(from.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[256];
            ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
            if (n < 0 || (target[n] = '\0', symlink(target, to.c_str()) != 0)) {
                _exit(77);
            }
        } else if (mkdir(to.c_str(), 0755) != 0 ||
                   mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            _exit(77);
        }
    }
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
        _exit(77);
    }
}

// Everything a child needs, built before the fork.
struct Prepared {
    std::vector<std::string> argv_strings, env_strings;
    std::vector<char *> argv, envp;
};

void prepare(const Launch &l, Prepared *p) {
    p->argv_strings = {l.argv0.empty() ? l.program : l.argv0};
    p->argv_strings.insert(p->argv_strings.end(), l.args.begin(), l.args.end());
    std::vector<std::string> extra = l.env;
    if (l.fast_clock) {
        std::vector<std::string> clock = fast_clock_env();
        extra.insert(extra.end(), clock.begin(), clock.end());
    }
    p->env_strings = merged_environment(extra);
    p->argv = c_strings(p->argv_strings);
    p->envp = c_strings(p->env_strings);
}

// In the child: standard input, output and error, the root, the directory
// and the user, then the program. in_fd < 0 closes fd 0.
[[noreturn]] void exec_child(const Launch &l, const Prepared &p, int in_fd, int out_fd,
                             int err_fd) {
    if (in_fd < 0) {
        close(0);
    } else {
        dup2(in_fd, 0);
    }
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Nothing else the test (or whatever started it) had open reaches the
    // run: a run under a limit on open files gets the whole of it.
    closefrom(3);
    if (!l.new_root.empty()) {
        enter_new_root(l.new_root);
    }
    if (!l.cwd.empty() && chdir(l.cwd.c_str()) != 0) {
        _exit(126);
    }
    uid_t uid = l.as_nobody ? NOBODY : l.uid;
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
        _exit(126);
    }
    for (const auto &limit : l.rlimits) {
        struct rlimit r = {limit.second, limit.second};
        if (setrlimit(limit.first, &r) != 0) {
            _exit(126);
        }
    }
    execve(l.program.c_str(), p.argv.data(), p.envp.data());
    _exit(127);
}

}  // namespace

std::vector<char *> c_strings(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (std::string &s : strings) {
        out.push_back(&s[0]);
    }
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> merged_environment(const std::vector<std::string> &extra) {
    std::vector<std::string> out;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string &x : extra) {
            std::string name = x.substr(0, x.find('=') + 1);
            replaced = replaced || entry.compare(0, name.size(), name) == 0;
        }
        if (!replaced) {
            out.push_back(entry);
        }
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

std::vector<std::string> fast_clock_env() {
    if (LIBFAKETIME_PATH[0] == '\0' || access(LIBFAKETIME_PATH, R_OK) != 0) {
        ADD_FAILURE() << "libfaketime is not installed (Debian: libfaketime)";
    }
    const char *asan = std::getenv("ASAN_OPTIONS");
    return {std::string("LD_PRELOAD=") + LIBFAKETIME_PATH, "FAKETIME=+0 x100",
            std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
}

RunResult launch(const Launch &l) {
    RunResult result;
    fill_standard_fds();
    Prepared p;
    prepare(l, &p);
    int out[2], err[2], keys[2] = {-1, -1};
    bool piped_in = l.in == Stdin::SILENT_PIPE || l.in == Stdin::KEYS_THEN_EOF;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        (piped_in && pipe2(keys, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    if (l.in == Stdin::KEYS_THEN_EOF) {
        // The keys fit in the pipe, so this never blocks.
        if (write(keys[1], l.keys.data(), l.keys.size()) != static_cast<ssize_t>(l.keys.size())) {
            ADD_FAILURE() << "cannot write the keys";
        }
        close(keys[1]);
        keys[1] = -1;
    }
    int in_fd = l.in == Stdin::CLOSED ? -1 : piped_in ? keys[0] : open("/dev/null", O_RDONLY);
    double start = now_seconds();
    double deadline = start + scaled_seconds(l.limit_seconds);
    std::fflush(nullptr);  // nothing buffered may be written twice
    pid_t pid = fork();
    if (pid == 0) {
        exec_child(l, p, in_fd, out[1], err[1]);
    }
    for (int fd : {in_fd, out[1], err[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(out[0]);
        close(err[0]);
        return result;
    }
    Child child(pid);
    struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, child.poll_entry()};
    std::string *sinks[2] = {&result.out, &result.err};
    while ((fds[0].fd >= 0 || fds[1].fd >= 0 || !child.reaped()) && now_seconds() < deadline) {
        fds[2] = child.poll_entry();
        if (poll(fds, 3, child.step_ms(ms_until(deadline))) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
        child.reap();
    }
    result.timed_out = fds[0].fd >= 0 || fds[1].fd >= 0 || !child.reaped();
    // The child is killed before its pipes are closed: closed first, they
    // would end it with SIGPIPE and hide the hang.
    child.kill_and_reap();
    for (int i = 0; i < 2; i++) {
        if (fds[i].fd >= 0) {
            // What the killed child wrote last is still in the pipe. Read
            // without blocking: a child of its own may hold the pipe open.
            fcntl(fds[i].fd, F_SETFL, fcntl(fds[i].fd, F_GETFL) | O_NONBLOCK);
            char buf[4096];
            ssize_t n;
            while ((n = read(fds[i].fd, buf, sizeof buf)) > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
            close(fds[i].fd);
        }
    }
    if (keys[1] >= 0) {
        close(keys[1]);  // the silent pipe stays open until the run ends
    }
    result.seconds = now_seconds() - start;
    result.cpu_seconds = child.cpu_seconds();
    result.status = result.timed_out ? -1 : child.status();
    if (result.timed_out) {
        ADD_FAILURE() << describe(l.program, l.args) << ": timed out after "
                      << scaled_seconds(l.limit_seconds)
                      << " s and was killed\nstdout: " << escape_bytes(result.out)
                      << "\nstderr: " << escape_bytes(result.err);
    }
    return result;
}

RunResult run_program(const std::string &program, const std::string &argv0,
                      const std::vector<std::string> &args, const std::string &cwd) {
    Launch l;
    l.program = program;
    l.argv0 = argv0;
    l.args = args;
    l.cwd = cwd;
    return launch(l);
}

pid_t spawn_program(const std::string &program, const std::vector<std::string> &args) {
    Launch l;
    l.program = program;
    l.args = args;
    Prepared p;
    prepare(l, &p);
    fill_standard_fds();
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        exec_child(l, p, null_fd, null_fd, null_fd);
    }
    close(null_fd);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    return pid;
}

pid_t spawn_function(const std::function<int()> &body) {
    fill_standard_fds();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int status = body();
        std::fflush(nullptr);
        _exit(status);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    return pid;
}

int wait_status(pid_t pid, double limit_seconds) {
    if (pid <= 0) {
        ADD_FAILURE() << "no process to wait for (pid " << pid << ")";
        return -1;  // waitpid would take any child for a pid of -1
    }
    double deadline = now_seconds() + scaled_seconds(limit_seconds);
    Child child(pid);
    while (!child.reap() && now_seconds() < deadline) {
        struct pollfd fd = child.poll_entry();
        poll(&fd, 1, child.step_ms(ms_until(deadline)));
    }
    if (!child.reaped()) {
        child.kill_and_reap();
        ADD_FAILURE() << "process " << pid << ": timed out after " << scaled_seconds(limit_seconds)
                      << " s and was killed";
        return -1;
    }
    return child.status();
}
