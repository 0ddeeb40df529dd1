// Test fixtures shared by the test programs: scratch directories and whole
// files as byte strings.
#pragma once

#include <functional>
#include <string>

// A fresh directory under TMPDIR (or /tmp), removed with its contents when
// the object goes out of scope. path() ends in "/".
class ScratchDir {
   public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const {
        return path_;
    }
    std::string file(const std::string &name) const {
        return path_ + name;
    }

   private:
    std::string path_;
};

// Whole-file helpers. read_file returns "" for a missing file; use
// file_exists to tell an empty file from a missing one.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

// Runs body with standard output sent to a scratch file and returns what
// it wrote there.
std::string capture_stdout(const std::function<void()> &body);

// Opens /dev/null on each of fds 0, 1 and 2 that is closed, so that a pipe
// or pty made next cannot take its place (CI may run tests without
// standard input). The launchers and PtySession do this themselves.
void fill_standard_fds();

// Printable form of bytes for failure messages: \n, \r, \x1b and so on.
std::string escape_bytes(const std::string &bytes);

// True when the tests run in CI (CI set and not "false"): there a tool the
// CI script installs must be present, and a test fails instead of
// skipping itself when it is missing.
bool running_in_ci();
