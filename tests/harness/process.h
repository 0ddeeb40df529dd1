// Whole-process runs of the built executable (and of other programs)
// without a terminal. The program directory and entry-file fixtures are in
// harness/fixture.h.
//
//     ProgramDir dir;
//     Launch l;
//     l.program = dir.program;
//     l.args = {"-t", "MINES"};
//     RunResult r = launch(l);        // waits, with a deadline
//     EXPECT_EQ(r.status, 0) << r.err;
//
// Every wait has a deadline that goes through scaled_seconds(). A run that
// outlives it is killed by its pid and reported as a test failure saying
// "timed out"; its status is then -1.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

// What the run reads as standard input.
enum class Stdin {
    DEV_NULL,
    CLOSED,         // no fd 0 at all
    SILENT_PIPE,    // a pipe whose writer stays open and never writes
    KEYS_THEN_EOF,  // a pipe holding Launch::keys, then its end
};

struct Launch {
    std::string program;            // the file executed
    std::string argv0;              // "" for the program's own path
    std::vector<std::string> args;  // after argv[0]
    std::string cwd;                // "" to stay in the test's directory
    Stdin in = Stdin::DEV_NULL;
    std::string keys;              // KEYS_THEN_EOF: what the pipe holds
    std::vector<std::string> env;  // "NAME=value", each replacing that variable
    bool fast_clock = false;       // add fast_clock_env()
    bool as_nobody = false;        // drop to uid and gid 65534 first (needs root)
    std::string new_root;          // chroot there in a private mount namespace
                                   // (needs root; status 77 where impossible)
    double limit_seconds = 30;     // before scaling
    // Resource limits set in the child before the exec: {RLIMIT_..., value}.
    std::vector<std::pair<int, unsigned long>> rlimits;
    uid_t uid = 0;  // with as_nobody false: drop to this uid and gid first (needs root)
};

// One finished run.
struct RunResult {
    int status = -1;  // exit status, 128 + signal number, or -1 when it timed out
    std::string out;
    std::string err;
    double seconds = 0;      // wall-clock time from fork to reap
    double cpu_seconds = 0;  // the child's user and system time
    bool timed_out = false;
};

// Runs l, collects its standard output and error, and waits for it.
RunResult launch(const Launch &l);

// The common case: program with argv[0] and further arguments, in cwd,
// with standard input from /dev/null.
RunResult run_program(const std::string &program, const std::string &argv0,
                      const std::vector<std::string> &args, const std::string &cwd = "");

// Starts a run without waiting: stdin, stdout and stderr on /dev/null.
pid_t spawn_program(const std::string &program, const std::vector<std::string> &args);

// Runs body in a forked child of the test, which ends with body's result
// as its exit status; reap it with wait_status(). For work that must not
// touch the test process itself (a mount, a file-size limit).
pid_t spawn_function(const std::function<int()> &body);

// Reaps a child started by the test: its exit status or 128 + the signal
// that ended it. A child still running after limit_seconds (scaled) is
// killed, reported as timed out, and -1 is returned.
int wait_status(pid_t pid, double limit_seconds = 30);

// The test's environment with extra ("NAME=value" entries) put in place
// of the variables of those names.
std::vector<std::string> merged_environment(const std::vector<std::string> &extra);

// An argv or envp for exec: pointers into strings, then a null pointer.
// Build it before a fork; strings must outlive it.
std::vector<char *> c_strings(std::vector<std::string> &strings);

// Debian's libfaketime, as found on the machine when the tests were
// configured ("" when it was not), and the environment entries that preload
// it into a run with a clock at 100 times the real speed, so that the
// editor's 300-second inactivity limit passes after about three real
// seconds. A sanitizer build is told to accept a library preloaded before
// its runtime. Without the library, fast_clock_env() fails the test.
extern const char *const LIBFAKETIME_PATH;
std::vector<std::string> fast_clock_env();
