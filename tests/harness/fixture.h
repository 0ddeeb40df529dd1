// Test fixtures shared by the test programs: scratch directories, whole
// files as byte strings, entry files as records, and the program directory
// that whole runs of the built executable work in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness/process.h"
#include "store/store.h"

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
    // The names in the directory ("." and ".." left out), sorted.
    std::vector<std::string> names() const;

   private:
    std::string path_;
};

// Whole-file helpers. read_file returns "" for a missing file; use
// file_exists to tell an empty file from a missing one.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);
// A character device like /dev/null for a test to write to: a node of its
// own in dir when the test may make one (as root), else /dev/null itself. A
// fault in the program that replaced what it writes through then replaces
// the test's node, never the machine's /dev/null.
std::string null_device(const std::string &dir);

// Runs body with standard output sent to a scratch file and returns what
// it wrote there.
std::string capture_stdout(const std::function<void()> &body);

// Opens /dev/null on each of fds 0, 1 and 2 that is closed, so that a pipe
// or pty made next cannot take its place (CI may run tests without
// standard input). The launchers and PtySession do this themselves.
void fill_standard_fds();

// Printable form of bytes for failure messages: \n, \r, \x1b and so on.
std::string escape_bytes(const std::string &bytes);

// One record as it lies in the file: tag and display padded with zero bytes
// to their fields, count little-endian.
std::string record_bytes(const std::string &tag, const std::string &display, int32_t count);

struct Entry {
    std::string tag;
    std::string display;
    int32_t count;
};
std::string records_bytes(const std::vector<Entry> &entries);

// One row of an entry list as the store hands it out, its history figures 0.
EntryRow entry(const char *tag, const char *display, int32_t count);
// Parses whole records back (texts up to their first zero byte).
std::vector<Entry> parse_records(const std::string &bytes);

// Copies the built quorvel into dir (which ends in "/") and returns its path.
std::string install_program(const std::string &dir);

// A scratch directory with an entry file, for the store's own tests.
//
//     EntryDir dir;
//     dir.put({{"MINES", "Deep Mines", 4}}, std::string(14, 'x'));  // a partial tail
//     EXPECT_EQ(dir.tags(), std::vector<std::string>{"MINES"});
class EntryDir : public ScratchDir {
   public:
    std::string dat() const {
        return file("quorvel.dat");
    }
    // Writes the entry file: entries, then tail bytes as they are.
    void put(const std::vector<Entry> &entries, const std::string &tail = "") const;
    // What the entry file holds now, whole records only.
    std::vector<Entry> stored() const;
    std::vector<std::string> tags() const;
    std::vector<int32_t> counts() const;
};

std::vector<std::string> tags_of(const std::vector<Entry> &entries);

// A program directory: an entry directory holding a copy of the built
// quorvel, where its bulletins go too.
//
//     ProgramDir dir;
//     dir.put({{"MINES", "Deep Mines", 4}});
//     RunResult r = dir.run({"-t", "MINES"});
//     EXPECT_EQ(dir.counts(), std::vector<int32_t>{5});
class ProgramDir : public EntryDir {
   public:
    ProgramDir() : program(install_program(path())) {}

    const std::string program;  // the copy's path, its argv[0] in run()

    // Runs the copy with args, standard input from /dev/null, and waits.
    RunResult run(const std::vector<std::string> &args) const;
};

// True when the tests run in CI (CI set and not "false"): there a tool the
// CI script installs must be present, and a test fails instead of
// skipping itself when it is missing.
bool running_in_ci();
