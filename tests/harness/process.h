// Whole-process runs of the built executable without a terminal, and
// entry-file fixtures.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// One finished run. status is the exit status, or 128 + signal number.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Copies the built quorvel into dir (which ends in "/") and returns its path.
std::string install_program(const std::string &dir);

// Runs program with argv[0] and further arguments, in cwd, with standard
// input from /dev/null, and waits for it.
RunResult run_program(const std::string &program, const std::string &argv0,
                      const std::vector<std::string> &args, const std::string &cwd = "");

// Reads a child's standard output and error pipes into out and err until
// both are closed (true) or limit_seconds have passed (false). Closes both.
bool drain_output(int out_fd, int err_fd, std::string *out, std::string *err, double limit_seconds);

// Starts a run without waiting: stdin, stdout and stderr on /dev/null.
pid_t spawn_program(const std::string &program, const std::vector<std::string> &args);

// One record as it lies in the file: tag and display padded with zero bytes
// to their fields, count little-endian.
std::string record_bytes(const std::string &tag, const std::string &display, int32_t count);

struct Door {
    std::string tag;
    std::string display;
    int32_t count;
};
std::string records_bytes(const std::vector<Door> &doors);
// Parses whole records back (texts up to their first zero byte).
std::vector<Door> parse_records(const std::string &bytes);
